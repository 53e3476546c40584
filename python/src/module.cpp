// The extension module behind the nsmeasure package: the library's
// measurement of three recordings (files, or 16-bit samples in memory), one
// test at a time or many on worker threads, without the GIL while they run.
// Arguments arrive checked and converted by the package's Python side.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/run.h"

namespace py = pybind11;

namespace {

constexpr int ROLES = 3;
constexpr const char* ROLE_NAMES[ROLES] = {"speech", "input", "output"};
constexpr int NO_ROLE = -1;
constexpr int MAX_CATEGORY = nsm::CAT_SPEECH_HIGH;

// Stands in for the samples of an empty array, whose data pointer may be
// null: a null pointer would mean "read the file".
constexpr unsigned char NO_SAMPLES[1] = {0};

// One test as the Python side hands it over.
struct Test {
    std::string names[ROLES];  // a path's bytes, or a label for an array
    bool in_memory[ROLES] = {false, false, false};
    nsm::MemoryRecordings memory;
    nsm::MeasurementOptions options;
};

// The four figures read back from ns_measure's own report line, so that they
// are exactly the published ones.
struct Figures {
    double tnlr = 0.0, nplr = 0.0, snri = 0.0, dsn = 0.0;
    std::string line;
};

Figures figures_of(const nsm::ResultMeasures& result) {
    Figures f;
    f.line = nsm::format_report(result);
    if (!f.line.empty() && f.line.back() == '\n') f.line.pop_back();
    double* fields[] = {&f.tnlr, &f.nplr, &f.snri, &f.dsn};
    const char* p = f.line.c_str();
    for (double* field : fields) {
        char* end = nullptr;
        *field = std::strtod(p, &end);
        p = end;
        if (*p == ',') ++p;
    }
    return f;
}

struct Result {
    nsm::Measurement m;
    Figures figures;
    std::string names[ROLES];
    bool in_memory[ROLES] = {false, false, false};
    int64_t category_counts[MAX_CATEGORY + 1] = {};
};

struct Outcome {
    bool ok = false;
    Result result;
    nsm::Failure failure;
};

Outcome run_test(const Test& test) {
    Outcome out;
    try {
        const bool any_memory = test.in_memory[0] || test.in_memory[1] || test.in_memory[2];
        nsm::RunOutcome run =
            nsm::run_measurement(test.names[0], test.names[1], test.names[2], test.options,
                                 any_memory ? &test.memory : nullptr, nsm::SpeechLevels::keep);
        out.ok = run.ok();
        out.failure = run.failure;
        out.result.m = std::move(run.measurement);
    } catch (const std::bad_alloc&) {
        out.ok = false;
        out.failure = nsm::Failure{nsm::FailureKind::alloc_failed, ""};
    }
    Result& r = out.result;
    for (int k = 0; k < ROLES; ++k) {
        r.names[k] = test.names[k];
        r.in_memory[k] = test.in_memory[k];
    }
    if (out.ok) {
        r.figures = figures_of(r.m.result);
        const int64_t n = std::min<int64_t>(r.m.frame_count,
                                            static_cast<int64_t>(r.m.categories.size()));
        for (int64_t i = 0; i < n; ++i) {
            const nsm::FrameCategory c = r.m.categories[static_cast<std::size_t>(i)];
            if (c >= 0 && c <= MAX_CATEGORY) ++r.category_counts[c];
        }
    }
    return out;
}

int role_of(const Result& r, const std::string& name) {
    for (int k = 0; k < ROLES; ++k) {
        if (r.names[k] == name) return k;
    }
    return NO_ROLE;
}

std::string open_problem(const std::string& name) {
    std::error_code error;
    if (std::filesystem::is_directory(name, error)) return "it is a directory";
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) {
        std::string reason = std::error_code(errno, std::generic_category()).message();
        for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return reason;
    }
    std::fclose(file);
    return "its size cannot be taken";
}

