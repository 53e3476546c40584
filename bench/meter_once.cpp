// Feeds a 16-bit raw recording, repeated, through the fast or the literal
// meter and prints the level: a fixed workload for instruction counts.
//   nsm_meter_once fast|literal FILE REPEATS
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "meter/level_meter.h"
#include "literal/level_meter_literal.h"
#include "signal/signal.h"

// Loads the whole file, converts it to float once, and runs the same samples REPEATS times through
// one meter. The meter is set up once before the loop, so its state carries over from one repeat
// to the next. The literal path gets a level from every frame, while the fast path feeds each
// repeat as one block and asks for the level once at the end.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::printf("usage: %s fast|literal FILE REPEATS\n", argv[0]);
        return 1;
    }
    const bool literal = std::strcmp(argv[1], "literal") == 0;
    std::FILE* file = std::fopen(argv[2], "rb");
    if (file == nullptr) {
        std::printf("cannot open %s\n", argv[2]);
        return 1;
    }
    std::vector<int16_t> samples;
    int16_t block[4096];
    std::size_t got;
    while ((got = std::fread(block, sizeof block[0], 4096, file)) > 0) {
        samples.insert(samples.end(), block, block + got);
    }
    std::fclose(file);
    // Integer division drops an incomplete last frame, so both paths see the same whole frames.
    const std::size_t frames = samples.size() / nsm::FRAME_SAMPLES;
    std::vector<float> x(frames * nsm::FRAME_SAMPLES);
    nsm::pcm16_to_float(static_cast<int>(x.size()), samples.data(), x.data());

    const int repeats = std::atoi(argv[3]);
    nsm::LevelMeter meter{};
    nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
    // This value is printed only when the literal path processes no frame, as with REPEATS 0.
    double level = nsm::NO_SPEECH_DB;
    for (int r = 0; r < repeats; ++r) {
        if (literal) {
            for (std::size_t f = 0; f < frames; ++f) {
                level = nsm::level_meter_process_literal(x.data() + f * nsm::FRAME_SAMPLES,
                                                         nsm::FRAME_SAMPLES, &meter);
            }
        } else {
            nsm::level_meter_feed(x.data(), static_cast<int64_t>(x.size()), &meter);
        }
    }
    if (!literal) level = nsm::level_meter_level(&meter);
    std::printf("%zu samples, level %.17g dB\n", x.size() * static_cast<std::size_t>(repeats),
                level);
    return 0;
}
