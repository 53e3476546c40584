// The measurement with conversion: which file goes where, the converted
// streams fed to the ordinary reader, and the converted files written.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>

#include "convert/convert.h"
#include "system/error_words.h"

namespace nsm {
namespace {

constexpr int ROLES = 3;
constexpr int64_t PULL_BLOCK_SAMPLES = 4096;
constexpr int64_t COPY_BLOCK_BYTES = 1 << 16;

// One converted recording as the reader sees it: bytes of little-endian
// 16-bit samples, also written to the WAV file when one is wanted.
struct PulledFile {
    Converter converter;
    // Converted before the run (by the look at the delays): read from here
    // in place of the converter, whose facts are then those of that pass.
    SignalSource ready;
    bool from_ready = false;
    int64_t ready_at = 0;
    WavWriter writer;
    bool writing = false;
    std::vector<int16_t> samples;
    std::vector<unsigned char> bytes;
    bool has_pending = false;  // the second byte of a sample cut in half by a read
    unsigned char pending = 0;
};

// The next `count` samples in little-endian bytes into p->bytes; returns how many.
int64_t next_samples(PulledFile* p, int64_t count) {
    if (p->from_ready) {
        p->bytes.resize(static_cast<std::size_t>(2 * count));
        const int64_t got =
            std::max<int64_t>(0, signal_source_read_at(&p->ready, p->ready_at, p->bytes.data(),
                                                       2 * count)) /
            2;
        p->ready_at += 2 * got;
        p->bytes.resize(static_cast<std::size_t>(2 * got));
        if (p->writing) wav_writer_append(&p->writer, p->bytes.data(), 2 * got);
        return got;
    }
    p->samples.resize(static_cast<std::size_t>(count));
    const int64_t got = converter_read(&p->converter, p->samples.data(), count);
    p->bytes.resize(static_cast<std::size_t>(2 * got));
    pcm16_to_bytes(got, p->samples.data(), p->bytes.data());
    if (p->writing) wav_writer_append(&p->writer, p->bytes.data(), 2 * got);
    return got;
}

int64_t pull_converted(void* context, unsigned char* out, int64_t count) {
    auto* p = static_cast<PulledFile*>(context);
    int64_t done = 0;
    if (p->has_pending && count > 0) {
        out[done++] = p->pending;
        p->has_pending = false;
    }
    while (done < count) {
        const int64_t want = std::min((count - done + 1) / 2, PULL_BLOCK_SAMPLES);
        const int64_t got = next_samples(p, want);
        const int64_t n = std::min(2 * got, count - done);
        // None after a failure: then there may be no buffer to copy from.
        if (n > 0) std::memcpy(out + done, p->bytes.data(), static_cast<std::size_t>(n));
        done += n;
        if (n < 2 * got) {
            p->pending = p->bytes[static_cast<std::size_t>(n)];
            p->has_pending = true;
        }
        if (got < want) break;
    }
    return done;
}

// A file read as it is, copied into a WAV file: its samples from the first
// to the last byte that the reader takes.
bool copy_as_is(const std::string& name, WavWriter* writer, const std::string& path,
                std::string* detail) {
    SignalSource source;
    int open_error = 0;
    if (open_signal_file(name, &source, &open_error) != SignalStatus::ok) {
        *detail = "cannot open " + name + " again" +
                  (open_error != 0 ? ": " + system_reason(open_error) : "");
        return false;
    }
    struct Closer {
        SignalSource* s;
        ~Closer() { close_signal_file(s); }
    } closer{&source};
    const int64_t size = signal_file_size(&source);
    SignalLayout layout;
    if (size < 0 || signal_layout(name, &source, size, &layout) != SignalStatus::ok) {
        *detail = "cannot read " + name + " again";
        return false;
    }
    const int64_t first = std::min(layout.header_bytes, layout.samples_end);
    if (!wav_writer_open(path, layout.samples_end - first, writer)) {
        *detail = path + ": " + system_reason(writer->error_number);
        return false;
    }
    std::vector<unsigned char> block(static_cast<std::size_t>(COPY_BLOCK_BYTES));
    for (int64_t at = first; at < layout.samples_end; at += COPY_BLOCK_BYTES) {
        const int64_t n = std::min(COPY_BLOCK_BYTES, layout.samples_end - at);
        // Each side's reason: the reading's errno, or the writing's.
        if (signal_source_read_at(&source, at, block.data(), n) < n) {
            *detail = "cannot copy " + name + " to " + path + ": " +
                      (source.error_number != 0 ? system_reason(source.error_number)
                                                : std::string("it ended early"));
            wav_writer_abort(writer);
            return false;
        }
        if (!wav_writer_append(writer, block.data(), n)) {
            *detail = "cannot copy " + name + " to " + path + ": " +
                      system_reason(writer->error_number != 0 ? writer->error_number : EIO);
            wav_writer_abort(writer);
            return false;
        }
    }
    return true;
}

// The first file to be written that is one of the recordings themselves
// (the same file by device and inode, whatever its name), or -1; `source`
// gets which recording it is.
int target_among_sources(const std::string paths[ROLES], const std::string names[ROLES],
                         const RecordingSources& given, int* source) {
    for (int t = 0; t < ROLES; ++t) {
        struct stat target{};
        if (::stat(paths[t].c_str(), &target) != 0) continue;
        for (int r = 0; r < ROLES; ++r) {
            struct stat recording{};
            if (given.source[r] != nullptr || ::stat(names[r].c_str(), &recording) != 0) continue;
            if (recording.st_dev == target.st_dev && recording.st_ino == target.st_ino) {
                *source = r;
                return t;
            }
        }
    }
    return -1;
}

// The folders made for the copies, from the outermost: removed again, if
// they are still empty, unless a copy was written into them.
struct MadeFolders {
    std::vector<std::filesystem::path> made;
    bool keep = false;
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        if (keep) return;
        for (auto f = made.rbegin(); f != made.rend(); ++f) {
            std::error_code error;
            std::filesystem::remove(*f, error);  // only an empty folder goes
        }
    }
};

void make_folders(const std::string& folder, MadeFolders* made) {
    std::error_code error;
    for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, error);
         p = p.parent_path()) {
        made->made.insert(made->made.begin(), p);
        if (p == p.parent_path()) break;
    }
    std::filesystem::create_directories(folder, error);
}

}  // namespace

