// ns_measure: prints TNLR, NPLR, SNRI and DSN of one noise-suppressor test.
#include <cstdio>

#include "driver/command_line.h"

int main(int argc, char** argv) {
    const nsm::ToolResult result = nsm::run_tool(argc, argv);
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    std::fflush(stdout);
    return result.exit_status;
}
