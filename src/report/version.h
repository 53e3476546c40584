// The version and build of the tools, for --version and the JSON output.
#pragma once

#include <string>

namespace nsm::analyze {

std::string version_number();
// Commit, build type and compiler, for the JSON output and --version.
std::string build_description();
std::string version_text();

}  // namespace nsm::analyze
