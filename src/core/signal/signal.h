// Signal files and frame levels.
//
// A recording is 16-bit signed little-endian PCM, one channel, 8000 Hz, raw
// or behind a WAV header. Reading one goes in four steps: open it and take
// its size, find where its samples lie (the layout), place the first sample
// for the delay, and, once the caller has settled how many frames to read,
// read them: every 10 ms frame of 80 samples gives its level in dBov, and
// the samples go on to whoever wants them (the run's level meter). Nothing
// here prints: every function reports its outcome as a SignalStatus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace nsm {

inline constexpr double SAMPLE_RATE = 8000.0;
inline constexpr int FRAME_SAMPLES = 80;
inline constexpr int BYTES_PER_SAMPLE = 2;
inline constexpr int FRAME_BYTES = FRAME_SAMPLES * BYTES_PER_SAMPLE;
inline constexpr int64_t WAV_HEADER_BYTES = 44;
// 16-bit sample value v stands for v * 2^-15.
inline constexpr double PCM16_SCALE = 1.0 / 32768.0;
// Mean of a frame's 80 squares: the sum times 1/80.
inline constexpr double FRAME_MEAN_FACTOR = 0.0125;
// Lowest mean square taken into the logarithm: frame levels stop at -90 dB.
inline constexpr double FRAME_POWER_FLOOR = 1e-9;

using FrameLevels = std::vector<double>;

enum class SignalStatus {
    ok,
    open_failed,     // cannot be opened (the error number says why)
    no_size,         // opened, but a directory, pipe or other file without a size
    too_short,       // shorter than its header and delay: a negative frame count
    alloc_failed,    // the frame level array cannot be had
    read_failed,     // a frame promised by the file's size could not be read
    bad_wav_format,  // a RIFF/WAVE file that is not 16-bit mono 8000 Hz PCM
};

// Where the bytes of a recording come from: a file opened by name, a
// block of memory (for tests and fuzzing) read through the same code, or a
// stream made while it is read (a conversion).
using SignalPull = int64_t (*)(void* context, unsigned char* out, int64_t count);
struct SignalSource {
    std::FILE* file = nullptr;
    const unsigned char* data = nullptr;
    int64_t data_size = 0;  // for a stream: its length, known in advance
    int64_t position = 0;
    int error_number = 0;  // errno of the last read that failed
    // A stream has no header and is read forward only: a seek back past
    // what was read ends its reading.
    SignalPull pull = nullptr;
    void* pull_context = nullptr;
    bool pull_broken = false;
    // Set for a source that reads another's file by position (pread):
    // several such sources read one file at once, each at a position of
    // its own. It does not own the descriptor.
    int shared_descriptor = -1;
};

// A stream of `size` bytes that `pull` delivers in order.
[[nodiscard]] SignalSource pull_signal_source(SignalPull pull, void* context, int64_t size);

[[nodiscard]] SignalSource memory_signal_source(const unsigned char* data, std::size_t size);
// On failure `error_number`, when given, receives the system's reason
// (EISDIR for a directory, 0 for another file without a size).
[[nodiscard]] SignalStatus open_signal_file(const std::string& name, SignalSource* source,
                                            int* error_number = nullptr);
// Size in bytes, and the source put back at its start; -1 when unknown.
int64_t signal_file_size(SignalSource* source);
void close_signal_file(SignalSource* source);
// A source reading the same bytes as `source` by position, for another
// thread: `source`'s own position is left alone, and it must stay open
// while the new one reads. (A copy, for a source in memory.) Not for a
// stream, which only its own reader can read.
[[nodiscard]] SignalSource positioned_signal_source(const SignalSource& source);
// Whether positioned_signal_source may be taken of it: not a stream.
[[nodiscard]] bool positionable(const SignalSource& source);

// How the samples' place in a file was found.
enum class HeaderKind {
    raw,            // no header: samples from the first byte
    skipped_44,     // a ".wav" name without a RIFF/WAVE header: 44 bytes skipped unread
    riff_chunks,    // a RIFF/WAVE header whose chunks were walked
};

// Things a file does that the reader forgives, for the tools to warn about.
enum class Oddity {
    wav_name_without_riff,   // named ".wav" but no RIFF/WAVE header
    data_size_streaming,     // data chunk size 0 or 0xFFFFFFFF: read to the file's end
    data_size_beyond_file,   // data chunk claims more than the file holds
    odd_trailing_byte,       // the samples hold an odd number of bytes; the last is unused
};

// Positions, counted from the first byte, where the samples of a file of
// `size` bytes begin (before any delay) and end.
struct SignalLayout {
    int64_t header_bytes = 0;
    int64_t samples_end = 0;
    HeaderKind header = HeaderKind::raw;
    std::vector<Oddity> oddities;
};
[[nodiscard]] SignalStatus signal_layout(const std::string& name, SignalSource* source,
                                         int64_t size, SignalLayout* layout);

// Up to `count` bytes from `offset` of the source into `out`; returns how
// many came. Leaves the source positioned after them.
int64_t signal_source_read_at(SignalSource* source, int64_t offset, unsigned char* out,
                              int64_t count);

