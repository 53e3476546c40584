/*
 * Turns audio from a file, a memory block or a sample array into 16-bit samples of one channel at
 * a requested rate, and writes 16-bit WAV files. Opening a converter identifies the format, picks
 * libsndfile or libmpg123, fixes the output length and sets up the resampler. Reads then pull
 * blocks through decoding, channel choice, resampling and quantising into a queue of ready
 * samples. The heap-held ConverterState carries all this between calls, and a failure stored in
 * the converter's status ends the reading. The WAV writer stands apart: open it with the final
 * size, append exactly that many bytes, then finish.
 */
#include "convert/convert.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <utility>

#include "convert/container_checks.h"
#include "convert/mpeg_decoder.h"
#include "convert/temporary_files.h"
#include "signal/signal.h"
#include "system/error_words.h"

namespace nsm {
namespace {

// Output room for one call to the resampler.
constexpr int64_t RESAMPLE_OUT_SAMPLES = 8192;
// Brings integer samples into -1.0 up to just below 1.0, the range the float paths use: -32768
// becomes -1.0 and 16384 becomes 0.5.
constexpr double INT16_SCALE = 1.0 / 32768.0;
constexpr double INT32_SCALE = 1.0 / 2147483648.0;

// ---- libsndfile reading through a SignalSource -------------------------

struct VirtualFile {
    // Reads name their offset explicitly, so the source itself needs no cursor; `position` below
    // is the one libsndfile sees.
    SignalSource source;
    // Bytes visible to the decoder. A read error shrinks it, so it can end up below the real size.
    int64_t size = 0;
    int64_t position = 0;
    // Set only when the source was opened here by name; the ConverterState destructor closes the
    // file only then, and memory sources are left alone.
    bool owns_file = false;
};

sf_count_t vio_length(void* user) { return static_cast<VirtualFile*>(user)->size; }

// Moves the cursor as lseek would: with a size of 1000, SEEK_END and -44 give 956. A target before
// the start returns -1 and leaves the cursor where it was; one past the end is accepted, and the
// next read then returns 0.
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    auto* v = static_cast<VirtualFile*>(user);
    int64_t base = 0;
    if (whence == SEEK_CUR) base = v->position;
    if (whence == SEEK_END) base = v->size;
    const int64_t target = base + offset;
    if (target < 0) return -1;
    v->position = target;
    return target;
}

sf_count_t vio_read(void* out, sf_count_t count, void* user) {
    auto* v = static_cast<VirtualFile*>(user);
    if (count <= 0 || v->position >= v->size) return 0;
    // Cut to what is left: at position 9000 of 10000 a request for 4096 bytes asks the source for
    // 1000.
    const int64_t wanted = std::min<int64_t>(count, v->size - v->position);
    const int64_t got =
        signal_source_read_at(&v->source, v->position, static_cast<unsigned char*>(out), wanted);
    // A negative result must not move the cursor backwards.
    v->position += std::max<int64_t>(0, got);
    // After a read error the file ends there: libsndfile would otherwise
    // ask again for ever for bytes that never come.
    if (got < wanted && v->source.error_number != 0) v->size = v->position;
    return got;
}

// The files are opened with SFM_READ only; the callback fills its slot in the table and accepts no
// bytes.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<VirtualFile*>(user)->position; }

// libsndfile keeps the error of a failed open in one variable for the whole
// process. Opens run side by side, each under a shared hold of the lock;
// one that fails and whose words are wanted is opened again under an
// exclusive hold, alone, so that the words it reads are its own (the same
// bytes fail the same way). Error null: the words are not wanted.
SNDFILE* open_sound(VirtualFile* file, SF_INFO* info, std::string* error) {
    // Static, so that all converters and probes in the process share one lock, as they share
    // libsndfile's error variable.
    static std::shared_mutex open_lock;
    SF_VIRTUAL_IO io{};
    io.get_filelen = vio_length;
    io.seek = vio_seek;
    io.read = vio_read;
    io.write = vio_write;
    io.tell = vio_tell;
    // The failed attempt may alter the description, move the cursor and, on a read error, shrink
    // the size. All three are kept here and put back, so that the second attempt starts from the
    // same state.
    const SF_INFO asked = *info;
    const int64_t start = file->position;
    const int64_t size = file->size;
    {
        const std::shared_lock<std::shared_mutex> shared(open_lock);
        SNDFILE* sound = sf_open_virtual(&io, SFM_READ, info, file);
        // This return also releases the shared hold. It has to be gone before the exclusive one is
        // requested below, or the thread would wait for itself.
        if (sound != nullptr || error == nullptr) return sound;
    }
    *info = asked;
    file->position = start;
    file->size = size;
    const std::unique_lock<std::shared_mutex> alone(open_lock);
    SNDFILE* sound = sf_open_virtual(&io, SFM_READ, info, file);
    // Read while the exclusive hold still lasts; after it another thread's failed open could
    // replace the text.
    if (sound == nullptr) *error = sf_strerror(nullptr);
    return sound;
}


// Fixed names for the common containers, libsndfile's own name for the rest. The mask drops the
// encoding and byte order bits, which would otherwise keep the cases from matching.
std::string container_name(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV: return "WAV";
        case SF_FORMAT_WAVEX: return "WAV extensible";
        case SF_FORMAT_RF64: return "RF64";
        case SF_FORMAT_W64: return "Wave64";
        case SF_FORMAT_AIFF: return "AIFF";
        case SF_FORMAT_FLAC: return "FLAC";
        case SF_FORMAT_OGG: return "Ogg";
        case SF_FORMAT_CAF: return "CAF";
        case SF_FORMAT_AU: return "AU";
        case SF_FORMAT_MPEG: return "MPEG";
        default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_TYPEMASK;
    // sf_command returns 0 on success; the name is tested as well, since building a string from a
    // null pointer is undefined.
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
        return info.name;
    }
    return "unknown container";
}

