// Audio conversion: recordings in any format that libsndfile reads (WAV,
// RF64, AIFF, FLAC, Ogg, CAF, ...; integer or float samples, any rate and
// channel count), MPEG audio, headerless G.711 when asked for, or sample
// arrays in memory, turned into the 16-bit mono 8000 Hz samples that the
// measurement is defined on.
//
// The chain, in this order and nothing else:
//   1. decode with libsndfile (MPEG audio: libmpg123, float output as
//      libsndfile takes it) to doubles (integers scaled by 2^-(bits-1));
//   2. take one channel (the caller names it when there are several: no
//      mixing);
//   3. when the rate is not 8000 Hz, resample with libsoxr at its very high
//      quality (linear phase, double precision, one thread), fed in fixed
//      blocks so that the result does not depend on how it is read;
//   4. scale by 32768, round to nearest (half away from zero) and clip to
//      [-32768, 32767], with no dither, so the result is deterministic.
// The converted length is the input's frame count times 8000 / rate,
// rounded half up; the stream is cut or padded with zeros to exactly that.
// Where the header gives no frame count (a FLAC file of unknown length, an
// Ogg stream whose end libsndfile cannot find, MPEG audio without a length
// tag), one decoding pass counts the frames first.
//
// Everything streams in blocks: a converter holds a few blocks of samples
// whatever the length of the recording. Nothing here prints; failures come
// back as a ConvertStatus with libsndfile's or libsoxr's words in `detail`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"
#include "signal/signal.h"