// WAV headers. A file that begins with "RIFF", four bytes, "WAVE" has its
// chunks walked from byte 12 to the first "data" chunk, and its format must
// be the only one this tool reads; any other file keeps a fixed 44-byte
// header, unread.
inline constexpr int64_t RIFF_PREAMBLE_BYTES = 12;
inline constexpr int64_t WAV_CHUNK_HEADER_BYTES = 8;
inline constexpr int64_t WAV_FMT_MIN_BYTES = 16;
inline constexpr int64_t WAV_FMT_EXTENSIBLE_BYTES = 40;
inline constexpr uint16_t WAV_FORMAT_PCM = 0x0001;
inline constexpr uint16_t WAV_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr uint16_t WAV_CHANNELS = 1;
inline constexpr uint32_t WAV_SAMPLE_RATE = 8000;
inline constexpr uint16_t WAV_BITS_PER_SAMPLE = 16;
// Data chunk sizes that streaming writers leave when they cannot go back.
inline constexpr uint32_t WAV_SIZE_UNKNOWN_ZERO = 0;
inline constexpr uint32_t WAV_SIZE_UNKNOWN_MAX = 0xFFFFFFFFu;

enum class WavHeaderStatus {
    not_riff_wave,  // no RIFF/WAVE preamble: the fixed header applies
    ok,             // layout filled from the data chunk
    bad_format,     // RIFF/WAVE, but no readable 16-bit mono 8000 Hz PCM
    read_failed,    // bytes that the size promised could not be read
};

// True when the first `size` bytes of a "fmt " chunk's content (at most
// WAV_FMT_EXTENSIBLE_BYTES are looked at) declare integer PCM, one channel,
// 8000 Hz and 16 bits per sample.
[[nodiscard]] bool wav_format_supported(const unsigned char* fmt, int64_t size);

// Walks the header of a source of `size` bytes and, for a RIFF/WAVE file,
// fills `layout` with the data chunk's first sample and the end of its
// samples (the end of the file where the chunk claims more than the file
// holds, or claims 0 or 0xFFFFFFFF).
[[nodiscard]] WavHeaderStatus wav_header_layout(SignalSource* source, int64_t size,
                                                SignalLayout* layout);

void pcm16_to_float(int count, const int16_t* samples, float* floats);
// The samples as the files hold them: two bytes each, little-endian.
void pcm16_to_bytes(int64_t count, const int16_t* samples, unsigned char* bytes);
// Level in dB of one frame of FRAME_SAMPLES converted 16-bit samples (the
// values pcm16_to_float gives): 10 log10 of the mean square, floored at
// FRAME_POWER_FLOOR. The squares are summed in lanes, which for such
// samples equals the first-to-last sum exactly.
[[nodiscard]] double frame_level_db(const float* frame);
// A frame's level from the sum of its squared samples: 10 log10 of the
// mean square, floored at FRAME_POWER_FLOOR.
[[nodiscard]] double frame_level_of_square_sum(double sum);

// For each of `frames` frames of FRAME_SAMPLES 16-bit samples, the exact sum
// of the squared values (below 2^37). Times PCM16_SCALE^2 it is, bit for
// bit, the first-to-last double sum of the squared converted floats.
// The reader takes a vector build where the processor has one; the portable
// build is callable anywhere so that the tests check both.
void pcm16_frame_square_sums(const int16_t* samples, int64_t frames, uint64_t* sums);
void pcm16_frame_square_sums_portable(const int16_t* samples, int64_t frames, uint64_t* sums);

// Frame count of a byte length: the whole 160-byte frames it holds;
// negative for a negative length.
[[nodiscard]] int64_t frame_count_of(int64_t byte_length);

// True when a file of this name is taken to start with a WAV header: the
// name contains ".wav", in these lower-case letters, anywhere.
[[nodiscard]] bool has_wav_name(const std::string& name);

// What reading found out about one file, for reports: filled as far as
// the read got (size -1 when the file could not be opened).
struct SignalFileFacts {
    int64_t size = -1;
    SignalLayout layout;
    int64_t start_offset = 0;  // header plus twice the delay
    int64_t byte_length = 0;   // samples' end less the start offset
    int error_number = 0;      // the system's reason when opening or reading failed
};

// Steps one to three: opens `name` (or takes `memory`, when given, in its
// place), takes its size, finds its layout and places its first sample
// `delay` samples on. Filled as far as it got.
[[nodiscard]] SignalStatus locate_samples(const std::string& name, const SignalSource* memory,
                                          int32_t delay, SignalSource* source,
                                          SignalFileFacts* facts);
// Start offset and byte length of the layout's samples for a delay.
void place_samples(int32_t delay, SignalFileFacts* facts);

// Room for `frame_count` levels: too_short for a negative count (a file
// shorter than its header and delay), alloc_failed when memory runs out.
[[nodiscard]] SignalStatus allocate_levels(int64_t frame_count, FrameLevels* levels);

// Receives the samples of every read, in order: the frames' samples once
// each, in blocks of whole frames.
using SampleSink = std::function<void(std::span<const int16_t>)>;

// Step four: the levels of `levels.size()` frames from `start_offset`
// (silence before the first byte where it is negative), each block of
// samples handed to `sink` when one is given. read_failed when the source
// ends early; the levels and the sink got the whole blocks before.
[[nodiscard]] SignalStatus read_frame_levels(SignalSource* source, int64_t start_offset,
                                             std::span<double> levels,
                                             const SampleSink& sink = {});

// The plain byte reads behind the loop, for readers of other kinds (the
// literal reading of the tests): from the start offset on, in order.
void signal_source_start(SignalSource* source, int64_t start_offset);
[[nodiscard]] int64_t signal_source_read(SignalSource* source, unsigned char* out,
                                         int64_t count);

}  // namespace nsm
