// Manifest tags, results read back from CSV and JSON lines, and the
// groups of a summary, as plain functions.
#include <gtest/gtest.h>

#include <cmath>

#include "apps/ns_analyze/batch.h"
#include "results/results.h"
#include "results/summary.h"
#include "results/tags.h"

namespace nsm::analyze {
namespace {

// Each case is one manifest line already split at its tabs. take_tags shortens the field list to
// what stands before the first tag, moves the tags to a list of their own and reports a problem as
// text. Once a tag has been seen, a plain field such as '7' is refused, so the names and delays
// must come first.
TEST(Tags, FieldsWithAnEqualsSignAfterTheNamesAndDelays) {
    struct Case {
        std::vector<std::string> fields;
        std::size_t fixed;  // fields left
        std::vector<std::string> tags;  // "key=value"
        std::string error;              // start of the problem
    };
    const Case cases[] = {
        {{"a", "b", "c"}, 3, {}, ""},
        {{"a", "b", "c", "1", "2"}, 5, {}, ""},
        {{"a=x", "b", "c", "noise=babble", "snr=5"}, 3, {"noise=babble", "snr=5"}, ""},
        {{"a", "b", "c", "0", "40", "snr=-5"}, 5, {"snr=-5"}, ""},
        {{"a", "b", "c", "lang=en", "x=a=b"}, 3, {"lang=en", "x=a=b"}, ""},
        {{"a", "b", "c", "1"}, 4, {}, ""},  // the count check says what is wrong
        {{"a", "b", "c", "k=v", "7"}, 0, {}, "field 5 '7' follows the tags"},
        {{"a", "b", "c", "=v"}, 0, {}, "field 4 '=v': a tag key is"},
        {{"a", "b", "c", "no ise=v"}, 0, {}, "field 4 'no ise=v': a tag key is"},
        {{"a", "b", "c", "k="}, 0, {}, "field 4 'k=': the tag has no value"},
        {{"a", "b", "c", "k=1", "k=2"}, 0, {}, "field 5 'k=2': the tag 'k' comes twice"},
        {{"a", "b", "c", "status=ok"}, 0, {}, "field 4 'status=ok': 'status' is a column"},
        {{"a", "b", "c", "tnlr_db=1"}, 0, {}, "field 4 'tnlr_db=1': 'tnlr_db' is a column"},
        {{"a", "b", "c", "tags=1"}, 0, {}, "field 4 'tags=1': 'tags' is a column"},
    };
    for (const Case& c : cases) {
        // take_tags edits the vector it is given, and the cases are const, so it works on a copy.
        std::vector<std::string> fields = c.fields;
        std::vector<Tag> tags;
        const std::string error = take_tags(&fields, &tags);
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the message may be reworded without touching the cases.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // After a refusal neither the fields left nor the tags are compared; the 0 and {} in those
        // cases only fill the places.
        if (!c.error.empty()) continue;
        EXPECT_EQ(fields.size(), c.fixed);
        std::vector<std::string> got;
        for (const Tag& t : tags) got.push_back(t.key + "=" + t.value);
        EXPECT_EQ(got, c.tags);
    }
}

// A row's sparse tags spelt out, one value per key.
std::vector<std::string> dense(const RowTags& tags, std::size_t keys) {
    std::vector<std::string> out;
    // tag_value looks a column up by its index and gives an empty string when the row has no cell
    // for it, so the result always has `keys` entries, whatever the row holds.
    for (std::size_t k = 0; k < keys; ++k) out.emplace_back(tag_value(tags, k));
    return out;
}

TEST(Tags, ColumnsOfTheWholeManifestInFirstSeenOrder) {
    const std::string text =
        "a\tb\tc\tsnr=5\n"
        "a\tb\tc\t0\t40\tnoise=car\tsnr=0\n"
        "a\tb\tc\n"
        "a\tb\tc\tlang=en\tnoise=babble\n";
    const Manifest m = parse_manifest(text, "m.tsv", MeasurementOptions{});
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.tag_keys, (std::vector<std::string>{"snr", "noise", "lang"}));
    ASSERT_EQ(m.tests.size(), 4u);
    // The second line has five fields before its tags, so the fourth and fifth are read as the
    // input and output delay.
    EXPECT_EQ(m.tests[1].options.output_delay, 40);
    // The line writes noise before snr, but the cells are read by column: snr is 0, noise is car
    // and lang is absent.
    EXPECT_EQ(dense(m.tests[1].tag_fields, 3), (std::vector<std::string>{"0", "car", ""}));
    // A line without tags holds no cells, yet its column count is 3. That includes lang, which
    // first appears on the line after it, so the count can be settled only once the whole manifest
    // has been read.
    EXPECT_EQ(m.tests[2].tag_fields.size(), 0u);
    EXPECT_EQ(m.tests[2].tag_columns, 3u);
    // Each test's own tags follow the manifest's columns.
    ASSERT_EQ(m.tests[3].tags.size(), 2u);
    EXPECT_EQ(m.tests[3].tags[0].key, "noise");
    EXPECT_EQ(m.tests[3].tags[1].key, "lang");
    EXPECT_EQ(json_tags(m.tests[3].tags), "{\"noise\":\"babble\",\"lang\":\"en\"}");
    EXPECT_EQ(csv_header(m.tag_keys),
              "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,"
              "error,input_delay,output_delay,input_delay_source,output_delay_source,warnings,"
              "snr,noise,lang\n");
    // Each value brings its own leading comma, so the result can be appended to a finished row. A
    // value with a comma is quoted, and an empty one still takes up its column.
    EXPECT_EQ(csv_tag_columns({"a,b", "", "x"}), ",\"a,b\",,x");

