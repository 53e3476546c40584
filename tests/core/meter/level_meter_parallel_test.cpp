// The chunked parallel meter and the zero-run skip: records equal bit for
// bit to the sequential meter's (and it to the literal meter's) for every
// thread count and plan, on signals where trajectories meet and on ones
// where they never do.
#include "meter/level_meter_parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "meter/level_meter.h"
#include "literal/level_meter_literal.h"
#include "signal/signal.h"

namespace nsm {
namespace {

using Samples = std::vector<int16_t>;

constexpr int THREAD_COUNTS[] = {1, 2, 3, 8, 15};
// Chunks short enough that a test signal of some seconds has many.
constexpr int64_t TEST_MIN_CHUNK = 8192;
// Enough zeros after a loud stretch for the envelopes to decay through the
// subnormal numbers to their fixed point (about 180000 samples).
constexpr int64_t LONG_SILENCE = 400000;
// Full-scale square wave samples whose square sum passes 2^53 steps of
// 2^-30: 2^23 samples of 2^30 - 2^16 + 1 each, and some more.
constexpr int64_t SQUARE_SUM_PAST_LIMIT = 8600000;

// Takes the file as bare 16-bit samples without a header. A file that does not open gives an empty
// vector, and an odd last byte is dropped by the division. One test below needs speech.raw to hold
// more than 70000 samples.
Samples read_example(const std::string& name) {
    std::ifstream file(std::string(NSM_EXAMPLES) + "/" + name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    Samples samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The bytes go through unsigned char because a plain char may be signed, and a negative
        // low byte would then set every bit of the high byte. Low byte first: 0x34, 0x12 give
        // 0x1234 = 4660, and 0xFF, 0xFF give 65535, which becomes -1.
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    return samples;
}

// Both bounds are included, so amplitude must not exceed 32767. The generator is advanced in
// place: adding, removing or reordering calls changes the noise of later signals built from the
// same generator.
void append_noise(Samples* s, std::mt19937* rng, int amplitude, int64_t length) {
    std::uniform_int_distribution<int> value(-amplitude, amplitude);
    for (int64_t i = 0; i < length; ++i) s->push_back(static_cast<int16_t>(value(*rng)));
}

void append_constant(Samples* s, int16_t value, int64_t length) {
    s->insert(s->end(), static_cast<std::size_t>(length), value);
}

// Exactly periodic: `period` samples of one sine cycle, repeated.
void append_periodic_tone(Samples* s, double amplitude, int period, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        // The phase comes from i % period, not from i, so each cycle repeats the very same doubles
        // and the samples are periodic to the bit. Amplitude 8000 with period 8 gives 0, 5657,
        // 8000, 5657, 0, -5657, -8000, -5657.
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(i % period) / period;
        s->push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(phase))));
    }
}

void append_square(Samples* s, int half_period, int64_t length) {
    for (int64_t i = 0; i < length; ++i) {
        s->push_back((i / half_period) % 2 == 0 ? int16_t{32767} : int16_t{-32768});
    }
}

struct NamedSignal {
    std::string name;
    Samples samples;
};

// The order matters in two ways: tests take the first entry as speech, and the noise blocks draw
// from one generator with a fixed seed, so each run of the tests sees the same samples.
std::vector<NamedSignal> parallel_signals() {
    std::vector<NamedSignal> signals;
    std::mt19937 rng(16);
    const Samples speech = read_example("speech.raw");
    {
        Samples s;
        for (int r = 0; r < 3; ++r) s.insert(s.end(), speech.begin(), speech.end());
        signals.push_back({"speech", s});
        signals.push_back({"input", read_example("input.raw")});
    }
    {
        Samples s;
        append_noise(&s, &rng, 300, 150000);
        append_noise(&s, &rng, 3000, 100000);
        signals.push_back({"noise", s});
    }
    {
        Samples s;
        append_constant(&s, 1000, 200000);
        signals.push_back({"constant", s});
        Samples low;
        append_constant(&low, -3, 150000);
        signals.push_back({"low constant", low});
    }
    {
        Samples s;
        append_periodic_tone(&s, 8000.0, 8, 200000);
        signals.push_back({"tone of period 8", s});
        Samples t;
        append_periodic_tone(&t, 120.0, 80, 200000);
        signals.push_back({"quiet tone of period 80", t});
    }
    {
        Samples s;
        append_noise(&s, &rng, 3000, 8000);
        // Silence starts after a loud stretch, so the zeros first have to carry the envelopes
        // down. Of the 400000 zeros about 180000 are spent on the decay and the rest are fed at
        // the fixed point. The second signal then leaves the fixed point again with speech.
        append_constant(&s, 0, LONG_SILENCE);
        signals.push_back({"noise then long silence", s});
        Samples t(speech.begin(), speech.end());
        append_constant(&t, 0, LONG_SILENCE);
        t.insert(t.end(), speech.begin(), speech.end());
        append_constant(&t, 0, LONG_SILENCE / 2);
        signals.push_back({"speech, long silence, speech, silence", t});
    }
    {
        Samples s;
        append_constant(&s, 0, 200000);
        append_constant(&s, 5000, 100000);
        signals.push_back({"silence then a constant", s});
    }
    signals.push_back({"shorter than a chunk", Samples(speech.begin(), speech.begin() + 5000)});
    signals.push_back({"one sample", Samples{12345}});
    signals.push_back({"empty", Samples{}});
    return signals;
}

