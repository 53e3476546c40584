// A batch keeps the rows its page, requirements and plots read as values:
// they must be what reading the batch's output back gives, field for field,
// and fail where that reading fails, with the same words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "apps/ns_analyze/result_modes.h"
#include "report/analysis.h"
#include "results/results.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"

namespace nsm::analyze {
namespace {

const std::string EXAMPLES = NSM_EXAMPLES;

// A figure as ns_measure's run makes it from its text.
Figure figure(const std::string& text) {
    Figure f;
    f.text = text;
    f.printed = std::strtod(text.c_str(), nullptr);
    f.value = f.printed;
    return f;
}

// One row of a case: its manifest line (tags and all), how it was measured,
// and what `edit` changes in that analysis (figures, ASL, notes, ...).
enum class Run { measured, missing, converted, unread };
struct RowCase {
    RowCase(const char* what_, std::string line_, Run run_ = Run::measured,
            void (*edit_)(Analysis*) = nullptr, std::string picture_error_ = "", bool hashed_ = false)
        : what(what_), line(std::move(line_)), run(run_), edit(edit_),
          picture_error(std::move(picture_error_)), hashed(hashed_) {}
    const char* what;
    std::string line;
    Run run;
    void (*edit)(Analysis*);
    std::string picture_error;
    bool hashed;
};

struct Fixture {
    Analysis measured, missing, converted;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        static nsm_test::TempDir dir;
        // 16 kHz WAV files (each example sample twice): converted to 8 kHz for the run.
        const auto wav16k = [&](const std::string& role) {
            const nsm_test::Bytes raw = nsm_test::read_file(EXAMPLES + "/" + role + ".raw");
            std::string doubled;
            for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
                for (int k = 0; k < 2; ++k) doubled.append({static_cast<char>(raw[i]), static_cast<char>(raw[i + 1])});
            }
            const std::string path = dir.path() + "/" + role + "16k.wav";
            nsm_test::write_text(path, nsm::test::plain_wav(doubled, nsm::test::fmt_body(nsm::test::TAG_PCM, 1, 16000)));
            return path;
        };
        Fixture x;
        const std::string s = EXAMPLES + "/speech.raw", i = EXAMPLES + "/input.raw",
                          o = EXAMPLES + "/output.raw";
        x.measured = analyze_test(s, i, o, MeasurementOptions{});
        x.missing = analyze_test(s, i, dir.path() + "/missing.raw", MeasurementOptions{});
        ConversionOptions convert;
        convert.convert = true;
        x.converted = analyze_test(wav16k("speech"), wav16k("input"), wav16k("output"),
                                   MeasurementOptions{}, convert);
        return x;
    }();
    return f;
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

void expect_same(const Results& read, const Results& kept) {
    EXPECT_EQ(read.ok, kept.ok);
    EXPECT_EQ(read.error, kept.error);
    EXPECT_EQ(read.name, kept.name);
    // Results that cannot be read are their error alone.
    if (!read.ok) return;
    EXPECT_EQ(read.tag_keys, kept.tag_keys);
    EXPECT_EQ(read.ended, kept.ended);
    ASSERT_EQ(read.rows.size(), kept.rows.size());
    for (std::size_t r = 0; r < read.rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        const ResultRow& a = read.rows[r];
        const ResultRow& b = kept.rows[r];
        EXPECT_EQ(a.line, b.line);
        EXPECT_EQ(a.speech, b.speech);
        EXPECT_EQ(a.input, b.input);
        EXPECT_EQ(a.output, b.output);
        EXPECT_EQ(a.ok, b.ok);
        EXPECT_EQ(a.error, b.error);
        for (int f = 0; f < FIGURE_COUNT; ++f) {
            EXPECT_TRUE(same_double(a.figures[f], b.figures[f])) << f << ": " << a.figures[f] << " " << b.figures[f];
        }
        EXPECT_EQ(a.figure_text, b.figure_text);
        EXPECT_EQ(a.tags, b.tags);
        EXPECT_EQ(a.sha256, b.sha256);
    }
}

// One batch of `rows` in both forms: its output read back, and its rows
// kept as values; the same before and after the manifest's tag columns.
// Returns the results kept, for the case's own checks.
Results both_ways(const std::vector<RowCase>& rows, bool json, const std::string& name,
                  std::size_t shard_of = 1, bool convert = false) {
    std::string manifest_text;
    for (const RowCase& c : rows) manifest_text += c.line + "\n";
    Manifest manifest = parse_manifest(manifest_text, name, MeasurementOptions{}, EXAMPLES);
    EXPECT_TRUE(manifest.ok) << manifest.error;
    std::vector<BatchTest> tests;
    std::vector<const RowCase*> cases;
    // Every `shard_of`-th test, as shard 1 of that many takes them.
    for (std::size_t i = 0; i < manifest.tests.size(); i += shard_of) {
        tests.push_back(manifest.tests[i]);
        cases.push_back(&rows[i]);
    }
    std::string output = json ? "" : csv_header(manifest.tag_keys, convert, true);
    KeptResults kept = start_kept_results(name, manifest.tag_keys, json);
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const RowCase& c = *cases[i];
        BatchTest& t = tests[i];
        t.keep_values = true;
        t.conversion.convert = convert;
        // Hashes in every CSV row (one header for all); in JSON only where asked.
        t.hash = c.hashed || !json;
        std::array<std::string, FILE_ROLES> digests;
        if (c.hashed) digests = {std::string(64, 'a'), "", std::string(64, 'f')};
        Analysis a;
        switch (c.run) {
            case Run::measured: a = fixture().measured; break;
            case Run::missing: a = fixture().missing; break;
            case Run::converted: a = fixture().converted; break;
            case Run::unread:
                a.outcome.failure.kind = FailureKind::read_failed;
                a.error = t.error.empty() ? "cannot read\nthe test" : t.error;
                break;
        }
        if (c.edit != nullptr) c.edit(&a);
        BatchRow row = row_of(t, a, json, c.picture_error, digests);
        EXPECT_TRUE(row.values.has_value()) << c.what;
        output += row.text;
        keep_row(&kept, row.values ? std::move(*row.values) : WrittenRow{});
    }
    Results read = parse_results(output, name);
    Results values = finish_kept_results(std::move(kept));
    {
        SCOPED_TRACE("as read");
        expect_same(read, values);
    }
    use_manifest_tags(&read, manifest, tests);
    use_manifest_tags(&values, manifest, tests);
    {
        SCOPED_TRACE("with the manifest's tags");
        expect_same(read, values);
    }
    return values;
}