    const Manifest bad = parse_manifest("a\tb\tc\n\na\tb\tc\tk=v\tz\n", "m.tsv", {});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "m.tsv:3: field 5 'z' follows the tags but is no key=value tag");
}

// The columns stand in another order than the one csv_header writes, so they have to be found by
// name. noise and snr are no fixed columns and become tag keys. The lines end in CR LF.
TEST(Results, CsvByTheHeadersNamesWithQuotedFieldsAndTags) {
    const std::string text =
        "status,speech,input,output,dsn_db,snri_db,nplr_db,tnlr_db,error,noise,snr\r\n"
        "ok,\"s,1.raw\",i.raw,o.raw,-2.389108,13.904433,16.293541,29.573303,,car,5\r\n"
        "error,s2.raw,i2.raw,o2.raw,,,,,\"two\nlines, \"\"quoted\"\"\",babble,\r\n"
        "ok,s3.raw,i3.raw,o3.raw,nan,nan,1e-05,-0,,,\r\n";
    const Results r = parse_results(text, "r.csv");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tag_keys, (std::vector<std::string>{"noise", "snr"}));
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].speech, "s,1.raw");
    // figures and figure_text have a fixed order, whatever the order in the file: 0 is tnlr_db, 1
    // nplr_db, 2 snri_db and 3 dsn_db.
    EXPECT_EQ(r.rows[0].figures[0], 29.573303);
    // The text of a figure is kept as written beside its number, so it can be shown again without
    // rounding.
    EXPECT_EQ(r.rows[0].figure_text[3], "-2.389108");
    EXPECT_EQ(dense(r.rows[0].tags, 2), (std::vector<std::string>{"car", "5"}));
    EXPECT_FALSE(r.rows[1].ok);
    EXPECT_EQ(r.rows[1].error, "two\nlines, \"quoted\"");
    // An empty figure reads as NaN rather than 0, which would pass for a measured value.
    EXPECT_TRUE(std::isnan(r.rows[1].figures[0]));
    EXPECT_EQ(r.rows[2].line, 5);  // the quoted line end counts
    EXPECT_TRUE(std::isnan(r.rows[2].figures[3]));
    EXPECT_EQ(r.rows[2].figures[1], 1e-05);
    // -0 compares equal to 0, so only the sign bit can show that the sign was kept.
    EXPECT_TRUE(std::signbit(r.rows[2].figures[0]));

    // Saved by a spreadsheet, with a byte order mark.
    const Results marked = parse_results("\xEF\xBB\xBF" + text, "r.csv");
    // The mark stands directly before the first header name; were it kept, it would become part of
    // that name and the status column would not be found.
    ASSERT_TRUE(marked.ok) << marked.error;
    EXPECT_EQ(marked.rows.size(), 3u);

}

