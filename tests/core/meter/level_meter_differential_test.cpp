// The fast meter, frame levels and reader against their literal versions:
// identical records, levels and report lines, bit for bit, over real speech
// and over signals made to sit on every threshold and hangover boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "apps/ns_measure/command_line.h"
#include "nsmeasure/nsmeasure.h"
#include "measures/measures.h"
#include "meter/level_meter.h"
#include "literal/level_meter_literal.h"
#include "literal/literal_reading.h"
#include "support/test_support.h"
#include "signal/signal.h"

namespace nsm {
namespace {

using Samples = std::vector<int16_t>;

constexpr double FULL_SCALE = 32768.0;
constexpr int32_t HANGOVER_SAMPLES = 1600;  // 0.2 s at 8000 Hz
constexpr int16_t PCM16_MAX = 32767;
constexpr int16_t PCM16_MIN = -32768;

int16_t clip_pcm16(double value) {
    return static_cast<int16_t>(std::clamp(std::lround(value), long{PCM16_MIN}, long{PCM16_MAX}));
}

Samples read_example(const std::string& name) {
    return nsm_test::read_samples(std::string(NSM_EXAMPLES) + "/" + name);
}

std::vector<float> to_float(const Samples& samples) {
    std::vector<float> floats(samples.size());
    pcm16_to_float(static_cast<int>(samples.size()), samples.data(), floats.data());
    return floats;
}

void append_noise(Samples* s, std::mt19937* rng, int amplitude, int64_t length) {
    std::uniform_int_distribution<int> value(-amplitude, amplitude);
    for (int64_t i = 0; i < length; ++i) s->push_back(static_cast<int16_t>(value(*rng)));
}

void append_constant(Samples* s, int16_t value, int64_t length) {
    s->insert(s->end(), length, value);
}

void append_tone(Samples* s, double amplitude, double hz, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        s->push_back(clip_pcm16(amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                     static_cast<double>(i) / SAMPLE_RATE)));
    }
}

struct NamedSignal {
    std::string name;
    Samples samples;
};

// Every kind of signal the meter may meet, and some it should never.
std::vector<NamedSignal> test_signals() {
    std::vector<NamedSignal> signals;
    for (const char* name : {"speech.raw", "input.raw", "output.raw"}) {
        signals.push_back({name, read_example(name)});
    }
    std::mt19937 rng(20261231);

    signals.push_back({"silence", Samples(20000, 0)});
    signals.push_back({"empty", Samples{}});
    for (const int amplitude : {1, 2, 3, 30, 300, 3000, 32767}) {
        Samples s;
        append_noise(&s, &rng, amplitude, 12000);
        signals.push_back({"noise " + std::to_string(amplitude), s});
    }
    // Tones whose envelope settles just below, on and just above each
    // threshold: the mean of |A sin| is 2A/pi.
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        const double threshold = std::ldexp(1.0, j - 15) * FULL_SCALE;
        for (const double factor : {0.97, 1.0, 1.03}) {
            Samples s;
            append_tone(&s, threshold * std::numbers::pi / 2.0 * factor, 440.0, 6000);
            append_constant(&s, 0, 2500);
            append_tone(&s, threshold * std::numbers::pi / 2.0 * factor, 1000.0, 3000);
            signals.push_back(
                {"tone at threshold " + std::to_string(j) + " x" + std::to_string(factor), s});
        }
    }
    // Constant magnitudes of 1, 2, 4, ... 16384: the envelope creeps up to
    // just below the value, a power of two, so it lies just under a threshold.
    for (int bit = 0; bit <= 14; ++bit) {
        Samples s;
        append_constant(&s, static_cast<int16_t>(1 << bit), 30000);
        append_constant(&s, static_cast<int16_t>(-(1 << bit)), 3000);
        append_constant(&s, 0, 3000);
        signals.push_back({"constant 2^" + std::to_string(bit), s});
    }
    {
        Samples s;
        append_constant(&s, PCM16_MIN, 20000);
        append_constant(&s, PCM16_MAX, 20000);
        signals.push_back({"full scale constant", s});
    }
    {
        Samples s;
        append_tone(&s, 3.0 * FULL_SCALE, 300.0, 16000);  // clipped hard
        for (int i = 0; i < 8000; ++i) s.push_back(i % 2 == 0 ? PCM16_MAX : PCM16_MIN);
        signals.push_back({"clipping", s});
    }
    // Bursts with pauses around the hangover length: the envelope decays
    // below each threshold at its own time, so the pauses pass every
    // threshold's hangover end at some point.
    {
        Samples s;
        for (int gap = HANGOVER_SAMPLES - 4; gap <= HANGOVER_SAMPLES + 4; ++gap) {
            append_noise(&s, &rng, 4000, 400);
            append_constant(&s, 0, gap);
        }
        for (int gap = 0; gap <= 6000; gap += 250) {
            append_noise(&s, &rng, 20000, 240);
            append_constant(&s, 0, gap);
        }
        signals.push_back({"pauses around the hangover", s});
    }
    {
        Samples s = read_example("speech.raw");
        s.resize(20000);
        append_constant(&s, 0, 40000);
        const Samples tail = read_example("speech.raw");
        s.insert(s.end(), tail.begin(), tail.begin() + 20000);
        append_constant(&s, 0, HANGOVER_SAMPLES + 1);
        signals.push_back({"speech with a long pause", s});
    }
    // Random stretches of random loudness and length.
    std::uniform_int_distribution<int> pieces(1, 12);
    std::uniform_int_distribution<int> piece_length(0, 4000);
    std::uniform_int_distribution<int> loudness(0, 15);
    for (int k = 0; k < 24; ++k) {
        Samples s;
        const int n = pieces(rng);
        for (int p = 0; p < n; ++p) {
            const int bits = loudness(rng);
            const int amplitude = bits == 0 ? 0 : std::min(32767, 1 << bits);
            append_noise(&s, &rng, amplitude, piece_length(rng));
        }
        signals.push_back({"random " + std::to_string(k), s});
    }
    return signals;
}

