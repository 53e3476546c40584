// The temporary files the tools write beside a file before renaming them
// over it, named so that they can be told from every other file: one that
// a process left behind (killed, or the machine went down) is recognised by
// its name and removed by the next run into the same folder.
#pragma once

#include <string>
#include <string_view>

namespace nsm {

// A mkstemp template beside `path`: FOLDER/.NAME.partial-PID-XXXXXX, with
// this process's id.
std::string temporary_template(const std::string& path);

// Whether `file_name` (without a folder) is such a temporary; `pid`
// receives the id of the process that made it.
bool is_temporary_name(std::string_view file_name, long* pid);

// Removes the temporaries in `folder` of the process `pid`, or with `pid`
// 0 those of processes that no longer run on this machine (one of another
// user's that still runs is left alone). Nothing else is touched; a folder
// that cannot be read is left as it is. Returns the number removed.
// Safe to call from any thread.
int remove_temporaries(const std::string& folder, long pid = 0);

}  // namespace nsm
