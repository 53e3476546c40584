/*
 * Checks how run_tasks shares out work by recording, for each task, how often it ran and on which
 * worker, then comparing these with the number of threads reported as started.
 */
#include "parallel/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

namespace {

// Every task once, on workers numbered below the thread count, whatever
// the number of threads that start.
TEST(TaskPool, RunsEveryTaskOnceOnTheThreadsThatStart) {
    struct Case {
        int threads;
        int64_t tasks;
        int startable;
        int expected_started;
    };
    // The calling thread works too, so 4 threads start 3 and 3 tasks start only 2. A startable of
    // -1 sets no cap; with 0, the caller runs all 100 tasks alone as worker 0.
    for (const Case& c : {Case{1, 10, -1, 0}, Case{4, 100, -1, 3}, Case{8, 3, -1, 2},
                          Case{8, 100, 2, 2}, Case{8, 100, 0, 0}, Case{3, 0, -1, 0},
                          Case{0, 5, -1, 0}}) {
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.tasks));
        std::vector<int> worker_of(static_cast<std::size_t>(c.tasks), -1);
        const int started = nsm::run_tasks(
            c.threads, c.tasks,
            [&](int64_t i, int worker) {
                runs[static_cast<std::size_t>(i)] += 1;
                worker_of[static_cast<std::size_t>(i)] = worker;
            },
            c.startable);
        EXPECT_EQ(started, c.expected_started) << c.threads << " " << c.tasks;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].load(), 1) << i;
            EXPECT_GE(worker_of[i], 0);
            EXPECT_LE(worker_of[i], started);
        }
    }
}

}  // namespace