namespace nsm {

inline constexpr int CONVERTED_RATE = 8000;
// Samples of one read from the decoder (all channels together).
inline constexpr int64_t CONVERT_READ_SAMPLES = 16384;
// The 16-bit scale and range of the quantiser.
inline constexpr double PCM16_FULL_SCALE = 32768.0;
inline constexpr int PCM16_MAX = 32767;
inline constexpr int PCM16_MIN = -32768;
// A value in sample units rounded half away from zero to 16 bits and
// clipped; a clipped sample counts in `clipped`. The one rounding of every
// 16-bit sample the tools write.
[[nodiscard]] int16_t round_to_pcm16(double sample, int64_t* clipped);
// The rates converted, in Hz. Far below, the output would be thousands of
// times longer than the input (memory and minutes for nothing a speech
// measurement can use); far above, the resampler's filters grow without bound.
inline constexpr double MIN_CONVERT_RATE = 1000.0;
inline constexpr double MAX_CONVERT_RATE = 768000.0;

// What a recording holds, as libsndfile reads it.
struct AudioFormat {
    std::string container;  // "WAV", "FLAC", "AIFF", ...
    std::string encoding;   // "16-bit PCM", "24-bit PCM", "32-bit float", ...
    int sample_rate = 0;
    int channels = 0;
    int64_t frames = 0;  // samples per channel
    bool pcm16 = false;  // 16-bit signed integer samples
    // The content starts with the container's own signature ("RIFF", "fLaC",
    // "OggS", ...). libsndfile also finds some formats without one (MPEG
    // audio by its frame sync, for one), which raw PCM can happen to match.
    bool signed_header = false;
    // Bits of resolution of an integer encoding below 16 ("8-bit PCM": 8;
    // the G.711 laws: the linear bits of their steps near zero); 0 for 16
    // bits and more, floats and lossy codecs.
    int coarse_bits = 0;
};

// "48000 Hz, 2 channels, 24-bit PCM (WAV)"
std::string describe_audio_format(const AudioFormat& format);
// 16-bit PCM, one channel, 8000 Hz: already what the measurement reads.
bool is_measurement_format(const AudioFormat& format);

enum class ConvertStatus {
    ok,
    open_failed,           // the file cannot be opened, or has no size
    unrecognised,          // libsndfile does not know the content
    channel_needed,        // several channels and none named
    channel_out_of_range,  // the named channel is not in the recording
    decode_failed,         // libsndfile stopped before the frames it promised
    resample_failed,       // libsoxr refused the rates or failed
    too_long,              // the converted length does not fit the measurement
    cut,                   // the file ends before its stream does (detail: how it shows)
    not_finite,            // a sample of the channel is not a number, or infinite
};

// 1-based channel; 0: the recording must have exactly one.
struct ConvertSettings {
    int channel = 0;
    // Files named .ul or .ulaw (u-law) and .al or .alaw (A-law) are headerless
    // G.711 at 8000 Hz, one channel, and decoded so; without this they are
    // refused, as nothing in them tells their encoding.
    bool g711 = false;
    // The rate converted to: the measurement's, or that of a test set made
    // for a wideband suppressor.
    int rate = CONVERTED_RATE;
};

// What a conversion did, for reports.
struct ConvertFacts {
    AudioFormat format;
    int channel = 1;         // the channel taken, 1-based
    bool resampled = false;  // the rate was not 8000 Hz
    int64_t samples = 0;     // converted samples at 8000 Hz
    int64_t clipped = 0;     // samples the quantiser clipped (or that were not numbers)
    int64_t padded = 0;      // zeros added at the end to reach `samples`
    // The container claims more sample data than the file holds (a WAV cut
    // short): its samples were read to the end of the file.
    std::vector<Oddity> oddities;
};

// The format of the file `name` by its content alone (not its name).
// `unrecognised` for a headerless file such as raw PCM. With `detail` null
// libsndfile's words for a file it does not read are not taken (which lets
// such probes run side by side).
ConvertStatus probe_audio_file(const std::string& name, AudioFormat* format,
                               std::string* detail);
// The same for bytes in memory.
ConvertStatus probe_audio_memory(const unsigned char* data, std::size_t size,
                                 AudioFormat* format, std::string* detail);

// True when the name ends in an extension that libsndfile lists for a
// format with a header (".flac", ".aiff", ".ogg", ...; not ".raw" or
// ".wav"): such a file that libsndfile cannot read is broken, not raw.
bool has_audio_container_name(const std::string& name);

// A format told by the first bytes of a file: AMR, MP4, ADTS AAC, WebM,
// MPEG audio (an ID3 tag or two frame headers in a row), Ogg, FLAC, AIFF,
// CAF, AU. `decodable`: libsndfile reads the format (when the file is whole).
struct SignatureMatch {
    const char* format = nullptr;     // null: no known signature
    const char* signature = nullptr;  // how the file starts, in words
    bool decodable = false;
};
SignatureMatch match_signature(const unsigned char* head, std::size_t size);
// The format's name of MPEG audio in a SignatureMatch.
inline constexpr const char* MPEG_AUDIO_FORMAT = "MPEG audio";
// How many bytes of a file match_signature wants to see.
inline constexpr std::size_t SIGNATURE_HEAD_BYTES = 8192;

// Headerless G.711 told by the name: ".ul", ".ulaw" (u-law), ".al", ".alaw"
// (A-law), in any case.
enum class G711Law { none, ulaw, alaw };
// The linear bits that the steps of each law near zero equal.
inline constexpr int G711_ULAW_BITS = 14;
inline constexpr int G711_ALAW_BITS = 13;
G711Law g711_law_of_name(const std::string& name);

// Samples in memory: `frames` frames of `channels` interleaved samples.
// Integers are scaled by 2^-15 (int16) or 2^-31 (int32); floats as they are.
enum class SampleType { int16, int32, float32, float64 };
struct SampleArray {
    const void* data = nullptr;
    SampleType type = SampleType::float64;
    int64_t frames = 0;
    int channels = 1;
    double sample_rate = CONVERTED_RATE;
};

struct ConverterState;  // the decoder, the resampler and their buffers

// A conversion in progress. Open it on a file, memory or an array, then
// read the 16-bit samples in any portions until `facts.samples` came.
// It owns its state, and can be moved but not copied.
struct Converter {
    Converter() = default;
    Converter(Converter&& other) noexcept;
    Converter& operator=(Converter&& other) noexcept;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter();