#define EXPECT_SAME_BITS(a, b, what) \
    EXPECT_EQ(std::bit_cast<uint64_t>(double{a}), std::bit_cast<uint64_t>(double{b})) << what

void expect_same_record(const LevelMeter& fast, const LevelMeter& literal,
                        const std::string& what) {
    EXPECT_EQ(std::bit_cast<uint32_t>(fast.sample_rate),
              std::bit_cast<uint32_t>(literal.sample_rate))
        << what;
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        EXPECT_EQ(fast.activity_count[j], literal.activity_count[j]) << what << " j=" << j;
        EXPECT_SAME_BITS(fast.activity_threshold[j], literal.activity_threshold[j], what);
        EXPECT_EQ(fast.hangover_count[j], literal.hangover_count[j]) << what << " j=" << j;
    }
    EXPECT_EQ(fast.sample_count, literal.sample_count) << what;
    EXPECT_SAME_BITS(fast.sample_sum, literal.sample_sum, what);
    EXPECT_SAME_BITS(fast.square_sum, literal.square_sum, what);
    EXPECT_SAME_BITS(fast.envelope_1, literal.envelope_1, what);
    EXPECT_SAME_BITS(fast.envelope_2, literal.envelope_2, what);
    EXPECT_SAME_BITS(fast.max_abs, literal.max_abs, what);
    EXPECT_SAME_BITS(fast.reference_db, literal.reference_db, what);
    EXPECT_SAME_BITS(fast.max_sample, literal.max_sample, what);
    EXPECT_SAME_BITS(fast.min_sample, literal.min_sample, what);
    if (literal.sample_count > 0) {  // undefined while nothing was fed
        EXPECT_SAME_BITS(fast.rms_db, literal.rms_db, what);
        EXPECT_SAME_BITS(fast.dc_level, literal.dc_level, what);
    }
    EXPECT_SAME_BITS(fast.activity_factor, literal.activity_factor, what);
}

bool same_record(const LevelMeter& a, const LevelMeter& b) {
    const auto same = [](double x, double y) {
        return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    };
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        if (a.activity_count[j] != b.activity_count[j] ||
            a.hangover_count[j] != b.hangover_count[j] ||
            !same(a.activity_threshold[j], b.activity_threshold[j])) {
            return false;
        }
    }
    return a.sample_count == b.sample_count && same(a.sample_sum, b.sample_sum) &&
           same(a.square_sum, b.square_sum) && same(a.envelope_1, b.envelope_1) &&
           same(a.envelope_2, b.envelope_2) && same(a.max_abs, b.max_abs) &&
           same(a.max_sample, b.max_sample) && same(a.min_sample, b.min_sample) &&
           same(a.activity_factor, b.activity_factor) &&
           (a.sample_count == 0 || (same(a.rms_db, b.rms_db) && same(a.dc_level, b.dc_level)));
}

