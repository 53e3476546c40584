// Speed of the level meter, the frame levels and the reader, fast against
// literal, on the clean speech of examples/.
//
// Counters: items_per_second is samples per second; tsc_per_sample is
// time-stamp-counter ticks per sample; cycles_per_sample converts those to
// core cycles with the core clock measured by a chain of dependent
// multiplies (for machines where perf cannot count cycles).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "meter/level_meter.h"
#include "literal/level_meter_literal.h"
#include "literal/literal_reading.h"
#include "meter/level_meter_parallel.h"
#include "signal/signal.h"

namespace {

using nsm::FRAME_SAMPLES;

const std::vector<int16_t>& speech_samples() {
    static const std::vector<int16_t> samples = [] {
        std::ifstream file(std::string(NSM_EXAMPLES) + "/speech.raw", std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
        const std::size_t frames = bytes.size() / nsm::FRAME_BYTES;
        std::vector<int16_t> s(frames * FRAME_SAMPLES);
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto lo = static_cast<unsigned char>(bytes[2 * i]);
            const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
            s[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
        }
        return s;
    }();
    return samples;
}

const std::vector<float>& speech_floats() {
    static const std::vector<float> floats = [] {
        const std::vector<int16_t>& s = speech_samples();
        std::vector<float> x(s.size());
        nsm::pcm16_to_float(static_cast<int>(s.size()), s.data(), x.data());
        return x;
    }();
    return floats;
}

uint64_t tsc_now() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Core cycles per time-stamp tick: a chain of dependent 64-bit multiplies
// runs at one per multiply latency (3 cycles on current x86 cores).
double core_cycles_per_tick() {
#if defined(__x86_64__)
    static const double ratio = [] {
        constexpr int64_t ROUNDS = 20'000'000;
        constexpr int MULTIPLIES_PER_ROUND = 8;
        constexpr int MULTIPLY_LATENCY = 3;
        double best = 0.0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            uint64_t value = 3;
            const uint64_t start = tsc_now();
            for (int64_t r = 0; r < ROUNDS; ++r) {
                asm volatile(
                    "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
                    "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
                    : "+r"(value));
            }
            const double ticks = static_cast<double>(tsc_now() - start);
            const double cycles =
                static_cast<double>(ROUNDS) * MULTIPLIES_PER_ROUND * MULTIPLY_LATENCY;
            best = std::max(best, cycles / ticks);
        }
        return best;
    }();
    return ratio;
#else
    return 0.0;
#endif
}

// Runs `body` per iteration over `samples` samples and sets the counters.
template <class Body>
void run_per_sample(benchmark::State& state, int64_t samples, Body body) {
    uint64_t ticks = 0;
    for (auto _ : state) {
        const uint64_t start = tsc_now();
        body();
        ticks += tsc_now() - start;
    }
    const double total = static_cast<double>(samples) * static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["tsc_per_sample"] = static_cast<double>(ticks) / total;
    state.counters["cycles_per_sample"] =
        static_cast<double>(ticks) / total * core_cycles_per_tick();
}

// The production path: the whole recording in one block, the level once.
void BM_MeterFast(benchmark::State& state) {
    const std::vector<float>& x = speech_floats();
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        nsm::LevelMeter meter{};
        nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
        nsm::level_meter_feed(x.data(), static_cast<int64_t>(x.size()), &meter);
        benchmark::DoNotOptimize(nsm::level_meter_level(&meter));
    });
}
BENCHMARK(BM_MeterFast);

// A meter called frame by frame, each call with its level decision.
template <typename Process>
void run_per_frame(benchmark::State& state, Process process) {
    const std::vector<float>& x = speech_floats();
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        nsm::LevelMeter meter{};
        nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
        double level = 0.0;
        for (std::size_t at = 0; at < x.size(); at += FRAME_SAMPLES) {
            level = process(x.data() + at, FRAME_SAMPLES, &meter);
        }
        benchmark::DoNotOptimize(level);
    });
}

// The fast block update called frame by frame.
void BM_MeterFastPerFrame(benchmark::State& state) {
    run_per_frame(state, nsm::level_meter_process);
}
BENCHMARK(BM_MeterFastPerFrame);

// The literal meter as the tool used to call it: frame by frame.
void BM_MeterLiteralPerFrame(benchmark::State& state) {
    run_per_frame(state, nsm::level_meter_process_literal);
}
BENCHMARK(BM_MeterLiteralPerFrame);

// The literal block update alone, in one block.
void BM_MeterLiteralOneBlock(benchmark::State& state) {
    const std::vector<float>& x = speech_floats();
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        nsm::LevelMeter meter{};
        nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
        nsm::level_meter_feed_literal(x.data(), static_cast<int64_t>(x.size()), &meter);
        benchmark::DoNotOptimize(nsm::level_meter_level(&meter));
    });
}
BENCHMARK(BM_MeterLiteralOneBlock);

