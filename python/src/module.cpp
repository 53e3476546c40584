// The extension module behind the nsmeasure package: the library's
// measurement of three recordings (files, or samples in memory), one test
// at a time or many on worker threads, without the GIL while they run.
// Arguments arrive checked and converted by the package's Python side; the
// words of failures and warnings, the JSON object and the row of a test
// are ns_analyze's, in the module's words for settings and arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "report/analysis.h"
#include "report/conversion.h"
#include "report/delays.h"
#include "report/version.h"
#include "report/report.h"
#include "report/wording.h"
#include "convert/convert.h"
#include "nsmeasure/keys.h"
#include "nsmeasure/nsmeasure.h"
#include "nsmeasure/delayed_run.h"
#include "nsmeasure/measure.h"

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
    nsm::ConversionOptions conversion;  // convert: recordings in other formats are converted
    nsm::AutoDelays automatic;          // the delays to measure with are the estimates
    nsm::DelayOptions search;           // the estimator's range
    bool keep_frames = true;            // false: the per-frame arrays are dropped
    bool check_delays = true;           // the given delays checked against the estimates
    int threads = 1;  // a single test reads long recordings on all cores
    nsm::analyze::Wording wording;
};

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
    c.file.check.format = c.file.facts.format;
    c.file.check.route = nsm::RecordingRoute::convert;
    c.file.check.has_format = true;
    if (c.status != nsm::ConvertStatus::ok) return c;
    c.bytes.resize(2 * out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto u = static_cast<uint16_t>(out[i]);
        c.bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
        c.bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    c.file.converted = true;
    return c;
}

// A test measured: the run with its words, its JSON object and its row.
struct Result {
    nsm::analyze::Analysis analysis;
    std::string json;
    std::string row;       // the JSON line of ns_analyze --batch --json
    std::string internal;  // set: the library threw this instead of returning
};

// The refusal of an array that could not be converted, as the conversion
// of a file is refused.
nsm::ConvertedOutcome refused_array(const Test& test, int k, const ConvertedArray& array) {
    nsm::ConvertedOutcome c;
    c.problem = nsm::conversion_problem_of(array.status);
    c.problem_file = k;
    c.detail = array.detail;
    c.files[static_cast<std::size_t>(k)] = array.file;
    c.run.measurement.options = nsm::within_limits(test.options);
    for (int r = 0; r < nsm::FILE_ROLES; ++r) {
        c.run.measurement.files[static_cast<std::size_t>(r)].name = test.names[r];
    }
    c.run.failure = nsm::Failure{nsm::FailureKind::conversion_failed,
                                 static_cast<nsm::FileRole>(k), test.names[k], 0};
    return c;
}

std::string row_of(const Test& test, const nsm::analyze::Analysis& analysis) {
    nsm::analyze::BatchTest t;
    t.speech = t.speech_path = test.names[0];
    t.input = t.input_path = test.names[1];
    t.output = t.output_path = test.names[2];
    t.options = test.options;
    t.delays.automatic = test.automatic;
    t.delays.max_delay = test.search.max_delay;
    t.conversion = test.conversion;
    return nsm::analyze::row_of(t, analysis, /*json=*/true).text;
}

void drop_frames(nsm::Measurement* m) {
    m->speech_levels = nsm::FrameLevels{};
    m->input_levels = nsm::FrameLevels{};
    m->output_levels = nsm::FrameLevels{};
    m->categories = nsm::CategoryArray{};
}

// The arrays of a test as sources of 16-bit samples, converted where they
// are to be; filled in place, as the sources point into the arrays.
struct ArraySources {
    ConvertedArray arrays[nsm::FILE_ROLES];
    nsm::SignalSource memory[nsm::FILE_ROLES];
    nsm::RecordingSources sources;  // null: read the file by its name
};

