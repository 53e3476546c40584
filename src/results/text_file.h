// A whole file of results or of a shard's rows, read for what it is: never
// waiting on a named pipe that has no writer, never reading a device such
// as /dev/zero until memory runs out (those files are text, and text holds
// no NUL byte), and every failure with the system's reason.
#pragma once

#include <string>

namespace nsm::analyze {

struct TextFile {
    bool ok = false;
    std::string error;  // "cannot open the results X: reason", "X: ..."
    std::string text;
};

// `what` names the file in the errors ("the results", "the shard output").
// A named pipe without a writer reads as empty; a NUL byte stops the read
// with "NAME: holds a NUL byte at byte N: not text, so not WHAT".
TextFile read_text_file(const std::string& name, const std::string& what);

}  // namespace nsm::analyze