// The floor: the two envelope recurrences and the square sum, nothing else.
void BM_EnvelopeFloor(benchmark::State& state) {
    const std::vector<float>& x = speech_floats();
    const double g = std::exp(-1.0 / (nsm::SAMPLE_RATE * nsm::ENVELOPE_SECONDS));
    const double w = 1.0 - g;
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        double e1 = 0.0;
        double e2 = 0.0;
        double squares = 0.0;
        for (const float sample : x) {
            const double v = static_cast<double>(sample);
            squares = squares + v * v;
            e1 = g * e1 + w * std::fabs(v);
            e2 = g * e2 + w * e1;
        }
        benchmark::DoNotOptimize(e2);
        benchmark::DoNotOptimize(squares);
    });
}
BENCHMARK(BM_EnvelopeFloor);

void BM_FrameLevels(benchmark::State& state) {
    const std::vector<float>& x = speech_floats();
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        for (std::size_t at = 0; at < x.size(); at += FRAME_SAMPLES) {
            benchmark::DoNotOptimize(nsm::frame_level_db(x.data() + at));
        }
    });
}
BENCHMARK(BM_FrameLevels);

void BM_FrameLevelsLiteral(benchmark::State& state) {
    const std::vector<float>& x = speech_floats();
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        for (std::size_t at = 0; at < x.size(); at += FRAME_SAMPLES) {
            benchmark::DoNotOptimize(nsm::frame_level_db_literal(x.data() + at));
        }
    });
}
BENCHMARK(BM_FrameLevelsLiteral);

// The reader on the speech bytes in memory: decode, frame levels and meter.
void BM_ReadSpeechFrameLevels(benchmark::State& state) {
    const std::vector<int16_t>& s = speech_samples();
    std::vector<unsigned char> bytes(s.size() * 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto u = static_cast<uint16_t>(s[i]);
        bytes[2 * i] = static_cast<unsigned char>(u & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    run_per_sample(state, static_cast<int64_t>(s.size()), [&] {
        // As the run reads the speech: placed, levels allocated, read with
        // the samples fed to the meter, the level asked for once.
        const nsm::SignalSource memory = nsm::memory_signal_source(bytes.data(), bytes.size());
        nsm::SignalSource source;
        nsm::SignalFileFacts facts;
        nsm::FrameLevels levels;
        nsm::LevelMeter meter{};
        nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
        if (nsm::locate_samples("speech.raw", &memory, 0, &source, &facts) !=
                nsm::SignalStatus::ok ||
            nsm::allocate_levels(nsm::frame_count_of(facts.byte_length), &levels) !=
                nsm::SignalStatus::ok) {
            state.SkipWithError("cannot place the speech");
            return;
        }
        const nsm::SignalStatus status = nsm::read_frame_levels(
            &source, facts.start_offset, levels, [&](std::span<const int16_t> samples) {
                nsm::level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()),
                                            &meter);
            });
        double asl_db = nsm::level_meter_level(&meter);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(asl_db);
    });
}
BENCHMARK(BM_ReadSpeechFrameLevels);


// One hour at 8000 Hz: the example speech repeated.
constexpr int64_t HOUR_SAMPLES = 3600 * 8000;

const std::vector<int16_t>& hour_of_speech() {
    static const std::vector<int16_t> hour = [] {
        const std::vector<int16_t>& s = speech_samples();
        std::vector<int16_t> h(static_cast<std::size_t>(HOUR_SAMPLES));
        for (std::size_t i = 0; i < h.size(); ++i) h[i] = s[i % s.size()];
        return h;
    }();
    return hour;
}

// An hour of digital silence after a second of noise.
const std::vector<int16_t>& hour_of_silence() {
    static const std::vector<int16_t> hour = [] {
        std::vector<int16_t> h(static_cast<std::size_t>(HOUR_SAMPLES), 0);
        uint32_t state = 1;
        for (std::size_t i = 0; i < 8000; ++i) {
            state = state * 1664525u + 1013904223u;
            h[i] = static_cast<int16_t>(static_cast<int32_t>(state >> 16) % 3000);
        }
        return h;
    }();
    return hour;
}

// The chunked meter on an hour of speech in memory; the argument is the
// thread count.
void meter_hour(benchmark::State& state, const std::vector<int16_t>& x) {
    nsm::ParallelMeterPlan plan;
    plan.threads = static_cast<int>(state.range(0));
    run_per_sample(state, static_cast<int64_t>(x.size()), [&] {
        nsm::LevelMeter meter{};
        nsm::level_meter_init(&meter, nsm::SAMPLE_RATE);
        nsm::level_meter_feed_pcm16_parallel(nsm::memory_sample_source(x.data()),
                                             static_cast<int64_t>(x.size()), plan, &meter);
        benchmark::DoNotOptimize(nsm::level_meter_level(&meter));
    });
}
void BM_MeterParallelHourSpeech(benchmark::State& state) { meter_hour(state, hour_of_speech()); }
BENCHMARK(BM_MeterParallelHourSpeech)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->UseRealTime();
void BM_MeterParallelHourSilence(benchmark::State& state) { meter_hour(state, hour_of_silence()); }
BENCHMARK(BM_MeterParallelHourSilence)->Arg(1)->Arg(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
