#include "report/version.h"

#include "build_info.h"  // NSM_GIT_COMMIT, written at every build

namespace nsm::analyze {

#ifndef NSM_VERSION
#define NSM_VERSION "unknown"
#endif
#ifndef NSM_BUILD_TYPE
#define NSM_BUILD_TYPE "unknown"
#endif

std::string version_number() { return NSM_VERSION; }

std::string build_version() { return version_number() + " (commit " + NSM_GIT_COMMIT + ")"; }

// The compiler as it names itself; clang also defines __GNUC__, so it
// is asked first.
#if defined(__clang__)
#define NSM_COMPILER "clang++ " __clang_version__
#elif defined(__GNUC__)
#define NSM_COMPILER "g++ " __VERSION__
#else
#define NSM_COMPILER "an unknown compiler"
#endif

std::string build_description() {
    std::string compiler = NSM_COMPILER;
    while (!compiler.empty() && compiler.back() == ' ') compiler.pop_back();  // clang's has one
    return std::string("commit ") + NSM_GIT_COMMIT + ", " + NSM_BUILD_TYPE + " build, " +
           compiler + ", C++20, -ffp-contract=off";
}

std::string version_text() {
    return "ns_analyze " + version_number() + "\nbuilt from " + build_description() + "\n";
}

}  // namespace nsm::analyze