void figures_of(Analysis* a, const char* tnlr, const char* nplr, const char* snri, const char* dsn) {
    Figures& f = a->outcome.measurement.figures;
    f.tnlr = figure(tnlr);
    f.nplr = figure(nplr);
    f.snri = figure(snri);
    f.dsn = figure(dsn);
}

constexpr char WITH_NUL[] = "s\0x.raw\ti.raw\to.raw\tnoise=n\0ul";

// Rows that read back: measured, failed, converted, with notes, odd names
// and tags, figures without a number, failed pictures.
const std::vector<RowCase>& good_rows() {
    static const std::vector<RowCase> rows = {
        {"measured", "speech.raw\tinput.raw\toutput.raw\tnoise=car\tsnr=5"},
        {"missing output", "speech.raw\tinput.raw\tmissing.raw\tsnr=10", Run::missing},
        {"converted", "s16k.wav\ti16k.wav\to16k.wav\tnoise=street", Run::converted},
        {"notes", "speech.raw\tinput.raw\toutput.raw\t3\t4\tsnr=0",  Run::measured,
         [](Analysis* a) { a->warnings = {"one, with a comma", "two \"quoted\"\nlines"}; }},
        {"names not UTF-8, commas, quotes, CR",
         "sp\xff\xfe" "ech.raw\tin,put \"q\".raw\tout\rput.raw\tnoise=b\xe9" "b\tsnr=-2.5"},
        {"a NUL in a field", std::string(WITH_NUL, sizeof WITH_NUL - 1), Run::unread},
        {"figures without a number, zero without its sign",
         "speech.raw\tinput.raw\toutput.raw\tsnr=15", Run::measured,
         [](Analysis* a) { figures_of(a, "-0.000000", "12.000000", "nan", "nan"); }},
        {"a picture that failed", "speech.raw\tinput.raw\toutput.raw\tnoise=car",
         Run::measured, nullptr, "cannot write the picture p/line8.svg: no space"},
        {"hashed", "speech.raw\tinput.raw\toutput.raw\tkind=x", Run::measured, nullptr,
         "", true},
        {"failed, its error over two lines", "a.raw\tb.raw\tc.raw", Run::unread},
        {"after the two lines", "speech.raw\tinput.raw\toutput.raw\tsnr=5"},
    };
    return rows;
}

TEST(KeptRows, AreWhatReadingTheOutputBackGives) {
    for (const bool json : {false, true}) {
      for (const bool convert : {false, true}) {
        SCOPED_TRACE(std::string(json ? "json" : "csv") + (convert ? ", converting" : ""));
        const Results r = both_ways(good_rows(), json, "m.tsv", 1, convert);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.rows.size(), good_rows().size());
        // A few fields by hand, that the comparison compares something.
        EXPECT_TRUE(r.rows[0].ok);
        EXPECT_FALSE(r.rows[1].ok);
        EXPECT_EQ(r.rows[6].figure_text[1], "12.000000");
        EXPECT_EQ(r.rows[6].figure_text[2], "nan");
        // JSON writes zero as a whole number, which comes back without its sign.
        EXPECT_EQ(r.rows[6].figure_text[0], json ? "0.000000" : "-0.000000");
        EXPECT_EQ(r.rows[5].speech, json ? std::string("s\0x.raw", 7) : "s\xEF\xBF\xBDx.raw");
        EXPECT_EQ(r.rows[4].speech, json ? "sp\xEF\xBF\xBD\xEF\xBF\xBD" "ech.raw" : "sp\xff\xfe" "ech.raw");
        EXPECT_FALSE(r.rows[7].ok);
        EXPECT_EQ(r.rows[7].error, "cannot write the picture p/line8.svg: no space");
        EXPECT_EQ(r.rows.back().line, json ? 11 : 14);
      }
    }
}

