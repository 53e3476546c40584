// Fuzz target: the conversion of a recording in memory, on bytes chosen by
// the fuzzer: byte 0 picks the channel (0 to 3, 0 for none named), the rest
// is the file. Whatever libsndfile makes of it, the converter must end with
// at most the samples it promised, or a failure, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "convert/convert.h"

namespace {

constexpr int CHANNEL_CHOICES = 4;
// Longer conversions (a header claiming a very low rate, say) only repeat
// the resampler's work; skipping them keeps every run short.
constexpr int64_t MAX_FUZZ_SAMPLES = int64_t{1} << 21;
constexpr int64_t PORTION = 1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    nsm::ConvertSettings settings;
    settings.channel = data[0] % CHANNEL_CHOICES;
    nsm::Converter converter;
    if (nsm::converter_open_memory(data + 1, size - 1, settings, &converter) !=
            nsm::ConvertStatus::ok ||
        converter.facts.samples > MAX_FUZZ_SAMPLES) {
        return 0;
    }
    std::vector<int16_t> out(PORTION);
    int64_t total = 0;
    while (true) {
        const int64_t n = nsm::converter_read(&converter, out.data(), PORTION);
        total += n;
        if (n < PORTION) break;
    }
    if (total > converter.facts.samples) std::abort();
    if (converter.status == nsm::ConvertStatus::ok && total != converter.facts.samples) {
        std::abort();
    }
    return 0;
}
