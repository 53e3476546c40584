// Files written whole or not at all: a picture that fails halfway must not
// destroy the one that was there.
#pragma once

#include <string>

namespace nsm::analyze {

// Writes `content` to a temporary file in the folder of `path` and renames
// it into place once it is complete. Returns "" on success, otherwise the
// reason in plain words; then `path` is as it was and no temporary is left.
std::string write_file_atomically(const std::string& path, const std::string& content);

}  // namespace nsm::analyze