ConversionProblem conversion_problem_of(ConvertStatus status) {
    switch (status) {
        case ConvertStatus::ok: return ConversionProblem::none;
        case ConvertStatus::open_failed:
        case ConvertStatus::unrecognised: return ConversionProblem::unreadable;
        case ConvertStatus::channel_needed: return ConversionProblem::channel_needed;
        case ConvertStatus::channel_out_of_range: return ConversionProblem::channel_out_of_range;
        case ConvertStatus::decode_failed: return ConversionProblem::decode_failed;
        case ConvertStatus::resample_failed: return ConversionProblem::resample_failed;
        case ConvertStatus::too_long: return ConversionProblem::too_long;
        case ConvertStatus::cut: return ConversionProblem::cut;
        case ConvertStatus::not_finite: return ConversionProblem::not_finite;
    }
    return ConversionProblem::unreadable;
}

RecordingCheck check_recording(const std::string& name, const ConvertSettings& settings) {
    RecordingCheck check;
    SignalSource source;
    if (open_signal_file(name, &source) != SignalStatus::ok) return check;
    const int64_t size = signal_file_size(&source);
    SignalLayout layout;
    const SignalStatus layout_status =
        size < 0 ? SignalStatus::open_failed : signal_layout(name, &source, size, &layout);
    std::vector<unsigned char> head(SIGNATURE_HEAD_BYTES);
    const int64_t head_bytes =
        size < 0 ? 0
                 : signal_source_read_at(&source, 0, head.data(),
                                         std::min<int64_t>(size, SIGNATURE_HEAD_BYTES));
    close_signal_file(&source);
    if (size < 0) return check;
    // A header that cannot be read is the ordinary reader's read error,
    // not a question for another format's parser.
    if (layout_status == SignalStatus::read_failed) return check;
    if (layout_status == SignalStatus::ok && layout.header == HeaderKind::riff_chunks) {
        check.has_format = true;
        check.format = AudioFormat{"WAV", "16-bit PCM", CONVERTED_RATE, 1,
                                   (layout.samples_end - layout.header_bytes) / BYTES_PER_SAMPLE,
                                   true};
        return check;
    }
    const SignatureMatch signature =
        match_signature(head.data(), static_cast<std::size_t>(std::max<int64_t>(0, head_bytes)));
    // A signature that says what the file is, where its name does not make
    // it a WAV file for the ordinary reader; a WAV header or a container's
    // name that claims a format. Only their refusals give libsndfile's words.
    const bool told_by_signature = signature.format != nullptr && !has_wav_name(name);
    const bool claimed = layout_status == SignalStatus::bad_wav_format ||
                         has_audio_container_name(name);
    std::string detail;
    ConvertStatus probed =
        probe_audio_file(name, &check.format, told_by_signature || claimed ? &detail : nullptr);
    // A format found without a signature is believed only from a name that
    // says so, or from frames that are checked to follow one another: raw
    // PCM can look like one MPEG frame header.
    const bool mpeg_frames =
        signature.format != nullptr && std::string(signature.format) == MPEG_AUDIO_FORMAT;
    if (probed == ConvertStatus::ok && !check.format.signed_header &&
        !has_audio_container_name(name) && !mpeg_frames) {
        probed = ConvertStatus::unrecognised;
        check.format = AudioFormat{};
    }
    // A headerless G.711 file is one by its name, unless its content is a
    // container with a signature.
    const G711Law law = g711_law_of_name(name);
    if (law != G711Law::none && !(probed == ConvertStatus::ok && check.format.signed_header)) {
        check.g711 = law;
        check.has_format = true;
        const bool ulaw = law == G711Law::ulaw;
        check.format = AudioFormat{"headerless G.711", ulaw ? "u-law" : "A-law", CONVERTED_RATE,
                                   1, std::max<int64_t>(0, size), false, false,
                                   ulaw ? G711_ULAW_BITS : G711_ALAW_BITS};
        check.route = settings.g711 ? RecordingRoute::convert : RecordingRoute::foreign;
        return check;
    }
    if (probed == ConvertStatus::ok) {
        check.has_format = true;
        check.route = RecordingRoute::convert;
        return check;
    }
    if (probed == ConvertStatus::open_failed) return check;
    if (told_by_signature) {
        check.signature = signature;
        check.route = signature.decodable ? RecordingRoute::unreadable : RecordingRoute::foreign;
        check.detail = detail;
        return check;
    }
    if (claimed) {
        check.route = RecordingRoute::unreadable;
        check.detail = detail;
    }
    return check;
}