// The counterpart of container_name for the other half of the format code: the submask keeps only
// the sample encoding.
std::string encoding_name(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8: return "8-bit PCM";
        case SF_FORMAT_PCM_U8: return "8-bit unsigned PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        case SF_FORMAT_ULAW: return "u-law";
        case SF_FORMAT_ALAW: return "A-law";
        case SF_FORMAT_VORBIS: return "Vorbis";
        case SF_FORMAT_OPUS: return "Opus";
        default: break;
    }
    SF_FORMAT_INFO info{};
    info.format = format & SF_FORMAT_SUBMASK;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) {
        return info.name;
    }
    return "unknown encoding";
}

// True for the containers accepted as identified by their own leading bytes. The answer goes into
// `signed_header`, and in open_virtual it decides whether content outweighs a file name that says
// G.711. Types outside the list, raw and MPEG among them, give false.
bool has_signature(int format) {
    switch (format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_AIFF:
        case SF_FORMAT_FLAC:
        case SF_FORMAT_OGG:
        case SF_FORMAT_CAF:
        case SF_FORMAT_AU:
        case SF_FORMAT_NIST:
        case SF_FORMAT_IRCAM:
        case SF_FORMAT_VOC:
        case SF_FORMAT_PAF:
        case SF_FORMAT_SVX:
        case SF_FORMAT_MAT5:
            return true;
        default:
            return false;
    }
}

// Resolution below 16 bits: linear bits, or for the G.711 laws the linear
// bits their steps near zero equal.
int coarse_bits_of(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_DPCM_8: return 8;
        case SF_FORMAT_DWVW_12: return 12;
        case SF_FORMAT_ULAW: return G711_ULAW_BITS;
        case SF_FORMAT_ALAW: return G711_ALAW_BITS;
        // 0 means that no coarse resolution is stated: 16 bits and more, floats, and codecs such
        // as Vorbis that have no fixed step.
        default: return 0;
    }
}

// Translates libsndfile's description into the module's own. `frames` is taken over unchecked, so
// it may still be the "unknown" value that open_virtual looks for.
AudioFormat format_of(const SF_INFO& info) {
    AudioFormat f;
    f.container = container_name(info.format);
    f.encoding = encoding_name(info.format);
    f.sample_rate = info.samplerate;
    f.channels = info.channels;
    f.frames = info.frames;
    f.pcm16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    f.signed_header = has_signature(info.format);
    f.coarse_bits = coarse_bits_of(info.format);
    return f;
}

// MPEG audio as libsndfile would describe it, decoded by libmpg123.
AudioFormat mpeg_audio_format(const MpegFormat& m) {
    AudioFormat f;
    f.container = "MPEG";
    // Any layer other than 1 or 2 is named Layer III.
    f.encoding = m.layer == 1 ? "MPEG Layer I" : m.layer == 2 ? "MPEG Layer II" : "MPEG Layer III";
    f.sample_rate = m.sample_rate;
    f.channels = m.channels;
    f.frames = m.frames;
    f.signed_header = true;
    return f;
}

// The file's first bytes are MPEG audio's (an ID3 tag, frames in a row).
bool starts_as_mpeg(VirtualFile* file) {
    std::vector<unsigned char> head(SIGNATURE_HEAD_BYTES);
    // Reads at offset 0 without touching the cursor, so the check can come before an open. A file
    // shorter than the head gives fewer bytes, and an empty one counts as not MPEG.
    const int64_t n = signal_source_read_at(&file->source, 0, head.data(),
                                            std::min<int64_t>(file->size, SIGNATURE_HEAD_BYTES));
    if (n <= 0) return false;
    const SignatureMatch m = match_signature(head.data(), static_cast<std::size_t>(n));
    // Compared as strings, because comparing the two pointers would depend on where the texts are
    // stored.
    return m.format != nullptr && std::string(m.format) == MPEG_AUDIO_FORMAT;
}

// The format of the file by its content; libmpg123 for MPEG audio.
// Detail null: libsndfile's words are not wanted.
ConvertStatus probe_virtual(VirtualFile* file, AudioFormat* format, std::string* detail) {
    // The MPEG decoder is handed a place for its words in either case; when the caller wants none
    // they land here and are dropped.
    std::string unwanted;
    std::string* const mpeg_detail = detail != nullptr ? detail : &unwanted;
    if (starts_as_mpeg(file)) {
        MpegFormat m;
        MpegStream* stream = mpeg_open(&file->source, file->size, &m, mpeg_detail);
        if (stream == nullptr) return ConvertStatus::unrecognised;
        mpeg_close(stream);
        *format = mpeg_audio_format(m);
        return ConvertStatus::ok;
    }
    SF_INFO info{};
    SNDFILE* sound = open_sound(file, &info, detail);
    if (sound == nullptr) return ConvertStatus::unrecognised;
    *format = format_of(info);
    // Taken before sf_close, while the description is at hand. libsndfile may recognise MPEG where
    // the signature check did not, and the stream is then opened again through libmpg123, so that
    // a probe reports what a conversion would decode.
    const bool mpeg = (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    sf_close(sound);
    if (!mpeg) return ConvertStatus::ok;
    // Found by libsndfile without the signature: described as the decoder sees it.
    file->position = 0;
    MpegFormat m;
    MpegStream* stream = mpeg_open(&file->source, file->size, &m, mpeg_detail);
    if (stream == nullptr) return ConvertStatus::unrecognised;
    mpeg_close(stream);
    *format = mpeg_audio_format(m);
    format->signed_header = false;
    return ConvertStatus::ok;
}

// The converted length: frames * target / rate, rounded half up, exactly;
// -1 when that does not fit in 64 bits.
int64_t converted_length(int64_t frames, double rate, int target) {
    if (rate == target) return frames;
    constexpr long double INT64_END = 9223372036854775808.0L;  // 2^63
    const long double rounded =
        std::floor(static_cast<long double>(frames) * target / rate + 0.5L);
    // Written as a negated "less than" so that a NaN is refused too; casting a value outside the
    // range to int64_t would be undefined.
    if (!(rounded < INT64_END)) return -1;
    return static_cast<int64_t>(rounded);
}

// One sample in 16 bits: round half away from zero and clip; not a number
// becomes 0. Each counts as clipped when it did not fit.
int16_t quantise(double x, int64_t* clipped) {
    if (std::isnan(x)) {
        ++*clipped;
        return 0;
    }
    return round_to_pcm16(x * PCM16_FULL_SCALE, clipped);
}

}  // namespace

