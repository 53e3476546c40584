// Fuzz target: the whole of ns_measure, command line and three recordings,
// on bytes chosen by the fuzzer.
//
// Input layout:
//   byte 0         argument count after the program path (modulo 13)
//   then           that many arguments, each ended by a zero byte (the
//                  first three are the file names, which decide the WAV rule)
//   then 2 + 2     little-endian sizes of the speech and input files
//   the rest       speech bytes, input bytes, and the output file as the rest
// Whatever is missing at the end is taken as empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/ns_measure/command_line.h"
#include "nsmeasure/nsmeasure.h"
#include "fuzz_input.h"

namespace {

constexpr int MAX_ARGUMENTS = 12;
// Delays beyond this only add silence or cut the file away; skipping them
// keeps every run short, so the fuzzer spends its time on the headers.
constexpr int64_t MAX_FUZZ_DELAY = 1 << 20;
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;

using Reader = nsm::fuzz::FuzzInput;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const int argument_count = in.byte() % (MAX_ARGUMENTS + 1);
    std::vector<std::string> arguments{"ns_measure"};
    for (int i = 0; i < argument_count; ++i) arguments.push_back(in.text());
    std::vector<const char*> argv;
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    const nsm::CommandLine line = nsm::parse_command_line(argc, argv.data());
    if (line.status == nsm::CommandLineStatus::ok &&
        (std::llabs(line.options.input_delay) > MAX_FUZZ_DELAY ||
         std::llabs(line.options.output_delay) > MAX_FUZZ_DELAY)) {
        return 0;
    }

    std::size_t sizes[2];
    for (std::size_t& s : sizes) {
        s = in.byte();
        s |= static_cast<std::size_t>(in.byte()) << 8;
    }
    nsm::MemoryRecordings memory;
    for (int i = 0; i < 3; ++i) {
        memory.data[i] = data + in.at;
        memory.size[i] = in.take(i < 2 ? sizes[i] : in.left());
    }

    const nsm::ToolResult result = nsm::run_tool(argc, argv.data(), &memory);

    // Every run ends with 0 after exactly one report line, or with 1 after
    // its message; never silently.
    check(result.exit_status == EXIT_OK || result.exit_status == EXIT_FAILED);
    check(!result.output.empty() && result.output.back() == '\n');
    if (result.exit_status == EXIT_OK) {
        check(result.output.find('\n') == result.output.size() - 1);
        check(result.output.rfind("ERROR: ", 0) != 0);
    }
    return 0;
}