// Block lengths that cover `total` samples; may hold empty blocks.
using Cutting = std::vector<int32_t>;

Cutting fixed_cutting(int64_t total, int32_t length) {
    Cutting cutting;
    for (int64_t done = 0; done < total; done += length) {
        cutting.push_back(static_cast<int32_t>(std::min<int64_t>(length, total - done)));
    }
    return cutting;
}

Cutting random_cutting(int64_t total, std::mt19937* rng) {
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<int32_t> small(0, 3);
    std::uniform_int_distribution<int32_t> large(0, 5000);
    Cutting cutting;
    for (int64_t done = 0; done < total;) {
        const int32_t wanted = kind(*rng) == 0 ? large(*rng) : small(*rng) * 40;
        const auto length = static_cast<int32_t>(std::min<int64_t>(wanted, total - done));
        cutting.push_back(length);
        done += length;
    }
    return cutting;
}

struct CuttingCase {
    std::string name;
    Cutting cutting;
};

std::vector<CuttingCase> cuttings_for(int64_t total, std::mt19937* rng) {
    return {{"one block", {static_cast<int32_t>(total)}},
            {"blocks of 1", fixed_cutting(total, 1)},
            {"blocks of 80", fixed_cutting(total, 80)},
            {"blocks of 8000", fixed_cutting(total, 8000)},
            {"random blocks", random_cutting(total, rng)},
            {"random blocks again", random_cutting(total, rng)}};
}

// Feeds x, cut as `cutting`, to a fast and a literal meter that start from
// the same record, and requires the same last level and the same record.
void expect_same_over_cutting(const LevelMeter& start, const std::vector<float>& x,
                              const Cutting& cutting, const std::string& what) {
    LevelMeter fast = start;
    LevelMeter literal = start;
    int64_t done = 0;
    double fast_db = 0.0;
    double literal_db = 0.0;
    for (const int32_t length : cutting) {
        fast_db = level_meter_process(x.data() + done, length, &fast);
        literal_db = level_meter_process_literal(x.data() + done, length, &literal);
        done += length;
    }
    EXPECT_SAME_BITS(fast_db, literal_db, what);
    expect_same_record(fast, literal, what);
}

class MeterDifferential : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { signals_ = new std::vector<NamedSignal>(test_signals()); }
    static void TearDownTestSuite() {
        delete signals_;
        signals_ = nullptr;
    }
    static std::vector<NamedSignal>* signals_;
};
std::vector<NamedSignal>* MeterDifferential::signals_ = nullptr;

// Same cutting for both: every call returns the same level and leaves the
// same record.
TEST_F(MeterDifferential, EveryCallMatchesTheLiteralMeter) {
    std::mt19937 rng(7);
    for (const NamedSignal& signal : *signals_) {
        const std::vector<float> x = to_float(signal.samples);
        for (const CuttingCase& c : cuttings_for(static_cast<int64_t>(x.size()), &rng)) {
            LevelMeter fast{};
            LevelMeter literal{};
            level_meter_init(&fast, SAMPLE_RATE);
            level_meter_init(&literal, SAMPLE_RATE);
            const std::string what = signal.name + ", " + c.name;
            int64_t done = 0;
            for (const int32_t length : c.cutting) {
                const double fast_db = level_meter_process(x.data() + done, length, &fast);
                const double literal_db =
                    level_meter_process_literal(x.data() + done, length, &literal);
                done += length;
                if (std::bit_cast<uint64_t>(fast_db) != std::bit_cast<uint64_t>(literal_db) ||
                    !same_record(fast, literal)) {
                    ADD_FAILURE() << what << ": first difference after " << done << " samples";
                    EXPECT_SAME_BITS(fast_db, literal_db, what);
                    break;
                }
            }
            expect_same_record(fast, literal, what);
        }
    }
}

