// The WAV chunk walk and the file checks of the signal module.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signal/signal.h"
#include "support/test_support.h"
#include "support/wav_bytes.h"

namespace nsm {
namespace {

using namespace nsm::test;

// Each sample is 0x1111 = 4369. The 320 bytes recur in the expected offsets below as the distance
// from header_bytes to samples_end.
const std::string SAMPLES(320, '\x11');  // two frames
// The explicit length 14 keeps the terminating zero, which the 13 visible characters alone would
// lose. The content is 8 + 4 + 14 = 26 bytes, 34 with its chunk header, so placing this chunk
// before the data moves the first sample from 44 to 78.
const std::string INFO_LIST = chunk("LIST", "INFOISFT" + le32(14) + std::string("Lavf58.76.100\0", 14));

// Both positions are offsets from the start of the file: header_bytes is where the first sample
// lies, and samples_end is one past the last sample byte, not a length.
struct LayoutCase {
    const char* label;
    std::string bytes;
    WavHeaderStatus status;
    int64_t header_bytes;  // checked when ok
    int64_t samples_end;   // checked when ok; -1 for the end of the file
};

std::vector<LayoutCase> layout_cases() {
    // 8 bytes of chunk header and 16 of content. With the 12-byte preamble before it and the
    // 8-byte data header after it, the samples start at 12 + 24 + 8 = 44.
    const std::string fmt = chunk("fmt ", fmt_body());
    const std::string plain = plain_wav(SAMPLES);
    // Accepted rows move the first sample by the padded size of what is added: the 3-byte JUNK
    // chunk takes 8 + 3 + 1 = 12 bytes, giving 56, and the 40-byte extensible format adds 24,
    // giving 68. A data chunk may claim too much, or 0 with bytes following, and then runs to the
    // end of the file; a claim of 0 with nothing after it is simply empty. Other chunks get no
    // such leniency. A usable fmt must come before the data, and a bad one is refused even next to
    // a good one.
    return {
        {"plain 44-byte header", plain, WavHeaderStatus::ok, 44, 44 + 320},
        {"LIST chunk before data", riff(fmt + INFO_LIST + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 78, 78 + 320},
        {"odd chunk padded to even", riff(fmt + chunk("JUNK", "abc") + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 56, 56 + 320},
        {"data followed by other chunks", riff(fmt + chunk("data", SAMPLES) + INFO_LIST),
         WavHeaderStatus::ok, 44, 44 + 320},
        {"data claims more than the file", riff(fmt + chunk_header("data", 1000) + SAMPLES),
         WavHeaderStatus::ok, 44, -1},
        {"data size 0 while streaming", riff(fmt + chunk_header("data", 0) + SAMPLES),
         WavHeaderStatus::ok, 44, -1},
        {"data size 0xFFFFFFFF while streaming",
         riff(fmt + chunk_header("data", 0xFFFFFFFFu) + SAMPLES), WavHeaderStatus::ok, 44, -1},
        {"odd data length", riff(fmt + chunk_header("data", 321) + SAMPLES + "x"),
         WavHeaderStatus::ok, 44, 44 + 321},
        {"empty data at the end", riff(fmt + chunk("data", "")), WavHeaderStatus::ok, 44, 44},
        {"fmt with cbSize", riff(chunk("fmt ", fmt_body() + le16(0)) + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 46, 46 + 320},
        {"long fmt", riff(chunk("fmt ", fmt_body() + std::string(34, '\0')) + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 78, 78 + 320},
        {"odd fmt length", riff(chunk("fmt ", fmt_body() + "z") + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 46, 46 + 320},
        {"extensible PCM", riff(chunk("fmt ", extensible_body()) + chunk("data", SAMPLES)),
         WavHeaderStatus::ok, 68, 68 + 320},
        {"RIFF size field ignored", "RIFF" + le32(0) + plain.substr(8), WavHeaderStatus::ok, 44,
         44 + 320},

        {"no RIFF", std::string(44, '\0') + SAMPLES, WavHeaderStatus::not_riff_wave, 0, 0},
        {"big-endian RIFX", "RIFX" + plain.substr(4), WavHeaderStatus::not_riff_wave, 0, 0},
        {"RIFF but not WAVE", "RIFF" + le32(0) + "AVI " + plain.substr(12),
         WavHeaderStatus::not_riff_wave, 0, 0},
        {"shorter than the preamble", plain.substr(0, 11), WavHeaderStatus::not_riff_wave, 0, 0},
        {"empty", "", WavHeaderStatus::not_riff_wave, 0, 0},

        {"preamble only", plain.substr(0, 12), WavHeaderStatus::bad_format, 0, 0},
        {"cut inside a chunk header", plain.substr(0, 17), WavHeaderStatus::bad_format, 0, 0},
        {"cut inside the fmt content", plain.substr(0, 30), WavHeaderStatus::bad_format, 0, 0},
        {"cut inside the data chunk header", plain.substr(0, 40), WavHeaderStatus::bad_format, 0,
         0},
        {"chunk size past the end", riff(fmt + chunk_header("LIST", 1000) + SAMPLES),
         WavHeaderStatus::bad_format, 0, 0},
        {"fmt size past the end", riff(chunk_header("fmt ", 0xFFFFFFF0u) + fmt_body()),
         WavHeaderStatus::bad_format, 0, 0},
        {"chunks end before data", riff(fmt + INFO_LIST), WavHeaderStatus::bad_format, 0, 0},
        {"pad byte missing at the end", riff(fmt + chunk("JUNK", "abc")).substr(0, 12 + 24 + 11),
         WavHeaderStatus::bad_format, 0, 0},
        {"data before fmt", riff(chunk("data", SAMPLES) + fmt), WavHeaderStatus::bad_format, 0, 0},
        {"no fmt at all", riff(chunk("data", SAMPLES)), WavHeaderStatus::bad_format, 0, 0},
        {"zero-length fmt", riff(chunk("fmt ", "") + chunk("data", SAMPLES)),
         WavHeaderStatus::bad_format, 0, 0},
        {"short fmt", riff(chunk("fmt ", fmt_body().substr(0, 14)) + chunk("data", SAMPLES)),
         WavHeaderStatus::bad_format, 0, 0},
        {"short fmt before a good one",
         riff(chunk("fmt ", fmt_body().substr(0, 14)) + fmt + chunk("data", SAMPLES)),
         WavHeaderStatus::bad_format, 0, 0},
        {"a second fmt of another rate",
         riff(fmt + chunk("fmt ", fmt_body(TAG_PCM, 1, 16000)) + chunk("data", SAMPLES)),
         WavHeaderStatus::bad_format, 0, 0},
        {"16 kHz", plain_wav(SAMPLES, fmt_body(TAG_PCM, 1, 16000)), WavHeaderStatus::bad_format,
         0, 0},
        {"48 kHz", plain_wav(SAMPLES, fmt_body(TAG_PCM, 1, 48000)), WavHeaderStatus::bad_format,
         0, 0},
        {"stereo", plain_wav(SAMPLES, fmt_body(TAG_PCM, 2)), WavHeaderStatus::bad_format, 0, 0},
        {"no channels", plain_wav(SAMPLES, fmt_body(TAG_PCM, 0)), WavHeaderStatus::bad_format, 0,
         0},
        {"8-bit", plain_wav(SAMPLES, fmt_body(TAG_PCM, 1, 8000, 8)), WavHeaderStatus::bad_format,
         0, 0},
        {"24-bit", plain_wav(SAMPLES, fmt_body(TAG_PCM, 1, 8000, 24)),
         WavHeaderStatus::bad_format, 0, 0},
        {"float", plain_wav(SAMPLES, fmt_body(TAG_FLOAT, 1, 8000, 32)),
         WavHeaderStatus::bad_format, 0, 0},
        {"16-bit float tag", plain_wav(SAMPLES, fmt_body(TAG_FLOAT)), WavHeaderStatus::bad_format,
         0, 0},
        {"A-law", plain_wav(SAMPLES, fmt_body(TAG_ALAW, 1, 8000, 8)), WavHeaderStatus::bad_format,
         0, 0},
        {"extensible float", plain_wav(SAMPLES, extensible_body(FLOAT_SUB_FORMAT)),
         WavHeaderStatus::bad_format, 0, 0},
        {"extensible with a short extension", plain_wav(SAMPLES, extensible_body(PCM_SUB_FORMAT, 0)),
         WavHeaderStatus::bad_format, 0, 0},
        {"extensible cut to 16 bytes", plain_wav(SAMPLES, fmt_body(TAG_EXTENSIBLE)),
         WavHeaderStatus::bad_format, 0, 0},
        {"extensible stereo",
         plain_wav(SAMPLES, fmt_body(TAG_EXTENSIBLE, 2) + extensible_body().substr(16)),
         WavHeaderStatus::bad_format, 0, 0},
    };
}

TEST(WavHeaderLayout, WalksChunksToTheData) {
    // The range-for keeps the returned vector alive for the loop, which matters because each
    // source reads straight from the case's string.
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.label);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        SignalSource source = memory_signal_source(bytes, c.bytes.size());
        const int64_t size = static_cast<int64_t>(c.bytes.size());
        SignalLayout layout;
        // -7 is no possible offset, so a walk that reports ok without filling in both fields
        // cannot pass.
        layout.header_bytes = -7;
        layout.samples_end = -7;
        EXPECT_EQ(wav_header_layout(&source, size, &layout), c.status);
        // After a refusal the offsets are left unchecked; callers have only the status to go by.
        if (c.status == WavHeaderStatus::ok) {
            EXPECT_EQ(layout.header_bytes, c.header_bytes);
            // -1 in the table stands for the size of the file, used where the data chunk's own
            // size is not believed.
            EXPECT_EQ(layout.samples_end, c.samples_end < 0 ? size : c.samples_end);
        }
    }
}

// What the layout tells the tools: how the samples were found, and what
// the reader forgave on the way.
TEST(SignalLayout, HeaderKindAndForgivenOddities) {
    const std::string fmt = chunk("fmt ", fmt_body());
    struct Case {
        const char* label;
        std::string name;
        std::string bytes;
        SignalStatus status;
        HeaderKind header;
        std::vector<Oddity> oddities;
    };
    // The lists are compared in order: what was odd about the header comes before the odd trailing
    // byte. Sizes 0 and 0xFFFFFFFF count as streaming, while 1000 over 321 real bytes is a size
    // beyond the file. The three-byte .wav is still ok at this stage and gets no trailing-byte
    // note, since its samples would end before they begin; its length is judged later.
    const Case cases[] = {
        {"raw", "a.raw", SAMPLES, SignalStatus::ok, HeaderKind::raw, {}},
        {"raw with an odd byte", "a.raw", SAMPLES + "x", SignalStatus::ok, HeaderKind::raw,
         {Oddity::odd_trailing_byte}},
        {"RIFF named .raw is raw", "a.raw", plain_wav(SAMPLES), SignalStatus::ok, HeaderKind::raw,
         {}},
        {"plain WAV", "a.wav", plain_wav(SAMPLES), SignalStatus::ok, HeaderKind::riff_chunks, {}},
        {".wav without RIFF", "a.wav", std::string(44, '\0') + SAMPLES, SignalStatus::ok,
         HeaderKind::skipped_44, {Oddity::wav_name_without_riff}},
        {".wav without RIFF, odd", "x.wav.raw", std::string(44, '\0') + SAMPLES + "x",
         SignalStatus::ok, HeaderKind::skipped_44,
         {Oddity::wav_name_without_riff, Oddity::odd_trailing_byte}},
        {".wav shorter than 44 bytes", "a.wav", "abc", SignalStatus::ok, HeaderKind::skipped_44,
         {Oddity::wav_name_without_riff}},
        {"streaming size 0", "a.wav", riff(fmt + chunk_header("data", 0) + SAMPLES),
         SignalStatus::ok, HeaderKind::riff_chunks, {Oddity::data_size_streaming}},
        {"streaming size max", "a.wav", riff(fmt + chunk_header("data", 0xFFFFFFFFu) + SAMPLES),
         SignalStatus::ok, HeaderKind::riff_chunks, {Oddity::data_size_streaming}},
        {"size beyond the file, odd", "a.wav",
         riff(fmt + chunk_header("data", 1000) + SAMPLES + "x"), SignalStatus::ok,
         HeaderKind::riff_chunks, {Oddity::data_size_beyond_file, Oddity::odd_trailing_byte}},
        {"odd data chunk", "a.wav", riff(fmt + chunk_header("data", 321) + SAMPLES + "x"),
         SignalStatus::ok, HeaderKind::riff_chunks, {Oddity::odd_trailing_byte}},
        {"other format", "a.wav", plain_wav(SAMPLES, fmt_body(TAG_FLOAT, 1, 8000, 32)),
         SignalStatus::bad_wav_format, HeaderKind::riff_chunks, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        SignalSource source = memory_signal_source(bytes, c.bytes.size());
        SignalLayout layout;
        // The name is passed apart from the bytes, so no file with that name has to exist.
        EXPECT_EQ(signal_layout(c.name, &source, static_cast<int64_t>(c.bytes.size()), &layout),
                  c.status);
        // This is checked for the refused file too: the header kind must be set to riff_chunks
        // even when the format is rejected, so that callers can say what was found.
        EXPECT_EQ(layout.header, c.header);
        EXPECT_EQ(layout.oddities, c.oddities);
    }
}

TEST(WavFormatSupported, LooksOnlyAtTheFirstFortyBytes) {
    // The returned string is a temporary that lasts until the end of the statement, long enough
    // for the pointer taken from it.
    EXPECT_TRUE(wav_format_supported(
        reinterpret_cast<const unsigned char*>(fmt_body().data()), WAV_FMT_MIN_BYTES));
    // The last byte is there in memory but not in the length given. The check must go by the
    // length, or it would read past a fmt chunk that really is short.
    EXPECT_FALSE(wav_format_supported(
        reinterpret_cast<const unsigned char*>(fmt_body().data()), WAV_FMT_MIN_BYTES - 1));
    const std::string extensible = extensible_body();
    EXPECT_TRUE(wav_format_supported(reinterpret_cast<const unsigned char*>(extensible.data()),
                                     WAV_FMT_EXTENSIBLE_BYTES));
    // The sub-format identifier fills the last 16 bytes of the 40-byte extensible body, so with
    // one byte less it is incomplete and cannot show that the samples are PCM.
    EXPECT_FALSE(wav_format_supported(reinterpret_cast<const unsigned char*>(extensible.data()),
                                      WAV_FMT_EXTENSIBLE_BYTES - 1));
}

// signal_layout applies the walk only to names that hold ".wav".
TEST(SignalLayout, NameDecidesAndHeaderDecidesFurther) {
    struct Case {
        const char* name;
        std::string bytes;
        SignalStatus status;
        int64_t header_bytes;
        int64_t samples_end;
    };
    const std::string list_wav = riff(chunk("fmt ", fmt_body()) + INFO_LIST + chunk("data", SAMPLES));
    const std::string raw = std::string(44, '\0') + SAMPLES;
    const std::string stereo = plain_wav(SAMPLES, fmt_body(TAG_PCM, 2));
    // The name comes first: under a.raw or a.WAV even a proper RIFF file is samples from byte 0 to
    // its end, and the stereo file is not refused there. Under a ".wav" name the RIFF mark then
    // decides between the chunk walk and a plain skip of 44 bytes. An empty .wav gives a start of
    // 44 and an end of 0, a negative length that is left for the frame count to refuse.
    const Case cases[] = {
        {"a.raw", list_wav, SignalStatus::ok, 0, 78 + 320},
        {"a.WAV", stereo, SignalStatus::ok, 0, 44 + 320},
        {"a.wav", list_wav, SignalStatus::ok, 78, 78 + 320},
        {"x.wav.raw", list_wav, SignalStatus::ok, 78, 78 + 320},
        {"a.wav/b.raw", raw, SignalStatus::ok, 44, 44 + 320},
        {"a.wav", raw, SignalStatus::ok, 44, 44 + 320},
        {"a.wav", "", SignalStatus::ok, 44, 0},
        {"a.wav", stereo, SignalStatus::bad_wav_format, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.bytes.data());
        SignalSource source = memory_signal_source(bytes, c.bytes.size());
        SignalLayout layout;
        EXPECT_EQ(signal_layout(c.name, &source, static_cast<int64_t>(c.bytes.size()), &layout),
                  c.status);
        if (c.status == SignalStatus::ok) {
            EXPECT_EQ(layout.header_bytes, c.header_bytes);
            EXPECT_EQ(layout.samples_end, c.samples_end);
        }
    }
}

// Reading stops where the data chunk ends, and a delay counts from its
// first sample.
TEST(ReadFrameLevels, ReadsOnlyTheDataChunk) {
    // Frame 0 silent, frame 1 full scale; the trailing chunk would be a
    // third, loud frame if it were read as samples.
    std::string samples(160, '\0');
    // 0x8000 is -32768, which converts to exactly -1.0 and so to a level of exactly 0 dB.
    for (int i = 0; i < FRAME_SAMPLES; ++i) samples += le16(0x8000);
    // Samples of 0x7f7f = 32639 come to about -0.03 dB. That is loud but not 0.0, so a last frame
    // taken from this chunk would fail the exact comparison at the end.
    const std::string loud_chunk = chunk("LIST", std::string(160, '\x7f'));
    const std::string bytes =
        riff(chunk("fmt ", fmt_body()) + INFO_LIST + chunk("data", samples) + loud_chunk);
    struct Case {
        int32_t delay;
        int64_t frames;
        double first_level_db;  // not checked for a negative delay
    };
    // One unchanged source serves all three cases; locate_samples fills a separate one for
    // reading.
    const SignalSource memory = memory_signal_source(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The data starts at 78 and is 320 bytes long. A delay of 80 starts at 238 with 160 bytes
    // left, so the full-scale frame comes first. A delay of -80 starts at -82 with 480 bytes: that
    // first frame holds 82 zero bytes and then the 78 header bytes read as samples, which is why
    // its level is not checked.
    for (const Case c : {Case{0, 2, -90.0}, Case{80, 1, 0.0}, Case{-80, 3, 0.0}}) {
        SCOPED_TRACE(c.delay);
        SignalSource source;
        SignalFileFacts facts;
        ASSERT_EQ(locate_samples("i.wav", &memory, c.delay, &source, &facts), SignalStatus::ok);
        EXPECT_EQ(facts.start_offset, 78 + 2 * c.delay);
        EXPECT_EQ(facts.byte_length, 320 - 2 * c.delay);
        // This must hold before anything is read, because the count sets the size of the level
        // buffer.
        ASSERT_EQ(frame_count_of(facts.byte_length), c.frames);
        FrameLevels levels;
        ASSERT_EQ(allocate_levels(c.frames, &levels), SignalStatus::ok);
        // No frame count is passed: the length of levels says how many frames to read from the
        // start offset.
        ASSERT_EQ(read_frame_levels(&source, facts.start_offset, levels), SignalStatus::ok);
        if (c.delay >= 0) {
            EXPECT_EQ(levels[0], c.first_level_db);
        }
        // The last frame read is the data's last, never the loud chunk after it.
        EXPECT_EQ(levels.back(), 0.0);
    }
}

// Bytes that the size promises but that cannot be read (a failing disk,
// or a file cut while it is read): a read error wherever the walk meets
// them, never "not a RIFF file" and never a wrong format.
TEST(WavHeaderLayout, BytesMissingInsideTheHeaderAreAReadError) {
    const std::string bytes = riff(chunk("fmt ", fmt_body()) + INFO_LIST + chunk("data", SAMPLES));
    // The whole file less its samples is 78 bytes of header, so the loop tries 78 cuts, one before
    // every header byte.
    const int64_t header = static_cast<int64_t>(bytes.size() - SAMPLES.size());
    for (int64_t readable = 0; readable < header; ++readable) {
        SCOPED_TRACE(readable);
        // The source holds fewer bytes than the size passed to the walk. This is what separates
        // these cases from the truncated files in layout_cases, where the size agrees with the
        // bytes and the answer is a bad format.
        SignalSource source = memory_signal_source(
            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::size_t>(readable));
        SignalLayout layout;
        EXPECT_EQ(wav_header_layout(&source, static_cast<int64_t>(bytes.size()), &layout),
                  WavHeaderStatus::read_failed);
    }
}

TEST(ReadFrameLevels, BadWavIsReportedWhenPlaced) {
    const std::string bytes = plain_wav(SAMPLES, fmt_body(TAG_PCM, 1, 16000));
    const SignalSource memory =
        memory_signal_source(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    SignalSource source;
    SignalFileFacts facts;
    EXPECT_EQ(locate_samples("s.wav", &memory, 0, &source, &facts), SignalStatus::bad_wav_format);
    // The size and the header kind must be filled in although the file is refused, so a report can
    // still describe it.
    EXPECT_EQ(facts.size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(facts.layout.header, HeaderKind::riff_chunks);
}

TEST(ReadFrameLevels, TooShortAndEndingEarly) {
    FrameLevels levels;
    // A count of -1 comes from a file shorter than its skipped header and is refused; 0 is a valid
    // count with an empty result.
    EXPECT_EQ(allocate_levels(-1, &levels), SignalStatus::too_short);
    EXPECT_EQ(allocate_levels(0, &levels), SignalStatus::ok);
    // A source that ends inside the second frame.
    const std::string bytes(160 + 100, '\x01');
    SignalSource source =
        memory_signal_source(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ASSERT_EQ(allocate_levels(2, &levels), SignalStatus::ok);
    EXPECT_EQ(read_frame_levels(&source, 0, levels), SignalStatus::read_failed);
}

// GoogleTest builds a new fixture for each test, so both tests can write f.raw without meeting
// each other's file. path() only joins names and creates nothing.
class SignalFileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    nsm_test::TempDir dir_;
};

TEST_F(SignalFileTest, OpensRegularFilesOnly) {
    {
        // The stream is a temporary, destroyed at the end of the statement, so the bytes are
        // flushed and the file closed before it is opened for reading.
        std::ofstream(path("f.raw"), std::ios::binary) << std::string(333, 'a');
    }
    std::filesystem::create_directory(path("d.wav"));
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The opener has
    // to recognise it without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

    SignalSource source;
    ASSERT_EQ(open_signal_file(path("f.raw"), &source), SignalStatus::ok);
    EXPECT_EQ(signal_file_size(&source), 333);
    unsigned char first = 0;
    EXPECT_EQ(signal_source_read_at(&source, 0, &first, 1), 1);
    EXPECT_EQ(first, 'a');
    // source is reused as the target of the failing opens below, so the open file has to be closed
    // first or its handle would be lost.
    close_signal_file(&source);

    // Each with its status and the system's reason.
    struct Case {
        std::string name;
        SignalStatus status;
        int error_number;
    };
    // A directory gives the same status as the FIFO but with EISDIR as the reason. The FIFO and
    // /dev/null are there and can be opened, so there is no system error to report and the number
    // is 0; they are refused for being no regular files.
    const Case cases[] = {
        {path("d.wav"), SignalStatus::no_size, EISDIR},
        {path("fifo"), SignalStatus::no_size, 0},
        {path("missing.raw"), SignalStatus::open_failed, ENOENT},
        {"/dev/null", SignalStatus::no_size, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 shows that the call itself writes the number, including the 0 of the
        // cases without a system reason.
        int error_number = -1;
        EXPECT_EQ(open_signal_file(c.name, &source, &error_number), c.status);
        EXPECT_EQ(error_number, c.error_number);
    }
}

TEST_F(SignalFileTest, SizeIsPutBackAtTheStart) {
    {
        std::ofstream(path("f.raw"), std::ios::binary) << "0123456789";
    }
    SignalSource source;
    ASSERT_EQ(open_signal_file(path("f.raw"), &source), SignalStatus::ok);
    unsigned char byte = 0;
    // Reads from the middle first, so the position is unlikely to be at the start when the size is
    // asked for.
    signal_source_read_at(&source, 5, &byte, 1);
    EXPECT_EQ(signal_file_size(&source), 10);
    // Reads through the underlying stream from wherever it stands. Getting '0' means that
    // signal_file_size left the position at the first byte and not at the end, where a size found
    // by seeking would leave it.
    ASSERT_EQ(std::fread(&byte, 1, 1, source.file), 1u);
    EXPECT_EQ(byte, '0');
    close_signal_file(&source);
}

}  // namespace
}  // namespace nsm