// The role of the first array that cannot be converted, or -1.
int open_arrays(const Test& test, ArraySources* s) {
    for (int k = 0; k < nsm::FILE_ROLES; ++k) {
        if (!test.is_array[k]) continue;
        if (test.to_convert[k]) {
            s->arrays[k] = convert_samples(test.samples[k], test.conversion.settings);
            if (s->arrays[k].status != nsm::ConvertStatus::ok) return k;
            s->memory[k] = nsm::memory_signal_source(s->arrays[k].bytes.data(),
                                                     s->arrays[k].bytes.size());
        } else {
            s->memory[k] = nsm::memory_signal_source(test.data[k], test.size[k]);
        }
        s->sources.source[k] = &s->memory[k];
    }
    return -1;
}

nsm::Triplet triplet_of(const Test& test) {
    nsm::Triplet t;
    for (int k = 0; k < nsm::FILE_ROLES; ++k) {
        nsm::Recording& r = t.recordings[static_cast<std::size_t>(k)];
        if (!test.is_array[k]) {
            r = nsm::recording_file(test.names[k]);
        } else if (test.to_convert[k]) {
            r = nsm::recording_to_convert(test.names[k], test.samples[k]);
        } else {
            // The label has no ".wav": the bytes are read as raw samples.
            r = nsm::recording_bytes(test.names[k], test.data[k], test.size[k]);
        }
    }
    return t;
}

nsm::Settings settings_of(const Test& test, nsm::DelayWorkspace* workspace) {
    nsm::Settings s;
    s.measurement = test.options;
    s.automatic = test.automatic;
    s.search = test.search;
    s.search.workspace = workspace;
    s.check_delays = test.check_delays;
    s.conversion = test.conversion;
    s.threads = test.threads;
    s.speech_levels = test.keep_frames ? nsm::SpeechLevels::keep : nsm::SpeechLevels::release;
    return s;
}

// As ns_analyze measures a test: files go through the conversion's check
// whether or not converting is allowed, so that a file in another format
// is refused with the reason rather than read as raw samples.
// `workspace`: the calling worker's, kept for its next test (or none).
Result run_test(const Test& test, nsm::DelayWorkspace* workspace = nullptr) {
    Result r;
    nsm::Measured measured;
    try {
        measured = nsm::measure(triplet_of(test), settings_of(test, workspace));
    } catch (const std::bad_alloc&) {
        measured = nsm::Measured{};
        measured.outcome.failure.kind = nsm::FailureKind::alloc_failed;
    }
    try {
        r.analysis = nsm::analyze::analysis_of(std::move(measured), test.conversion, test.wording);
        if (r.analysis.outcome.ok()) r.json = nsm::analyze::json_report(r.analysis);
        r.row = row_of(test, r.analysis);
    } catch (const std::bad_alloc&) {
        r = Result{};
        r.analysis.outcome.failure.kind = nsm::FailureKind::alloc_failed;
        r.analysis.error = "out of memory while reporting the measurement";
    }
    if (!test.keep_frames) drop_frames(&r.analysis.outcome.measurement);
    return r;
}

// The failure's key in the core's table of failure kinds.
const char* kind_name(nsm::FailureKind kind) { return nsm::failure_text(kind).key; }

py::object optional_errno(int error_number) {
    return error_number != 0 ? py::object(py::int_(error_number)) : py::object(py::none());
}

