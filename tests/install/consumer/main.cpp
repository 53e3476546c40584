// Measures the triplet named on the command line through the installed
// library and prints ns_measure's report line, or the failure line.
#include <cstdio>

#include <nsmeasure/nsmeasure.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: consumer SPEECH INPUT OUTPUT\n");
        return 2;
    }
    const nsm::RunOutcome outcome = nsm::run_measurement(argv[1], argv[2], argv[3], {});
    const std::string line =
        outcome.ok() ? outcome.measurement.figures.report_line : nsm::failure_line(outcome.failure);
    std::fputs(line.c_str(), stdout);
    return outcome.ok() ? 0 : 1;
}