int16_t round_to_pcm16(double sample, int64_t* clipped) {
    const double r = std::round(sample);
    if (r > PCM16_MAX) {
        ++*clipped;
        return PCM16_MAX;
    }
    if (r < PCM16_MIN) {
        ++*clipped;
        return PCM16_MIN;
    }
    return static_cast<int16_t>(r);
}

// ---- the converter -------------------------------------------------------

struct ConverterState {
    VirtualFile file;
    SNDFILE* sound = nullptr;
    // A view of the caller's samples, not a copy of them: they must stay in place until the last
    // read.
    SampleArray array;
    bool from_array = false;
    int64_t array_position = 0;  // frames
    int channels = 1;
    // Counted from 0, while the settings and the facts count channels from 1.
    int channel_index = 0;
    // Frames the input is taken to hold. Decoding never goes past it, and an earlier end is
    // reported as a failure.
    int64_t frames_total = 0;
    int64_t frames_read = 0;
    int64_t read_frames = 1;  // frames per decoder read
    MpegStream* mpeg = nullptr;  // MPEG audio: libmpg123 instead of libsndfile
    std::string decode_error;    // the decoder's words when decoding failed
    soxr_t resampler = nullptr;
    bool flushed = false;       // the resampler was told the input ended
    bool input_done = false;    // every frame was decoded
    // Working buffers in the order of the flow: decoded frames of all channels, the chosen channel
    // alone, and the resampler's output. They are sized once in start().
    std::vector<double> interleaved;
    std::vector<double> picked;
    std::vector<double> resampled;
    std::vector<int16_t> ready;  // quantised samples not yet handed out
    // Index of the first sample in `ready` not yet handed out. Advancing it spares moving the rest
    // forward after a partial read.
    std::size_t ready_first = 0;
    ~ConverterState() {
        // The decoders go before the file, since they read through it.
        if (resampler != nullptr) soxr_delete(resampler);
        if (sound != nullptr) sf_close(sound);
        if (mpeg != nullptr) mpeg_close(mpeg);
        if (file.owns_file) close_signal_file(&file.source);
    }
};

// Leans on the assignment, which deletes the current state first; a new object therefore has to
// begin with a null state.
Converter::Converter(Converter&& other) noexcept { *this = std::move(other); }

Converter& Converter::operator=(Converter&& other) noexcept {
    if (this != &other) {
        delete state;
        // Emptying the other object leaves exactly one owner, so the state is deleted once. A
        // converter without state returns 0 samples from converter_read.
        state = std::exchange(other.state, nullptr);
        facts = std::move(other.facts);
        status = other.status;
        detail = std::move(other.detail);
        produced = other.produced;
    }
    return *this;
}

Converter::~Converter() { delete state; }

namespace {

// Records the failure and hands the status back, so that a caller can return it in the same
// statement. Anything but ok makes converter_read stop.
ConvertStatus fail(Converter* c, ConvertStatus status, const std::string& detail) {
    c->status = status;
    c->detail = detail;
    return status;
}

// The part shared by every input once its format is known.
ConvertStatus start(Converter* c, const ConvertSettings& settings, double rate) {
    ConverterState& s = *c->state;
    const AudioFormat& f = c->facts.format;
    // Written as !(rate > 0.0) so that NaN fails as well. Later steps divide by both the rate and
    // the channel count.
    if (f.channels < 1 || !(rate > 0.0) || !std::isfinite(rate)) {
        return fail(c, ConvertStatus::unrecognised, "no channels or no sample rate");
    }
    // Channel 0 means that the caller chose none. That is enough for one channel; with several the
    // caller is asked to decide rather than given the first.
    if (settings.channel == 0 && f.channels > 1) {
        return fail(c, ConvertStatus::channel_needed, "");
    }
    const int channel = settings.channel == 0 ? 1 : settings.channel;
    if (channel < 1 || channel > f.channels) {
        return fail(c, ConvertStatus::channel_out_of_range, "");
    }
    c->facts.channel = channel;
    s.channels = f.channels;
    s.channel_index = channel - 1;
    s.frames_total = std::max<int64_t>(0, f.frames);
    const int target = settings.rate;
    if (target < 1) return fail(c, ConvertStatus::resample_failed, "no rate to convert to");
    // Equal rates need no resampler: decoded samples then go straight to the quantiser, and output
    // and input lengths are the same.
    c->facts.resampled = rate != target;
    c->facts.samples = converted_length(s.frames_total, rate, target);
    // Catches the -1 of converted_length, and keeps enough distance from the 64-bit limit for byte
    // counts to be computed from the sample count without overflow.
    if (c->facts.samples < 0 ||
        c->facts.samples > INT64_MAX / (2 * BYTES_PER_SAMPLE) - FRAME_BYTES) {
        return fail(c, ConvertStatus::too_long, "");
    }
    if (rate < MIN_CONVERT_RATE || rate > MAX_CONVERT_RATE) {
        return fail(c, ConvertStatus::resample_failed,
                    "rates from " + std::to_string(static_cast<int>(MIN_CONVERT_RATE)) + " to " +
                        std::to_string(static_cast<int>(MAX_CONVERT_RATE)) + " Hz are converted");
    }
    // Fewer frames per read for many channels, so that a read stays a few
    // blocks long, and for low rates, so that its output does too.
    int64_t frames = std::max<int64_t>(1, CONVERT_READ_SAMPLES / f.channels);
    // Raising the rate multiplies the samples, so the read shrinks by the same ratio: from 4000 to
    // 8000 Hz, 1000 frames become 500, which give about 1000 samples again. The lower bound of 1
    // keeps a read from asking for nothing, which would look like the end of the input.
    if (rate < target) {
        frames = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(frames) * rate /
                                                           target));
    }
    s.read_frames = frames;
    try {
        s.interleaved.resize(static_cast<std::size_t>(frames * f.channels));
        s.picked.resize(static_cast<std::size_t>(frames));
        s.resampled.resize(static_cast<std::size_t>(RESAMPLE_OUT_SAMPLES));
        // Room for one block by either route. One pass through the resampler may add several
        // blocks, and the vector then grows.
        s.ready.reserve(static_cast<std::size_t>(std::max(frames, RESAMPLE_OUT_SAMPLES)));
    } catch (const std::bad_alloc&) {
        return fail(c, ConvertStatus::too_long, "out of memory");
    }
    if (c->facts.resampled) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // One channel, because the choice is made before resampling and the other channels cost no
        // work. The sample type is double on both sides, matching `picked` and `resampled`.
        s.resampler = soxr_create(rate, target, 1, &error, &io, &quality, &runtime);
        if (error != nullptr || s.resampler == nullptr) {
            return fail(c, ConvertStatus::resample_failed, error != nullptr ? error : "");
        }
    }
    c->status = ConvertStatus::ok;
    return ConvertStatus::ok;
}

