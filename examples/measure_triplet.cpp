// Measuring one noise-suppressor test from C++ through the library's public
// header: the figures, how the run came to them, or why it failed.
//
//     measure_triplet SPEECH INPUT OUTPUT [OUTPUT_DELAY]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nsmeasure/nsmeasure.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SPEECH INPUT OUTPUT [OUTPUT_DELAY]\n", argv[0]);
        return 1;
    }
    nsm::MeasurementOptions options;  // ns_measure's defaults
    if (argc > 4) options.output_delay = std::atoi(argv[4]);

    const nsm::RunOutcome run = nsm::run_measurement(argv[1], argv[2], argv[3], options);
    if (!run.ok()) {
        // ns_measure's own line for the failure; the record says more.
        std::fputs(nsm::failure_line(run.failure).c_str(), stderr);
        return 1;
    }
    const nsm::Measurement& m = run.measurement;
    // The report line exactly as ns_measure prints it...
    std::fputs(m.figures.report_line.c_str(), stdout);
    // ...and some of what led to it.
    std::printf("ASL %.2f dBov over %lld frames (set by the %s file), %lld pause frames\n",
                m.asl_db, static_cast<long long>(m.frame_count), nsm::role_name(m.frame_count_set_by),
                static_cast<long long>(m.noise.pause_count));
    std::printf("SNRI %.17g dB at full precision\n", m.figures.snri.value);
    return 0;
}
