/*
 * Shares out task numbers through one atomic counter that the caller and its helper threads all
 * draw from, so a slow task holds up only its own worker.
 */
#include "parallel/task_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace nsm {

int run_tasks(int threads, int64_t count, const std::function<void(int64_t, int)>& task,
              int startable) {
    if (count <= 0) return 0;
    std::atomic<int64_t> next{0};
    const auto work = [&](int worker) {
        for (int64_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i, worker);
    };
    // Less one for the caller, and never more workers than tasks: 8 threads for 3 tasks start 2.
    const int64_t wanted = std::min<int64_t>(std::max(1, threads), count) - 1;
    std::vector<std::thread> started;
    try {
        // With the room reserved, emplace_back below never reallocates, so a throw there comes
        // from starting the thread.
        started.reserve(static_cast<std::size_t>(wanted));
    } catch (const std::exception&) {
        work(0);  // no room to keep threads: all on this one
        return 0;
    }
    for (int64_t i = 0; i < wanted; ++i) {
        if (startable >= 0 && i >= startable) break;
        try {
            started.emplace_back(work, static_cast<int>(i + 1));
        } catch (const std::exception&) {
            break;  // the threads started, and this one, share the tasks
        }
    }
    work(0);
    // The lambda's captures refer to this call's locals, so no thread may outlive it.
    for (std::thread& t : started) t.join();
    return static_cast<int>(started.size());
}

}  // namespace nsm
