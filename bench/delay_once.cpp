// Estimates the delays of one test once and prints them: a fixed workload
// for the peak heap under valgrind's massif.
//   nsm_delay_once SPEECH INPUT OUTPUT
#include <cstdio>

#include "delay/delay.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: %s SPEECH INPUT OUTPUT\n", argv[0]);
        return 1;
    }
    const nsm::DelayEstimates d = nsm::estimate_delays(argv[1], argv[2], argv[3], nsm::DelayOptions{});
    std::printf("input %d (%s), output %d (%s)\n", d.input.delay,
                d.input.found() ? "found" : nsm::delay_failure_text(d.input.failure), d.output.delay,
                d.output.found() ? "found" : nsm::delay_failure_text(d.output.failure));
    return d.input.found() && d.output.found() ? 0 : 1;
}
