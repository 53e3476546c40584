// Writes a synthetic test set: nsm_analyze_synth DIR COUNT SECONDS [REPEAT]
#include <cstdio>
#include <cstdlib>

#include "synth.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s DIR COUNT SECONDS [REPEAT]\n", argv[0]);
        return 1;
    }
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
    return nsm::analyze::synth::write_test_set(argv[1], std::atoi(argv[2]), std::atof(argv[3]),
                                               repeat)
               ? 0
               : 1;
}
