// What both executables' mains need to end as they should: every write to
// standard output, and its final flush and close, either succeeds or gives
// the errno of the failure, so that a tool whose report was lost can say so
// and fail; and memory kept back for the error path when memory runs out.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace nsm {

// To be called first in main. A standard descriptor that is closed gets
// /dev/null opened read-only in its place: no file the tool opens can land
// on it, and writes to a closed standard output still fail (EBADF). A
// file-size limit then ends a write with EFBIG instead of a signal.
void prepare_output();

// Sets aside a block of memory that the first failed allocation releases
// before it fails (or is retried): then there is room to throw, catch and
// print the error, at any memory limit. False when even the block cannot be
// had; the tool should then fail at once.
bool reserve_memory_for_errors();

// Writes all of `text`; returns 0, or the errno of the failed write.
int write_text(std::FILE* stream, std::string_view text);
// Flushes and closes the stream; returns 0, or the errno of what failed.
int finish_output(std::FILE* stream);

}  // namespace nsm