// A failure as the Python side raises it: (kind, role, file name, reason,
// message). The file name is None for an array and where none is named.
py::tuple failure_tuple(const Outcome& out) {
    const nsm::Failure& f = out.failure;
    const Result& r = out.result;
    const int role = f.file_name.empty() ? NO_ROLE : role_of(r, f.file_name);
    const bool array = role != NO_ROLE && r.in_memory[role];
    const std::string what = role == NO_ROLE ? "file " + f.file_name
                             : array         ? std::string("the ") + ROLE_NAMES[role] + " array"
                                             : std::string("the ") + ROLE_NAMES[role] + " file " +
                                           f.file_name;
    std::string kind, reason, message;
    switch (f.kind) {
        case nsm::FailureKind::none:
            break;
        case nsm::FailureKind::open_failed:
            kind = "open";
            reason = open_problem(f.file_name);
            message = "cannot open " + what + ": " + reason;
            break;
        case nsm::FailureKind::read_failed:
            kind = "read";
            reason = "it holds fewer bytes than its size promised";
            message = "cannot read " + what + " to its end: " + reason;
            break;
        case nsm::FailureKind::bad_wav_format:
            kind = "format";
            reason = "not a 16-bit mono 8000 Hz PCM WAV file: its header declares another format";
            message = what + " is " + reason;
            break;
        case nsm::FailureKind::alloc_failed:
            if (role != NO_ROLE && r.m.files[role].size >= 0 && r.m.files[role].byte_length < 0) {
                kind = "too_short";
                reason = array ? "shorter than its delay (" +
                                     std::to_string(r.m.files[role].size / nsm::BYTES_PER_SAMPLE) +
                                     " samples)"
                               : "shorter than its header and delay (" +
                                     std::to_string(r.m.files[role].size) + " bytes)";
            } else {
                kind = "memory";
                reason = "out of memory";
            }
            message = what + " is " + reason;
            if (kind == "memory") {
                message = role == NO_ROLE ? "out of memory while classifying the frames"
                                          : "out of memory while reading " + what;
            }
            break;
        case nsm::FailureKind::not_enough_noise_frames:
            kind = "not_enough_noise";
            reason = std::to_string(r.m.noise.pause_count) +
                     " usable speech-pause frames, " + std::to_string(nsm::MIN_PAUSE_FRAMES) +
                     " needed";
            message = "not enough noise: " + reason;
            break;
    }
    if (kind.empty()) {
        kind = "other";
        reason = message = "the measurement failed";
    }
    py::object name = py::none();
    if (role != NO_ROLE && !array) name = py::bytes(f.file_name);
    py::object role_name = role == NO_ROLE ? py::object(py::none()) : py::str(ROLE_NAMES[role]);
    return py::make_tuple(kind, role_name, name, reason, message);
}

// A read-only view of the library's own array, kept alive by `owner`.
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
// comfort_noise, pause_threshold); an array entry is None for a path.
struct HeldTest {
    Test test;
    py::object arrays[ROLES];  // keeps the samples alive while the test runs
};

HeldTest test_of(const py::tuple& t) {
    HeldTest held;
    Test& test = held.test;
    const py::tuple names = t[0].cast<py::tuple>();
    const py::tuple arrays = t[1].cast<py::tuple>();
    for (int k = 0; k < ROLES; ++k) {
        test.names[k] = names[k].cast<std::string>();
        if (!arrays[k].is_none()) {
            auto samples = arrays[k].cast<py::array_t<int16_t, py::array::c_style>>();
            held.arrays[k] = samples;
            test.in_memory[k] = true;
            test.memory.data[k] = samples.size() > 0
                                      ? reinterpret_cast<const unsigned char*>(samples.data())
                                      : NO_SAMPLES;
            test.memory.size[k] = static_cast<std::size_t>(samples.size()) * sizeof(int16_t);
        }
    }
    nsm::MeasurementOptions& o = test.options;
    o.input_delay = t[2].cast<int32_t>();
    o.output_delay = t[3].cast<int32_t>();
    const double x = t[4].cast<double>();
    const double y = t[5].cast<double>();
    o.comfort_noise_max_db = x > nsm::COMFORT_NOISE_LIMIT_DB ? nsm::COMFORT_NOISE_LIMIT_DB : x;
    o.pause_threshold_db = y > nsm::PAUSE_THRESHOLD_LIMIT_DB ? nsm::PAUSE_THRESHOLD_LIMIT_DB : y;
    return held;
}

py::object to_python(Outcome&& out) {
    if (!out.ok) return failure_tuple(out);
    return py::cast(std::move(out.result));
}