// A failure as the Python side raises it: (kind, role, errno, message,
// row); role None where the failure names no recording. The message is
// bytes, as it holds file names as given, which need not be UTF-8.
py::tuple failure_tuple(const Result& r) {
    if (!r.internal.empty()) {
        return py::make_tuple("internal", py::none(), py::none(), py::bytes(r.internal),
                              py::none());
    }
    const nsm::Failure& f = r.analysis.outcome.failure;
    py::object role = py::none();
    if (f.file_role) role = py::str(nsm::role_name(*f.file_role));
    return py::make_tuple(kind_name(f.kind), role, optional_errno(f.error_number),
                          py::bytes(r.analysis.error), py::str(r.row));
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

// The dictionary of the Python side: names (three bytes), arrays (three
// entries: None for a path, (samples, None) for 16-bit samples as they
// are, or (samples, rate, type name) for samples to convert), and the
// settings by their keyword names. Channel 0: the recording must have one.
struct HeldTest {
    Test test;
    py::object arrays[nsm::FILE_ROLES];  // keeps the samples alive while the test runs
};

nsm::SampleType sample_type(const std::string& name) {
    return name == "int16"     ? nsm::SampleType::int16
           : name == "int32"   ? nsm::SampleType::int32
           : name == "float32" ? nsm::SampleType::float32
                               : nsm::SampleType::float64;
}

HeldTest test_of(const py::dict& d) {
    HeldTest held;
    Test& test = held.test;
    const py::tuple names = d["names"].cast<py::tuple>();
    const py::tuple arrays = d["arrays"].cast<py::tuple>();
    test.wording.python = true;
    for (int k = 0; k < nsm::FILE_ROLES; ++k) {
        test.names[k] = names[k].cast<std::string>();
        if (arrays[k].is_none()) continue;
        test.is_array[k] = true;
        test.wording.array[k] = true;
        const py::tuple entry = arrays[k].cast<py::tuple>();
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
        a.type = sample_type(entry[2].cast<std::string>());
        a.data = samples.data();
        a.frames = samples.ndim() > 0 ? samples.shape(0) : 0;
        a.channels = samples.ndim() == 2 ? static_cast<int>(samples.shape(1)) : 1;
        a.sample_rate = entry[1].cast<double>();
        test.to_convert[k] = true;
    }
    test.conversion.convert = d["convert"].cast<bool>();
    test.conversion.settings.channel = d["channel"].cast<int>();
    test.options.input_delay = d["input_delay"].cast<int32_t>();
    test.options.output_delay = d["output_delay"].cast<int32_t>();
    test.options.comfort_noise_max_db = d["comfort_noise"].cast<double>();
    test.options.pause_threshold_db = d["pause_threshold"].cast<double>();
    const bool automatic = d["auto_delays"].cast<bool>();
    test.automatic = nsm::AutoDelays{automatic, automatic};
    nsm::analyze::DelayRequest request;
    request.automatic = test.automatic;
    request.max_delay = d["max_delay"].cast<int32_t>();
    request.check = d["check_delays"].cast<bool>();
    test.check_delays = request.check;
    test.search = nsm::analyze::delay_search(request, test.options);
    test.keep_frames = d["keep_frames"].cast<bool>();
    return held;
}

// run_test, and what it throws (which a worker thread must not let out)
// as the test's failure.
Result guarded_run(const Test& test, nsm::DelayWorkspace* workspace = nullptr) {
    try {
        return run_test(test, workspace);
    } catch (const std::exception& e) {
        Result r;
        r.internal = std::string("internal error: ") + e.what();
        return r;
    }
}

py::object to_python(Result&& r) {
    if (!r.internal.empty() || !r.analysis.outcome.ok()) return failure_tuple(r);
    return py::cast(std::move(r));
}

// Many tests on worker threads, each taking the next test not yet taken;
// the caller collects the results one by one, in order or as they finish,
// waiting without the GIL for a while at a time so that it can act on a
// signal. With stop_on_failure no test is taken after one has failed: all
// tests before it have been taken by then, so in order the first failure
// comes last. Closing it lets the tests running finish and starts no other.
class Batch {
public:
    Batch(std::vector<HeldTest> tests, int jobs, bool stop_on_failure)
        : tests_(std::move(tests)),
          results_(tests_.size()),
          done_(tests_.size(), 0),
          stop_on_failure_(stop_on_failure) {
        const std::size_t n = tests_.size();
        const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(jobs), n);
        pool_.reserve(threads);  // no reallocation once threads run
        for (std::size_t t = 0; t < threads; ++t) {
            try {
                pool_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for: the ones there share the work
            }
        }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { close(); }

    std::size_t size() const { return tests_.size(); }

    // ("result", index, Result or failure tuple), ("wait", None, None) when
    // none came within `timeout` seconds, or ("end", None, None).
    py::tuple next(bool ordered, double timeout) {
        std::size_t index = 0;
        bool got = false;
        bool end = false;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, timeout)));
            for (;;) {
                if (ordered && delivered_ < done_.size() && done_[delivered_]) {
                    index = delivered_;
                    got = true;
                } else if (!ordered && !finished_.empty()) {
                    index = finished_.front();
                    finished_.pop_front();
                    got = true;
                }
                if (got) {
                    ++delivered_;
                    break;
                }
                if (no_more()) {
                    end = true;
                    break;
                }
                if (pool_.empty()) {
                    // No worker thread could be started: the caller's does the work.
                    lock.unlock();
                    const bool ran = work_one(&caller_workspace_);
                    lock.lock();
                    if (ran) continue;
                }
                if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
            }
        }
        if (got) {
            return py::make_tuple("result", index, to_python(std::move(results_[index])));
        }
        return py::make_tuple(end ? "end" : "wait", py::none(), py::none());
    }

    // No test is started from now on; the ones running finish.
    void close() {
        stop_.store(true);
        if (pool_.empty()) return;
        const bool python = PyGILState_Check() != 0;
        if (python) {
            py::gil_scoped_release release;
            join();
        } else {
            join();
        }
    }

