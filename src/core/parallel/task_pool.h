// Tasks on several threads: the calling thread and up to threads - 1 more,
// each taking the next task not yet taken.
#pragma once

#include <cstdint>
#include <functional>

namespace nsm {

// Runs task(i, worker) for every i in 0 .. count - 1 on up to `threads`
// threads, the calling thread being worker 0 and the others 1, 2, ...;
// returns when all are done. A thread that cannot be started leaves its
// share to the others, down to the calling thread alone; so does every
// thread past `startable` (for the tests; negative for no limit). Tasks
// must not throw. Returns the number of threads started besides the
// caller's.
int run_tasks(int threads, int64_t count, const std::function<void(int64_t, int)>& task,
              int startable = -1);

}  // namespace nsm