TEST(KeptRows, TakeTheManifestsTagsWhereTheOutputNamesOthers) {
    // A tag named like a conversion column is no tag column to a CSV reader;
    // a shard's JSON lines name only the tags of its own tests.
    const std::vector<RowCase> rows = {
        {"first", "speech.raw\tinput.raw\toutput.raw\tinput_format=wav"},
        {"second", "speech.raw\tinput.raw\toutput.raw\tsnr=5\tnoise=b\xe9"},
        {"third", "speech.raw\tinput.raw\toutput.raw\tnoise=car\tsnr=1"},
    };
    for (const bool json : {false, true}) {
        for (const std::size_t shard_of : {1u, 2u}) {
            SCOPED_TRACE(std::string(json ? "json" : "csv") + ", every " + std::to_string(shard_of));
            const Results r = both_ways(rows, json, "t.tsv", shard_of);
            ASSERT_TRUE(r.ok) << r.error;
        }
    }
}

// Figures no batch of 16-bit recordings writes: the CSV reader refuses
// them, and so does the batch's page, with the reader's words; JSON has
// no number for them, or refuses those out of range.
TEST(KeptRows, RefuseWhatTheReaderRefuses) {
    struct Bad {
        const char* what;
        void (*edit)(Analysis*);
        std::string picture_error;
        const char* csv_error;   // "" when the rows read back
        const char* json_error;
    };
    const Bad cases[] = {
        {"-nan", [](Analysis* a) { figures_of(a, "-nan", "1.000000", "2.000000", "3.000000"); }, "",
         "b.tsv:3: tnlr_db '-nan' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)",
         ""},
        {"inf", [](Analysis* a) { figures_of(a, "1.000000", "inf", "2.000000", "3.000000"); }, "",
         "b.tsv:3: nplr_db 'inf' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)",
         ""},
        {"far out", [](Analysis* a) { figures_of(a, "1.000000", "2.000000", "3.000000", "-1000.000001"); }, "",
         "b.tsv:3: dsn_db '-1000.000001' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)",
         "b.tsv:2: dsn_db '-1000.000001' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)"},
        {"far out, picture failed", [](Analysis* a) { figures_of(a, "1.000000", "2.000000", "3000.000000", "4.000000"); },
         "cannot write the picture: no space",
         "b.tsv:3: snri_db '3000.000000' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)",
         "b.tsv:2: snri_db '3000' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)"},
        {"ASL without end", [](Analysis* a) { a->outcome.measurement.asl_db = -INFINITY; }, "",
         "b.tsv:3: asl_db '-inf' is not a number", ""},
    };
    for (const Bad& c : cases) {
        for (const bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? ", json" : ", csv"));
            const std::vector<RowCase> rows = {
                {"good", "speech.raw\tinput.raw\toutput.raw\tsnr=1"},
                {"bad", "speech.raw\tinput.raw\toutput.raw\tsnr=2", Run::measured, c.edit,
                 c.picture_error},
                {"not read", "speech.raw\tinput.raw\toutput.raw\tsnr=3", Run::measured,
                 [](Analysis* a) { figures_of(a, "inf", "inf", "inf", "inf"); }},
            };
            const Results r = both_ways(rows, json, "b.tsv");
            const std::string expected = json ? c.json_error : c.csv_error;
            EXPECT_EQ(r.ok, expected.empty());
            EXPECT_EQ(r.error, expected);
        }
    }
}

// A shard without a test has no rows to show, in JSON as in CSV: its page
// says so, and the shard ends well.
TEST(KeptRows, AShardWithoutATestHasNoRows) {
    for (const bool json : {false, true}) {
        const Results r = finish_kept_results(start_kept_results("m.tsv", {"snr"}, json));
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.rows.empty());
    }
    nsm_test::TempDir dir;
    const std::string manifest = dir.path() + "/one.tsv";
    nsm_test::write_text(manifest, EXAMPLES + "/speech.raw\t" + EXAMPLES + "/input.raw\t" + EXAMPLES +
                                       "/output.raw\tsnr=5\n");
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "csv");
        const std::string page = dir.path() + (json ? "/j.html" : "/c.html");
        const nsm_test::ProcessResult run = nsm_test::run_shell(
            nsm_test::quote(NSA_BINARY) + (json ? " --json" : "") + " --shard 2/2 --html " +
            nsm_test::quote(page) + " --batch " + nsm_test::quote(manifest));
        EXPECT_EQ(run.exit_status, 0) << run.error;
        EXPECT_EQ(run.error, "");
        EXPECT_NE(run.output.find("# ns_analyze shard 2/2 ends: rows 0, failed 0\n"), std::string::npos)
            << run.output;
        EXPECT_NE(nsm_test::read_text(page).find(": 0 tests, 0 failed\""), std::string::npos);
    }
}

}  // namespace
}  // namespace nsm::analyze