// Runs every test on `jobs` threads, each taking the next test not yet
// taken. With stop_on_failure no test is taken after one has failed; all
// tests before the first failure have been taken by then, so that failure
// is the first in input order, whichever thread saw it.
std::vector<Outcome> run_all(const std::vector<HeldTest>& tests, int jobs, bool stop_on_failure,
                             std::vector<char>* ran) {
    const std::size_t n = tests.size();
    std::vector<Outcome> outcomes(n);
    ran->assign(n, 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto work = [&] {
        for (;;) {
            if (stop.load()) return;
            const std::size_t i = next.fetch_add(1);
            if (i >= n) return;
            outcomes[i] = run_test(tests[i].test);
            (*ran)[i] = 1;
            if (stop_on_failure && !outcomes[i].ok) stop.store(true);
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
    return outcomes;
}

}  // namespace

PYBIND11_MODULE(_nsmeasure, module) {
    module.doc() = "The measurement library behind nsmeasure (use the nsmeasure package).";
    module.attr("__version__") = NSM_VERSION;
    module.attr("MIN_PAUSE_FRAMES") = nsm::MIN_PAUSE_FRAMES;

    py::class_<Result>(module, "Result")
        .def_property_readonly("tnlr", [](const Result& r) { return r.figures.tnlr; })
        .def_property_readonly("nplr", [](const Result& r) { return r.figures.nplr; })
        .def_property_readonly("snri", [](const Result& r) { return r.figures.snri; })
        .def_property_readonly("dsn", [](const Result& r) { return r.figures.dsn; })
        .def_property_readonly("report_line", [](const Result& r) { return r.figures.line; })
        .def_property_readonly("asl", [](const Result& r) { return r.m.asl_db; })
        .def_property_readonly("activity", [](const Result& r) { return r.m.activity_factor; })
        .def_property_readonly("speech_frames", [](const Result& r) { return r.m.speech_frames; })
        .def_property_readonly("frame_count", [](const Result& r) { return r.m.frame_count; })
        .def_property_readonly("frame_count_set_by",
                               [](const Result& r) {
                                   return ROLE_NAMES[static_cast<int>(r.m.frame_count_set_by)];
                               })
        .def_property_readonly("settings",
                               [](const Result& r) {
                                   const nsm::MeasurementOptions& o = r.m.options;
                                   return py::make_tuple(o.input_delay, o.output_delay,
                                                         o.comfort_noise_max_db,
                                                         o.pause_threshold_db);
                               })
        .def_property_readonly("thresholds",
                               [](const Result& r) {
                                   const nsm::ClassThresholds& t = r.m.thresholds;
                                   return py::make_tuple(t.high_db, t.mid_db, t.low_db, t.weak_db);
                               })
        .def_property_readonly("category_counts",
                               [](const Result& r) {
                                   std::vector<int64_t> counts(std::begin(r.category_counts),
                                                               std::end(r.category_counts));
                                   return counts;
                               })
        .def_property_readonly("bands",
                               [](const Result& r) {
                                   py::list bands;
                                   const nsm::BandStats* stats[] = {&r.m.high, &r.m.mid, &r.m.low};
                                   const nsm::BandSnr* snrs[] = {&r.m.high_snr, &r.m.mid_snr,
                                                                 &r.m.low_snr};
                                   for (int b = 0; b < 3; ++b) {
                                       bands.append(py::make_tuple(
                                           stats[b]->count, stats[b]->mean_input_db,
                                           stats[b]->mean_output_db, snrs[b]->input_snr_db,
                                           snrs[b]->output_snr_db, snrs[b]->improvement_db));
                                   }
                                   return bands;
                               })
        .def_property_readonly("noise",
                               [](const Result& r) {
                                   const nsm::NoiseStats& s = r.m.noise;
                                   return py::make_tuple(s.pause_count, s.noise_input_db,
                                                         s.noise_output_db, s.nplr_db,
                                                         s.tnlr_count, s.tnlr_db);
                               })
        .def_property_readonly("files",
                               [](const Result& r) {
                                   py::list files;
                                   for (int k = 0; k < ROLES; ++k) {
                                       const nsm::SignalFileFacts& f = r.m.files[k];
                                       files.append(py::make_tuple(
                                           r.in_memory[k] ? py::object(py::none())
                                                          : py::object(py::bytes(r.names[k])),
                                           f.size, f.byte_length));
                                   }
                                   return files;
                               })
        .def_property_readonly("speech_levels",
                               [](py::object self) {
                                   const Result& r = self.cast<const Result&>();
                                   return view(r.m.speech_levels, r.m.frame_count, self);
                               })
        .def_property_readonly("input_levels",
                               [](py::object self) {
                                   const Result& r = self.cast<const Result&>();
                                   return view(r.m.input_levels, r.m.frame_count, self);
                               })
        .def_property_readonly("output_levels",
                               [](py::object self) {
                                   const Result& r = self.cast<const Result&>();
                                   return view(r.m.output_levels, r.m.frame_count, self);
                               })
        .def_property_readonly("frame_categories", [](py::object self) {
            const Result& r = self.cast<const Result&>();
            return view(r.m.categories, r.m.frame_count, self);
        });

    module.def(
        "measure",
        [](const py::tuple& t) {
            HeldTest held = test_of(t);
            Outcome out;
            {
                py::gil_scoped_release release;
                out = run_test(held.test);
            }
            return to_python(std::move(out));
        },
        "One test: a Result, or the failure as a tuple.");

    module.def(
        "measure_batch",
        [](const py::list& items, int jobs, bool stop_on_failure) {
            std::vector<HeldTest> tests;
            tests.reserve(items.size());
            for (const py::handle item : items) tests.push_back(test_of(item.cast<py::tuple>()));
            std::vector<char> ran;
            std::vector<Outcome> outcomes = run_all(tests, jobs, stop_on_failure, &ran);
            py::list results;
            for (std::size_t i = 0; i < outcomes.size(); ++i) {
                results.append(ran[i] ? to_python(std::move(outcomes[i])) : py::object(py::none()));
            }
            return results;
        },
        "Many tests on worker threads: a Result or a failure tuple for each, None for a test "
        "not run after a failure when stop_on_failure is set.");
}