private:
    void join() {
        for (std::thread& t : pool_) {
            if (t.joinable()) t.join();
        }
        pool_.clear();
    }

    // No result is to come beyond those there (under the lock): no test
    // runs, and none will be taken.
    bool no_more() const {
        return active_running_ == 0 && (stop_.load() || next_.load() >= done_.size());
    }

    // Runs the next test not yet taken, with the calling thread's
    // workspace; false when there is none to run.
    bool work_one(nsm::DelayWorkspace* workspace) {
        if (stop_.load()) return false;
        std::size_t i = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            i = next_.fetch_add(1);
            if (i >= tests_.size()) return false;
            ++active_running_;
        }
        Result r = guarded_run(tests_[i].test, workspace);
        const bool failed = !r.internal.empty() || !r.analysis.outcome.ok();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            results_[i] = std::move(r);
            done_[i] = 1;
            finished_.push_back(i);
            --active_running_;
            if (stop_on_failure_ && failed) stop_.store(true);
        }
        cv_.notify_all();
        return true;
    }

    void work() {
        nsm::DelayWorkspace workspace;
        while (work_one(&workspace)) {
        }
        cv_.notify_all();
    }

    std::vector<HeldTest> tests_;
    std::vector<Result> results_;
    std::vector<char> done_;
    std::deque<std::size_t> finished_;  // indices finished and not yet handed out
    bool stop_on_failure_ = false;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::size_t active_running_ = 0;  // tests running now
    std::size_t delivered_ = 0;       // results handed out
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> pool_;
    nsm::DelayWorkspace caller_workspace_;  // when the caller's thread does the work
};

const nsm::Measurement& measurement(const Result& r) { return r.analysis.outcome.measurement; }

// The batch row's columns: the key table's, then with conversion each
// recording's fields as (column, role, key).
py::tuple row_columns() {
    py::list columns;
    for (const nsm::Key key : nsm::BATCH_CSV_COLUMNS) {
        columns.append(py::str(std::string(nsm::key_name(key))));
    }
    py::list conversion;
    for (int r = 0; r < nsm::FILE_ROLES; ++r) {
        const auto role = static_cast<nsm::FileRole>(r);
        for (const nsm::Key key : nsm::CONVERSION_FIELDS) {
            conversion.append(py::make_tuple(nsm::role_key_name(role, key), nsm::role_name(role),
                                             std::string(nsm::key_name(key))));
        }
    }
    return py::make_tuple(py::tuple(columns), py::tuple(conversion));
}

