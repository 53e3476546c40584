// The extension module behind the nsmeasure package: the library's
// measurement of three recordings (files, or 16-bit samples in memory), one
// test at a time or many on worker threads, without the GIL while they run.
// Arguments arrive checked and converted by the package's Python side; the
// words of failures and warnings, and the JSON object, are ns_analyze's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "report/analysis.h"
#include "report/delays.h"
#include "report/version.h"
#include "report/report.h"
#include "convert/convert.h"
#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/delayed_run.h"

namespace py = pybind11;

// Test sets and evaluations (evaluation.cpp).
void add_evaluation(py::module_& module);

namespace {

// One test as the Python side hands it over.
struct Test {
    std::string names[nsm::FILE_ROLES];  // a path's bytes, or a label for an array
    // An array's 16-bit little-endian samples; null data for a path.
    const unsigned char* data[nsm::FILE_ROLES] = {nullptr, nullptr, nullptr};
    std::size_t size[nsm::FILE_ROLES] = {0, 0, 0};
    bool is_array[nsm::FILE_ROLES] = {false, false, false};
    // An array at another rate, in another type or with channels, to convert.
    bool to_convert[nsm::FILE_ROLES] = {false, false, false};
    nsm::SampleArray samples[nsm::FILE_ROLES];
    nsm::MeasurementOptions options;
    nsm::ConversionOptions conversion;  // convert: files in other formats are converted
    nsm::AutoDelays automatic;          // the delays to measure with are the estimates
    nsm::DelayOptions search;           // the estimator's range
    int threads = 1;  // a single test reads long recordings on all cores
};

const char* encoding_of(nsm::SampleType type) {
    switch (type) {
        case nsm::SampleType::int16:
            return "16-bit PCM";
        case nsm::SampleType::int32:
            return "32-bit PCM";
        case nsm::SampleType::float32:
            return "32-bit float";
        case nsm::SampleType::float64:
            return "64-bit float";
    }
    return "";
}

// An array converted to 16-bit mono 8000 Hz as little-endian bytes, and
// what the conversion did, in the terms of a converted file.
struct ConvertedArray {
    std::vector<unsigned char> bytes;
    nsm::FileConversion file;
    nsm::ConvertStatus status = nsm::ConvertStatus::ok;
    std::string detail;
};

ConvertedArray convert_samples(const nsm::SampleArray& samples,
                               const nsm::ConvertSettings& settings) {
    ConvertedArray c;
    std::vector<int16_t> out;
    c.status = nsm::convert_array(samples, settings, &out, &c.file.facts, &c.detail);
    if (c.status != nsm::ConvertStatus::ok) return c;
    c.bytes.resize(2 * out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<uint16_t>(out[i]);
        c.bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
        c.bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    nsm::AudioFormat& f = c.file.check.format;
    f.container = "array";
    f.encoding = encoding_of(samples.type);
    f.sample_rate = static_cast<int>(samples.sample_rate);
    f.channels = samples.channels;
    f.frames = samples.frames;
    f.pcm16 = samples.type == nsm::SampleType::int16;
    c.file.check.route = nsm::RecordingRoute::convert;
    c.file.check.has_format = true;
    c.file.converted = true;
    return c;
}

// A test measured: the run with its words, and its JSON object.
struct Result {
    nsm::analyze::Analysis analysis;
    std::string json;
    bool in_memory[nsm::FILE_ROLES] = {false, false, false};
};

Result run_test(const Test& test) {
    Result r;
    for (int k = 0; k < nsm::FILE_ROLES; ++k) r.in_memory[k] = test.is_array[k];
    nsm::ConvertedOutcome converted;
    nsm::DelayedRun delays;
    try {
        ConvertedArray arrays[nsm::FILE_ROLES];
        nsm::SignalSource memory[nsm::FILE_ROLES];
        nsm::RecordingSources sources;  // null: read the file by its name
        for (int k = 0; k < nsm::FILE_ROLES; ++k) {
            if (!test.is_array[k]) continue;
            if (test.to_convert[k]) {
                arrays[k] = convert_samples(test.samples[k], test.conversion.settings);
                if (arrays[k].status != nsm::ConvertStatus::ok) {
                    const auto role = static_cast<nsm::FileRole>(k);
                    r.analysis.outcome.failure =
                        nsm::Failure{nsm::FailureKind::conversion_failed, role, test.names[k], 0};
                    r.analysis.error = std::string("cannot convert the ") + nsm::role_name(role) +
                                       " array: " + arrays[k].detail;
                    return r;
                }
                memory[k] = nsm::memory_signal_source(arrays[k].bytes.data(),
                                                      arrays[k].bytes.size());
            } else {
                memory[k] = nsm::memory_signal_source(test.data[k], test.size[k]);
            }
            sources.source[k] = &memory[k];
        }
        // As ns_analyze: the estimates of the recordings as measured, used
        // where asked for and otherwise there to check the delays given.
        const nsm::DelayEstimates estimates = nsm::estimate_converted_delays(
            test.names[0], test.names[1], test.names[2], test.search, test.conversion, sources);
        const auto measure = [&](const nsm::MeasurementOptions& used) {
            converted = nsm::ConvertedOutcome{};
            if (test.conversion.convert) {
                converted = nsm::run_converted_measurement(test.names[0], test.names[1],
                                                           test.names[2], used, test.conversion,
                                                           nsm::SpeechLevels::keep, test.threads,
                                                           sources);
                for (int k = 0; k < nsm::FILE_ROLES; ++k) {
                    if (test.to_convert[k]) converted.files[k] = arrays[k].file;
                }
            } else {
                converted.run = nsm::run_measurement_from(test.names[0], test.names[1],
                                                          test.names[2], used, sources,
                                                          nsm::SpeechLevels::keep, test.threads);
            }
            return converted.run;
        };
        delays = nsm::measure_with_estimates(estimates, test.names[0], test.names[1],
                                             test.names[2], test.options, test.automatic,
                                             measure);
    } catch (const std::bad_alloc&) {
        converted = nsm::ConvertedOutcome{};
        delays = nsm::DelayedRun{};
        delays.outcome.failure.kind = nsm::FailureKind::alloc_failed;
    }
    r.analysis = nsm::analyze::analysis_of(std::move(converted), test.conversion, std::move(delays));
    if (r.analysis.outcome.ok()) r.json = nsm::analyze::json_report(r.analysis);
    return r;
}

const char* kind_name(nsm::FailureKind kind) {
    switch (kind) {
        case nsm::FailureKind::none:
            return "none";
        case nsm::FailureKind::open_failed:
            return "open";
        case nsm::FailureKind::no_size:
            return "no_size";
        case nsm::FailureKind::too_short:
            return "too_short";
        case nsm::FailureKind::alloc_failed:
            return "memory";
        case nsm::FailureKind::read_failed:
            return "read";
        case nsm::FailureKind::bad_wav_format:
            return "format";
        case nsm::FailureKind::not_enough_noise_frames:
            return "not_enough_noise";
        case nsm::FailureKind::conversion_failed:
            return "conversion";
        case nsm::FailureKind::delay_not_found:
            return "delay_not_found";
    }
    return "other";
}

// A failure as the Python side raises it: (kind, role, file name, array,
// errno, message); role and file name None where the failure names no
// file, and `array` true when the recording it names is an array.
py::tuple failure_tuple(const Result& r) {
    const nsm::Failure& f = r.analysis.outcome.failure;
    py::object role = py::none();
    py::object name = py::none();
    bool array = false;
    if (f.file_role) {
        role = py::str(nsm::role_name(*f.file_role));
        name = py::bytes(f.file_name);
        array = r.in_memory[static_cast<int>(*f.file_role)];
    }
    py::object error_number = f.error_number != 0 ? py::object(py::int_(f.error_number))
                                                  : py::object(py::none());
    return py::make_tuple(kind_name(f.kind), role, name, array, error_number, r.analysis.error);
}

// A read-only view of the library's own array over the first `count`
// entries, kept alive by `owner`.
template <class T>
py::array view(const std::vector<T>& values, int64_t count, py::handle owner) {
    const auto n = static_cast<py::ssize_t>(
        std::clamp<int64_t>(count, 0, static_cast<int64_t>(values.size())));
    py::array a(py::dtype::of<T>(), {n}, {static_cast<py::ssize_t>(sizeof(T))},
                n > 0 ? values.data() : nullptr, owner);
    a.attr("setflags")(py::arg("write") = false);
    return a;
}

// The tuple of the Python side: (names, arrays, input_delay, output_delay,
// comfort_noise, pause_threshold, convert, channel, auto_delays,
// max_delay, check_delays); an array entry is None for a path, else (samples, None) for
// 16-bit samples as they are, or (samples, rate, type name) for native
// samples to convert. Channel 0: the array or file must have one.
struct HeldTest {
    Test test;
    py::object arrays[nsm::FILE_ROLES];  // keeps the samples alive while the test runs
};

HeldTest test_of(const py::tuple& t) {
    HeldTest held;
    Test& test = held.test;
    const py::tuple names = t[0].cast<py::tuple>();
    const py::tuple arrays = t[1].cast<py::tuple>();
    for (int k = 0; k < nsm::FILE_ROLES; ++k) {
        test.names[k] = names[k].cast<std::string>();
        if (arrays[k].is_none()) continue;
        test.is_array[k] = true;
        const py::tuple entry = arrays[k].cast<py::tuple>();  // (samples, rate or None)
        if (entry[1].is_none()) {
            auto samples = entry[0].cast<py::array_t<int16_t, py::array::c_style>>();
            held.arrays[k] = samples;
            test.data[k] = reinterpret_cast<const unsigned char*>(samples.data());
            test.size[k] = static_cast<std::size_t>(samples.size()) * sizeof(int16_t);
            continue;
        }
        // To convert: int16, int32, float32 or float64, contiguous, one
        // column per channel.
        const py::array samples = entry[0].cast<py::array>();
        held.arrays[k] = samples;
        nsm::SampleArray& a = test.samples[k];
        const std::string type = entry[2].cast<std::string>();
        a.type = type == "int16"   ? nsm::SampleType::int16
                 : type == "int32" ? nsm::SampleType::int32
                 : type == "float32" ? nsm::SampleType::float32
                                     : nsm::SampleType::float64;
        a.data = samples.data();
        a.frames = samples.ndim() > 0 ? samples.shape(0) : 0;
        a.channels = samples.ndim() == 2 ? static_cast<int>(samples.shape(1)) : 1;
        a.sample_rate = entry[1].cast<double>();
        test.to_convert[k] = true;
    }
    test.conversion.convert = t[6].cast<bool>();
    test.conversion.settings.channel = t[7].cast<int>();
    test.options.input_delay = t[2].cast<int32_t>();
    test.options.output_delay = t[3].cast<int32_t>();
    test.options.comfort_noise_max_db = t[4].cast<double>();
    test.options.pause_threshold_db = t[5].cast<double>();
    const bool automatic = t[8].cast<bool>();
    test.automatic = nsm::AutoDelays{automatic, automatic};
    nsm::analyze::DelayRequest request;
    request.automatic = test.automatic;
    request.max_delay = t[9].cast<int32_t>();
    request.check = t.size() > 10 ? t[10].cast<bool>() : true;
    test.search = nsm::analyze::delay_search(request, test.options);
    return held;
}

py::object to_python(Result&& r) {
    if (!r.analysis.outcome.ok()) return failure_tuple(r);
    return py::cast(std::move(r));
}

// Runs every test on `jobs` threads, each taking the next test not yet
// taken. With stop_on_failure no test is taken after one has failed; all
// tests before the first failure have been taken by then, so that failure
// is the first in input order, whichever thread saw it.
std::vector<Result> run_all(const std::vector<HeldTest>& tests, int jobs, bool stop_on_failure,
                            std::vector<char>* ran) {
    const std::size_t n = tests.size();
    std::vector<Result> results(n);
    ran->assign(n, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto work = [&] {
        for (;;) {
            if (stop.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            results[i] = run_test(tests[i].test);
            (*ran)[i] = 1;
            if (stop_on_failure && !results[i].analysis.outcome.ok()) stop.store(true);
        }
    };
    py::gil_scoped_release release;
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), n);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for: the ones there share the work
        }
    }
    work();
    for (std::thread& t : pool) t.join();
    return results;
}