bool same_record(const LevelMeter& a, const LevelMeter& b) {
    // The comparison covers each byte, padding included, and tells 0.0 from -0.0. It has a meaning
    // just for records that descend from fresh_meter, which clears the padding before the fields
    // are set.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

LevelMeter fresh_meter() {
    LevelMeter meter;
    std::memset(&meter, 0, sizeof meter);  // so that records compare bytewise
    level_meter_init(&meter, SAMPLE_RATE);
    return meter;
}

LevelMeter sequential(const LevelMeter& start, const Samples& s) {
    LevelMeter meter = start;
    level_meter_feed_pcm16(s.data(), static_cast<int64_t>(s.size()), &meter);
    return meter;
}

struct PlanCase {
    std::string name;
    ParallelMeterPlan plan;
};

std::vector<PlanCase> plan_cases(int threads) {
    std::vector<PlanCase> cases;
    ParallelMeterPlan usual;
    usual.threads = threads;
    usual.min_chunk_samples = TEST_MIN_CHUNK;
    cases.push_back({"usual", usual});
    ParallelMeterPlan forced = usual;
    forced.force_fallback = true;
    cases.push_back({"forced fallback", forced});
    ParallelMeterPlan no_warm_up = usual;
    // Without a warm-up a chunk has no run-up to the true state, so the checkpoints have to catch
    // the difference. 1000 does not divide 8192, which leaves a last stretch of 192 samples in a
    // chunk of the minimum length.
    no_warm_up.warm_up_samples = 0;
    no_warm_up.checkpoint_samples = 1000;
    cases.push_back({"no warm-up, odd checkpoints", no_warm_up});
    ParallelMeterPlan one_chunk_each = usual;
    one_chunk_each.chunks_per_thread = 1;
    cases.push_back({"one chunk per thread", one_chunk_each});
    ParallelMeterPlan tiny = usual;
    tiny.min_chunk_samples = 1;
    tiny.checkpoint_samples = 7;
    tiny.warm_up_samples = 3;
    cases.push_back({"tiny chunks", tiny});
    return cases;
}

void expect_parallel_equals_sequential(const LevelMeter& start, const Samples& s,
                                       const ParallelMeterPlan& plan, const std::string& what,
                                       ParallelMeterStats* stats_out = nullptr) {
    // Both meters run from the same start. The ASSERT leaves just this function: if it fails,
    // stats_out is not written and the caller goes on with the stats it had.
    const LevelMeter expected = sequential(start, s);
    LevelMeter meter = start;
    ParallelMeterStats stats;
    ASSERT_EQ(level_meter_feed_pcm16_parallel(memory_sample_source(s.data()),
                                              static_cast<int64_t>(s.size()), plan, &meter,
                                              &stats),
              ParallelMeterStatus::ok)
        << what;
    EXPECT_TRUE(same_record(meter, expected)) << what;
    // The level is taken on copies because level_meter_level gets a pointer to a record it may
    // write to. Comparing the levels as bits and the records a second time also covers whatever
    // the call stored.
    LevelMeter a = meter;
    LevelMeter b = expected;
    const double level_a = level_meter_level(&a);
    const double level_b = level_meter_level(&b);
    EXPECT_EQ(std::bit_cast<uint64_t>(level_a), std::bit_cast<uint64_t>(level_b)) << what;
    EXPECT_TRUE(same_record(a, b)) << what;
    // Each chunk ends in one of three ways: right from its start, right from a checkpoint on, or
    // metered through again. The sum must equal the number of chunks, also for the empty signal.
    EXPECT_EQ(stats.matched_at_start + stats.matched_at_checkpoint + stats.ran_through,
              stats.chunks)
        << what;
    if (stats_out != nullptr) *stats_out = stats;
}

// The signals are built once for the whole suite and shared by its tests, which must not change
// them. googletest calls the two static functions before the first and after the last test of the
// suite.
class ParallelMeter : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { signals_ = new std::vector<NamedSignal>(parallel_signals()); }
    static void TearDownTestSuite() {
        delete signals_;
        signals_ = nullptr;
    }
    static std::vector<NamedSignal>* signals_;
};
std::vector<NamedSignal>* ParallelMeter::signals_ = nullptr;