// The library's defaults, limits and frame classes, the row's columns and
// (key, Python class) of every failure kind, from the core's table.
void add_constants(py::module_& module) {
    module.attr("DEFAULT_DELAY") = nsm::DEFAULT_DELAY;
    module.attr("DEFAULT_COMFORT_NOISE_MAX_DB") = nsm::DEFAULT_COMFORT_NOISE_MAX_DB;
    module.attr("DEFAULT_PAUSE_THRESHOLD_DB") = nsm::DEFAULT_PAUSE_THRESHOLD_DB;
    module.attr("DEFAULT_MAX_DELAY") = nsm::DEFAULT_MAX_DELAY;
    module.attr("MAX_DELAY_LIMIT") = nsm::MAX_DELAY_LIMIT;
    module.attr("MIN_CONVERT_RATE") = nsm::MIN_CONVERT_RATE;
    module.attr("MAX_CONVERT_RATE") = nsm::MAX_CONVERT_RATE;
    module.attr("MEASUREMENT_RATE") = nsm::CONVERTED_RATE;
    module.attr("CAT_NOISE") = static_cast<int>(nsm::CAT_NOISE);
    module.attr("CAT_PAUSE") = static_cast<int>(nsm::CAT_PAUSE);
    module.attr("CAT_SPEECH_WEAK") = static_cast<int>(nsm::CAT_SPEECH_WEAK);
    module.attr("CAT_SPEECH_LOW") = static_cast<int>(nsm::CAT_SPEECH_LOW);
    module.attr("CAT_SPEECH_MID") = static_cast<int>(nsm::CAT_SPEECH_MID);
    module.attr("CAT_SPEECH_HIGH") = static_cast<int>(nsm::CAT_SPEECH_HIGH);
    module.attr("ROW_COLUMNS") = row_columns();
    py::list kinds;
    for (const nsm::FailureKindText& k : nsm::FAILURE_KINDS) {
        if (k.kind != nsm::FailureKind::none) kinds.append(py::make_tuple(k.key, k.python_class));
    }
    module.attr("FAILURE_KINDS") = py::tuple(kinds);
}

// Figures as printed and read back; everything else the Python side takes
// from the JSON object, named by the key table.
void add_result_class(py::module_& module) {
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
        .def_property_readonly("row", [](const Result& r) { return r.row; })
        .def_property_readonly("speech_levels", levels(&nsm::Measurement::speech_levels))
        .def_property_readonly("input_levels", levels(&nsm::Measurement::input_levels))
        .def_property_readonly("output_levels", levels(&nsm::Measurement::output_levels))
        .def_property_readonly("frame_categories", [](py::object self) {
            const nsm::Measurement& m = measurement(self.cast<const Result&>());
            return view(m.categories, m.frame_count, self);
        });
}

// One test on all cores, without the GIL.
py::object measure(const py::dict& d) {
    HeldTest held = test_of(d);
    held.test.threads = nsm::available_threads();
    Result r;
    {
        py::gil_scoped_release release;
        r = guarded_run(held.test);
    }
    return to_python(std::move(r));
}

// What --find-delays finds for a test, and a conversion's refusal.
struct FoundDelays {
    nsm::DelayEstimates estimates;
    nsm::analyze::FindDelaysResult report;
    nsm::ConvertedOutcome refusal;
};