const nsm::Measurement& measurement(const Result& r) { return r.analysis.outcome.measurement; }

}  // namespace

PYBIND11_MODULE(_nsmeasure, module) {
    module.doc() = "The measurement library behind nsmeasure (use the nsmeasure package).";
    module.attr("__version__") = nsm::analyze::version_number();
    add_evaluation(module);
    module.attr("DEFAULT_DELAY") = nsm::DEFAULT_DELAY;
    module.attr("DEFAULT_COMFORT_NOISE_MAX_DB") = nsm::DEFAULT_COMFORT_NOISE_MAX_DB;
    module.attr("DEFAULT_PAUSE_THRESHOLD_DB") = nsm::DEFAULT_PAUSE_THRESHOLD_DB;
    module.attr("DEFAULT_MAX_DELAY") = nsm::DEFAULT_MAX_DELAY;
    module.attr("MAX_DELAY_LIMIT") = nsm::MAX_DELAY_LIMIT;
    module.attr("CAT_NOISE") = static_cast<int>(nsm::CAT_NOISE);
    module.attr("CAT_PAUSE") = static_cast<int>(nsm::CAT_PAUSE);
    module.attr("CAT_SPEECH_WEAK") = static_cast<int>(nsm::CAT_SPEECH_WEAK);
    module.attr("CAT_SPEECH_LOW") = static_cast<int>(nsm::CAT_SPEECH_LOW);
    module.attr("CAT_SPEECH_MID") = static_cast<int>(nsm::CAT_SPEECH_MID);
    module.attr("CAT_SPEECH_HIGH") = static_cast<int>(nsm::CAT_SPEECH_HIGH);

    // Figures as printed and read back; everything else the Python side
    // takes from the JSON object, named by the key table.
    using Levels = const nsm::FrameLevels nsm::Measurement::*;
    const auto figure = [](nsm::Figure nsm::Figures::*f) {
        return [f](const Result& r) { return (measurement(r).figures.*f).printed; };
    };
    const auto levels = [](Levels levels) {
        return [levels](py::object self) {
            const nsm::Measurement& m = measurement(self.cast<const Result&>());
            return view(m.*levels, m.frame_count, self);
        };
    };
    py::class_<Result>(module, "Result")
        .def_property_readonly("tnlr", figure(&nsm::Figures::tnlr))
        .def_property_readonly("nplr", figure(&nsm::Figures::nplr))
        .def_property_readonly("snri", figure(&nsm::Figures::snri))
        .def_property_readonly("dsn", figure(&nsm::Figures::dsn))
        .def_property_readonly("json", [](const Result& r) { return r.json; })
        .def_property_readonly("speech_levels", levels(&nsm::Measurement::speech_levels))
        .def_property_readonly("input_levels", levels(&nsm::Measurement::input_levels))
        .def_property_readonly("output_levels", levels(&nsm::Measurement::output_levels))
        .def_property_readonly("frame_categories", [](py::object self) {
            const nsm::Measurement& m = measurement(self.cast<const Result&>());
            return view(m.categories, m.frame_count, self);
        });

    module.def(
        "measure",
        [](const py::tuple& t) {
            HeldTest held = test_of(t);
            held.test.threads = nsm::available_threads();
            Result r;
            {
                py::gil_scoped_release release;
                r = run_test(held.test);
            }
            return to_python(std::move(r));
        },
        "One test: a Result, or the failure as a tuple.");

    module.def(
        "find_delays",
        [](const py::tuple& t) {
            HeldTest held = test_of(t);
            const Test& test = held.test;
            nsm::DelayEstimates d;
            std::string json;
            {
                py::gil_scoped_release release;
                nsm::SignalSource memory[nsm::FILE_ROLES];
                const nsm::SignalSource* sources[nsm::FILE_ROLES] = {nullptr, nullptr, nullptr};
                for (int k = 0; k < nsm::FILE_ROLES; ++k) {
                    if (!test.is_array[k]) continue;
                    memory[k] = nsm::memory_signal_source(test.data[k], test.size[k]);
                    sources[k] = &memory[k];
                }
                try {
                    // Both delays searched, whatever was given.
                    nsm::DelayOptions search = test.search;
                    search.input_mode = nsm::DelayMode::search;
                    search.output_mode = nsm::DelayMode::search;
                    d = nsm::estimate_delays_from(test.names[0], test.names[1], test.names[2],
                                                  search, sources);
                    json = nsm::analyze::find_delays_report(d, test.names[0], test.names[1],
                                                            test.names[2], true)
                               .out;
                } catch (const std::bad_alloc&) {
                    d = nsm::DelayEstimates{};
                    d.file_status = nsm::SignalStatus::alloc_failed;
                }
            }
            if (d.file_status == nsm::SignalStatus::ok) return py::object(py::str(json));
            // A file the estimator could not read: a failure tuple, with the
            // report's words (the same as ns_analyze --find-delays prints).
            py::object role = py::none();
            py::object name = py::none();
            bool array = false;
            for (int k = 0; k < nsm::FILE_ROLES && !d.file_name.empty(); ++k) {
                if (test.names[k] != d.file_name) continue;
                role = py::str(nsm::role_name(static_cast<nsm::FileRole>(k)));
                name = py::bytes(d.file_name);
                array = test.is_array[k];
                break;
            }
            const std::string message =
                nsm::analyze::find_delays_report(d, test.names[0], test.names[1], test.names[2],
                                                 false)
                    .error;
            return py::object(py::make_tuple(kind_name(nsm::failure_kind_of(d.file_status)), role,
                                             name, array, py::none(), message));
        },
        "Delay estimates of a test: the JSON of ns_analyze --find-delays, or the failure as a "
        "tuple when a file cannot be read.");

    module.def(
        "measure_batch",
        [](const py::list& items, int jobs, bool stop_on_failure) {
            std::vector<HeldTest> tests;
            tests.reserve(items.size());
            for (const py::handle item : items) tests.push_back(test_of(item.cast<py::tuple>()));
            std::vector<char> ran;
            std::vector<Result> results = run_all(tests, jobs, stop_on_failure, &ran);
            py::list out;
            for (std::size_t i = 0; i < results.size(); ++i) {
                out.append(ran[i] ? to_python(std::move(results[i])) : py::object(py::none()));
            }
            return out;
        },
        "Many tests on worker threads: a Result or a failure tuple for each, None for a test "
        "not run after a failure when stop_on_failure is set.");
}