// Any cutting, fed without asking for levels, then asked once: the record
// and level that the literal meter reaches frame by frame.
TEST_F(MeterDifferential, FeedingInAnyBlocksThenAskingOnceMatchesFrameByFrame) {
    std::mt19937 rng(11);
    for (const NamedSignal& signal : *signals_) {
        const std::vector<float> x = to_float(signal.samples);
        LevelMeter literal{};
        level_meter_init(&literal, SAMPLE_RATE);
        double literal_db = level_meter_process_literal(x.data(), 0, &literal);
        for (std::size_t done = 0; done + FRAME_SAMPLES <= x.size(); done += FRAME_SAMPLES) {
            literal_db = level_meter_process_literal(x.data() + done, FRAME_SAMPLES, &literal);
        }
        const int64_t whole = static_cast<int64_t>(x.size() / FRAME_SAMPLES) * FRAME_SAMPLES;
        for (const CuttingCase& c : cuttings_for(whole, &rng)) {
            // The build the processor gets, and the base instruction set's.
            LevelMeter fast{};
            LevelMeter portable{};
            level_meter_init(&fast, SAMPLE_RATE);
            level_meter_init(&portable, SAMPLE_RATE);
            int64_t done = 0;
            for (const int32_t length : c.cutting) {
                level_meter_feed(x.data() + done, length, &fast);
                level_meter_feed_portable(x.data() + done, length, &portable);
                done += length;
            }
            const double fast_db = level_meter_level(&fast);
            const double portable_db = level_meter_level(&portable);
            const std::string what = signal.name + ", " + c.name;
            EXPECT_SAME_BITS(fast_db, literal_db, what);
            EXPECT_SAME_BITS(portable_db, literal_db, what << " (portable)");
            expect_same_record(fast, literal, what);
            expect_same_record(portable, literal, what + " (portable)");
        }
    }
}

// The hangover bookkeeping does not lean on the state a fresh meter starts
// from: begin from the literal meter's record in the middle of a signal.
TEST_F(MeterDifferential, ContinuesFromAnyRecordTheLiteralMeterLeaves) {
    std::mt19937 rng(13);
    for (const NamedSignal& signal : *signals_) {
        const std::vector<float> x = to_float(signal.samples);
        if (x.size() < 2) continue;
        std::uniform_int_distribution<std::size_t> split(1, x.size() - 1);
        for (int k = 0; k < 4; ++k) {
            const std::size_t at = split(rng);
            LevelMeter literal{};
            level_meter_init(&literal, SAMPLE_RATE);
            level_meter_process_literal(x.data(), static_cast<int32_t>(at), &literal);
            LevelMeter fast = literal;
            const auto rest = static_cast<int32_t>(x.size() - at);
            const double literal_db = level_meter_process_literal(x.data() + at, rest, &literal);
            const double fast_db = level_meter_process(x.data() + at, rest, &fast);
            const std::string what = signal.name + " from " + std::to_string(at);
            EXPECT_SAME_BITS(fast_db, literal_db, what);
            expect_same_record(fast, literal, what);
        }
    }
}

// An envelope exactly on a threshold is at or above it. Sampled signals do
// not land there (a constant input settles just below its own value), but
// a record whose envelopes both hold 2^(j-15), fed that same value, stays
// on it exactly: g * v + (1 - g) * v is v in double arithmetic, since 1 - g
// is exact and g + (1 - g) is 1. Started also one step below and above.
TEST(MeterDifferentialThresholds, EnvelopeOnEveryThresholdMatchesTheLiteralMeter) {
    std::mt19937 rng(19);
    for (int j = 0; j < THRESHOLD_COUNT; ++j) {
        const double threshold = std::ldexp(1.0, j - 15);
        const Samples on(3000, static_cast<int16_t>(threshold * FULL_SCALE));
        Samples signal = on;
        append_constant(&signal, 0, 2000);
        signal.insert(signal.end(), on.begin(), on.end());
        const std::vector<float> x = to_float(signal);
        for (const double start :
             {threshold, std::nextafter(threshold, 0.0), std::nextafter(threshold, 1.0)}) {
            LevelMeter literal{};
            level_meter_init(&literal, SAMPLE_RATE);
            literal.envelope_1 = start;
            literal.envelope_2 = start;
            // As the sample that left the envelope there would have left
            // the hangover counts.
            for (int k = 0; k < THRESHOLD_COUNT; ++k) {
                if (start >= literal.activity_threshold[k]) literal.hangover_count[k] = 0;
            }
            const LevelMeter start_record = literal;
            for (const CuttingCase& c : cuttings_for(static_cast<int64_t>(x.size()), &rng)) {
                expect_same_over_cutting(start_record, x, c.cutting,
                                         "threshold " + std::to_string(j) + " from " +
                                             std::to_string(start) + ", " + c.name);
            }
        }
        // The envelope did sit exactly on the threshold.
        LevelMeter check{};
        level_meter_init(&check, SAMPLE_RATE);
        check.envelope_1 = threshold;
        check.envelope_2 = threshold;
        level_meter_process_literal(x.data(), 100, &check);
        EXPECT_EQ(check.envelope_2, threshold) << j;
    }
}

