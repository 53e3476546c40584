// Finding both delays of a test against measuring the same test, in one
// run: tests of one and of sixty minutes made from the example recordings
// (repeated), the input 80 and the output 257 samples late.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"

namespace {

// Writes a speech, input and output file for each test length into the temporary directory and
// times two library calls on them. Both benchmarks get their files from test_of_minutes before the
// timed loop, so making them is not measured. The two delay constants shift the files, and then
// serve BM_Measure as known options and BM_FindDelays as the answer it must reach.
constexpr int64_t SAMPLES_PER_MINUTE = 480000;
constexpr int32_t INPUT_DELAY = 80;
constexpr int32_t OUTPUT_DELAY = 257;

std::vector<char> example_bytes(const std::string& name) {
    std::ifstream file(std::string(NSM_EXAMPLES) + "/" + name + ".raw", std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The example file repeated to `samples`, behind `delay` samples of zeros.
void write_test_file(const std::string& path, const std::string& name, int64_t samples,
                     int32_t delay) {
    const std::vector<char> bytes = example_bytes(name);
    std::ofstream out(path, std::ios::binary);
    // A sample is two bytes, so a delay of 80 writes 160 zero bytes and a delay of 0 writes none.
    const std::vector<char> zeros(static_cast<std::size_t>(2 * delay), 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    // Counts recording bytes only, without the zeros, and cuts the last copy short. One minute of
    // input is thus 960000 bytes after its 160 zeros.
    for (int64_t written = 0; written < 2 * samples;) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(bytes.size()), 2 * samples - written);
        out.write(bytes.data(), n);
        written += n;
    }
}

struct TestFiles {
    std::string speech, input, output;
};

const TestFiles& test_of_minutes(int64_t minutes) {
    // The library may call a benchmark function several times while it settles the iteration
    // count; the map keeps later calls from writing the files again. References into a std::map
    // stay valid when other lengths are added.
    static std::map<int64_t, TestFiles> made;
    auto found = made.find(minutes);
    if (found != made.end()) return found->second;
    const std::string dir = (std::filesystem::temp_directory_path() /
                             ("nsm_delay_bench_" + std::to_string(minutes) + "min")).string();
    std::filesystem::create_directories(dir);
    TestFiles t{dir + "/speech.raw", dir + "/input.raw", dir + "/output.raw"};
    const int64_t samples = minutes * SAMPLES_PER_MINUTE;
    write_test_file(t.speech, "speech", samples, 0);
    write_test_file(t.input, "input", samples, INPUT_DELAY);
    write_test_file(t.output, "output", samples, OUTPUT_DELAY);
    return made.emplace(minutes, t).first->second;
}

void BM_Measure(benchmark::State& state) {
    const TestFiles& t = test_of_minutes(state.range(0));
    nsm::MeasurementOptions options;
    options.input_delay = INPUT_DELAY;
    options.output_delay = OUTPUT_DELAY;
    for (auto _ : state) {
        const nsm::RunOutcome outcome = nsm::run_measurement(t.speech, t.input, t.output, options);
        if (!outcome.ok()) state.SkipWithError("the measurement failed");
        benchmark::DoNotOptimize(outcome.measurement.figures.tnlr.value);
    }
}
BENCHMARK(BM_Measure)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

void BM_FindDelays(benchmark::State& state) {
    const TestFiles& t = test_of_minutes(state.range(0));
    for (auto _ : state) {
        const nsm::DelayEstimates d =
            nsm::estimate_delays(t.speech, t.input, t.output, nsm::DelayOptions{});
        // Both delays must match to the sample and count as found, so a wrong estimate is reported
        // as an error instead of a time.
        if (d.input.delay != INPUT_DELAY || d.output.delay != OUTPUT_DELAY ||
            !d.input.found() || !d.output.found()) {
            state.SkipWithError("wrong delays");
        }
        benchmark::DoNotOptimize(d.input.confidence);
    }
}
BENCHMARK(BM_FindDelays)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