    ConverterState* state = nullptr;
    ConvertFacts facts;
    ConvertStatus status = ConvertStatus::ok;  // of the last call
    std::string detail;                        // libsndfile's or libsoxr's words
    int64_t produced = 0;                      // samples read so far
};

ConvertStatus converter_open_file(const std::string& name, const ConvertSettings& settings,
                                  Converter* converter);
ConvertStatus converter_open_memory(const unsigned char* data, std::size_t size,
                                    const ConvertSettings& settings, Converter* converter);
// The array must stay in place while the converter reads it.
ConvertStatus converter_open_array(const SampleArray& samples, const ConvertSettings& settings,
                                   Converter* converter);

// Up to `count` converted samples into `out`; returns how many came. Fewer
// than asked only at the end of the stream or on a failure, which is then
// in `status` and `detail`.
int64_t converter_read(Converter* converter, int16_t* out, int64_t count);
void converter_close(Converter* converter);

// A whole array converted at once (for the Python module and tests).
ConvertStatus convert_array(const SampleArray& samples, const ConvertSettings& settings,
                            std::vector<int16_t>* out, ConvertFacts* facts,
                            std::string* detail);

// ---- writing 16-bit mono 8000 Hz WAV files --------------------------------

inline constexpr int64_t PCM16_WAV_HEADER_BYTES = 44;
// The largest data chunk a RIFF size field can describe with its header.
inline constexpr int64_t PCM16_WAV_MAX_DATA_BYTES = 0xFFFFFFFFll - (PCM16_WAV_HEADER_BYTES - 8);

// The canonical 44-byte header of a 16-bit mono PCM WAV file (8000 Hz
// unless another rate is given).
void pcm16_wav_header(int64_t data_bytes, unsigned char header[PCM16_WAV_HEADER_BYTES],
                      uint32_t sample_rate = WAV_SAMPLE_RATE);

// A WAV file written atomically: into a temporary file in the same folder,
// renamed to its name only by wav_writer_finish, removed otherwise (by
// wav_writer_abort or when the writer goes, whichever comes first). It owns
// its file, and can be moved but not copied.
struct WavWriter {
    WavWriter() = default;
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    std::string path;
    std::string temp_path;
    int fd = -1;
    int64_t data_bytes = 0;  // announced in the header
    int64_t written = 0;     // data bytes written so far
    int error_number = 0;    // errno of the first failure
};

bool wav_writer_open(const std::string& path, int64_t data_bytes, WavWriter* writer,
                     uint32_t sample_rate = WAV_SAMPLE_RATE);
bool wav_writer_append(WavWriter* writer, const void* bytes, int64_t count);
// Renames the file into place when every announced byte was written.
bool wav_writer_finish(WavWriter* writer);
void wav_writer_abort(WavWriter* writer);

// ---- measuring recordings that may need converting ----------------------

// How a recording is measured. Files that the ordinary reader reads as 16-bit
// mono 8000 Hz PCM (raw, or a RIFF/WAVE file of that format named ".wav")
// go to it untouched, so their figures are exactly ns_measure's; any other
// file whose content libsndfile knows is converted; a file that claims a
// format (a RIFF/WAVE header, a container's name) but that libsndfile
// cannot read is neither.
// A file in a format told by its signature that libsndfile cannot read (or
// headerless G.711 without ConvertSettings::g711) is `foreign`: refused,
// with its format's name.
enum class RecordingRoute { as_is, convert, unreadable, foreign };

struct RecordingCheck {
    RecordingRoute route = RecordingRoute::as_is;
    bool has_format = false;  // libsndfile (or the WAV header) told the format
    AudioFormat format;
    std::string detail;  // why unreadable: libsndfile's words
    SignatureMatch signature;   // foreign or unreadable: the format its first bytes tell
    G711Law g711 = G711Law::none;  // foreign or converted: the G.711 law its name tells
};

// Opens and looks at the file; one that cannot be opened is left as_is,
// for the reader to report.
RecordingCheck check_recording(const std::string& name, const ConvertSettings& settings = {});

struct ConversionOptions {
    bool convert = false;      // without: a file that needs converting is refused
    ConvertSettings settings;  // the channel, for every file
    // Not empty: the three recordings, as measured, are also written there as
    // speech.wav, input.wav and output.wav (16-bit mono 8000 Hz), so that
    // ns_measure on them gives the same figures.
    std::string write_folder;
};

enum class ConversionProblem {
    none,
    needs_conversion,  // a file in another format, and no conversion asked for
    unreadable,
    channel_needed,
    channel_out_of_range,
    decode_failed,
    resample_failed,
    too_long,
    cut,               // the file ends before its stream does
    foreign,           // a format told by its signature or name that is not read
    target_is_source,  // a file to write is one of the recordings (nothing written)
    not_finite,        // a sample that is not a finite number
    write_failed,  // the converted files could not be written (the figures stand)
};

// The problem a converter's failure is for a measurement.
ConversionProblem conversion_problem_of(ConvertStatus status);

inline constexpr const char* CONVERTED_FILE_NAMES[3] = {"speech.wav", "input.wav", "output.wav"};

struct FileConversion {
    RecordingCheck check;
    bool converted = false;
    ConvertFacts facts;   // when converted
    std::string written;  // the WAV file written, if one
};

struct ConvertedOutcome {
    RunOutcome run;  // not run when a file was refused before
    std::array<FileConversion, 3> files;
    ConversionProblem problem = ConversionProblem::none;
    int problem_file = -1;  // speech 0, input 1, output 2
    std::string detail;     // libsndfile's, libsoxr's or the system's words
    bool ok() const {
        return run.ok() && (problem == ConversionProblem::none ||
                            problem == ConversionProblem::write_failed);
    }
};

// What looking at the recordings for their delays found and made, for the
// run after it, so that each file is looked at and decoded once: each
// file's check and, for a file converted, its samples converted whole
// (16-bit mono 8000 Hz, little-endian) in a temporary file that is removed
// from its folder as soon as it is made, or in memory where no such file
// can be written. It owns what it holds and stays where it was made (its
// source points into it).
struct PreparedFile {
    PreparedFile() = default;
    PreparedFile(const PreparedFile&) = delete;
    PreparedFile& operator=(const PreparedFile&) = delete;
    ~PreparedFile();