// Other sample rates give other hangover lengths, down to none at all. The
// last two are rates that the float sample_rate rounds across a hangover
// boundary, so that the initial hangover_count lies below or above the
// limit that the block update works with.
TEST(MeterDifferentialRates, MatchesTheLiteralMeterAtOtherRates) {
    std::mt19937 rng(17);
    Samples s = read_example("speech.raw");
    s.resize(40000);
    append_constant(&s, 0, 3000);
    append_noise(&s, &rng, 500, 3000);
    const std::vector<float> x = to_float(s);
    for (const double rate : {1.0, 2.0, 2.5, 3.0, 7.5, 100.0, 16000.0, 44100.0, 48000.0, 8000.3,
                              22050.7, 7.4999999, 16777222.6}) {
        LevelMeter start{};
        level_meter_init(&start, rate);
        for (const CuttingCase& c : cuttings_for(static_cast<int64_t>(x.size()), &rng)) {
            expect_same_over_cutting(start, x, c.cutting, std::to_string(rate) + " Hz, " + c.name);
        }
    }
}

// Frames made to hit the extremes of the square sum, and every frame of the
// test signals.
TEST_F(MeterDifferential, FrameLevelsMatchTheFirstToLastSum) {
    std::vector<Samples> frames;
    for (const int16_t v :
         {int16_t{0}, int16_t{1}, int16_t{-1}, int16_t{2}, PCM16_MAX, PCM16_MIN}) {
        frames.push_back(Samples(FRAME_SAMPLES, v));
    }
    Samples alternating;
    for (int i = 0; i < FRAME_SAMPLES; ++i)
        alternating.push_back(i % 2 == 0 ? PCM16_MAX : PCM16_MIN);
    frames.push_back(alternating);
    for (const NamedSignal& signal : *signals_) {
        for (std::size_t at = 0; at + FRAME_SAMPLES <= signal.samples.size(); at += FRAME_SAMPLES) {
            frames.emplace_back(
                signal.samples.begin() + static_cast<std::ptrdiff_t>(at),
                signal.samples.begin() + static_cast<std::ptrdiff_t>(at + FRAME_SAMPLES));
        }
    }
    ASSERT_GT(frames.size(), 10000u);
    Samples all;
    for (const Samples& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
    const auto frame_count = static_cast<int64_t>(frames.size());
    std::vector<uint64_t> sums(frames.size());
    std::vector<uint64_t> portable_sums(frames.size());
    pcm16_frame_square_sums(all.data(), frame_count, sums.data());
    pcm16_frame_square_sums_portable(all.data(), frame_count, portable_sums.data());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<float> x = to_float(frames[i]);
        double literal_sum = 0.0;
        for (const float v : x) literal_sum = literal_sum + static_cast<double>(v) * v;
        const double scale = PCM16_SCALE * PCM16_SCALE;
        EXPECT_SAME_BITS(static_cast<double>(sums[i]) * scale, literal_sum, "frame " << i);
        EXPECT_SAME_BITS(static_cast<double>(portable_sums[i]) * scale, literal_sum, "frame " << i);
        EXPECT_SAME_BITS(frame_level_db(x.data()), frame_level_db_literal(x.data()), "frame " << i);
    }
    EXPECT_EQ(sums[5], uint64_t{FRAME_SAMPLES} << 30);  // all -32768: the largest sum
    EXPECT_EQ(frame_level_db(to_float(Samples(FRAME_SAMPLES, PCM16_MIN)).data()), 0.0);
}

// The reader, step by step as written: one frame, its conversion, its
// literal level and one literal meter call at a time.
struct LiteralRead {
    FrameLevels levels;
    LevelMeter meter{};
    double asl_db = NO_SPEECH_DB;
};

