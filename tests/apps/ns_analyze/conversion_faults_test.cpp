// ns_analyze on recordings that are not what their names or headers make
// them look like: containers read as raw samples, formats nothing here
// decodes, headerless G.711, lengths that headers do not give, files cut
// short, coarse sources, and converted files written over the recordings.
// Each case runs the built binary and compares its whole error output and
// exit status.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "support/test_support.h"

namespace nsm::analyze {
namespace {

using nsm_test::quote;
using nsm_test::read_text;
using nsm_test::run_shell;
using nsm_test::scratch_dir;
using nsm_test::write_text;
using Result = nsm_test::ProcessResult;

// The build defines these macros: NSA_BINARY is the program that analyze() runs, and NSM_EXAMPLES
// is the folder holding the raw example recordings.
const std::string ANALYZE = NSA_BINARY;
const std::string EXAMPLES = NSM_EXAMPLES;
// sox applies format options to the file named after them, so this text must stand directly before
// a headerless input; the trailing space lets a quoted path follow at once.
const std::string RAW = "-t raw -r 8000 -e signed -b 16 -c 1 ";

std::string analyze(const std::string& args) { return quote(ANALYZE) + " " + args; }

// A text search, not a parser: it takes the first place where the key occurs and cuts the value at
// the next comma or closing brace. From {"a":12,"b":3} the key a gives 12. A string keeps its
// opening quote and ends early at a comma inside it, nested members are not told apart, and a
// missing key gives an empty string.
std::string json_member(const std::string& json, const std::string& key) {
    const std::string name = "\"" + key + "\":";
    const std::size_t at = json.find(name);
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size();
    return json.substr(start, json.find_first_of(",}", start) - start);
}

// The paths are static, filled once before the first test and then only read. All tests write into
// the one scratch folder, so a new test needs file names that the others do not use.
class ConversionFaults : public ::testing::Test {
protected:
    static std::string dir;
    static std::string speech;
    static std::string input;
    static std::string output;

    static void SetUpTestSuite() {
        // A failed ASSERT returns from this function at once, so without sox the paths below stay
        // empty.
        ASSERT_TRUE(nsm_test::have_program("sox")) << "the tests need sox (Debian: sox)";
        dir = scratch_dir("conversion_faults");
        speech = EXAMPLES + "/speech.raw";
        input = EXAMPLES + "/input.raw";
        output = EXAMPLES + "/output.raw";
    }

    // The example output turned by sox into `name` with `format` options.
    static std::string make(const std::string& name, const std::string& format) {
        const std::string path = dir + "/" + name;
        // Options after the input describe the file to be written, so `format` can set its type
        // whatever its name ends in. -D turns dither off, which keeps sox from adding noise to the
        // samples. The check below is an EXPECT because ASSERT macros cannot be used in a function
        // that returns a value.
        const Result r =
            run_shell("sox -D " + RAW + quote(output) + " " + format + " " + quote(path));
        EXPECT_EQ(r.exit_status, 0) << name << ": " << r.error;
        return path;
    }

