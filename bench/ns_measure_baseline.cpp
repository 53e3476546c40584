// ns_measure on the literal reading: the same command line and output,
// with the literal meter called frame by frame and one read per frame. The
// benchmarks time it against ns_measure.
#include <cstdio>
#include <string>

#include "apps/ns_measure/command_line.h"
#include "literal/literal_reading.h"

int main(int argc, char** argv) {
    const nsm::CommandLine line = nsm::parse_command_line(argc, argv);
    const std::string program = argc > 0 ? argv[0] : "";
    std::string output;
    if (line.status != nsm::CommandLineStatus::ok) {
        output = nsm::command_line_failure_text(line, program);
    } else {
        output = nsm::literal_measurement_output(line.speech_name, line.input_name,
                                                 line.output_name, line.options);
    }
    std::fwrite(output.data(), 1, output.size(), stdout);
    return output.rfind("ERROR", 0) == 0 || line.status != nsm::CommandLineStatus::ok ? 1 : 0;
}