LiteralRead read_literally(const Samples& samples, int64_t frame_count, bool with_meter) {
    LiteralRead read;
    if (with_meter) level_meter_init(&read.meter, SAMPLE_RATE);
    float floats[FRAME_SAMPLES];
    for (int64_t f = 0; f < frame_count; ++f) {
        pcm16_to_float(FRAME_SAMPLES, samples.data() + f * FRAME_SAMPLES, floats);
        read.levels.push_back(frame_level_db_literal(floats));
        if (with_meter)
            read.asl_db = level_meter_process_literal(floats, FRAME_SAMPLES, &read.meter);
    }
    return read;
}

using nsm_test::to_bytes;

// The library's reader as the run drives it: placed, counted, read, and the
// samples fed to a meter when one is given.
struct FastRead {
    SignalStatus status = SignalStatus::ok;
    int64_t frame_count = 0;
    FrameLevels levels;
    double asl_db = NO_SPEECH_DB;
};

FastRead read_fast(const std::string& name, const std::vector<unsigned char>& bytes,
                   int32_t delay, LevelMeter* meter) {
    FastRead read;
    const SignalSource memory = memory_signal_source(bytes.data(), bytes.size());
    SignalSource source;
    SignalFileFacts facts;
    read.status = locate_samples(name, &memory, delay, &source, &facts);
    if (read.status != SignalStatus::ok) return read;
    read.frame_count = frame_count_of(facts.byte_length);
    read.status = allocate_levels(read.frame_count, &read.levels);
    if (read.status != SignalStatus::ok) return read;
    bool fed = false;
    if (meter != nullptr) level_meter_init(meter, SAMPLE_RATE);
    const SampleSink sink = [&](std::span<const int16_t> samples) {
        level_meter_feed_pcm16(samples.data(), static_cast<int64_t>(samples.size()), meter);
        fed = true;
    };
    read.status = read_frame_levels(&source, facts.start_offset, read.levels,
                                    meter != nullptr ? sink : SampleSink{});
    if (fed) read.asl_db = level_meter_level(meter);
    return read;
}

TEST_F(MeterDifferential, ReaderMatchesTheFrameByFrameReading) {
    for (const NamedSignal& signal : *signals_) {
        // One odd byte at the end, which no frame uses.
        std::vector<unsigned char> bytes = to_bytes(signal.samples);
        bytes.push_back(0x7f);
        LevelMeter meter{};
        const FastRead fast = read_fast(signal.name, bytes, 0, &meter);
        ASSERT_EQ(fast.status, SignalStatus::ok);
        const LiteralRead literal = read_literally(signal.samples, fast.frame_count, true);
        ASSERT_EQ(fast.levels.size(), literal.levels.size()) << signal.name;
        for (std::size_t i = 0; i < fast.levels.size(); ++i) {
            EXPECT_SAME_BITS(fast.levels[i], literal.levels[i], signal.name << " frame " << i);
        }
        EXPECT_SAME_BITS(fast.asl_db, literal.asl_db, signal.name);
        if (fast.frame_count > 0) expect_same_record(meter, literal.meter, signal.name);
    }
}

// Delays move the first sample: a positive one skips samples, a negative
// one reads silence before the first byte. Neither lines up with a read.
TEST_F(MeterDifferential, ReaderMatchesTheFrameByFrameReadingWithDelays) {
    for (const NamedSignal& signal : *signals_) {
        if (signal.samples.size() < 2000) continue;
        const std::vector<unsigned char> bytes = to_bytes(signal.samples);
        for (const int32_t delay : {-41999, -37, 53, 40961}) {
            Samples shifted;
            if (delay < 0) {
                shifted.assign(static_cast<std::size_t>(-delay), 0);
                shifted.insert(shifted.end(), signal.samples.begin(), signal.samples.end());
            } else if (static_cast<std::size_t>(delay) < signal.samples.size()) {
                shifted.assign(signal.samples.begin() + delay, signal.samples.end());
            }
            const FastRead fast = read_fast(signal.name, bytes, delay, nullptr);
            const std::string what = signal.name + " delay " + std::to_string(delay);
            if (fast.frame_count < 0) {
                EXPECT_EQ(fast.status, SignalStatus::too_short) << what;
                continue;
            }
            ASSERT_EQ(fast.status, SignalStatus::ok) << what;
            const LiteralRead literal = read_literally(shifted, fast.frame_count, false);
            ASSERT_EQ(fast.levels.size(), literal.levels.size()) << what;
            for (std::size_t i = 0; i < fast.levels.size(); ++i) {
                EXPECT_SAME_BITS(fast.levels[i], literal.levels[i], what << " frame " << i);
            }
        }
    }
}

