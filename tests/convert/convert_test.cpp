// The conversion module: decoding, channel choice, resampling, quantising,
// lengths, failures and the WAV writer.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "signal/signal.h"
#include "support/random.h"
#include "support/test_support.h"

namespace nsm {
namespace {

// A file written by libsndfile itself from doubles in [-1, 1). Integer
// files get them through 32-bit integers, which libsndfile stores without
// rescaling, so the file holds the values exactly where its bits allow.
std::string write_sound(const nsm_test::TempDir& dir, const std::string& name, int format,
                        int rate, int channels, const std::vector<double>& interleaved) {
    const std::string path = dir.path() + "/" + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    // For writing, libsndfile takes the rate, channel count and format from info, so they have to
    // be set before this call.
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    // The function returns a value, so it cannot use ASSERT. It notes the failure and leaves it to
    // the caller to trip over the missing file.
    if (f == nullptr) return path;
    // libsndfile counts frames, one value per channel, so 96 values in two channels are 48 frames.
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    // The mask removes the container from the format and leaves the sample encoding, so the same
    // branch serves WAV, FLAC and AIFF.
    const int sub = format & SF_FORMAT_SUBMASK;
    if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
        sf_writef_double(f, interleaved.data(), frames);
    } else {
        std::vector<int> ints;
        for (double v : interleaved) {
            // Full scale is 2^31 here: 0.25 becomes 536870912, whose upper 16 bits are 8192. The
            // upper bound is one lower because 1.0 would give 2147483648, which an int cannot
            // hold.
            ints.push_back(static_cast<int>(std::clamp(std::round(v * 2147483648.0), -2147483648.0,
                                                       2147483647.0)));
        }
        sf_writef_int(f, ints.data(), frames);
    }
    // Closing completes the header and flushes the data; the file is not ready to be read before
    // this.
    sf_close(f);
    return path;
}

// The phase is worked out from the index each time, not added up, so rounding errors do not grow
// along the signal and two rates can be compared sample by sample.
std::vector<double> sine(int64_t n, double rate, double hz, double amplitude) {
    std::vector<double> x(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        x[static_cast<std::size_t>(i)] =
            amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
    }
    return x;
}

// Reads until a call gives fewer samples than asked for, which means the end or a failure alike;
// callers that care must look at c->status afterwards. When the length is a multiple of the
// portion, such as 4000 samples read by 1000, one more call returning 0 ends the loop.
std::vector<int16_t> read_all(Converter* c, int64_t portion) {
    std::vector<int16_t> out;
    std::vector<int16_t> buffer(static_cast<std::size_t>(portion));
    while (true) {
        const int64_t n = converter_read(c, buffer.data(), portion);
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (n < portion) break;
    }
    return out;
}

TEST(Convert, SixteenBitMonoArrayAtTheMeasurementRateComesBackUnchanged) {
    std::vector<int16_t> samples;
    // Steps of 7 from -32768 end at 32766, so the highest value is added by hand and both ends of
    // the range are covered.
    for (int i = -32768; i < 32768; i += 7) samples.push_back(static_cast<int16_t>(i));
    samples.push_back(32767);
    SampleArray a{samples.data(), SampleType::int16, static_cast<int64_t>(samples.size()), 1,
                  8000.0};
    std::vector<int16_t> out;
    ConvertFacts facts;
    // Empty braces name no channel, which is accepted because the array has just one.
    ASSERT_EQ(convert_array(a, {}, &out, &facts, nullptr), ConvertStatus::ok);
    EXPECT_EQ(out, samples);
    EXPECT_FALSE(facts.resampled);
    EXPECT_EQ(facts.clipped, 0);
    EXPECT_EQ(facts.padded, 0);
}

TEST(Convert, QuantiserRoundsHalfAwayFromZeroAndClipsAndCounts) {
    const double lsb = 1.0 / 32768.0;
    // Scaled by 32768, the first values are 0.5, -0.5, 1.5, -1.5 and 0.49. Rounding half to even
    // would turn the first two into 0, where 1 and -1 are expected. 32767.4 rounds down to a value
    // that fits, and -1.0 is exactly -32768, so neither counts as clipped.
    const std::vector<double> in = {0.5 * lsb,  -0.5 * lsb, 1.5 * lsb,  -1.5 * lsb, 0.49 * lsb,
                                    32767.4 * lsb, 32767.5 * lsb, 1.0, -1.0, -1.0 - lsb, 7.0,
                                    -1e300};
    const std::vector<int16_t> expected = {1, -1, 2, -2, 0, 32767, 32767, 32767, -32768, -32768,
                                           32767, -32768};
    SampleArray a{in.data(), SampleType::float64, static_cast<int64_t>(in.size()), 1, 8000.0};
    std::vector<int16_t> out;
    ConvertFacts facts;
    ASSERT_EQ(convert_array(a, {}, &out, &facts, nullptr), ConvertStatus::ok);
    EXPECT_EQ(out, expected);
    // 32767.5, 1.0, -1 - lsb, 7 and -1e300 did not fit.
    EXPECT_EQ(facts.clipped, 5);
}

// A value that is no finite number is no sample: the recording is refused
// at the first one, in the channel taken, at any rate, and nothing is
// called clipped.
TEST(Convert, NotFiniteSamplesAreRefusedNamingTheFirst) {
    // "at" counts frames of the source, not samples of the 8 kHz result, and channel 0 means that
    // none was named.
    struct Case {
        double bad;
        int64_t at;
        int channels;
        int channel;
        double rate;
        const char* detail;
    };
    // The third row puts the bad value in the very last frame at 48 kHz. 40000 frames give about
    // 6667 output samples, so the check has to cover the tail of the input and report the place
    // before resampling.
    const Case cases[] = {
        {std::nan(""), 17, 1, 0, 8000.0, "sample 17 (counted from 0) is nan"},
        {INFINITY, 0, 1, 0, 8000.0, "sample 0 (counted from 0) is inf"},
        {-INFINITY, 39999, 1, 0, 48000.0, "sample 39999 (counted from 0) is -inf"},
        {std::nan(""), 20000, 2, 2, 16000.0, "sample 20000 (counted from 0) of channel 2 is nan"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.detail);
        const int64_t frames = 40000;
        std::vector<double> x(static_cast<std::size_t>(frames * k.channels), 0.25);
        // Channels are named from 1 but stored from 0: frame 20000 of channel 2 in a stereo array
        // is element 20000 * 2 + 1 = 40001.
        x[static_cast<std::size_t>(k.at * k.channels + (k.channel == 0 ? 0 : k.channel - 1))] = k.bad;
        // This one comes earlier, at frame 5, so a check that looked at both channels would name
        // the wrong sample.
        if (k.channels == 2) x[static_cast<std::size_t>(5 * 2)] = std::nan("");  // channel 1: not taken
        SampleArray a{x.data(), SampleType::float64, frames, k.channels, k.rate};
        std::vector<int16_t> out;
        ConvertFacts facts;
        std::string detail;
        EXPECT_EQ(convert_array(a, {k.channel}, &out, &facts, &detail), ConvertStatus::not_finite);
        EXPECT_EQ(detail, k.detail);
        EXPECT_EQ(facts.clipped, 0);
    }
    // The same in a float WAV file.
    nsm_test::TempDir dir;
    std::vector<double> y(1000, 0.125);
    y[321] = std::nan("");
    const std::string path = write_sound(dir, "nan.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, y);
    Converter c;
    // Opening succeeds although the file holds a bad value, because the samples are not looked at
    // until they are read.
    ASSERT_EQ(converter_open_file(path, {}, &c), ConvertStatus::ok) << c.detail;
    std::vector<int16_t> out(1000);
    // The failure shows as a short read, as the end of a recording does; the status below is what
    // tells them apart.
    EXPECT_LT(converter_read(&c, out.data(), 1000), 1000);
    EXPECT_EQ(c.status, ConvertStatus::not_finite);
    EXPECT_EQ(c.detail, "sample 321 (counted from 0) is nan");
}

// Rates far outside those of audio are refused before any work: 1 Hz
// would make the output 8000 times as long as the input.
TEST(Convert, RatesOutsideTheRangeAreRefusedAtOnce) {
    const std::vector<double> x(100, 0.0);
    // 999.5 and 768000.5 lie just outside the limits, so a check on a rounded rate would let them
    // through.
    for (const double rate : {1.0, 999.5, 768000.5, 1e9}) {
        SCOPED_TRACE(rate);
        SampleArray a{x.data(), SampleType::float64, 100, 1, rate};
        std::vector<int16_t> out;
        std::string detail;
        EXPECT_EQ(convert_array(a, {}, &out, nullptr, &detail), ConvertStatus::resample_failed);
        EXPECT_EQ(detail, "rates from 1000 to 768000 Hz are converted");
        // A refusal must leave no samples behind that a caller could mistake for a result.
        EXPECT_TRUE(out.empty());
    }
    // Both limits belong to the range.
    for (const double rate : {MIN_CONVERT_RATE, MAX_CONVERT_RATE}) {
        SampleArray a{x.data(), SampleType::float64, 100, 1, rate};
        std::vector<int16_t> out;
        EXPECT_EQ(convert_array(a, {}, &out, nullptr, nullptr), ConvertStatus::ok);
    }
}

TEST(Convert, FilesOfEveryIntegerAndFloatKindAt8kHzGiveTheirSamplesRounded) {
    nsm_test::TempDir dir;
    // Values on the 24-bit grid, so that every kind holds them exactly
    // except 16-bit, whose file rounds them itself.
    std::vector<double> x;
    // Multiplying by 7919 and wrapping at 2^24 scatters 4000 different values over [-1, 1),
    // starting at exactly -1.0. The largest product is 3999 * 7919 = 31668081, well within an int.
    for (int i = 0; i < 4000; ++i) x.push_back(std::ldexp(((i * 7919) % 16777216) - 8388608, -23));
    std::vector<int16_t> rounded;
    // The second value is -8380689 / 2^23, which is -32737.07 in 16-bit steps and becomes -32737.
    // The minimum is for values just under 1.0, which would round to 32768 and are clipped to
    // 32767.
    for (double v : x) rounded.push_back(static_cast<int16_t>(std::min(32767.0, std::round(v * 32768.0))));
    struct Kind {
        const char* name;
        int format;
    };
    const Kind kinds[] = {{"k24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                          {"k32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                          {"kf.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                          {"kd.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
                          {"k24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                          {"k24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string path = write_sound(dir, k.name, k.format, 8000, 1, x);
        Converter c;
        ASSERT_EQ(converter_open_file(path, {}, &c), ConvertStatus::ok) << c.detail;
        EXPECT_EQ(read_all(&c, 1000), rounded);
        // Checked after reading, since read_all stops in the same way on a decoding failure.
        EXPECT_EQ(c.status, ConvertStatus::ok);
        EXPECT_FALSE(c.facts.resampled);
    }
}

TEST(Convert, TheNamedChannelIsTakenAndNoneIsMixed) {
    nsm_test::TempDir dir;
    std::vector<double> stereo;
    for (int i = 0; i < 800; ++i) {
        stereo.push_back(0.25);
        // i - 400 in 16-bit steps, so the second channel is a ramp from -400 to 399 that the file
        // stores exactly. A mix with the constant 0.25 of the first channel could not give it.
        stereo.push_back(std::ldexp(i - 400, -15));
    }
    const std::string path = write_sound(dir, "st.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, stereo);
    Converter c;
    // Two channels and none named: the converter asks instead of picking the first.
    EXPECT_EQ(converter_open_file(path, {}, &c), ConvertStatus::channel_needed);
    EXPECT_EQ(converter_open_file(path, {3}, &c), ConvertStatus::channel_out_of_range);
    EXPECT_EQ(converter_open_file(path, {-1}, &c), ConvertStatus::channel_out_of_range);
    // The same Converter is opened again after three refusals, and once more below after a
    // complete read, so opening has to reset whatever the earlier use left.
    ASSERT_EQ(converter_open_file(path, {2}, &c), ConvertStatus::ok);
    // 333 does not divide 800, so the last portion is a short one of 134 samples.
    const std::vector<int16_t> second = read_all(&c, 333);
    ASSERT_EQ(second.size(), 800u);
    for (int i = 0; i < 800; ++i) EXPECT_EQ(second[static_cast<std::size_t>(i)], i - 400);
    ASSERT_EQ(converter_open_file(path, {1}, &c), ConvertStatus::ok);
    // 0.25 * 32768 = 8192.
    EXPECT_EQ(read_all(&c, 800), std::vector<int16_t>(800, 8192));
}

TEST(Convert, ResampledLengthIsTheRoundedRatioAndNeedsNoPadding) {
    struct Case {
        double rate;
        int64_t frames;
    };
    // 5 frames at 16 kHz are 2.5 samples and become 3. At 44100 Hz, 48000 frames give 8707.48 and
    // 48001 give 8707.66, so one more frame moves the result from 8707 to 8708. A single frame at
    // 22050 Hz gives 0.36 and therefore no sample at all, which is still a success.
    const Case cases[] = {{16000, 5},      {16000, 48001}, {48000, 48000}, {48000, 100003},
                          {44100, 48000},  {44100, 48001}, {11025, 100003}, {22050, 1},
                          {96000, 5},      {7999, 48000},  {1000, 5},      {32000, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.frames) + " frames");
        const std::vector<double> x = sine(k.frames, k.rate, 440.0, 0.3);
        SampleArray a{x.data(), SampleType::float64, k.frames, 1, k.rate};
        std::vector<int16_t> out;
        ConvertFacts facts;
        ASSERT_EQ(convert_array(a, {}, &out, &facts, nullptr), ConvertStatus::ok);
        // Multiplying before dividing, in long double, keeps halves such as 2.5 exact, so the
        // expected length does not itself depend on a rounding error.
        const int64_t expected = static_cast<int64_t>(
            std::floor(static_cast<long double>(k.frames) * 8000 / k.rate + 0.5L));
        EXPECT_EQ(facts.samples, expected);
        EXPECT_EQ(static_cast<int64_t>(out.size()), expected);
        // No padding means that the resampler delivered the full length itself and no samples were
        // added at the end to reach it.
        EXPECT_EQ(facts.padded, 0);
        // Set whenever the rates differ, even where the result is empty.
        EXPECT_TRUE(facts.resampled);
    }
}

TEST(Convert, ResamplingKeepsTheSignalAndDoesNotDependOnHowItIsRead) {
    nsm_test::TempDir dir;
    // 1 kHz at 48 kHz, stereo with silence in channel 1, as a float file.
    const std::vector<double> tone = sine(48000, 48000.0, 1000.0, 0.5);
    // With silence in the first channel, taking the wrong one gives zeros and mixing the two gives
    // half the level; both would fail the comparison with the ideal tone.
    std::vector<double> stereo;
    for (double v : tone) {
        stereo.push_back(0.0);
        stereo.push_back(v);
    }
    const std::string path =
        write_sound(dir, "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, stereo);
    std::vector<int16_t> first;
    // From one sample at a time to more than the whole result of 8000. State carried from one call
    // to the next must not leave a seam at the edge of a portion.
    for (const int64_t portion : {1, 80, 4096, 100000}) {
        Converter c;
        ASSERT_EQ(converter_open_file(path, {2}, &c), ConvertStatus::ok);
        const std::vector<int16_t> out = read_all(&c, portion);
        // The run with portions of 1 becomes the reference for the others.
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << "read " << portion << " at a time";
    }
    ASSERT_EQ(first.size(), 8000u);
    // The tone at 8 kHz, sample for sample, away from the ends.
    const std::vector<double> ideal = sine(8000, 8000.0, 1000.0, 0.5);
    double worst = 0.0;
    // Near the ends the resampling filter reaches past the recording, so 100 samples on either
    // side are left out.
    for (std::size_t i = 100; i < 7900; ++i) {
        worst = std::max(worst, std::abs(first[i] - std::round(ideal[i] * 32768.0)));
    }
    // One 16-bit step of tolerance, since the filter's small error can push a value across a
    // rounding boundary.
    EXPECT_LE(worst, 1.0);
}

TEST(Convert, ArraysOfEveryTypeAndBadArraysAreRefused) {
    // One tone, as stereo arrays of each type at 16 kHz, channel 2 taken:
    // all give the same 8 kHz samples within the rounding of the types.
    const std::vector<double> tone = sine(16000, 16000.0, 500.0, 0.25);
    std::vector<int16_t> i16;
    std::vector<int32_t> i32;
    std::vector<float> f32;
    std::vector<double> f64;
    for (double v : tone) {
        // Each insert adds one frame, silence and then the tone, so channel 2 is the one to take.
        // At an amplitude of 0.25 the scaled values stay far from the limits of both integer
        // types.
        i16.insert(i16.end(), {0, static_cast<int16_t>(std::lround(v * 32768.0))});
        i32.insert(i32.end(), {0, static_cast<int32_t>(std::lround(v * 2147483648.0))});
        f32.insert(f32.end(), {0.0f, static_cast<float>(v)});
        f64.insert(f64.end(), {0.0, v});
    }
    const SampleArray arrays[] = {{i16.data(), SampleType::int16, 16000, 2, 16000.0},
                                  {i32.data(), SampleType::int32, 16000, 2, 16000.0},
                                  {f32.data(), SampleType::float32, 16000, 2, 16000.0},
                                  {f64.data(), SampleType::float64, 16000, 2, 16000.0}};
    std::vector<int16_t> reference;
    for (const SampleArray& a : arrays) {
        std::vector<int16_t> out;
        ConvertFacts facts;
        ASSERT_EQ(convert_array(a, {2}, &out, &facts, nullptr), ConvertStatus::ok);
        ASSERT_EQ(out.size(), 8000u);
        EXPECT_EQ(facts.channel, 2);
        // The int16 array comes first and is the reference for the rest.
        if (reference.empty()) reference = out;
        // The int16 samples were already rounded before resampling and the others were not, so the
        // results may differ by one step.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i] - reference[i]), 1);
    }
    struct Bad {
        SampleArray array;
        int channel;
        ConvertStatus status;
    };
    // The first five rows describe no usable array: a rate that is not a number, zero or negative,
    // no channels, or no data where 10 frames are promised. The last two are sound arrays with a
    // wrong choice of channel, and get the channel statuses instead.
    const Bad bad[] = {
        {{f64.data(), SampleType::float64, 16000, 2, std::nan("")}, 1, ConvertStatus::unrecognised},
        {{f64.data(), SampleType::float64, 16000, 2, 0.0}, 1, ConvertStatus::unrecognised},
        {{f64.data(), SampleType::float64, 16000, 2, -8000.0}, 1, ConvertStatus::unrecognised},
        {{f64.data(), SampleType::float64, 16000, 0, 8000.0}, 0, ConvertStatus::unrecognised},
        {{nullptr, SampleType::float64, 10, 1, 8000.0}, 0, ConvertStatus::unrecognised},
        {{f64.data(), SampleType::float64, 16000, 2, 16000.0}, 0, ConvertStatus::channel_needed},
        {{f64.data(), SampleType::float64, 16000, 2, 16000.0}, 3,
         ConvertStatus::channel_out_of_range},
    };
    for (const Bad& b : bad) {
        std::vector<int16_t> out;
        EXPECT_EQ(convert_array(b.array, {b.channel}, &out, nullptr, nullptr), b.status);
    }
}

TEST(Convert, ProbeTellsHeaderedFilesFromRawOnes) {
    nsm_test::TempDir dir;
    const std::string wav = write_sound(dir, "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2,
                                        std::vector<double>(96, 0.0));
    AudioFormat f;
    std::string detail;
    ASSERT_EQ(probe_audio_file(wav, &f, &detail), ConvertStatus::ok);
    EXPECT_EQ(describe_audio_format(f), "48000 Hz, 2 channels, 24-bit PCM (WAV)");
    // Rate, channel count and sample width all differ from the 8000 Hz, mono, 16 bits that the
    // measurement takes.
    EXPECT_FALSE(is_measurement_format(f));
    const std::string flac = write_sound(dir, "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000,
                                         1, std::vector<double>(80, 0.0));
    ASSERT_EQ(probe_audio_file(flac, &f, &detail), ConvertStatus::ok);
    EXPECT_EQ(describe_audio_format(f), "8000 Hz, 1 channel, 16-bit PCM (FLAC)");
    // The format is judged by its samples and not by its container, so this FLAC file passes.
    // check_recording still sends such a file to conversion.
    EXPECT_TRUE(is_measurement_format(f));
    const std::string raw = dir.write_samples("c.raw", std::vector<int16_t>(800, 1234));
    // A raw file can be opened but has no header to recognise, which is a different answer from
    // the failure to open a missing file or a folder below.
    EXPECT_EQ(probe_audio_file(raw, &f, &detail), ConvertStatus::unrecognised);
    EXPECT_EQ(probe_audio_file(dir.path() + "/missing.flac", &f, &detail),
              ConvertStatus::open_failed);
    EXPECT_EQ(probe_audio_file(dir.path(), &f, &detail), ConvertStatus::open_failed);
    const std::vector<unsigned char> bytes = nsm_test::read_file(wav);
    // The same bytes probed from memory must give the same answer as from the file.
    ASSERT_EQ(probe_audio_memory(bytes.data(), bytes.size(), &f, &detail), ConvertStatus::ok);
    EXPECT_EQ(f.sample_rate, 48000);
}

TEST(Convert, ContainerNamesAreTheHeaderedFormatsOfLibsndfile) {
    // Letter case does not matter, and a folder in front of the name is ignored.
    for (const char* name : {"a.flac", "dir/b.FLAC", "c.aiff", "d.aif", "e.ogg", "f.caf", "g.au",
                             "h.w64", "i.rf64", "j.oga"}) {
        EXPECT_TRUE(has_audio_container_name(name)) << name;
    }
    // ".wav" is left out on purpose of this test, because such names are handled apart from the
    // other containers. In "e.flac/f" the extension belongs to the folder, and the file itself has
    // none.
    for (const char* name : {"a.raw", "b.wav", "c.pcm", "d", "e.flac/f", "g.s16", ".hidden"}) {
        EXPECT_FALSE(has_audio_container_name(name)) << name;
    }
}

TEST(Convert, EachFileGoesAsItIsConvertedOrRefused) {
    nsm_test::TempDir dir;
    const std::vector<double> silence(800, 0.0);
    const int pcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    write_sound(dir, "plain.wav", pcm16, 8000, 1, silence);
    write_sound(dir, "plain.WAV", pcm16, 8000, 1, silence);  // ns_measure reads it raw
    write_sound(dir, "fast.wav", pcm16, 16000, 1, silence);
    write_sound(dir, "mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, silence);
    dir.write_samples("samples.raw", std::vector<int16_t>(800, 300));
    dir.write_samples("noheader.wav", std::vector<int16_t>(800, 300));  // 44 bytes skipped
    dir.write("text.flac", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    // RIFF/WAVE of format tag 0x1234: neither reader knows it.
    std::vector<unsigned char> odd = nsm_test::read_file(dir.path() + "/plain.wav");
    // The format tag sits at byte 20, after the 12 bytes of RIFF and WAVE and the 8 of the chunk
    // header. It is little-endian, so 0x1234 is stored as 34 12.
    odd[20] = 0x34;
    odd[21] = 0x12;
    dir.write("odd.wav", odd);
    struct Case {
        const char* name;
        RecordingRoute route;
        bool has_format;
    };
    // has_format is true where a header was recognised, so a raw recording can go as it is without
    // one. The two unreadable rows have a name or a header that promises sound which nothing here
    // can decode.
    const Case cases[] = {
        {"plain.wav", RecordingRoute::as_is, true},
        {"samples.raw", RecordingRoute::as_is, false},
        {"noheader.wav", RecordingRoute::as_is, false},
        {"missing.raw", RecordingRoute::as_is, false},  // the reader reports it
        {"plain.WAV", RecordingRoute::convert, true},
        {"fast.wav", RecordingRoute::convert, true},
        {"mono.flac", RecordingRoute::convert, true},
        {"text.flac", RecordingRoute::unreadable, false},
        {"odd.wav", RecordingRoute::unreadable, false},
    };
    for (const Case& c : cases) {
        // Each check starts from the path alone, so the rows do not depend on their order.
        const RecordingCheck check = check_recording(dir.path() + "/" + c.name);
        EXPECT_EQ(check.route, c.route) << c.name;
        EXPECT_EQ(check.has_format, c.has_format) << c.name;
    }
}

// A recording given as a source is read from it as it is, beside files
// that are converted: the figures of the converted files alone.
TEST(Convert, GivenSourcesAreReadAsTheyAreBesideConvertedFiles) {
    nsm_test::TempDir dir;
    const std::string examples = NSM_EXAMPLES;
    const std::string roles[3] = {"speech", "input", "output"};
    std::string converted[3];
    std::vector<unsigned char> bytes[3];
    for (int r = 0; r < 3; ++r) {
        bytes[r] = nsm_test::read_file(examples + "/" + roles[r] + ".raw");
        // Two bytes make one sample.
        std::vector<double> samples(bytes[r].size() / 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The low byte comes first. The bytes are widened to int before the shift, and the
            // cast back to int16_t restores the sign: FF FF becomes 65535 and then -1.
            const auto v = static_cast<int16_t>(bytes[r][2 * i] | (bytes[r][2 * i + 1] << 8));
            // Dividing by 32768 is exact, and FLAC is lossless, so the converted files hold the
            // very samples of the examples.
            samples[i] = v / 32768.0;
        }
        converted[r] = write_sound(dir, roles[r] + ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
                                   8000, 1, samples);
    }
    ConversionOptions conversion;
    conversion.convert = true;
    const ConvertedOutcome files = run_converted_measurement(
        converted[0], converted[1], converted[2], MeasurementOptions{}, conversion);
    ASSERT_TRUE(files.ok());
    SignalSource input = memory_signal_source(bytes[1].data(), bytes[1].size());
    RecordingSources given;
    // The index follows the order speech, input, output. The other two entries are left as they
    // are, and those recordings come from their files.
    given.source[1] = &input;
    // The second name belongs to no file, so the run would fail if it tried to open it instead of
    // using the source.
    const ConvertedOutcome mixed =
        run_converted_measurement(converted[0], "input in memory", converted[2],
                                  MeasurementOptions{}, conversion, SpeechLevels::keep, 1, given);
    ASSERT_TRUE(mixed.ok());
    // Both runs measure the same samples by different routes, so the printed line has to agree to
    // the last digit.
    EXPECT_EQ(mixed.run.measurement.figures.report_line, files.run.measurement.figures.report_line);
    EXPECT_TRUE(mixed.files[0].converted);
    EXPECT_FALSE(mixed.files[1].converted);
    EXPECT_TRUE(mixed.files[2].converted);
}

TEST(Convert, ATruncatedFileIsADecodeFailureNotAShortRecording) {
    nsm_test::TempDir dir;
    const std::string path = write_sound(dir, "t.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000,
                                         1, sine(64000, 16000.0, 300.0, 0.4));
    // The header stays whole and still promises 64000 frames, while half of the bytes are gone.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(std::filesystem::file_size(path) / 2)), 0);
    Converter c;
    // Opening has only the header to go by, so the damage cannot show until the frames are
    // decoded.
    ASSERT_EQ(converter_open_file(path, {}, &c), ConvertStatus::ok);
    // The samples are dropped; the call is there to drive the converter into the damaged part.
    read_all(&c, 4096);
    EXPECT_EQ(c.status, ConvertStatus::decode_failed);
    // The message must give the promised length, so the user can see how much of the recording is
    // lacking.
    EXPECT_NE(c.detail.find("of 64000 frames"), std::string::npos) << c.detail;
}

TEST(Convert, WavWriterWritesWhatTheReaderReadsAndNothingHalfDone) {
    nsm_test::TempDir dir;
    const std::string path = dir.path() + "/out.wav";
    const std::vector<int16_t> samples(1000, -77);
    WavWriter w;
    // The size of the data is announced here in bytes, 2000 for 1000 samples, and finishing checks
    // it against what was appended.
    ASSERT_TRUE(wav_writer_open(path, 2000, &w));
    // Until it is finished the data lives in a temporary file, so nobody can find half a recording
    // under the final name.
    EXPECT_FALSE(std::filesystem::exists(path));
    // Lengths are in bytes but the pointer moves in samples: 1200 bytes are the first 600 samples,
    // and the remaining 400 make up the 800 bytes of the next call.
    ASSERT_TRUE(wav_writer_append(&w, samples.data(), 1200));
    ASSERT_TRUE(wav_writer_append(&w, samples.data() + 600, 800));
    ASSERT_TRUE(wav_writer_finish(&w));
    SignalSource source;
    ASSERT_EQ(open_signal_file(path, &source), SignalStatus::ok);
    SignalLayout layout;
    ASSERT_EQ(wav_header_layout(&source, signal_file_size(&source), &layout), WavHeaderStatus::ok);
    close_signal_file(&source);
    EXPECT_EQ(layout.header_bytes, 44);
    // 44 header bytes and 2000 of data end at 2044, which is also the size of the file, so nothing
    // follows the samples.
    EXPECT_EQ(layout.samples_end, 2044);
    EXPECT_EQ(std::filesystem::file_size(path), 2044u);

    // Fewer or more bytes than announced, or given up: no file, no
    // temporary left.
    const std::string other = dir.path() + "/short.wav";
    ASSERT_TRUE(wav_writer_open(other, 2, &w));
    // Four bytes do not fit into the two announced. The next append of two is accepted, yet
    // finishing fails: a writer that has refused data once does not produce a file.
    EXPECT_FALSE(wav_writer_append(&w, samples.data(), 4));
    ASSERT_TRUE(wav_writer_append(&w, samples.data(), 2));
    EXPECT_FALSE(wav_writer_finish(&w));
    ASSERT_TRUE(wav_writer_open(other, 2000, &w));
    // 100 of the 2000 announced bytes, so finishing must refuse.
    ASSERT_TRUE(wav_writer_append(&w, samples.data(), 100));
    EXPECT_FALSE(wav_writer_finish(&w));
    ASSERT_TRUE(wav_writer_open(other, 2000, &w));
    wav_writer_abort(&w);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // The one entry left is out.wav from the first part; all three attempts at short.wav have
    // cleaned up.
    EXPECT_EQ(entries, 1);
    // Where the folder does not exist the writer fails on opening, before the caller has produced
    // any data.
    EXPECT_FALSE(wav_writer_open(dir.path() + "/no/such/folder.wav", 2, &w));
}

TEST(Convert, AWriterThatGoesUnfinishedRemovesItsTemporaryFile) {
    nsm_test::TempDir dir;
    const std::vector<int16_t> samples(100, 5);
    // Names and not just a count, so the test can tell a finished file from a temporary one.
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            names.push_back(e.path().filename().string());
        }
        return names;
    };
    {
        // The inner block ends the writer's life with half of its data written, and its destructor
        // has to clean up.
        WavWriter w;
        ASSERT_TRUE(wav_writer_open(dir.path() + "/dropped.wav", 200, &w));
        ASSERT_TRUE(wav_writer_append(&w, samples.data(), 100));
        EXPECT_EQ(entries().size(), 1u);  // the temporary file
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
    // Moved: the new owner keeps the file, the old one has nothing to remove.
    WavWriter kept;
    {
        WavWriter w;
        ASSERT_TRUE(wav_writer_open(dir.path() + "/moved.wav", 200, &w));
        // w is destroyed at the next brace. If it still held the temporary file's name, it would
        // delete the file that kept is writing.
        kept = std::move(w);
    }
    EXPECT_EQ(entries().size(), 1u);
    // The whole 200 bytes are written through the new owner, so the open file and the announced
    // size must both have moved with it.
    ASSERT_TRUE(wav_writer_append(&kept, samples.data(), 200));
    ASSERT_TRUE(wav_writer_finish(&kept));
    // A finished file stays when its writer goes; a writer opened anew
    // over an unfinished one removes the old temporary file.
    ASSERT_TRUE(wav_writer_open(dir.path() + "/first.wav", 200, &kept));
    // The writer drops first.wav here without an abort or a finish.
    ASSERT_TRUE(wav_writer_open(dir.path() + "/second.wav", 200, &kept));
    EXPECT_EQ(entries().size(), 2u);  // moved.wav and second's temporary
    wav_writer_abort(&kept);
    // Aborting removes the temporary file of second.wav and leaves the finished file alone.
    EXPECT_EQ(entries(), std::vector<std::string>{"moved.wav"});
}

}  // namespace
}  // namespace nsm

namespace nsm {
namespace {

TEST(Convert, ALengthBeyondSixtyFourBitsIsTooLongNotUndefined) {
    // frames * 8000 / rate far above 2^63: refused, never cast.
    const double sample = 0.0;
    // A single value stands behind arrays that claim up to 2^63 - 1 frames, so the length has to
    // be refused before any sample is read.
    const struct {
        // In the second row the ratio itself is about 4.6e18, but frames * 8000 is far beyond 64
        // bits. In the third the result is about 9e321, more than a double can hold, so the check
        // has to cope with infinity as well. The rates 1.0 and 1e-300 are also outside the
        // converted range, yet the length is what gets reported.
        int64_t frames;
        double rate;
    } cases[] = {{INT64_MAX, 1.0}, {INT64_MAX / 2, 7999.0}, {int64_t{1} << 60, 1e-300}};
    for (const auto& c : cases) {
        Converter converter;
        const SampleArray array{&sample, SampleType::float64, c.frames, 1, c.rate};
        EXPECT_EQ(converter_open_array(array, {}, &converter), ConvertStatus::too_long)
            << c.frames << " at " << c.rate;
    }
}

// The bytes of a literal, embedded zeros included.
template <std::size_t N>
std::string bytes_of(const char (&text)[N]) {
    // N counts the zero that ends the literal, so it is left off, while zeros inside the text
    // stay.
    return std::string(text, N - 1);
}

TEST(Convert, SignaturesNeedMoreThanWhatRawSamplesLookLike) {
    // Raw 16-bit noise around zero (its bytes often 0xFF, 0xFx) never
    // matches, whatever its level: one frame header alone is not enough.
    nsm::test::SplitMix64 random{22};
    for (int trial = 0; trial < 2000; ++trial) {
        // Even trials stay within 4 steps of zero, where the high bytes are nearly all 00 or FF;
        // odd ones reach up to 3000 and bring in more varied bytes.
        const double level = random.between(0.0, trial % 2 == 0 ? 4.0 : 3000.0);
        std::vector<unsigned char> head(SIGNATURE_HEAD_BYTES);
        for (std::size_t i = 0; i + 1 < head.size(); i += 2) {
            // Going through int16_t and then uint16_t keeps the bit pattern, so -1 becomes 0xFFFF
            // and splits into two FF bytes, low byte first as in a raw file.
            const auto v = static_cast<uint16_t>(
                static_cast<int16_t>(std::lround(random.between(-level, level))));
            head[i] = static_cast<unsigned char>(v & 0xFF);
            head[i + 1] = static_cast<unsigned char>(v >> 8);
        }
        ASSERT_EQ(match_signature(head.data(), head.size()).format, nullptr) << trial;
    }
    // The signatures themselves, each with the words the errors use.
    std::string mpeg;
    // Three frames of 4 + 413 = 417 bytes, so each header is found where the one before it says
    // the next begins. The row with the first 417 bytes alone must not match.
    for (int i = 0; i < 3; ++i) mpeg += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, 'x');
    // Some rows are near misses: FORM counts as AIFF only with the right type behind it, and the
    // last size byte of an ID3 tag may be 7F but not 80, since its top bit must be clear. The MP4
    // literal is split in two because "\x18f" would be read as one longer hex escape. Formats with
    // decodable false are recognised just to be named in an error.
    const struct {
        std::string head;
        const char* format;
        bool decodable;
    } cases[] = {
        {bytes_of("OggS\0\x02"), "Ogg", true},
        {bytes_of("fLaC\0\0\0\x22"), "FLAC", true},
        {bytes_of("FORM\0\0\0\0AIFF"), "AIFF", true},
        {bytes_of("FORM\0\0\0\0ILBM"), nullptr, false},
        {bytes_of("caff\0\x01"), "CAF", true},
        {bytes_of(".snd\0\0\0\x18"), "AU", true},
        {bytes_of("ID3\x04\0\0\0\0\x01\x7F"), "MPEG audio", true},
        {bytes_of("ID3\x04\0\0\0\0\x01\x80"), nullptr, false},
        {mpeg, "MPEG audio", true},
        {mpeg.substr(0, 417), nullptr, false},
        {"#!AMR\n", "AMR", false},
        {std::string("\0\0\0\x18" "ftypisom", 12), "MP4 (ISO media)", false},
        {"\x1A\x45\xDF\xA3", "WebM/Matroska", false},
    };
    for (const auto& c : cases) {
        const SignatureMatch m = match_signature(
            reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size());
        // A null pointer cannot be made into a std::string, so no match is compared as "none".
        EXPECT_EQ(m.format == nullptr ? std::string("none") : std::string(m.format),
                  c.format == nullptr ? std::string("none") : std::string(c.format))
            << c.head.substr(0, 4);
        EXPECT_EQ(m.decodable, c.decodable) << c.head.substr(0, 4);
    }
    // The extension decides, whatever its case. In the last two lines "ul" is part of a folder's
    // name and must not count.
    EXPECT_EQ(g711_law_of_name("a/b.UL"), G711Law::ulaw);
    EXPECT_EQ(g711_law_of_name("b.alaw"), G711Law::alaw);
    EXPECT_EQ(g711_law_of_name("ul/b.raw"), G711Law::none);
    EXPECT_EQ(g711_law_of_name(".ul/b"), G711Law::none);
}

// A temporary folder for the run, put back when the test ends.
struct TemporaryFolder {
    std::string before;
    // Tells a variable that was not set from one set to an empty text, which the destructor has to
    // restore differently.
    bool had = false;
    explicit TemporaryFolder(const std::string& folder) {
        if (const char* t = std::getenv("TMPDIR"); t != nullptr) {
            // Copied, because setenv below may invalidate the pointer that getenv returned.
            before = t;
            had = true;
        }
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolder() {
        if (had) {
            setenv("TMPDIR", before.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
};

// The look at the delays converts each file once, into a temporary file
// that is gone from its folder at once (or into memory where none can be
// made), and the run after it measures those samples: the figures, the
// conversion's facts and the copies written are those of a run that
// decodes the files itself, although the files are spoilt in between.
TEST(Convert, TheLookAtTheDelaysDecodesEachFileOnceForTheRun) {
    // The rows cover two channels and one, a rate that needs resampling and one that does not,
    // copies wanted or not, and a temporary folder that works or does not.
    const struct {
        const char* label;
        const char* extension;
        int format;
        int rate;
        int channels;
        bool write;
        bool temporary_folder;  // one can be written
    } cases[] = {
        {"FLAC 48 kHz, second channel, copies", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 2,
         true, true},
        {"float WAV 8 kHz, no copies", ".wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, false,
         true},
        {"FLAC 16 kHz, no temporary folder", ".flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 16000, 1,
         true, false},
    };
    const std::string examples = NSM_EXAMPLES;
    const std::string roles[3] = {"speech", "input", "output"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        nsm_test::TempDir dir;
        std::string names[3];
        for (int r = 0; r < 3; ++r) {
            const std::vector<unsigned char> bytes =
                nsm_test::read_file(examples + "/" + roles[r] + ".raw");
            std::vector<double> samples;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                // Each sample held for the rate, in every channel at its own level.
                const auto v = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
                // Each sample is repeated to reach the higher rate, 6 times at 48 kHz and once at
                // 8 kHz, which keeps the recording's length in time.
                for (int hold = 0; hold < c.rate / 8000; ++hold) {
                    // Channel 1 gets v / 65536, half the level, and channel 2 gets 2v / 65536, the
                    // full level, so the conversion reads different samples depending on the
                    // channel it takes.
                    for (int k = 0; k < c.channels; ++k) samples.push_back((k + 1) * v / 65536.0);
                }
            }
            names[r] = write_sound(dir, roles[r] + c.extension, c.format, c.rate, c.channels,
                                   samples);
        }
        ConversionOptions conversion;
        conversion.convert = true;
        // The last channel is the one named: 2 for the stereo files and 1 for the mono ones.
        conversion.settings.channel = c.channels;
        if (c.write) conversion.write_folder = dir.path() + "/streamed";
        // The reference run, which has to come before the sources are overwritten below.
        const ConvertedOutcome streamed =
            run_converted_measurement(names[0], names[1], names[2], MeasurementOptions{}, conversion);
        ASSERT_TRUE(streamed.ok()) << streamed.detail << " " << static_cast<int>(streamed.problem)
                                   << " " << static_cast<int>(streamed.run.failure.kind);

        const std::string temporary = dir.path() + "/tmp";
        if (c.temporary_folder) {
            std::filesystem::create_directory(temporary);
        } else {
            // An ordinary file under the folder's name, so that creating anything inside it fails
            // and the samples have to stay in memory.
            nsm_test::write_text(temporary, "a file, not a folder");
        }
        // Set after the reference run, so that one does not depend on it. It is declared after
        // dir, so the variable is put back before the directory goes away.
        TemporaryFolder tmpdir(temporary);
        PreparedRecordings prepared;
        // The samples decoded for the look are handed over through prepared, which the measuring
        // run below takes in turn.
        const DelayEstimates estimates = estimate_converted_delays(
            names[0], names[1], names[2], DelayOptions{}, conversion, {}, nullptr, &prepared);
        EXPECT_TRUE(estimates.input.found());
        EXPECT_TRUE(estimates.output.found());
        for (int r = 0; r < 3; ++r) {
            const PreparedFile& f = prepared.files[static_cast<std::size_t>(r)];
            EXPECT_TRUE(f.looked_at && f.converted);
            // The samples are in exactly one of two places: an open file when the folder works,
            // memory when it does not.
            EXPECT_EQ(f.file != nullptr, c.temporary_folder);
            EXPECT_EQ(f.memory.empty(), c.temporary_folder);
            // From here on the sources cannot be decoded, so the second run succeeds only if it
            // uses the prepared samples.
            nsm_test::write_text(names[r], "spoilt");
        }
        if (c.temporary_folder) {
            // The folder is already empty while prepared still holds the files open, so nothing is
            // left behind even if the program stops before the run.
            EXPECT_TRUE(std::filesystem::is_empty(temporary));
        }

        // A folder of its own, or the second run would overwrite the copies it is compared with.
        if (c.write) conversion.write_folder = dir.path() + "/once";
        const ConvertedOutcome once =
            run_converted_measurement(names[0], names[1], names[2], MeasurementOptions{},
                                      conversion, SpeechLevels::keep, 1, {}, &prepared);
        ASSERT_TRUE(once.ok()) << once.detail;
        EXPECT_EQ(once.run.measurement.figures.report_line,
                  streamed.run.measurement.figures.report_line);
        for (int r = 0; r < 3; ++r) {
            const FileConversion& a = streamed.files[static_cast<std::size_t>(r)];
            const FileConversion& b = once.files[static_cast<std::size_t>(r)];
            EXPECT_TRUE(b.converted);
            EXPECT_EQ(b.facts.samples, a.facts.samples);
            EXPECT_EQ(b.facts.clipped, a.facts.clipped);
            EXPECT_EQ(b.facts.padded, a.facts.padded);
            EXPECT_EQ(b.facts.channel, a.facts.channel);
            // The format of the source is kept along with its samples; the run could no longer
            // read the rate from the spoilt file.
            EXPECT_EQ(b.check.format.sample_rate, c.rate);
            if (c.write) {
                // Whole files are compared, so the headers of the copies must agree as well as
                // their samples.
                EXPECT_EQ(nsm_test::read_file(b.written), nsm_test::read_file(a.written));
            }
        }
    }
}

}  // namespace
}  // namespace nsm