// libsndfile's description of headerless G.711 of one law.
SF_INFO g711_info(G711Law law) {
    SF_INFO info{};
    info.samplerate = CONVERTED_RATE;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | (law == G711Law::ulaw ? SF_FORMAT_ULAW : SF_FORMAT_ALAW);
    return info;
}

// Opens the decoder from the file's first byte: as `raw` describes it, or
// by its content when `raw` is null.
bool reopen_sound(ConverterState* s, const SF_INFO* raw, SF_INFO* info, std::string* error) {
    // The old handle is closed before the cursor is reset, and the pointer is cleared at once, so
    // that a failed open leaves nothing for the destructor to close twice.
    if (s->sound != nullptr) sf_close(s->sound);
    s->sound = nullptr;
    s->file.position = 0;
    *info = raw != nullptr ? *raw : SF_INFO{};
    s->sound = open_sound(&s->file, info, error);
    return s->sound != nullptr;
}

// Up to `frames` interleaved frames from the file's decoder; 0 at its end
// or on an error, which is then in `error`.
int64_t decode_frames(ConverterState* s, double* out, int64_t frames, std::string* error) {
    if (s->mpeg != nullptr) return std::max<int64_t>(0, mpeg_read(s->mpeg, out, frames, error));
    const sf_count_t got = sf_readf_double(s->sound, out, frames);
    if (got <= 0 && sf_error(s->sound) != SF_ERR_NO_ERROR) *error = sf_strerror(s->sound);
    // Negative results become 0, so callers need only one test for the end and look at `error` to
    // tell a failure from a normal finish.
    return std::max<sf_count_t>(0, got);
}

// A whole decoding pass, which counts the frames: the length when a header
// does not give it.
ConvertStatus count_frames(Converter* c, int channels, int64_t* total) {
    ConverterState& s = *c->state;
    std::vector<double> buffer;
    const int64_t frames = std::max<int64_t>(1, CONVERT_READ_SAMPLES / std::max(1, channels));
    try {
        buffer.resize(static_cast<std::size_t>(frames * std::max(1, channels)));
    } catch (const std::bad_alloc&) {
        return fail(c, ConvertStatus::too_long, "out of memory");
    }
    std::string error;
    *total = 0;
    for (int64_t got = 0; (got = decode_frames(&s, buffer.data(), frames, &error)) > 0;) {
        *total += got;
    }
    if (!error.empty()) {
        return fail(c, ConvertStatus::decode_failed,
                    "decoding stopped after " + std::to_string(*total) + " frames (" + error + ")");
    }
    return ConvertStatus::ok;
}

// MPEG audio through libmpg123; its length counted by a decoding pass
// unless a length tag gives it.
ConvertStatus open_mpeg(Converter* c, const ConvertSettings& settings) {
    ConverterState& s = *c->state;
    std::string error;
    MpegFormat m;
    s.file.position = 0;
    s.mpeg = mpeg_open(&s.file.source, s.file.size, &m, &error);
    if (s.mpeg == nullptr) return fail(c, ConvertStatus::unrecognised, error);
    c->facts.format = mpeg_audio_format(m);
    // Without a length tag the frame count in the description is not relied on; the counted one
    // replaces it below, after the decoder has been opened afresh at the first frame.
    if (!mpeg_has_length_tag(&s.file.source, s.file.size)) {
        int64_t frames = 0;
        if (count_frames(c, m.channels, &frames) != ConvertStatus::ok) return c->status;
        mpeg_close(s.mpeg);
        s.mpeg = nullptr;
        s.file.position = 0;
        MpegFormat again;
        s.mpeg = mpeg_open(&s.file.source, s.file.size, &again, &error);
        if (s.mpeg == nullptr) return fail(c, ConvertStatus::unrecognised, error);
        c->facts.format.frames = frames;
    }
    // The rate comes from the first open, as does the rest of the format; the second open serves
    // only to rewind.
    return start(c, settings, static_cast<double>(m.sample_rate));
}

