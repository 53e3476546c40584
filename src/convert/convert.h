// Audio conversion: recordings in any format that libsndfile reads (WAV,
// RF64, AIFF, FLAC, Ogg, CAF, ...; integer or float samples, any rate and
// channel count), or sample arrays in memory, turned into the 16-bit mono
// 8000 Hz samples that the measurement is defined on.
//
// The chain, in this order and nothing else:
//   1. decode with libsndfile to doubles (integers scaled by 2^-(bits-1));
//   2. take one channel (the caller names it when there are several: no
//      mixing);
//   3. when the rate is not 8000 Hz, resample with libsoxr at its very high
//      quality (linear phase, double precision, one thread), fed in fixed
//      blocks so that the result does not depend on how it is read;
//   4. scale by 32768, round to nearest (half away from zero) and clip to
//      [-32768, 32767], with no dither, so the result is deterministic.
// The converted length is the input's frame count times 8000 / rate,
// rounded half up; the stream is cut or padded with zeros to exactly that.
//
// Everything streams in blocks: a converter holds a few blocks of samples
// whatever the length of the recording. Nothing here prints; failures come
// back as a ConvertStatus with libsndfile's or libsoxr's words in `detail`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delay/delay.h"
#include "nsmeasure/nsmeasure.h"

namespace nsm {

inline constexpr int CONVERTED_RATE = 8000;
// Samples of one read from the decoder (all channels together).
inline constexpr int64_t CONVERT_READ_SAMPLES = 16384;
// The 16-bit scale and range of the quantiser.
inline constexpr double PCM16_FULL_SCALE = 32768.0;
inline constexpr int PCM16_MAX = 32767;
inline constexpr int PCM16_MIN = -32768;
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
    not_finite,            // a sample of the channel is not a number, or infinite
};

// 1-based channel; 0: the recording must have exactly one.
struct ConvertSettings {
    int channel = 0;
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
};

// The format of the file `name` by its content alone (not its name).
// `unrecognised` for a headerless file such as raw PCM.
ConvertStatus probe_audio_file(const std::string& name, AudioFormat* format,
                               std::string* detail);
// The same for bytes in memory.
ConvertStatus probe_audio_memory(const unsigned char* data, std::size_t size,
                                 AudioFormat* format, std::string* detail);

// True when the name ends in an extension that libsndfile lists for a
// format with a header (".flac", ".aiff", ".ogg", ...; not ".raw" or
// ".wav"): such a file that libsndfile cannot read is broken, not raw.
bool has_audio_container_name(const std::string& name);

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
// renamed to its name only by wav_writer_finish, removed otherwise.
struct WavWriter {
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
enum class RecordingRoute { as_is, convert, unreadable };

struct RecordingCheck {
    RecordingRoute route = RecordingRoute::as_is;
    bool has_format = false;  // libsndfile (or the WAV header) told the format
    AudioFormat format;
    std::string detail;  // why unreadable: libsndfile's words
};

// Opens and looks at the file; one that cannot be opened is left as_is,
// for the reader to report.
RecordingCheck check_recording(const std::string& name);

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
    not_finite,
    write_failed,  // the converted files could not be written (the figures stand)
};

// The problem a converter's status stands for (none for ok).
ConversionProblem conversion_problem(ConvertStatus status);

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

// The measurement of three recordings in any format, converted as needed
// (and allowed). Conversion runs while the files are read; each converted
// file is read to its end, so that its clipping count and its decoding
// cover all of it. `threads` as for run_measurement (a converted file is
// a stream, which the run reads on one thread). A recording with a source
// in `given` (16-bit mono 8000 Hz samples already, such as a converted
// array) is read from it as it is; such runs write no files (`write_folder`
// is for runs on names alone).
ConvertedOutcome run_converted_measurement(const std::string& speech_name,
                                           const std::string& input_name,
                                           const std::string& output_name,
                                           const MeasurementOptions& options,
                                           const ConversionOptions& conversion,
                                           SpeechLevels speech_levels = SpeechLevels::keep,
                                           int threads = 1,
                                           const RecordingSources& given = {});

// The delays of three recordings as run_converted_measurement reads them:
// a file it would convert is converted first, whole, into memory, and the
// estimator reads that. When a file would be refused (another format and
// no conversion allowed, or one that cannot be decoded), nothing is
// estimated: both estimates are file_error, with bad_wav_format for that
// file, and the measurement gives the reason. A recording with a source in
// `given` is estimated from it as it is, as the measurement reads it.
DelayEstimates estimate_converted_delays(const std::string& speech_name,
                                         const std::string& input_name,
                                         const std::string& output_name,
                                         const DelayOptions& delay_options,
                                         const ConversionOptions& conversion,
                                         const RecordingSources& given = {});

}  // namespace nsm
