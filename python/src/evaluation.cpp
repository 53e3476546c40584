// The extension's part for whole evaluations: test sets made from a
// description, and a Python callable run as the suppressor of a made set's
// batch, through the library's own set maker and suppressor runner.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "apps/ns_analyze/batch.h"
#include "report/version.h"
#include "results/merge.h"
#include "apps/ns_analyze/suppress/suppress.h"
#include "testset/testset.h"

namespace py = pybind11;

// Adds four functions to the Python module: one makes a test set, two read and write recordings,
// and one runs a whole evaluation. Problems the library reports, such as an unreadable plan or
// manifest, come back as values in the returned tuple or string, not as Python exceptions. Each
// function converts its arguments while it holds the GIL, lets go of it for the library's work,
// and takes it back before building Python objects. The evaluation runs the Python callable over
// the manifest's tests first, then measures the same tests and collects the rows as CSV text.
void add_evaluation(py::module_& module);

namespace {

py::tuple made_tuple(const nsm::testset::Made& made) {
    std::vector<std::string> names;
    for (const nsm::testset::MadeTest& t : made.tests) names.push_back(t.name);
    return py::make_tuple(made.ok, made.errors, made.warnings, names);
}

}  // namespace

void add_evaluation(py::module_& module) {
    module.def(
        "make_tests",
        [](const std::string& text, const std::string& name, const std::string& folder,
           bool from_file, const std::string& dir, bool force) {
            // Declared outside the inner block so that both outlive the GIL's release and can be
            // turned into Python objects afterwards.
            nsm::testset::PlanRead read;
            nsm::testset::Made made;
            {
                py::gil_scoped_release release;
                // With from_file, `name` is the plan's path, and `text` and `folder` go unused;
                // otherwise the plan is parsed from `text`.
                read = from_file ? nsm::testset::read_plan(name)
                                 : nsm::testset::parse_plan(text, name, folder);
                if (read.ok) {
                    made = nsm::testset::make_test_set(
                        read.plan, dir, {force, nsm::analyze::version_number()});
                }
            }
            // An unreadable plan never reaches make_test_set, so its errors are moved into the
            // otherwise untouched `made`, and Python gets the same four-part tuple either way.
            if (!read.ok) {
                made.errors = read.errors;
            }
            return made_tuple(made);
        },
        "Makes a test set: (ok, errors, warnings, test names).");

    module.def(
        "read_recording",
        [](const std::string& path, int rate) {
            nsm::testset::Recording r;
            {
                py::gil_scoped_release release;
                r = nsm::testset::read_recording(path, "the input file " + path, rate);
            }
            if (!r.ok) return py::make_tuple(py::none(), r.error);
            // Allocated only once the GIL is held again. A recording read without samples gives an
            // empty array, not None, so None alone marks a failure.
            py::array_t<int16_t> a(static_cast<py::ssize_t>(r.samples.size()));
            std::copy(r.samples.begin(), r.samples.end(), a.mutable_data());
            return py::make_tuple(a, "");
        },
        "A recording's 16-bit samples at `rate`: (array, '') or (None, the problem).");

    module.def(
        "write_wav",
        [](const std::string& path, const py::array_t<int16_t, py::array::c_style>& samples, int rate) {
            // Copied while the GIL is held, so the write below touches no Python memory. c_style
            // makes the data contiguous, and without forcecast an array of floats is refused
            // rather than truncated.
            const std::vector<int16_t> v(samples.data(), samples.data() + samples.size());
            py::gil_scoped_release release;
            return nsm::testset::write_wav(path, v, 0, rate);
        },
        "Writes a 16-bit mono WAV file; the problem, empty when written.");

    module.def(
        "evaluate",
        [](const std::string& manifest_name, const std::string& run, int jobs, bool convert,
           const py::function& suppress) {
            using namespace nsm::analyze;
            Manifest manifest = read_manifest(manifest_name, nsm::MeasurementOptions{});
            if (!manifest.ok) return py::make_tuple(false, manifest.error, "", py::list());
            // An empty string means the folder is ready. Like the manifest's refusal above, a
            // problem returns the full four-part tuple, with no CSV and no tests.
            if (const std::string e = nsm::suppress::make_run_folder(run); !e.empty()) {
                return py::make_tuple(false, e, "", py::list());
            }
            // Replaces the delay and conversion choices of every test. `convert` must match the
            // flag given to csv_header below, or rows and header could differ in columns.
            for (BatchTest& t : manifest.tests) {
                t.delays.automatic = nsm::AutoDelays{true, true};
                t.conversion.convert = convert;
            }
            nsm::suppress::Suppressor s;
            s.text = "python";
            s.callable = [&suppress](const std::string& input, int rate,
                                     const std::string& output) -> std::string {
                // Taken outside the try, so the GIL is still held in the handlers, where the
                // Python error's text is read and the error released.
                py::gil_scoped_acquire hold;
                // Called on the runner's threads: nothing may escape them.
                try {
                    return suppress(input, rate, output).cast<std::string>();
                } catch (py::error_already_set& e) {
                    return std::string("the suppressor failed: ") + e.what();
                } catch (const py::cast_error&) {
                    return "the suppressor's wrapper returned no text";
                }
            };
            std::string csv = csv_header(manifest.tag_keys, convert);
            {
                // The callable takes the GIL on the runner's threads; holding it here while they
                // work would block them.
                py::gil_scoped_release release;
                nsm::suppress::suppress_batch(s, run, &manifest.tests, jobs, {});
                const std::size_t failed = run_batch(manifest.tests, jobs, false,
                                                     [&](const std::string& row) {
                                                         csv += row;
                                                         return true;
                                                     },
                                                     nullptr);
                // Ended as the batch ends its output: the readers check the line.
                csv += batch_end_line({manifest.tests.size(), failed}, false);
            }
            py::list tests;
            for (const BatchTest& t : manifest.tests) {
                tests.append(py::make_tuple(t.speech_path, t.input_path, t.output_path, t.error));
            }
            // True even when tests failed: with 10 tests and 2 failures the end line is given 10
            // and 2, and this stays true.
            return py::make_tuple(true, "", csv, tests);
        },
        "Runs `suppress(input, rate, output)` on every test of a manifest and measures the "
        "outputs: (ok, error, the batch's CSV, (speech, input, output, error) per test).");
}