// `law`: a headerless G.711 file's, when it is to be decoded as one.
ConvertStatus open_virtual(Converter* c, const ConvertSettings& settings, G711Law law) {
    ConverterState& s = *c->state;
    // With a G.711 law given this check is left out, so raw speech bytes that happen to look like
    // MPEG frames are not taken for MPEG.
    if (law == G711Law::none && starts_as_mpeg(&s.file)) return open_mpeg(c, settings);
    SF_INFO info{};
    std::string error;
    s.sound = open_sound(&s.file, &info, &error);
    // Headerless G.711, unless its content is a container with a signature.
    const bool g711 = law != G711Law::none && (s.sound == nullptr || !has_signature(info.format));
    // Built in every case but used only when `g711` is true, so the law put in for "none" never
    // reaches the decoder.
    const SF_INFO raw = g711_info(law == G711Law::none ? G711Law::ulaw : law);
    if (g711 && !reopen_sound(&s, &raw, &info, &error)) {
        return fail(c, ConvertStatus::unrecognised, error);
    }
    if (s.sound == nullptr) return fail(c, ConvertStatus::unrecognised, error);
    const int type = info.format & SF_FORMAT_TYPEMASK;
    if (type == SF_FORMAT_MPEG) {
        // Closed and cleared before the switch, because decode_frames and the destructor go by
        // which of the two handles is set.
        sf_close(s.sound);
        s.sound = nullptr;
        return open_mpeg(c, settings);
    }
    c->facts.format = format_of(info);
    if (g711) c->facts.format.container = "headerless G.711";
    // Checked before any counting pass: a stream that was cut could otherwise decode without
    // complaint and be converted at its shortened length.
    if (type == SF_FORMAT_OGG && !ogg_stream_complete(&s.file.source, s.file.size)) {
        return fail(c, ConvertStatus::cut,
                    "the file is cut short (its last Ogg page is missing or does not end the "
                    "stream)");
    }
    // A length the header does not give: one decoding pass counts the
    // frames, and the conversion starts over.
    if (info.frames == SF_COUNT_MAX || info.frames < 0) {
        int64_t frames = 0;
        if (count_frames(c, info.channels, &frames) != ConvertStatus::ok) return c->status;
        // Opened the same way as before, raw or by content, so that the second pass decodes what
        // the first one counted.
        if (!reopen_sound(&s, g711 ? &raw : nullptr, &info, &error)) {
            return fail(c, ConvertStatus::unrecognised, error);
        }
        c->facts.format.frames = frames;
    }
    // Only noted as an oddity; the conversion goes on with the frames that the decoder reports.
    if (sample_data_beyond_file(&s.file.source, s.file.size)) {
        c->facts.oddities.push_back(Oddity::data_size_beyond_file);
    }
    return start(c, settings, static_cast<double>(info.samplerate));
}

ConvertStatus open_source_file(const std::string& name, VirtualFile* file, std::string* detail) {
    int error_number = 0;
    if (open_signal_file(name, &file->source, &error_number) != SignalStatus::ok) {
        *detail = error_number != 0 ? system_reason(error_number) : "it has no size";
        return ConvertStatus::open_failed;
    }
    // Set right after the open, so that the file is also closed when taking its size fails.
    file->owns_file = true;
    file->size = signal_file_size(&file->source);
    if (file->size < 0) {
        *detail = "its size cannot be taken";
        return ConvertStatus::open_failed;
    }
    return ConvertStatus::ok;
}

// The next block of decoded frames of the chosen channel into s.picked;
// returns how many (0 at the end), or -1 at a sample that is no finite
// number: the resampler would smear it over its neighbours and the
// quantiser could only guess, so the recording is refused there.
int64_t decode_block(Converter* c) {
    ConverterState& s = *c->state;
    // Never more than the announced length, so frames that a decoder could still deliver after it
    // are ignored.
    const int64_t wanted = std::min(s.read_frames, s.frames_total - s.frames_read);
    if (wanted <= 0) return 0;
    int64_t got = 0;
    if (s.from_array) {
        const SampleArray& a = s.array;
        for (int64_t i = 0; i < wanted; ++i) {
            // Interleaved position of the sample: in a stereo array, frame 3 of the second channel
            // is 3 * 2 + 1 = 7.
            const int64_t k = (s.array_position + i) * a.channels + s.channel_index;
            double x = 0.0;
            switch (a.type) {
                case SampleType::int16:
                    x = static_cast<const int16_t*>(a.data)[k] * INT16_SCALE;
                    break;
                case SampleType::int32:
                    x = static_cast<const int32_t*>(a.data)[k] * INT32_SCALE;
                    break;
                case SampleType::float32:
                    // Float samples are taken as they are. Values beyond 1.0 pass through here and
                    // are clipped and counted by the quantiser.
                    x = static_cast<const float*>(a.data)[k];
                    break;
                case SampleType::float64:
                    x = static_cast<const double*>(a.data)[k];
                    break;
            }
            s.picked[static_cast<std::size_t>(i)] = x;
        }
        s.array_position += wanted;
        got = wanted;
    } else {
        got = decode_frames(&s, s.interleaved.data(), wanted, &s.decode_error);
        for (int64_t i = 0; i < got; ++i) {
            s.picked[static_cast<std::size_t>(i)] =
                s.interleaved[static_cast<std::size_t>(i * s.channels + s.channel_index)];
        }
    }
    // Both routes meet here, so arrays and files get the same check. It covers the chosen channel
    // only; a NaN in another channel does no harm.
    for (int64_t i = 0; i < got; ++i) {
        const double x = s.picked[static_cast<std::size_t>(i)];
        if (std::isfinite(x)) continue;
        const std::string value = std::isnan(x) ? "nan" : x > 0 ? "inf" : "-inf";
        fail(c, ConvertStatus::not_finite,
             "sample " + std::to_string(s.frames_read + i) + " (counted from 0)" +
                 (s.channels > 1 ? " of channel " + std::to_string(s.channel_index + 1) : "") +
                 " is " + value);
        return -1;
    }
    // Advanced only after the whole block has passed, which is why the message above adds `i` to
    // reach the number of the sample.
    s.frames_read += got;
    return got;
}