    // Speech and input are always the untouched raw examples, so a refusal or warning in these
    // runs can only come from the options or from the output file.
    static std::string with_output(const std::string& options, const std::string& path) {
        return analyze(options + " " + quote(speech) + " " + quote(input) + " " + quote(path));
    }
};
std::string ConversionFaults::dir;
std::string ConversionFaults::speech;
std::string ConversionFaults::input;
std::string ConversionFaults::output;

// A FLAC file whose STREAMINFO gives its total length as 0, "unknown", as
// encoders that stream leave it.
std::string unknown_length_flac(const std::string& whole, const std::string& path) {
    std::string bytes = read_text(whole);
    // "fLaC", the block header, then 10 bytes before rate, channels, bits
    // and the 36-bit total, which ends at byte 25.
    constexpr std::size_t TOTAL_HIGH = 21;
    // Rate, channels and bits take 20 + 3 + 5 = 28 bits from byte 18, so they end halfway through
    // byte 21. Its upper four bits still belong to the sample width and must survive; only the
    // lower four are the top of the total.
    bytes[TOTAL_HIGH] = static_cast<char>(bytes[TOTAL_HIGH] & 0xF0);
    // The other 32 bits of the total are bytes 22 to 25. Nothing else changes, so the audio frames
    // are those of the whole file.
    std::fill(bytes.begin() + TOTAL_HIGH + 1, bytes.begin() + TOTAL_HIGH + 5, '\0');
    write_text(path, bytes);
    return path;
}

// The example output as libsndfile writes it in `format`, at a variable
// bit rate for the formats that have one.
std::string write_with_sndfile(const std::string& path, int format) {
    const nsm_test::Samples samples = nsm_test::read_samples(EXAMPLES + "/output.raw");
    // For writing, libsndfile needs rate, channels and format filled in before sf_open; the
    // remaining fields start at zero.
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = format;
    SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &info);
    // The failure is recorded here, and the path is still returned so that the caller goes on to
    // fail on a missing or empty file instead of using a null handle.
    EXPECT_NE(sound, nullptr) << sf_strerror(nullptr);
    if (sound == nullptr) return path;
    int mode = SF_BITRATE_MODE_VARIABLE;
    // The mode has to be set before the first samples are encoded. The result is not checked,
    // because this function also writes PCM containers, which have no bit rate mode to set.
    sf_command(sound, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    sf_write_short(sound, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing flushes the encoder and completes the headers, so the file may be read back only
    // after this.
    sf_close(sound);
    return path;
}

// MPEG layer III written by libsndfile (through LAME); `strip_tag` drops
// the first frame, the tag that gives the exact length.
std::string write_mp3(const std::string& path, bool strip_tag) {
    write_with_sndfile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
    const std::string bytes = read_text(path);
    // LAME marks the tag frame "Xing" at a variable bit rate and "Info" at a constant one, so this
    // check relies on the mode chosen in write_with_sndfile.
    EXPECT_NE(bytes.find("Xing"), std::string::npos) << "the encoder wrote no length tag";
    if (strip_tag) {
        // MPEG 2.5 layer III at 8000 Hz: 72 bytes per kbit/s of the tag
        // frame's bit rate, from the 4-bit index of its third byte.
        constexpr int KBPS[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
        // The file must begin with the tag frame itself, since the header is read from offset 0.
        const auto header = static_cast<unsigned char>(bytes[2]);
        // The upper four bits of the byte pick the bit rate, and bit 1 is the padding flag, which
        // lengthens the frame by one byte. Index 8 means 64 kbit/s: 72 * 1000 * 64 / 8000 = 576
        // bytes, or 577 with padding.
        const std::size_t length = 72 * 1000 * KBPS[header >> 4] / 8000 + ((header >> 1) & 1);
        // An MPEG frame starts with 0xFF, so this shows that the computed length ends on a frame
        // boundary before anything is cut there.
        EXPECT_EQ(static_cast<unsigned char>(bytes[length]), 0xFF);
        write_text(path, bytes.substr(length));
    }
    return path;
}

// A mono file's samples as libsndfile decodes them, read to its end.
std::vector<double> decoded_samples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(sound, nullptr) << sf_strerror(nullptr);
    if (sound == nullptr) return {};
    std::vector<double> all;
    // sf_readf_double counts frames, not values. The two are equal only for one channel, which is
    // why the buffer of 4096 values is enough and why the file must be mono.
    std::vector<double> block(4096);
    sf_count_t got = 0;
    // Reading goes on until nothing comes back and never consults info.frames, so the count is
    // right even when the header gives no length or a wrong one.
    while ((got = sf_readf_double(sound, block.data(), 4096)) > 0) {
        all.insert(all.end(), block.begin(), block.begin() + got);
    }
    sf_close(sound);
    return all;
}

// The raw example's report is the reference. Both containers hold the same 8000 Hz 16-bit samples,
// so once decoded they have to lead to the same delays.
TEST_F(ConversionFaults, FindDelaysReadsTheFilesAsTheMeasurementDoes) {
    const std::string w64 = make("output.w64", "-t w64");
    const std::string rf64 =
        write_with_sndfile(dir + "/output.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16);
    const Result plain = run_shell(analyze("--find-delays " + quote(speech) + " " + quote(input) +
                                           " " + quote(output)));
    ASSERT_EQ(plain.exit_status, 0) << plain.error;
    for (const std::string& container : {w64, rf64}) {
        SCOPED_TRACE(container);
        // Converted, the container gives the very report of the raw file.
        const Result converted = run_shell(with_output("--find-delays --convert", container));
        EXPECT_EQ(converted.exit_status, 0) << converted.error;
        EXPECT_EQ(converted.error, "");
        std::string expected = plain.output;
        // The reports may differ only in the name of the output file. The 10 is the length of
        // "output" and its four spaces, so the label and the old path are replaced together. If
        // the label were missing from the report, replace would throw and the test would fail.
        expected.replace(expected.find("output    " + output), 10 + output.size(),
                         "output    " + container);
        EXPECT_EQ(converted.output, expected);
    }
    // Not converted, it is refused as the measurement refuses it, not read
    // as samples.
    const Result refused = run_shell(with_output("--find-delays", w64));
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.error,
              "ns_analyze: the output file " + w64 +
                  " is 8000 Hz, 1 channel, 16-bit PCM (Wave64), which is read as it is only from "
                  "headerless files and from RIFF/WAVE files named .wav; --convert would measure "
                  "it\n");
    // With --json the error is reported in the JSON on standard output, where the plain run leaves
    // that stream empty.
    const Result json = run_shell(with_output("--find-delays --json", w64));
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_NE(json.output.find("\"status\":\"error\",\"error\":\"the output file " + w64 + " is "),
              std::string::npos)
        << json.output;
    // A folder to write into has no place beside --find-delays.
    const Result written = run_shell(with_output("--find-delays --convert --write-converted " +
                                                     quote(dir + "/unused"),
                                                 w64));
    EXPECT_EQ(written.exit_status, 1);
    // Only the first line of the error output is compared; what follows it is left open.
    EXPECT_EQ(written.error.substr(0, written.error.find('\n')),
              "ns_analyze: --find-delays only prints the delays of one test; it takes no "
              "--write-converted");
    // The options must be refused before any folder is made.
    EXPECT_FALSE(std::filesystem::exists(dir + "/unused"));
}

TEST_F(ConversionFaults, FilesThatAreNotPcmAreRefusedByTheirFormatsName) {
    const std::string samples = read_text(output);
    // Puts a foreign file start in front of genuine samples, so that what follows the first bytes
    // is ordinary audio and the start alone has to cause the refusal.
    const auto starting = [&](const std::string& name, const std::string& head) {
        write_text(dir + "/" + name, head + samples);
        return dir + "/" + name;
    };
    // A stream of ADTS frames of 7-byte headers and 400-byte frames.
    std::string adts;
    for (int i = 0; i < 4; ++i) {
        // The header states its own frame length, split over three bytes: here 50 * 8 = 400, which
        // matches the 7 bytes plus 393 of filler. The four headers therefore lie exactly where
        // each one says the next begins; changing the filler length alone would break the chain.
        adts += std::string("\xFF\xF1\x50\x80\x32\x1F\xFC", 7);
        adts += std::string(400 - 7, '\x21');
    }
    std::string mp3_raw = read_text(write_mp3(dir + "/speech_vbr.mp3", false));
    // The name says raw, so only the content can give the MPEG audio away.
    write_text(dir + "/mp3.raw", mp3_raw);
    const std::string cut_flac = dir + "/cut_flac.raw";
    // 20 bytes keep the "fLaC" mark and the block header but only 12 of the 34 bytes of
    // STREAMINFO: enough to recognise the format, too little to decode it.
    write_text(cut_flac, read_text(make("whole.flac", "-t flac")).substr(0, 20));
    struct Case {
        std::string path;
        std::string options;
        std::string error;
    };
    const std::string amr = starting("amr.raw", "#!AMR\n");
    // The explicit length is needed because the text begins with zero bytes, which would otherwise
    // end it. The literal is split since "\x20f" would be read as one longer hex escape.
    const std::string mp4 = starting("mp4.pcm", std::string("\0\0\0\x20" "ftypM4A ", 12));
    const std::string webm = starting("webm.raw", "\x1A\x45\xDF\xA3");
    const std::string aac = starting("aac.raw", adts);
    const std::string ul = make("output.ul", "-t ul");
    // G.711 without a header can be known only by its file name; the capitals check that the
    // extension is matched in either case.
    const std::string al = make("output.ALAW", "-t al");
    const std::string mp3 = dir + "/mp3.raw";
    const std::string id3 = dir + "/id3.raw";
    // A tag header that announces 16 bytes, followed by nothing but zeros: the file looks like
    // MPEG audio, yet no frame can be found behind the tag.
    write_text(id3, std::string("ID3\x04\0\0\0\0\0\x10", 10) + std::string(5000, '\0'));
    const auto undecodable = [](const std::string& path, const std::string& format,
                                const std::string& start) {
        return "the output file " + path + " is " + format + " (it starts with " + start +
               "), which libsndfile cannot decode; decode it to WAV with another program first";
    };
    // Some cases pass --convert and some do not. What cannot be decoded is refused either way,
    // while the MP3 without the option is told that --convert would help.
    const Case cases[] = {
        {amr, "", undecodable(amr, "AMR", "\"#!AMR\"")},
        {mp4, "--convert", undecodable(mp4, "MP4 (ISO media)", "an \"ftyp\" box")},
        {webm, "", undecodable(webm, "WebM/Matroska", "an EBML header")},
        {aac, "", undecodable(aac, "AAC (ADTS)", "ADTS frame headers")},
        {cut_flac, "--convert", "cannot read the output file " + cut_flac + ": it starts with "
                                "\"fLaC\" as FLAC does, but it cannot be decoded (File "
                                "contains data in an unimplemented format.)"},
        {id3, "", "cannot read the output file " + id3 + ": it starts with an ID3 tag as MPEG "
                  "audio does, but it cannot be decoded (no MPEG audio frame in it)"},
        {mp3, "", "the output file " + mp3 + " is 8000 Hz, 1 channel, MPEG Layer III (MPEG), not "
                  "16-bit mono 8000 Hz PCM; --convert would measure it"},
        {ul, "--convert", "the output file " + ul + " is named as headerless u-law G.711, not "
                          "16-bit PCM; --g711 decodes it (8000 Hz, one channel)"},
        {al, "", "the output file " + al + " is named as headerless A-law G.711, not 16-bit PCM; "
                 "--g711 decodes it (8000 Hz, one channel)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result r = run_shell(with_output(c.options, c.path));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, "ns_analyze: " + c.error + "\n");
        // The delay search refuses it in the same words.
        const Result delays = run_shell(with_output("--find-delays " + c.options, c.path));
        EXPECT_EQ(delays.exit_status, 1);
        EXPECT_EQ(delays.error, r.error);
    }
    // Raw samples that begin like one frame header (0xFF, then 0xFB: the
    // sample -1025) are still raw samples.
    std::string near_sync = samples;
    // Samples are little-endian, so these two bytes make 0xFBFF = 64511, and 64511 - 65536 =
    // -1025. Only the first sample changes; a single match at the start must not be enough to call
    // a file MPEG audio.
    near_sync[0] = '\xFF';
    near_sync[1] = '\xFB';
    write_text(dir + "/near_sync.raw", near_sync);
    const Result raw = run_shell(with_output("", dir + "/near_sync.raw"));
    EXPECT_EQ(raw.exit_status, 0) << raw.error;
}

// The same recording goes through both G.711 laws, and the raw example's figures serve as the
// reference.
TEST_F(ConversionFaults, G711IsDecodedWhenTheOptionSaysSo) {
    const std::string ul = make("g711.ulaw", "-t ul");
    const std::string al = make("g711.al", "-t al");
    const Result plain = run_shell(with_output("--json", output));
    ASSERT_EQ(plain.exit_status, 0);
    const std::string cases[][2] = {{ul, "u-law"}, {al, "A-law"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        const Result r = run_shell(with_output("--g711", c[0]));
        EXPECT_EQ(r.exit_status, 0) << r.error;
        EXPECT_NE(r.output.find("  output    converted from 8000 Hz, 1 channel, " + c[1] +
                                " (headerless G.711); 0 samples clipped\n"),
                  std::string::npos)
            << r.output;
        // The widths belong to the codes: u-law expands to a 14-bit range and A-law to a 13-bit
        // one, though both store 8 bits a sample.
        const std::string bits = c[1] == "u-law" ? "14" : "13";
        EXPECT_NE(r.output.find("  warning: the output file " + c[0] + " holds " + c[1] +
                                " samples, " + bits + " bits of resolution: their quantisation "
                                "noise may lie above the output's noise floor and set the noise "
                                "figures\n"),
                  std::string::npos)
            << r.output;
        // Decoded, not read as bytes: the speech level of the output stays
        // within a few tenths of a dB of the original's.
        const Result json = run_shell(with_output("--g711 --json", c[0]));
        // The figure compared is output_noise_db, with 0.5 allowed either way for the coding
        // noise. If the member were missing, stod would throw on the empty text, so an absent
        // figure cannot pass.
        const double level = std::stod(json_member(json.output, "output_noise_db"));
        const double original = std::stod(json_member(plain.output, "output_noise_db"));
        EXPECT_NEAR(level, original, 0.5);
    }
}

TEST_F(ConversionFaults, LengthsThatHeadersDoNotGiveAreCountedAndCutFilesNamed) {
    // One file is already at 8000 Hz and the other has to be resampled, so an unknown length is
    // tried on both paths.
    const std::string flac8 = make("whole8.flac", "-t flac");
    const std::string flac48 = make("whole48.flac", "-t flac -r 48000");
    const std::string cases[] = {flac8, flac48};
    for (const std::string& whole : cases) {
        SCOPED_TRACE(whole);
        const std::string unknown = unknown_length_flac(whole, whole + ".unknown.flac");
        const Result expected = run_shell(with_output("--convert --json", whole));
        const Result r = run_shell(with_output("--convert --json", unknown));
        ASSERT_EQ(expected.exit_status, 0) << expected.error;
        EXPECT_EQ(r.exit_status, 0) << r.error;
        EXPECT_EQ(r.error, "");
        // The whole file is the reference: a length taken as 0, or a tail lost in counting, would
        // change the report line.
        EXPECT_EQ(json_member(r.output, "report_line"), json_member(expected.output, "report_line"));
    }
    // An Ogg Vorbis file cut in its middle.
    const std::string ogg = make("whole.ogg", "-t ogg -r 16000");
    const std::string cut = dir + "/cut.ogg";
    const std::string bytes = read_text(ogg);
    write_text(cut, bytes.substr(0, bytes.size() * 2 / 3));
    // The uncut file has to succeed first, which ties the failure below to the cut and not to Ogg
    // Vorbis as such.
    EXPECT_EQ(run_shell(with_output("--convert", ogg)).exit_status, 0);
    const Result r = run_shell(with_output("--convert", cut));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "ns_analyze: cannot decode the output file " + cut +
                           ": the file is cut short (its last Ogg page is missing or does not "
                           "end the stream)\n");
}

TEST_F(ConversionFaults, MpegAudioWithoutALengthTagIsMeasuredToItsRealEnd) {
    const std::string tagged = write_mp3(dir + "/tagged.mp3", false);
    const std::string untagged = write_mp3(dir + "/untagged.mp3", true);
    for (const std::string& mp3 : {tagged, untagged}) {
        SCOPED_TRACE(mp3);
        // The folder is named after the MP3, so the second run cannot overwrite or reuse what the
        // first one wrote.
        const std::string written = mp3 + ".written";
        const Result r = run_shell(
            with_output("--convert --json --write-converted " + quote(written), mp3));
        EXPECT_EQ(r.exit_status, 0) << r.error;
        EXPECT_EQ(r.error, "");
        // json_member takes the first match in the text, so the text is made to begin at the
        // output file's own object; a member of the same name for an earlier file would otherwise
        // be read.
        const std::string output_part = r.output.substr(r.output.find("\"output\":{\"format\""));
        const std::vector<double> decoded = decoded_samples(mp3);
        EXPECT_EQ(json_member(output_part, "converted_samples"), std::to_string(decoded.size()));
        // Every sample as libsndfile decodes the file, rounded to 16 bits.
        const nsm_test::Samples samples =
            nsm_test::to_samples(nsm_test::read_file(written + "/output.wav"));
        // to_samples turns the whole file into 16-bit values, header included: 44 / 2 = 22 of
        // them. This must be an ASSERT, as the loop below indexes up to decoded.size() + 21.
        ASSERT_EQ(samples.size(), decoded.size() + 22);  // after the 44-byte header
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            // Full scale is 32768, so 0.5 becomes 16384, while 1.0 becomes 32768 and is held at
            // 32767. Without the clamp such a peak would not fit into int16_t.
            const double r16 = std::clamp(std::round(decoded[i] * 32768.0), -32768.0, 32767.0);
            ASSERT_EQ(samples[i + 22], static_cast<int16_t>(r16)) << i;
        }
    }
    // Damaged frames in the middle: one line of ours, none of the decoder's.
    std::string bytes = read_text(tagged);
    // The damage begins 10000 bytes in, so the start of the file stays intact: it is still
    // recognised and decoding begins, then fails on the way.
    std::fill(bytes.begin() + 10000, bytes.begin() + 10500, '\x12');
    const std::string damaged = dir + "/damaged.mp3";
    write_text(damaged, bytes);
    const Result r = run_shell(with_output("--convert", damaged));
    EXPECT_EQ(r.exit_status, 1);
    const std::string start = "ns_analyze: cannot decode the output file " + damaged +
                              ": decoding stopped after ";
    // Only the beginning is compared, because the rest of the message depends on how far the
    // decoder got.
    EXPECT_EQ(r.error.substr(0, start.size()), start);
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(r.error.find('\n'), r.error.size() - 1) << r.error;
}

TEST_F(ConversionFaults, ConvertedSourcesWarnAsTheReaderWould) {
    // A 48 kHz WAV cut to a third; an 8-bit WAV.
    const std::string whole = make("whole48.wav", "-r 48000");
    const std::string cut = dir + "/cut48.wav";
    // The header is kept and still claims the full length. At 48000 Hz and 2 bytes a sample,
    // 700000 bytes are about 7.3 seconds, less than the whole recording.
    write_text(cut, read_text(whole).substr(0, 700000));
    const std::string coarse = make("coarse8.wav", "-b 8");
    // The same cut in the other containers with a sample chunk size.
    const auto cut_copy = [&](const std::string& path) {
        const std::string bytes = read_text(path);
        write_text(path + ".cut", bytes.substr(0, bytes.size() / 3));
        return path + ".cut";
    };
    const std::string aiff = cut_copy(make("whole48.aiff", "-t aiff -r 48000"));
    const std::string w64 = cut_copy(make("whole48.w64", "-t w64 -r 48000"));
    const std::string rf64 =
        cut_copy(write_with_sndfile(dir + "/whole.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16));
    const auto claims = [](const std::string& path) {
        return "the output file " + path + " has a data chunk that claims more bytes than the "
               "file holds; its samples were read to the end of the file";
    };
    struct Case {
        std::string path;
        std::string warning;
    };
    const Case cases[] = {
        {cut, claims(cut)},
        {aiff, claims(aiff)},
        {w64, claims(w64)},
        {rf64, claims(rf64)},
        {coarse, "the output file " + coarse + " holds 8-bit unsigned PCM samples, 8 bits of "
                 "resolution: their quantisation noise may lie above the output's noise floor "
                 "and set the noise figures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Result r = run_shell(with_output("--convert", c.path));
        // The text report carries the warning as a line of its own; the JSON must hold the same
        // words as one complete string.
        EXPECT_NE(r.output.find("  warning: " + c.warning + "\n"), std::string::npos) << r.output;
        const Result json = run_shell(with_output("--convert --json", c.path));
        EXPECT_NE(json.output.find("\"" + c.warning + "\""), std::string::npos) << json.output;
    }
    // The whole file warns of neither.
    const Result r = run_shell(with_output("--convert", whole));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
}

TEST_F(ConversionFaults, WrittenFilesNeverReplaceTheRecordings) {
    // The recordings lie in the very folder passed to --write-converted, under the names that the
    // written files would get.
    const std::string folder = dir + "/wc";
    std::filesystem::create_directories(folder);
    const std::string rec[] = {folder + "/speech.wav", folder + "/input.wav",
                               folder + "/output.wav"};
    const std::string role[] = {"speech", "input", "output"};
    const std::string raw[] = {speech, input, output};
    for (int k = 0; k < 3; ++k) {
        const Result r = run_shell("sox -D " + RAW + quote(raw[k]) + " -r 16000 " + quote(rec[k]));
        ASSERT_EQ(r.exit_status, 0) << r.error;
    }
    // A hard link under another name is the same file.
    const std::string linked = dir + "/linked_input.wav";
    // create_hard_link throws if the name is already taken, so a link left by an earlier run has
    // to go first.
    std::filesystem::remove(linked);
    std::filesystem::create_hard_link(rec[1], linked);
    // The contents are kept before any run so that each recording can be compared byte for byte
    // afterwards.
    std::string before[3];
    for (int k = 0; k < 3; ++k) before[k] = read_text(rec[k]);
    struct Case {
        std::string files;
        // The index of the file the error must name. In the first case all three would be
        // overwritten and speech, index 0, is reported. In the second only the input, index 1, is
        // the same file as its target, and it is reached through the link, so comparing paths as
        // text would miss it.
        int role;
    };
    const Case cases[] = {
        {quote(rec[0]) + " " + quote(rec[1]) + " " + quote(rec[2]), 0},
        {quote(speech) + " " + quote(linked) + " " + quote(output), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        const Result r =
            run_shell(analyze("--convert --write-converted " + quote(folder) + " " + c.files));
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.output, "");
        const std::string name = c.role == 0 ? rec[0] : linked;
        EXPECT_EQ(r.error, "ns_analyze: cannot write the converted recordings: " + folder + "/" +
                               role[c.role] + ".wav is the " + role[c.role] + " file " + name +
                               " itself; nothing was written (--write-converted needs another "
                               "folder)\n");
        // All three are compared, not just the one named in the error: the refusal must come
        // before the first file is written.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(read_text(rec[k]), before[k]);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
        // Still only the three recordings, so no partial or temporary file was left behind.
        EXPECT_EQ(entries, 3u);
    }
}

}  // namespace
}  // namespace nsm::analyze