namespace {

void fail_conversion(ConvertedOutcome* outcome, int r, const std::string names[ROLES]) {
    outcome->run.failure =
        Failure{FailureKind::conversion_failed, static_cast<FileRole>(r), names[r], 0};
}

// Each converted file read to its end; a file the run did not reach is not
// converted at all.
void finish_conversions(ConvertedOutcome* outcome, PulledFile pulled[ROLES],
                        const std::string names[ROLES]) {
    const bool all_read = outcome->run.ok() ||
                          outcome->run.failure.kind == FailureKind::not_enough_noise_frames;
    for (int r = 0; r < ROLES; ++r) {
        PulledFile& p = pulled[r];
        FileConversion& f = outcome->files[static_cast<std::size_t>(r)];
        if (!f.converted) continue;
        const bool failed_here = outcome->run.failure.kind == FailureKind::read_failed &&
                                 outcome->run.failure.file_role == static_cast<FileRole>(r);
        // One converted before the run was decoded whole then: read on only
        // for its copy.
        if ((all_read || failed_here) && (!p.from_ready || p.writing)) {
            while (p.converter.status == ConvertStatus::ok &&
                   next_samples(&p, PULL_BLOCK_SAMPLES) == PULL_BLOCK_SAMPLES) {
            }
        }
        f.facts = p.converter.facts;
        if (p.converter.status != ConvertStatus::ok && outcome->problem == ConversionProblem::none) {
            outcome->problem = conversion_problem_of(p.converter.status);
            outcome->problem_file = r;
            outcome->detail = p.converter.detail;
            // No figures from a recording that could not be decoded whole.
            if (all_read || failed_here) fail_conversion(outcome, r, names);
        }
    }
}

// The files are written only when the run measured and every one of them
// was read whole and converted without fault; otherwise none is left
// behind (a writer not finished removes its temporary file).
void write_copies(ConvertedOutcome* outcome, PulledFile pulled[ROLES],
                  const std::string names[ROLES], const std::string paths[ROLES]) {
    bool write_ok = outcome->run.ok() && outcome->problem == ConversionProblem::none;
    std::string write_detail;
    int write_file = -1;
    WavWriter copies[ROLES];
    for (int r = 0; r < ROLES && write_ok; ++r) {
        if (outcome->files[static_cast<std::size_t>(r)].converted) continue;
        if (!copy_as_is(names[r], &copies[r], paths[r], &write_detail)) {
            write_ok = false;
            write_file = r;
        }
    }
    for (int r = 0; r < ROLES; ++r) {
        WavWriter& w = outcome->files[static_cast<std::size_t>(r)].converted ? pulled[r].writer
                                                                            : copies[r];
        if (write_ok) {
            if (wav_writer_finish(&w)) {
                outcome->files[static_cast<std::size_t>(r)].written = paths[r];
            } else {
                write_ok = false;
                write_file = r;
                write_detail = paths[r] + ": " + system_reason(w.error_number);
            }
        } else {
            wav_writer_abort(&w);
        }
    }
    if (!write_ok && outcome->problem == ConversionProblem::none && write_file >= 0) {
        // Files already renamed into place stay: each is whole. Say which failed.
        outcome->problem = ConversionProblem::write_failed;
        outcome->problem_file = write_file;
        outcome->detail = write_detail;
    }
}

}  // namespace