// Appends without clearing: converter_read empties the queue once all of it has been handed out.
void append_quantised(Converter* c, const double* x, int64_t n) {
    ConverterState& s = *c->state;
    for (int64_t i = 0; i < n; ++i) s.ready.push_back(quantise(x[i], &c->facts.clipped));
}

// Feeds `n` samples (null and 0 to flush) through the resampler into the
// ready samples.
bool resample(Converter* c, const double* in, int64_t n) {
    ConverterState& s = *c->state;
    int64_t used = 0;
    while (true) {
        // soxr may take only part of the input when its output room fills up, so each turn goes on
        // from `used`. When flushing, a null input is what tells soxr that no more will come.
        std::size_t in_done = 0;
        std::size_t out_done = 0;
        const bool flush = in == nullptr;
        const soxr_error_t error =
            soxr_process(s.resampler, flush ? nullptr : in + used,
                         flush ? 0 : static_cast<std::size_t>(n - used), flush ? nullptr : &in_done,
                         s.resampled.data(), s.resampled.size(), &out_done);
        if (error != nullptr) {
            fail(c, ConvertStatus::resample_failed, error);
            return false;
        }
        used += static_cast<int64_t>(in_done);
        append_quantised(c, s.resampled.data(), static_cast<int64_t>(out_done));
        // A full output buffer may mean that more is waiting, so even with all input taken the
        // loop goes round again. When flushing, only a call that yields nothing marks the end.
        if (flush ? out_done == 0 : (used >= n && out_done < s.resampled.size())) return true;
    }
}

// Makes more ready samples; false when there are none to come.
bool produce(Converter* c) {
    ConverterState& s = *c->state;
    if (s.input_done) {
        if (s.resampler == nullptr || s.flushed) return false;
        // Set before the flush, so that the resampler is flushed once and the next call reports
        // the end.
        s.flushed = true;
        return resample(c, nullptr, 0);
    }
    const int64_t got = decode_block(c);
    if (got < 0) return false;
    if (got == 0) {
        // Set before the call to itself below; that call takes the first branch and goes no
        // deeper.
        s.input_done = true;
        // Fewer frames than announced is a failure, not a short result. The same test passes an
        // input of 0 frames as a normal end.
        if (s.frames_read < s.frames_total) {
            // The decoder's recorded words come first, then libsndfile's current message. Its text
            // for "no error" is left out, as it would contradict the sentence.
            const char* why = !s.decode_error.empty() ? s.decode_error.c_str()
                              : s.sound != nullptr    ? sf_strerror(s.sound)
                                                      : "";
            fail(c, ConvertStatus::decode_failed,
                 "decoding stopped after " + std::to_string(s.frames_read) + " of " +
                     std::to_string(s.frames_total) + " frames" +
                     (why != nullptr && *why != '\0' && std::strcmp(why, "No Error.") != 0
                          ? std::string(" (") + why + ")"
                          : ""));
            return false;
        }
        return produce(c);
    }
    if (s.resampler == nullptr) {
        append_quantised(c, s.picked.data(), got);
        return true;
    }
    return resample(c, s.picked.data(), got);
}

}  // namespace

// Gives, for example, "8000 Hz, 1 channel, A-law (WAV)".
std::string describe_audio_format(const AudioFormat& f) {
    return std::to_string(f.sample_rate) + " Hz, " + std::to_string(f.channels) +
           (f.channels == 1 ? " channel, " : " channels, ") + f.encoding + " (" + f.container + ")";
}

// Looks at the samples only, so the container makes no difference.
bool is_measurement_format(const AudioFormat& f) {
    return f.pcm16 && f.channels == 1 && f.sample_rate == CONVERTED_RATE;
}

ConvertStatus probe_audio_file(const std::string& name, AudioFormat* format, std::string* detail) {
    // The converter serves only as an owner: its destructor closes the file on every return path.
    Converter c;
    c.state = new ConverterState;
    std::string why;
    const ConvertStatus opened = open_source_file(name, &c.state->file, &why);
    if (opened != ConvertStatus::ok) {
        if (detail != nullptr) *detail = why;
        return opened;
    }
    return probe_virtual(&c.state->file, format, detail);
}

ConvertStatus probe_audio_memory(const unsigned char* data, std::size_t size, AudioFormat* format,
                                 std::string* detail) {
    // `owns_file` stays false, and a VirtualFile closes nothing by itself, so the caller's bytes
    // are not released here.
    VirtualFile file;
    file.source = memory_signal_source(data, size);
    file.size = static_cast<int64_t>(size);
    return probe_virtual(&file, format, detail);
}

bool has_audio_container_name(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t slash = name.rfind('/');
    // A dot before the last slash belongs to a directory: "a.b/c" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string extension = name.substr(dot + 1);
    // Through unsigned char, because tolower is undefined for negative values, which bytes above
    // 127 are where char is signed.
    for (char& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // These two are turned down outright, ahead of libsndfile's list, whatever that contains.
    if (extension == "wav" || extension == "raw") return false;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        // The field is used both ways: the index goes in, and the format code comes back in its
        // place.
        info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) != 0) continue;
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) continue;
        if (info.extension != nullptr && extension == info.extension) return true;
    }
    // Common spellings that the list gives in another form.
    return extension == "aif" || extension == "aifc" || extension == "ogg" || extension == "oga" ||
           extension == "opus" || extension == "rf64" || extension == "mp3";
}

