// The version and build of the tools, for --version and the JSON output.
#pragma once

#include <string>

namespace nsm::analyze {

std::string version_number();
// The version and the commit built: what ties a shard's rows to the build
// that measured them ("1.0.0 (commit 61384a4)").
std::string build_version();
// Commit, build type and compiler, for the JSON output and --version.
std::string build_description();
std::string version_text();

}  // namespace nsm::analyze
