// The batch scheduler: rows in manifest order whatever the threads, through
// a ring of places far shorter than the batch, and no row after the output
// is gone.
#include "apps/ns_analyze/batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