ConvertStatus converter_open_file(const std::string& name, const ConvertSettings& settings,
                                  Converter* c) {
    *c = Converter{};
    // Assigning the empty converter before this has already released any earlier conversion. When
    // opening fails the state stays with the converter until it is closed, reused or destroyed.
    c->state = new ConverterState;
    std::string why;
    const ConvertStatus opened = open_source_file(name, &c->state->file, &why);
    if (opened != ConvertStatus::ok) return fail(c, opened, why);
    return open_virtual(c, settings, settings.g711 ? g711_law_of_name(name) : G711Law::none);
}

ConvertStatus converter_open_memory(const unsigned char* data, std::size_t size,
                                    const ConvertSettings& settings, Converter* c) {
    *c = Converter{};
    c->state = new ConverterState;
    c->state->file.source = memory_signal_source(data, size);
    c->state->file.size = static_cast<int64_t>(size);
    // There is no file name to suggest G.711, so `settings.g711` has no effect here and the
    // content alone decides.
    return open_virtual(c, settings, G711Law::none);
}

ConvertStatus converter_open_array(const SampleArray& samples, const ConvertSettings& settings,
                                   Converter* c) {
    *c = Converter{};
    c->state = new ConverterState;
    c->state->from_array = true;
    c->state->array = samples;
    // A null pointer is accepted when there are no frames: the conversion then succeeds with 0
    // samples.
    if (samples.data == nullptr && samples.frames > 0) {
        return fail(c, ConvertStatus::unrecognised, "no samples");
    }
    AudioFormat& f = c->facts.format;
    f.container = "array";
    const char* names[] = {"16-bit integer", "32-bit integer", "32-bit float", "64-bit float"};
    // Indexed by the enum's value, so the order of the names has to follow that of SampleType.
    f.encoding = names[static_cast<int>(samples.type)];
    f.channels = samples.channels;
    f.frames = samples.frames;
    f.pcm16 = samples.type == SampleType::int16;
    // A fractional rate goes to the resampler as it is; the record shows it rounded.
    const double rate = samples.sample_rate;
    // The upper bound keeps the conversion to int in range, and NaN fails both comparisons and
    // gives 0. This figure is only shown; start() tests and uses the real rate.
    f.sample_rate = rate > 0.0 && rate < 1e9 ? static_cast<int>(std::lround(rate)) : 0;
    return start(c, settings, samples.sample_rate);
}

// Fills `out` from the queue and makes more samples whenever it runs dry. The result is less than
// `count` only at the end of the recording or after a failure; samples made before the failure are
// still returned, so the status has to be checked to tell the two apart.
int64_t converter_read(Converter* c, int16_t* out, int64_t count) {
    if (c->state == nullptr || c->status != ConvertStatus::ok) return 0;
    ConverterState& s = *c->state;
    int64_t done = 0;
    // Holds the total to the promised length: whatever the resampler yields beyond it stays in the
    // queue and is never handed out.
    count = std::min(count, c->facts.samples - c->produced);
    while (done < count) {
        const std::size_t available = s.ready.size() - s.ready_first;
        if (available == 0) {
            s.ready.clear();
            s.ready_first = 0;
            if (!produce(c)) {
                // False from produce() means either a failure or a normal end. Only the normal end
                // is filled up with zeros, so a broken recording is not passed off as silence.
                if (c->status != ConvertStatus::ok) break;
                // The resampler gave fewer samples than the length promised.
                const int64_t missing = count - done;
                std::fill(out + done, out + count, int16_t{0});
                c->facts.padded += missing;
                done = count;
                break;
            }
            continue;
        }
        const int64_t n = std::min<int64_t>(count - done, static_cast<int64_t>(available));
        std::copy_n(s.ready.begin() + static_cast<std::ptrdiff_t>(s.ready_first), n, out + done);
        s.ready_first += static_cast<std::size_t>(n);
        done += n;
    }
    c->produced += done;
    return done;
}

void converter_close(Converter* c) {
    // Closes the decoders and the file but leaves facts, status and detail readable. Clearing the
    // pointer makes a second close harmless.
    delete c->state;
    c->state = nullptr;
}

ConvertStatus convert_array(const SampleArray& samples, const ConvertSettings& settings,
                            std::vector<int16_t>* out, ConvertFacts* facts, std::string* detail) {
    Converter c;
    ConvertStatus status = converter_open_array(samples, settings, &c);
    if (status == ConvertStatus::ok) {
        try {
            // Sized and zeroed in advance, so after a failure in the middle `out` still has the
            // full length, with zeros from the stopping point on.
            out->assign(static_cast<std::size_t>(c.facts.samples), 0);
        } catch (const std::exception&) {
            status = ConvertStatus::too_long;
        }
    }
    if (status == ConvertStatus::ok) {
        converter_read(&c, out->data(), c.facts.samples);
        status = c.status;
    }
    // Filled in on failure too, so the caller can see what was recognised before things went
    // wrong.
    if (facts != nullptr) *facts = c.facts;
    if (detail != nullptr) *detail = c.detail;
    return status;
}

// ---- WAV files -------------------------------------------------------------