TEST_F(ParallelMeter, EqualsTheSequentialMeterForEveryThreadCountAndPlan) {
    for (const NamedSignal& signal : *signals_) {
        for (const int threads : THREAD_COUNTS) {
            for (const PlanCase& c : plan_cases(threads)) {
                expect_parallel_equals_sequential(
                    fresh_meter(), signal.samples, c.plan,
                    signal.name + ", " + std::to_string(threads) + " threads, " + c.name);
            }
        }
    }
}

// Continuing a record that earlier samples left, in whatever state.
TEST_F(ParallelMeter, ContinuesFromAnyRecord) {
    const Samples speech = read_example("speech.raw");
    for (const NamedSignal& signal : *signals_) {
        // One sample, a place inside the speech (20000 is 2 chunks of 8192 and 3616 samples) and
        // the whole recording: the first chunk has to go on from what these left in the record,
        // not from a new one.
        for (const std::size_t lead : {std::size_t{1}, std::size_t{20000}, speech.size()}) {
            const LevelMeter start =
                sequential(fresh_meter(), Samples(speech.begin(), speech.begin() + lead));
            for (const int threads : {3, 8}) {
                ParallelMeterPlan plan;
                plan.threads = threads;
                plan.min_chunk_samples = TEST_MIN_CHUNK;
                expect_parallel_equals_sequential(start, signal.samples, plan,
                                                  signal.name + " after " + std::to_string(lead));
            }
        }
    }
}

TEST_F(ParallelMeter, ForcedFallbackTakesEveryChunkAfterTheFirstThroughTheCheck) {
    const NamedSignal& speech = signals_->front();
    for (const int threads : THREAD_COUNTS) {
        ParallelMeterPlan plan;
        plan.threads = threads;
        plan.min_chunk_samples = TEST_MIN_CHUNK;
        plan.force_fallback = true;
        plan.chunks_per_thread = 1;
        ParallelMeterStats stats;
        expect_parallel_equals_sequential(fresh_meter(), speech.samples, plan,
                                          std::to_string(threads) + " threads", &stats);
        EXPECT_EQ(stats.chunks, threads);
        // The first chunk starts from the given record itself, so even the forced fallback counts
        // it as matched at its start. With 8 threads that is 1 at the start and 7 at a checkpoint,
        // with none run through.
        EXPECT_EQ(stats.matched_at_start, 1);
        // On speech the trajectories meet within the chunk.
        EXPECT_EQ(stats.matched_at_checkpoint, threads - 1);
    }
    // On a constant they never meet: every chunk is metered again.
    const Samples constant(200000, 1000);
    ParallelMeterPlan plan;
    plan.threads = 8;
    plan.min_chunk_samples = TEST_MIN_CHUNK;
    plan.force_fallback = true;
    plan.chunks_per_thread = 1;
    ParallelMeterStats stats;
    expect_parallel_equals_sequential(fresh_meter(), constant, plan, "constant", &stats);
    EXPECT_EQ(stats.ran_through + stats.matched_at_checkpoint, 7);
}