    bool looked_at = false;  // `check` is the file's
    RecordingCheck check;
    bool converted = false;  // `samples` reads it converted
    ConvertFacts facts;
    SignalSource samples;  // by position, from `file` or from `memory`
    std::FILE* file = nullptr;
    std::vector<unsigned char> memory;  // the samples, where no temporary file could be written
};

struct PreparedRecordings {
    std::array<PreparedFile, 3> files;
};

// The measurement of three recordings in any format, converted as needed
// (and allowed). Conversion runs while the files are read; each converted
// file is read to its end, so that its clipping count and its decoding
// cover all of it. `threads` as for run_measurement (a converted file is
// a stream, which the run reads on one thread). A recording with a source
// in `given` (16-bit mono 8000 Hz samples already, such as a converted
// array) is read from it as it is; such runs write no files (`write_folder`
// is for runs on names alone). What `prepared` holds (from
// estimate_converted_delays on the same names) is taken as it is: those
// files are neither looked at nor decoded again.
ConvertedOutcome run_converted_measurement(const std::string& speech_name,
                                           const std::string& input_name,
                                           const std::string& output_name,
                                           const MeasurementOptions& options,
                                           const ConversionOptions& conversion,
                                           SpeechLevels speech_levels = SpeechLevels::keep,
                                           int threads = 1,
                                           const RecordingSources& given = {},
                                           const PreparedRecordings* prepared = nullptr);

// The delays of three recordings as run_converted_measurement reads them:
// a file it would convert is converted first, whole (into a temporary file,
// or memory where none can be made; see PreparedFile), and the estimator
// reads that. When a file would be refused (another format and
// no conversion allowed, or one that cannot be decoded), nothing is
// estimated: both estimates are file_error, with bad_wav_format for that
// file, and the measurement gives the reason (and `refusal`, when given,
// gets it as the measurement would: the problem, its file and its words).
// A recording with a source in `given` is estimated from it as it is, as
// the measurement reads it. With `prepared`, what was looked at and
// converted is kept there for run_converted_measurement.
DelayEstimates estimate_converted_delays(const std::string& speech_name,
                                         const std::string& input_name,
                                         const std::string& output_name,
                                         const DelayOptions& delay_options,
                                         const ConversionOptions& conversion,
                                         const RecordingSources& given = {},
                                         ConvertedOutcome* refusal = nullptr,
                                         PreparedRecordings* prepared = nullptr);

}  // namespace nsm
