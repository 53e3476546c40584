// ns_measure: prints TNLR, NPLR, SNRI and DSN of one noise-suppressor test.
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "apps/ns_measure/command_line.h"
#include "output/output.h"

namespace {

constexpr int EXIT_FAILED = 1;

// The run's output, checked; 0 or the errno of the failed write.
int write_all(const char* text, std::size_t size) {
    const int error = nsm::write_text(stdout, std::string_view(text, size));
    const int finish_error = nsm::finish_output(stdout);
    return error != 0 ? error : finish_error;
}

int run(int argc, char** argv) {
    const nsm::ToolResult result = nsm::run_tool(argc, argv);
    const int error = write_all(result.output.data(), result.output.size());
    if (error == 0) return result.exit_status;
    // A report that was not written is a failure: say why, where it can be seen.
    std::fprintf(stderr, "ERROR: Fail to write output, %s!\n", std::strerror(error));
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
    nsm::prepare_output();
    try {
        if (nsm::reserve_memory_for_errors()) return run(argc, argv);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Out of memory even for the result: the line from fixed text.
    const char* line = nsm::ALLOCATION_FAILURE_LINE;
    if (write_all(line, std::strlen(line)) != 0) {
        std::fputs("ERROR: Fail to write output!\n", stderr);
    }
    return EXIT_FAILED;
}