void pcm16_wav_header(int64_t data_bytes, unsigned char h[PCM16_WAV_HEADER_BYTES],
                      uint32_t sample_rate) {
    // Bytes are placed one by one, lowest first, as WAV requires, so the result does not depend on
    // the byte order of the machine.
    const auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    const auto put16 = [&](int at, uint16_t v) {
        h[at] = static_cast<unsigned char>(v);
        h[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    constexpr int FMT_BYTES = 16;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size counts the pad byte after a data chunk of odd length.
    put32(4, static_cast<uint32_t>(data_bytes + (data_bytes & 1) + PCM16_WAV_HEADER_BYTES - 8));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, FMT_BYTES);
    put16(20, WAV_FORMAT_PCM);
    put16(22, WAV_CHANNELS);
    put32(24, sample_rate);
    // Bytes per second. No channel factor is needed, since the file has one channel; the block
    // size below follows the same rule.
    put32(28, sample_rate * BYTES_PER_SAMPLE);
    put16(32, BYTES_PER_SAMPLE);
    put16(34, WAV_BITS_PER_SAMPLE);
    std::memcpy(h + 36, "data", 4);
    // The length without the pad byte: for 101 data bytes this field says 101, while the RIFF size
    // above counts 102.
    put32(40, static_cast<uint32_t>(data_bytes));
}

namespace {

// Writes all `n` bytes, in pieces of at most 1 MiB. A short write just continues with the rest,
// and an interrupted one is tried again.
bool write_all(WavWriter* w, const unsigned char* p, int64_t n) {
    while (n > 0) {
        const ssize_t k = ::write(w->fd, p, static_cast<std::size_t>(std::min<int64_t>(n, 1 << 20)));
        if (k < 0) {
            if (errno == EINTR) continue;
            // Only the first error is kept, since it is the one that explains those after it.
            if (w->error_number == 0) w->error_number = errno;
            return false;
        }
        p += k;
        n -= k;
    }
    return true;
}

}  // namespace

WavWriter::WavWriter(WavWriter&& other) noexcept { *this = std::move(other); }

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
    if (this != &other) {
        // An unfinished output of this object is dropped first; otherwise its descriptor and its
        // temporary file would be left behind.
        wav_writer_abort(this);
        path = std::move(other.path);
        temp_path = std::move(other.temp_path);
        fd = other.fd;
        data_bytes = other.data_bytes;
        written = other.written;
        error_number = other.error_number;
        // With no descriptor and no temporary name, the other object's destructor has nothing to
        // close or delete.
        other.fd = -1;
        other.temp_path.clear();
    }
    return *this;
}

WavWriter::~WavWriter() { wav_writer_abort(this); }

// Takes the final size up front, because the header with its two lengths is written first and
// never patched. The data goes to a temporary file, and `path` itself is left untouched until
// wav_writer_finish.
bool wav_writer_open(const std::string& path, int64_t data_bytes, WavWriter* w,
                     uint32_t sample_rate) {
    *w = WavWriter{};
    w->path = path;
    w->data_bytes = data_bytes;
    if (data_bytes < 0 || data_bytes > PCM16_WAV_MAX_DATA_BYTES) {
        w->error_number = EFBIG;
        return false;
    }
    std::string temp = temporary_template(path);
    // Replaces the template in `temp` with the name it created, so the name may be stored only
    // after this call.
    w->fd = mkstemp(temp.data());
    if (w->fd < 0) {
        w->error_number = errno;
        return false;
    }
    w->temp_path = temp;
    // mkstemp creates the file for its owner alone; the finished WAV should be readable by others
    // too.
    fchmod(w->fd, 0644);
    unsigned char header[PCM16_WAV_HEADER_BYTES];
    pcm16_wav_header(data_bytes, header, sample_rate);
    if (!write_all(w, header, PCM16_WAV_HEADER_BYTES)) {
        // Removes the temporary file but keeps `error_number`, so the caller can still say why it
        // failed.
        wav_writer_abort(w);
        return false;
    }
    return true;
}

bool wav_writer_append(WavWriter* w, const void* bytes, int64_t count) {
    if (w->fd < 0) return false;
    // A piece that would go past the announced size is refused whole, before any of its bytes are
    // written.
    if (count > w->data_bytes - w->written) {
        if (w->error_number == 0) w->error_number = EFBIG;
        return false;
    }
    if (!write_all(w, static_cast<const unsigned char*>(bytes), count)) return false;
    // Advanced only after complete success; a partly written piece leaves the count short, and the
    // file cannot be finished.
    w->written += count;
    return true;
}

// Succeeds only when exactly the announced number of bytes was appended without an error. Too few
// bytes fail with `error_number` left at 0, as no system call went wrong.
bool wav_writer_finish(WavWriter* w) {
    if (w->fd < 0) return false;
    bool ok = w->written == w->data_bytes && w->error_number == 0;
    // A data chunk of odd length is padded to an even one.
    if (ok && (w->data_bytes & 1) != 0) {
        const unsigned char pad = 0;
        ok = write_all(w, &pad, 1);
    }
    // A delayed write error may show up only at close, so it counts as a failure. The file is
    // closed in any case, but the error is recorded only if nothing failed earlier.
    if (::close(w->fd) != 0 && ok) {
        w->error_number = errno;
        ok = false;
    }
    w->fd = -1;
    // Renaming comes last, so that `path` only ever gets a complete file; an existing one is
    // replaced in a single step.
    if (ok && std::rename(w->temp_path.c_str(), w->path.c_str()) != 0) {
        w->error_number = errno;
        ok = false;
    }
    if (!ok) ::unlink(w->temp_path.c_str());
    // Renamed or removed: nothing is left for the writer to clean up.
    w->temp_path.clear();
    return ok;
}

// May be called at any time and more than once: both marks are cleared, so after a finish or an
// earlier abort it does nothing. The destructor relies on that.
void wav_writer_abort(WavWriter* w) {
    if (w->fd >= 0) ::close(w->fd);
    w->fd = -1;
    if (!w->temp_path.empty()) ::unlink(w->temp_path.c_str());
    w->temp_path.clear();
}

}  // namespace nsm