ConvertedOutcome run_converted_measurement(const std::string& speech_name,
                                           const std::string& input_name,
                                           const std::string& output_name,
                                           const MeasurementOptions& options,
                                           const ConversionOptions& conversion,
                                           SpeechLevels speech_levels, int threads,
                                           const RecordingSources& given,
                                           const PreparedRecordings* prepared) {
    ConvertedOutcome outcome;
    const std::string names[ROLES] = {speech_name, input_name, output_name};
    const auto refuse = [&](int r, ConversionProblem problem, const std::string& detail) {
        outcome.problem = problem;
        outcome.problem_file = r;
        outcome.detail = detail;
        outcome.run.measurement =
            unstarted_measurement(speech_name, input_name, output_name, options);
        fail_conversion(&outcome, r, names);
        return outcome;
    };
    const bool writing = !conversion.write_folder.empty();
    MadeFolders made;
    std::string paths[ROLES];
    if (writing) {
        for (int r = 0; r < ROLES; ++r) {
            paths[r] = (std::filesystem::path(conversion.write_folder) / CONVERTED_FILE_NAMES[r])
                           .string();
        }
        // Writing would replace a recording by its own copy: refused before
        // anything is written or measured.
        int source = -1;
        const int target = target_among_sources(paths, names, given, &source);
        if (target >= 0) {
            return refuse(source, ConversionProblem::target_is_source, paths[target]);
        }
        make_folders(conversion.write_folder, &made);
    }

    // Every file is looked at before the run, in order; one that cannot be
    // opened ends the looking, and the run reports it as ns_measure would.
    PulledFile pulled[ROLES];
    SignalSource streams[ROLES];
    RecordingSources sources;
    for (int r = 0; r < ROLES; ++r) {
        FileConversion& f = outcome.files[static_cast<std::size_t>(r)];
        if (given.source[r] != nullptr) {
            sources.source[r] = given.source[r];
            continue;
        }
        const PreparedFile* done =
            prepared != nullptr ? &prepared->files[static_cast<std::size_t>(r)] : nullptr;
        // A file converted already is measured as it was read then.
        SignalSource probe;
        if (!(done != nullptr && done->converted) &&
            open_signal_file(names[r], &probe) != SignalStatus::ok) {
            break;
        }
        close_signal_file(&probe);
        f.check = done != nullptr && done->looked_at ? done->check
                                                     : check_recording(names[r], conversion.settings);
        if (f.check.route == RecordingRoute::unreadable) {
            return refuse(r, ConversionProblem::unreadable, f.check.detail);
        }
        if (f.check.route == RecordingRoute::foreign) {
            return refuse(r, ConversionProblem::foreign, "");
        }
        if (f.check.route == RecordingRoute::as_is) continue;
        if (!conversion.convert) return refuse(r, ConversionProblem::needs_conversion, "");
        PulledFile& p = pulled[r];
        if (done != nullptr && done->converted) {
            p.ready = positioned_signal_source(done->samples);
            p.from_ready = true;
            p.converter.facts = done->facts;
        } else if (converter_open_file(names[r], conversion.settings, &p.converter) !=
                   ConvertStatus::ok) {
            return refuse(r, conversion_problem_of(p.converter.status), p.converter.detail);
        }
        f.converted = true;
        if (writing) {
            if (!wav_writer_open(paths[r], 2 * p.converter.facts.samples, &p.writer)) {
                return refuse(r, ConversionProblem::write_failed,
                              paths[r] + ": " + system_reason(p.writer.error_number));
            }
            p.writing = true;
        }
        streams[r] = pull_signal_source(pull_converted, &p,
                                        BYTES_PER_SAMPLE * p.converter.facts.samples);
        sources.source[r] = &streams[r];
    }

    outcome.run = run_measurement_from(speech_name, input_name, output_name, options, sources,
                                       speech_levels, threads);

    finish_conversions(&outcome, pulled, names);
    if (writing) write_copies(&outcome, pulled, names, paths);
    for (const FileConversion& f : outcome.files) made.keep = made.keep || !f.written.empty();
    return outcome;
}

}  // namespace nsm