// As ns_analyze --find-delays: both delays searched, whatever was given,
// the recordings read as the measurement reads them, one in another format
// refused unless converted. Runs without the GIL.
FoundDelays estimate_delays(const Test& test) {
    FoundDelays found;
    nsm::DelayEstimates& d = found.estimates;
    try {
        nsm::DelayOptions search = test.search;
        search.input_mode = nsm::DelayMode::search;
        search.output_mode = nsm::DelayMode::search;
        ArraySources given;
        const int refused_role = open_arrays(test, &given);
        if (refused_role >= 0) {
            found.refusal = refused_array(test, refused_role, given.arrays[refused_role]);
            d.file_status = nsm::SignalStatus::bad_wav_format;
        } else {
            d = nsm::estimate_converted_delays(test.names[0], test.names[1], test.names[2],
                                               search, test.conversion, given.sources,
                                               &found.refusal);
        }
        found.report = nsm::analyze::find_delays_report(
            d, test.names[0], test.names[1], test.names[2], true,
            nsm::analyze::conversion_error(found.refusal, test.conversion, test.wording),
            test.wording);
    } catch (const std::bad_alloc&) {
        d = nsm::DelayEstimates{};
        d.file_status = nsm::SignalStatus::alloc_failed;
        found.refusal = nsm::ConvertedOutcome{};
        found.report.error = "out of memory while estimating the delays";
    }
    return found;
}

// A file the estimator could not read, or one refused: a failure tuple,
// with the report's words (those of ns_analyze --find-delays).
py::object delays_failure(const Test& test, const FoundDelays& found) {
    const nsm::DelayEstimates& d = found.estimates;
    const nsm::ConvertedOutcome& refusal = found.refusal;
    py::object role = py::none();
    const bool refused =
        refusal.problem != nsm::ConversionProblem::none && refusal.problem_file >= 0;
    for (int k = 0; k < nsm::FILE_ROLES; ++k) {
        const bool named = refused ? refusal.problem_file == k
                                   : !d.file_name.empty() && test.names[k] == d.file_name;
        if (!named) continue;
        role = py::str(nsm::role_name(static_cast<nsm::FileRole>(k)));
        break;
    }
    const char* kind = refused ? kind_name(nsm::FailureKind::conversion_failed)
                               : kind_name(nsm::failure_kind_of(d.file_status));
    return py::make_tuple(kind, role, py::none(), py::bytes(found.report.error), py::none());
}

py::object find_delays(const py::dict& dict) {
    HeldTest held = test_of(dict);
    FoundDelays found;
    {
        py::gil_scoped_release release;
        found = estimate_delays(held.test);
    }
    if (found.estimates.file_status == nsm::SignalStatus::ok) {
        return py::object(py::str(found.report.out));
    }
    return delays_failure(held.test, found);
}

void add_batch_class(py::module_& module) {
    py::class_<Batch>(module, "Batch")
        .def(py::init([](const py::list& items, int jobs, bool stop_on_failure) {
                 std::vector<HeldTest> tests;
                 tests.reserve(items.size());
                 for (const py::handle item : items) {
                     tests.push_back(test_of(item.cast<py::dict>()));
                 }
                 return new Batch(std::move(tests), std::max(jobs, 1), stop_on_failure);
             }),
             py::arg("tests"), py::arg("jobs"), py::arg("stop_on_failure"))
        .def("__len__", &Batch::size)
        .def("next", &Batch::next, py::arg("ordered"), py::arg("timeout"),
             "('result', index, Result or failure tuple), ('wait', None, None) or "
             "('end', None, None).")
        .def("close", &Batch::close, "Starts no further test and waits for those running.");
}

}  // namespace

PYBIND11_MODULE(_nsmeasure, module) {
    module.doc() = "The measurement library behind nsmeasure (use the nsmeasure package).";
    module.attr("__version__") = nsm::analyze::version_number();
    add_evaluation(module);
    add_constants(module);
    add_result_class(module);
    module.def("measure", &measure, "One test: a Result, or the failure as a tuple.");
    module.def("find_delays", &find_delays,
               "Delay estimates of a test: the JSON of ns_analyze --find-delays, or the failure "
               "as a tuple when a file cannot be read.");
    add_batch_class(module);
}
