// One test measured: recordings opened as sources, the delays estimated on
// the recordings as measured, then the run, converted where needed.
#include "nsmeasure/measure.h"

#include <new>
#include <utility>

namespace nsm {
namespace {

const char* encoding_of(SampleType type) {
    switch (type) {
        case SampleType::int16: return "16-bit PCM";
        case SampleType::int32: return "32-bit PCM";
        case SampleType::float32: return "32-bit float";
        case SampleType::float64: return "64-bit float";
    }
    return "";
}

std::vector<unsigned char> little_endian_bytes(const int16_t* samples, std::size_t count) {
    std::vector<unsigned char> bytes(2 * count);
    pcm16_to_bytes(static_cast<int64_t>(count), samples, bytes.data());
    return bytes;
}

// The recordings in memory as the run and the estimator read them: one
// source per recording that is not read by its name.
struct OpenedTriplet {
    std::string names[FILE_ROLES];
    std::vector<unsigned char> converted[FILE_ROLES];  // samples_to_convert, converted
    FileConversion conversions[FILE_ROLES];
    bool converted_here[FILE_ROLES] = {false, false, false};
    SignalSource memory[FILE_ROLES];
    RecordingSources sources;  // null: read the file by its name
};

// Converts the samples of `r` at once (they are in memory already), in the
// terms of a converted file. False, with the failure in `m`, when they
// cannot be.
bool convert_samples(const Recording& r, int role, const ConvertSettings& settings,
                     OpenedTriplet* t, Measured* m) {
    std::vector<int16_t> out;
    std::string detail;
    FileConversion& file = t->conversions[role];
    const ConvertStatus status = convert_array(r.to_convert, settings, &out, &file.facts, &detail);
    // The format first: a refusal's words say what the samples are.
    AudioFormat& f = file.check.format;
    f.container = "array";
    f.encoding = encoding_of(r.to_convert.type);
    f.channels = r.to_convert.channels;
    f.frames = r.to_convert.frames;
    f.pcm16 = r.to_convert.type == SampleType::int16;
    if (status != ConvertStatus::ok) {
        // The converter's reading of the rate: any double, refused or not.
        f.sample_rate = file.facts.format.sample_rate;
        m->conversion_problem = conversion_problem_of(status);
        m->outcome.failure =
            Failure{FailureKind::conversion_failed, static_cast<FileRole>(role), r.name, 0};
        m->outcome.measurement.files[static_cast<std::size_t>(role)].name = r.name;
        m->conversions[static_cast<std::size_t>(role)] = file;
        m->problem_file = role;
        m->conversion_detail = detail;
        return false;
    }
    f.sample_rate = static_cast<int>(r.to_convert.sample_rate);  // within the rates converted
    t->converted[role] = little_endian_bytes(out.data(), out.size());
    file.check.route = RecordingRoute::convert;
    file.check.has_format = true;
    file.converted = true;
    t->converted_here[role] = true;
    return true;
}

// Step 1: a source for every recording held in memory.
bool open_triplet(const Triplet& triplet, const Settings& settings, OpenedTriplet* t,
                  Measured* m) {
    for (int k = 0; k < FILE_ROLES; ++k) {
        const Recording& r = triplet.recordings[static_cast<std::size_t>(k)];
        t->names[k] = r.name;
        switch (r.kind) {
            case RecordingKind::file:
                continue;
            case RecordingKind::bytes:
                t->memory[k] = memory_signal_source(r.data, r.size);
                break;
            case RecordingKind::samples:
                t->memory[k] = memory_signal_source(r.owned.data(), r.owned.size());
                break;
            case RecordingKind::samples_to_convert:
                if (!convert_samples(r, k, settings.conversion.settings, t, m)) return false;
                t->memory[k] = memory_signal_source(t->converted[k].data(), t->converted[k].size());
                break;
        }
        t->sources.source[k] = &t->memory[k];
    }
    return true;
}

// Step 2: the run on the delays `used`, converting the files that need it.
ConvertedOutcome run_once(const OpenedTriplet& t, const Settings& settings,
                          const PreparedRecordings& prepared, const MeasurementOptions& used) {
    ConvertedOutcome converted =
        run_converted_measurement(t.names[0], t.names[1], t.names[2], used, settings.conversion,
                                  settings.speech_levels, settings.threads, t.sources, &prepared);
    for (int k = 0; k < FILE_ROLES; ++k) {
        if (t.converted_here[k]) converted.files[static_cast<std::size_t>(k)] = t.conversions[k];
    }
    return converted;
}

void take_conversion(ConvertedOutcome converted, Measured* m) {
    m->outcome = std::move(converted.run);
    m->conversions = std::move(converted.files);
    m->conversion_problem = converted.problem;
    m->problem_file = converted.problem_file;
    m->conversion_detail = std::move(converted.detail);
}

}  // namespace

Recording recording_file(std::string name) {
    Recording r;
    r.kind = RecordingKind::file;
    r.name = std::move(name);
    return r;
}

Recording recording_bytes(std::string name, const unsigned char* data, std::size_t size) {
    Recording r;
    r.kind = RecordingKind::bytes;
    r.name = std::move(name);
    r.data = data;
    r.size = size;
    return r;
}

Recording recording_samples(std::string name, const int16_t* samples, std::size_t count) {
    Recording r;
    r.kind = RecordingKind::samples;
    r.name = std::move(name);
    r.owned = little_endian_bytes(samples, count);
    return r;
}

Recording recording_to_convert(std::string name, const SampleArray& samples) {
    Recording r;
    r.kind = RecordingKind::samples_to_convert;
    r.name = std::move(name);
    r.to_convert = samples;
    return r;
}

Triplet triplet_of_files(const std::string& speech, const std::string& input,
                         const std::string& output) {
    return Triplet{{recording_file(speech), recording_file(input), recording_file(output)}};
}

DelayOptions delay_search_of(const Settings& settings) {
    const DelayMode unasked = settings.check_delays ? DelayMode::check : DelayMode::skip;
    DelayOptions o = settings.search;
    o.input_mode = settings.automatic.input ? DelayMode::search : unasked;
    o.output_mode = settings.automatic.output ? DelayMode::search : unasked;
    o.input_given = settings.measurement.input_delay;
    o.output_given = settings.measurement.output_delay;
    return o;
}

Measured measure(const Triplet& triplet, const Settings& settings) {
    Measured m;
    try {
        OpenedTriplet t;
        if (!open_triplet(triplet, settings, &t, &m)) return m;
        // The delays of the recordings as measured: converted where they are,
        // once, for the estimator and the run.
        PreparedRecordings prepared;
        const DelayEstimates estimates =
            estimate_converted_delays(t.names[0], t.names[1], t.names[2], delay_search_of(settings),
                                      settings.conversion, t.sources, nullptr, &prepared);
        ConvertedOutcome converted;
        DelayedRun run = measure_with_estimates(
            estimates, t.names[0], t.names[1], t.names[2], settings.measurement,
            settings.automatic, [&](const MeasurementOptions& used) {
                converted = run_once(t, settings, prepared, used);
                return converted.run;
            });
        take_conversion(std::move(converted), &m);
        m.outcome = std::move(run.outcome);
        m.delays = std::move(run.estimates);
        m.delays_estimated = run.estimated;
        m.delays_checked = true;
    } catch (const std::bad_alloc&) {
        m = Measured{};
        m.outcome.failure.kind = FailureKind::alloc_failed;
    }
    return m;
}

}  // namespace nsm