// With warm-up, real speech chunks begin in the true state.
TEST_F(ParallelMeter, WarmUpMeetsTheTrueTrajectoryOnSpeech) {
    ParallelMeterPlan plan;
    plan.threads = 8;
    plan.min_chunk_samples = TEST_MIN_CHUNK;
    ParallelMeterStats stats;
    expect_parallel_equals_sequential(fresh_meter(), signals_->front().samples, plan, "speech",
                                      &stats);
    EXPECT_EQ(stats.chunks, 8 * PARALLEL_CHUNKS_PER_THREAD);
    // The records would be equal even with a useless warm-up, because the fallback corrects them.
    // Only the counts show that no chunk needed it.
    EXPECT_EQ(stats.matched_at_start, stats.chunks);
}

TEST(ParallelMeterSums, SquareSumPastTwoToThe53IsSummedAgainInOrder) {
    Samples s;
    append_square(&s, 40, SQUARE_SUM_PAST_LIMIT);
    // In steps of 2^-30 each sample adds about 2^30, so about 2^23 = 8388608 samples reach 2^53,
    // and 8600000 pass it. Beyond that a double no longer holds every whole step and the order of
    // the additions matters. With 2 threads each half stays below the limit at about 4300000
    // samples, so the need to sum again shows just in the total.
    for (const int threads : {2, 8, 15}) {
        ParallelMeterPlan plan;
        plan.threads = threads;
        plan.chunks_per_thread = 1;
        ParallelMeterStats stats;
        expect_parallel_equals_sequential(fresh_meter(), s, plan,
                                          std::to_string(threads) + " threads", &stats);
        EXPECT_TRUE(stats.square_sum_resummed);
        EXPECT_EQ(stats.chunks, threads);
    }
}

TEST(ParallelMeterThreads, ThreadsThatCannotStartLeaveTheirChunksToTheOthers) {
    const Samples speech = read_example("speech.raw");
    // The plan asks for 8 threads but lets just 0, 1 or 3 start. The number of chunks stays 8, and
    // with 0 the calling thread has to meter all of them.
    for (const int startable : {0, 1, 3}) {
        ParallelMeterPlan plan;
        plan.threads = 8;
        plan.min_chunk_samples = TEST_MIN_CHUNK;
        plan.startable_threads = startable;
        plan.chunks_per_thread = 1;
        ParallelMeterStats stats;
        expect_parallel_equals_sequential(fresh_meter(), speech, plan,
                                          std::to_string(startable) + " startable", &stats);
        EXPECT_EQ(stats.chunks, 8);
        EXPECT_EQ(stats.threads_started, startable);
    }
}

// A source that cannot give its samples leaves the record as it was.
TEST(ParallelMeterSource, ReadFailureLeavesTheRecord) {
    const Samples speech = read_example("speech.raw");
    struct Failing {
        const int16_t* samples;
        int64_t good;  // samples before the failing point
    } failing{speech.data(), 70000};
    SampleSource source;
    source.context = &failing;
    source.fetch = [](void* context, int64_t first, int64_t count, int16_t*) -> const int16_t* {
        const auto* f = static_cast<const Failing*>(context);
        // A null pointer reports the failure for a request that reaches past the good samples:
        // 8192 samples from 61808 end at 70000 and are given, from 61809 they are refused. The
        // samples are already in memory, so the buffer argument is not used.
        return first + count > f->good ? nullptr : f->samples + first;
    };
    for (const int threads : {1, 4}) {
        ParallelMeterPlan plan;
        plan.threads = threads;
        plan.min_chunk_samples = TEST_MIN_CHUNK;
        LevelMeter meter = fresh_meter();
        const LevelMeter before = meter;
        EXPECT_EQ(level_meter_feed_pcm16_parallel(source, static_cast<int64_t>(speech.size()),
                                                  plan, &meter),
                  ParallelMeterStatus::read_failed);
        EXPECT_TRUE(same_record(meter, before));
    }
}

TEST(ParallelMeterThreads, CapFromTheEnvironmentText) {
    struct Case {
        unsigned hardware;
        const char* cap;
        int expected;
    };
    // The cap can lower the hardware count but not raise it: 4 of 15 gives 4, 32 gives 15. Zero,
    // negative, empty or partly numeric text counts as no cap. A hardware count of 0 gives one
    // thread, even with a cap of 8.
    for (const Case& c : {Case{15, nullptr, 15}, Case{15, "4", 4}, Case{15, "1", 1},
                          Case{15, "32", 15}, Case{15, "0", 15}, Case{15, "-2", 15},
                          Case{15, "4x", 15}, Case{15, "", 15}, Case{0, nullptr, 1},
                          Case{0, "8", 1}}) {
        EXPECT_EQ(meter_threads(c.hardware, c.cap), c.expected)
            << c.hardware << " " << (c.cap == nullptr ? "unset" : c.cap);
    }
}

