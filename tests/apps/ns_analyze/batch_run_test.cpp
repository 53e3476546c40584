// The batch scheduler: rows in manifest order whatever the threads, through
// a ring of places far shorter than the batch, and no row after the output
// is gone.
#include "apps/ns_analyze/batch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using nsm::analyze::BatchTest;

// Tests that fail at once (as a manifest field holding a NUL does), each
// named by its place.
std::vector<BatchTest> failing_tests(std::size_t count) {
    std::vector<BatchTest> tests(count);
    for (std::size_t i = 0; i < count; ++i) {
        tests[i].line = static_cast<int>(i + 1);
        tests[i].speech = "s" + std::to_string(i) + ".raw";
        tests[i].input = "i.raw";
        tests[i].output = "o.raw";
        tests[i].error = "test " + std::to_string(i);
    }
    return tests;
}

TEST(BatchRun, RowsInOrderWhateverTheThreadsThroughTheRing) {
    constexpr std::size_t COUNT = 2000;  // many times the ring's places
    const std::vector<BatchTest> tests = failing_tests(COUNT);
    std::string one;
    for (const int jobs : {1, 2, 7, 32}) {
        SCOPED_TRACE(jobs);
        std::string text;
        std::size_t rows = 0;
        const std::size_t failed = nsm::analyze::run_batch(
            tests, jobs, false,
            [&](const std::string& row) {
                EXPECT_EQ(row.rfind("s" + std::to_string(rows) + ".raw,", 0), 0u) << row;
                ++rows;
                text += row;
                return true;
            },
            nullptr);
        EXPECT_EQ(failed, COUNT);
        EXPECT_EQ(rows, COUNT);
        if (jobs == 1) one = text;
        EXPECT_EQ(text, one);
    }
}

TEST(BatchRun, NoRowAfterTheOutputIsGone) {
    const std::vector<BatchTest> tests = failing_tests(1000);
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        std::size_t calls = 0;
        nsm::analyze::run_batch(
            tests, jobs, true,
            [&](const std::string&) { return ++calls < 10; }, nullptr);
        EXPECT_EQ(calls, 10u);
    }
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A manifest read again test by test gives the tests read whole: names,
// delays, tags in the columns' order, a NUL's error; a file changed
// between the two readings is an error, not another batch's rows.
TEST(ManifestStream, GivesTheTestsReadWholeAndNoticesAChange) {
    nsm_test::TempDir dir;
    const std::string m = dir.path() + "/m.tsv";
    write_text(m, std::string("\xEF\xBB\xBF# plan\r\n"
                              "a.raw\tb.raw\tc.raw\t3\t\tsnr=5\n"
                              "\n"
                              "d.raw\te.raw\tf.raw\tauto\t-2\tnoise=car\tsnr=0\n"
                              "g.raw\th") +
                      '\0' + ".raw\ti.raw\nj.raw\tk.raw\tl.raw");
    const nsm::MeasurementOptions defaults;
    const nsm::analyze::Manifest whole = nsm::analyze::read_manifest(m, defaults);
    const nsm::analyze::Manifest checked = nsm::analyze::check_manifest(m, defaults);
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_TRUE(checked.ok) << checked.error;
    EXPECT_TRUE(checked.tests.empty());
    EXPECT_EQ(checked.test_count, 4u);
    EXPECT_EQ(whole.test_count, 4u);
    EXPECT_EQ(checked.tag_keys, whole.tag_keys);
    EXPECT_TRUE(nsm::analyze::can_read_again(m));
    EXPECT_FALSE(nsm::analyze::can_read_again("/dev/stdin"));
    nsm::analyze::ManifestStream stream(m, defaults, checked.tag_keys);
    BatchTest t;
    for (const BatchTest& w : whole.tests) {
        ASSERT_TRUE(stream.next(&t)) << stream.error();
        EXPECT_EQ(t.line, w.line);
        EXPECT_EQ(t.speech_path, w.speech_path);
        EXPECT_EQ(t.input_path, w.input_path);
        EXPECT_EQ(t.options.input_delay, w.options.input_delay);
        EXPECT_EQ(t.options.output_delay, w.options.output_delay);
        EXPECT_EQ(t.delays.automatic.input, w.delays.automatic.input);
        EXPECT_EQ(t.tag_fields, w.tag_fields);
        EXPECT_EQ(t.error, w.error);
    }
    EXPECT_FALSE(stream.next(&t));
    EXPECT_EQ(stream.error(), "");

    // Changed after the check: a tag it did not have, then a line it cannot read.
    nsm::analyze::ManifestStream tagged(m, defaults, {"snr"});
    ASSERT_TRUE(tagged.next(&t));
    EXPECT_FALSE(tagged.next(&t));
    EXPECT_EQ(tagged.error(), "the manifest " + m + " changed while the batch ran (a tag noise it did not have)");
    write_text(m, "a.raw\tb.raw\tc.raw\n1\t2\n");
    nsm::analyze::ManifestStream cut(m, defaults, checked.tag_keys);
    ASSERT_TRUE(cut.next(&t));
    EXPECT_FALSE(cut.next(&t));
    EXPECT_EQ(cut.error().rfind("the manifest " + m + " changed while the batch ran (" + m + ":2: ", 0), 0u)
        << cut.error();
}

}  // namespace