// The report line of the whole run, against the same run made of literal
// frame levels and the literal meter.
// The three recordings in memory, as the run takes them.
struct InMemory {
    std::vector<unsigned char> bytes[3];
    MemoryRecordings memory;
    InMemory(const Samples& speech, const Samples& input, const Samples& output)
        : bytes{to_bytes(speech), to_bytes(input), to_bytes(output)} {
        for (int i = 0; i < 3; ++i) {
            memory.data[i] = bytes[i].data();
            memory.size[i] = bytes[i].size();
        }
    }
};

std::string literal_report(const Samples& speech, const Samples& input, const Samples& output) {
    const InMemory files(speech, input, output);
    return literal_measurement_output("speech.raw", "input.raw", "output.raw", {}, &files.memory);
}

std::string fast_report(const Samples& speech, const Samples& input, const Samples& output) {
    const InMemory files(speech, input, output);
    const char* argv[] = {"ns_measure", "speech.raw", "input.raw", "output.raw"};
    return run_tool(4, argv, &files.memory).output;
}

TEST(WholeRunDifferential, ReportLineMatchesTheLiteralPath) {
    const Samples speech = read_example("speech.raw");
    const Samples input = read_example("input.raw");
    const Samples output = read_example("output.raw");
    EXPECT_EQ(literal_report(speech, input, output),
              "29.573303, 16.293541, 13.904433, -2.389108\n");
    EXPECT_EQ(fast_report(speech, input, output), literal_report(speech, input, output));

    // Made-up tests: the speech with noise of several loudnesses added, and
    // the suppressor's output with the noise turned down.
    std::mt19937 rng(23);
    for (const int noise_amplitude : {30, 300, 3000}) {
        for (const double kept : {0.0, 0.1, 0.5}) {
            Samples noisy;
            Samples suppressed;
            std::uniform_int_distribution<int> noise(-noise_amplitude, noise_amplitude);
            for (const int16_t v : speech) {
                const int n = noise(rng);
                noisy.push_back(clip_pcm16(static_cast<double>(v) + n));
                suppressed.push_back(clip_pcm16(0.9 * v + kept * n));
            }
            EXPECT_EQ(fast_report(speech, noisy, suppressed),
                      literal_report(speech, noisy, suppressed))
                << noise_amplitude << " " << kept;
        }
    }
}

}  // namespace
}  // namespace nsm

namespace nsm {
namespace {

// 16-bit samples fed as they are leave the record that their floats leave.
TEST(LevelMeterPcm16, FeedsLikeTheConvertedFloats) {
    // Real speech, then clipped full-scale noise and silence past the hangover.
    Samples samples = read_example("speech.raw");
    std::mt19937 rng(11);
    append_noise(&samples, &rng, PCM16_MAX, 4000);
    samples.insert(samples.end(), 3 * HANGOVER_SAMPLES, 0);
    samples.push_back(PCM16_MIN);
    std::vector<float> floats(samples.size());
    nsm::pcm16_to_float(static_cast<int>(samples.size()), samples.data(), floats.data());
    for (const std::size_t block : {std::size_t{1}, std::size_t{80}, std::size_t{4096}, samples.size()}) {
        SCOPED_TRACE(block);
        nsm::LevelMeter a;
        nsm::LevelMeter b;
        std::memset(&a, 0, sizeof a);
        std::memset(&b, 0, sizeof b);
        nsm::level_meter_init(&a, 8000.0);
        nsm::level_meter_init(&b, 8000.0);
        for (std::size_t first = 0; first < samples.size(); first += block) {
            const auto n = static_cast<int64_t>(std::min(block, samples.size() - first));
            nsm::level_meter_feed(floats.data() + first, n, &a);
            nsm::level_meter_feed_pcm16(samples.data() + first, n, &b);
        }
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        EXPECT_EQ(nsm::level_meter_level(&a), nsm::level_meter_level(&b));
    }
}

}  // namespace
}  // namespace nsm