TEST(Results, JsonLinesWithTagsInFirstSeenOrder) {
    const std::string text =
        "{\"speech\":\"s\",\"input\":\"i\",\"output\":\"o\",\"tnlr_db\":29.573303,"
        "\"nplr_db\":16.293541,\"snri_db\":null,\"dsn_db\":null,\"status\":\"ok\","
        "\"error\":null,\"tags\":{\"snr\":\"5\",\"noise\":\"car\"}}\n"
        "\n"
        "{\"speech\":\"s2\",\"input\":\"i\",\"output\":\"o\",\"tnlr_db\":null,\"nplr_db\":null,"
        "\"snri_db\":null,\"dsn_db\":null,\"status\":\"error\",\"error\":\"gone\","
        "\"tags\":{\"lang\":\"en\",\"snr\":\"0\"}}\n";
    const Results r = parse_results(text, "r.jsonl");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.tag_keys, (std::vector<std::string>{"snr", "noise", "lang"}));
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0].figure_text[0], "29.573303");
    // A null figure has the text "nan".
    EXPECT_EQ(r.rows[0].figure_text[2], "nan");
    EXPECT_EQ(dense(r.rows[0].tags, 3), (std::vector<std::string>{"5", "car", ""}));
    EXPECT_EQ(r.rows[0].tags.size(), 2u);  // only the tags the row has
    EXPECT_EQ(r.rows[1].line, 3);
    EXPECT_EQ(r.rows[1].error, "gone");
    // This row's object has lang before snr; the columns set by the first row hold, and noise
    // stays empty.
    EXPECT_EQ(dense(r.rows[1].tags, 3), (std::vector<std::string>{"0", "", "en"}));
}

// Dense rows of tags (one value per key, "" where absent) as the sparse
// rows groups_of takes.
struct SparseRows {
    std::vector<RowTags> rows;
    // Addresses of the elements of rows, which must not grow while they are in use. Moving the
    // struct keeps them valid because the vector's storage moves along; the pointers of a copy
    // would still lead to the rows of the source.
    std::vector<const RowTags*> pointers;
};
SparseRows sparse(const std::vector<std::vector<std::string>>& dense) {
    SparseRows s;
    for (const std::vector<std::string>& row : dense) {
        RowTags cells;
        for (std::size_t k = 0; k < row.size(); ++k) {
            // Only values that are present become cells, each with its column index: {"babble",
            // ""} gives the single cell {0, "babble"}.
            if (!row[k].empty()) cells.push_back({k, row[k]});
        }
        s.rows.push_back(std::move(cells));
    }
    // Done in a second loop because push_back may move the rows to new storage and leave earlier
    // addresses dangling.
    for (const RowTags& r : s.rows) s.pointers.push_back(&r);
    return s;
}

// Text values keep their first-seen order; a key whose values are all
// numbers is a numeric condition and sorts by value (0 before 5, 6 before 12).
TEST(Groups, AllThenEachKeysTextValuesFirstSeenNumericValuesByNumber) {
    const std::vector<std::vector<std::string>> tags = {
        {"car", "5"}, {"babble", ""}, {"car", "0"}, {"", "5"}};
    // The temporary from sparse() lives until the end of this statement, so the pointers are good
    // for the whole call.
    const std::vector<Group> g = groups_of(sparse(tags).pointers, {"noise", "snr"});
    // One group for all tests, two for noise and two for snr; the empty values form no group.
    ASSERT_EQ(g.size(), 5u);
    EXPECT_EQ(group_name(g[0]), "all tests");
    // Members are row indexes, and a row belongs to several groups: row 0 is in all tests,
    // noise=car and snr=5.
    EXPECT_EQ(g[0].members, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(group_name(g[1]), "noise=car");
    EXPECT_EQ(g[1].members, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(group_name(g[2]), "noise=babble");
    EXPECT_EQ(group_name(g[3]), "snr=0");
    EXPECT_EQ(g[3].members, (std::vector<std::size_t>{2}));
    EXPECT_EQ(group_name(g[4]), "snr=5");
    EXPECT_EQ(g[4].members, (std::vector<std::size_t>{0, 3}));
}

TEST(Groups, NumericValuesSortByNumberNotText) {
    const std::vector<std::vector<std::string>> by_number = {{"12"}, {"-3"}, {"6"}, {"6.0"}, {"1e1"}};
    std::vector<std::string> names;
    for (const Group& g : groups_of(sparse(by_number).pointers, {"snr"})) names.push_back(group_name(g));
    // 6 and 6.0 are equal as numbers but stay two groups, each named by its text as written. 1e1
    // counts as 10 and so falls between 6 and 12.
    EXPECT_EQ(names, (std::vector<std::string>{"all tests", "snr=-3", "snr=6", "snr=6.0", "snr=1e1",
                                               "snr=12"}));
    // One value that is not a number makes the key a text condition.
    const std::vector<std::vector<std::string>> mixed = {{"12"}, {"high"}, {"6"}};
    names.clear();
    for (const Group& g : groups_of(sparse(mixed).pointers, {"snr"})) names.push_back(group_name(g));
    // In number order 6 would come before 12; here the first-seen order stands for the whole key,
    // numbers included.
    EXPECT_EQ(names, (std::vector<std::string>{"all tests", "snr=12", "snr=high", "snr=6"}));
}

}  // namespace
}  // namespace nsm::analyze