// The zero-run skip against the literal meter: long silences after loud
// stretches, so that the envelopes decay to their fixed point, in whole
// blocks and in frames.
TEST(ZeroRunSkip, LongSilencesMatchTheLiteralMeter) {
    std::mt19937 rng(3);
    std::vector<Samples> signals;
    {
        Samples s;
        append_noise(&s, &rng, 3000, 8000);
        append_constant(&s, 0, LONG_SILENCE);
        append_noise(&s, &rng, 30, 3000);
        append_constant(&s, 0, LONG_SILENCE / 2);
        append_constant(&s, 7, 2000);
        signals.push_back(s);
    }
    {
        Samples s(1, 32767);
        append_constant(&s, 0, LONG_SILENCE);
        signals.push_back(s);
    }
    for (const Samples& s : signals) {
        std::vector<float> x(s.size());
        pcm16_to_float(static_cast<int>(s.size()), s.data(), x.data());
        // The block lengths cut the zero runs differently. The first signal has 613000 samples:
        // blocks of 80 end with one of 40, blocks of 4096 with one of 2696, and the last length
        // feeds everything at once.
        for (const int64_t block : {int64_t{80}, int64_t{4096}, static_cast<int64_t>(s.size())}) {
            LevelMeter fast = fresh_meter();
            LevelMeter fast_pcm16 = fresh_meter();
            LevelMeter literal = fresh_meter();
            for (int64_t at = 0; at < static_cast<int64_t>(s.size()); at += block) {
                const int64_t n = std::min<int64_t>(block, static_cast<int64_t>(s.size()) - at);
                level_meter_feed(x.data() + at, n, &fast);
                level_meter_feed_pcm16(s.data() + at, n, &fast_pcm16);
                level_meter_feed_literal(x.data() + at, n, &literal);
            }
            EXPECT_TRUE(same_record(fast, literal)) << block;
            EXPECT_TRUE(same_record(fast_pcm16, literal)) << block;
        }
    }
    // Zeros fed without samples, in pieces of any length, as stored ones.
    for (const Samples& s : signals) {
        for (const int64_t piece : {int64_t{1}, int64_t{999}, int64_t{65536}}) {
            LevelMeter stored = fresh_meter();
            LevelMeter unstored = fresh_meter();
            int64_t at = 0;
            while (at < static_cast<int64_t>(s.size())) {
                int64_t end = at;
                const bool zero = s[static_cast<std::size_t>(at)] == 0;
                // Finds the longest run from `at` that is all zeros or has none, up to `piece`
                // samples. The first sample always qualifies, so the outer loop moves on. With a
                // piece of 999, the samples 5, 0, 0, 0, 7 become three runs of 1, 3 and 1.
                while (end < static_cast<int64_t>(s.size()) && end - at < piece &&
                       (s[static_cast<std::size_t>(end)] == 0) == zero) {
                    ++end;
                }
                level_meter_feed_pcm16(s.data() + at, end - at, &stored);
                if (zero) {
                    level_meter_feed_zeros(end - at, &unstored);
                } else {
                    level_meter_feed_pcm16(s.data() + at, end - at, &unstored);
                }
                at = end;
            }
            EXPECT_TRUE(same_record(stored, unstored)) << piece;
        }
    }
    // The silence did reach the fixed point that the skip relies on.
    LevelMeter meter = sequential(fresh_meter(), signals[1]);
    const LevelMeter before = meter;
    const int16_t zero = 0;
    // One more zero after 400000 of them must leave both envelopes exactly as they are. The second
    // one is still above zero there: the decay stops at a value that rounding gives back
    // unchanged, so a skip may not simply set it to 0.
    level_meter_feed_pcm16(&zero, 1, &meter);
    EXPECT_EQ(meter.envelope_1, before.envelope_1);
    EXPECT_EQ(meter.envelope_2, before.envelope_2);
    EXPECT_GT(meter.envelope_2, 0.0);
}

}  // namespace
}  // namespace nsm
