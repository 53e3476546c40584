"""Whole evaluations: test sets made from speech and noise, and a suppressor
written in Python run on every test of a set and measured.

``make_tests`` is ``ns_analyze --make-tests``; ``evaluate`` is ``ns_analyze
--batch MANIFEST --suppressor ... --outputs RUN`` with a Python callable as
the suppressor. Both run the library's own code: the same set maker, the
same runner (outputs written to a temporary name and checked before they
are renamed into place) and the same measurement with estimated delays.
"""

from __future__ import annotations

import csv
import io
import json
import os
import tempfile

import numpy as np

from . import _nsmeasure

# The batch columns that hold numbers (the rest are text).
_FLOAT_COLUMNS = ("tnlr_db", "nplr_db", "snri_db", "dsn_db", "asl_db")
_INT_COLUMNS = ("pause_frames", "input_delay", "output_delay")
_MEASUREMENT_RATE = 8000
_PCM16_SCALE = 32768


class TestSetError(Exception):
    """A test-set description that cannot be made into a set.

    ``errors`` holds every problem, one line each, as ``ns_analyze
    --make-tests`` prints them; nothing was written.
    """

    __test__ = False  # not a test class, whatever pytest thinks of the name

    def __init__(self, errors):
        self.errors = list(errors)
        super().__init__("\n".join(self.errors))


class TestSet(list):
    """The names of the tests of a made set, in manifest order, with the
    set's ``manifest`` path and the ``warnings`` of making it."""

    __test__ = False

    def __init__(self, names, manifest, warnings):
        super().__init__(names)
        self.manifest = manifest
        self.warnings = list(warnings)


def make_tests(description, dir, *, force: bool = False) -> TestSet:
    """Makes the test set that ``description`` describes in the folder ``dir``.

    ``description`` is a dict (its relative names taken from the working
    directory) or the path of its JSON file (names relative to the
    file's folder). ``force`` replaces the content of a folder that is not
    empty. Raises TestSetError, with every problem, when the set cannot be
    made; then nothing is written.
    """
    dir = os.fsdecode(dir)
    if isinstance(description, dict):
        ok, errors, warnings, names = _nsmeasure.make_tests(
            json.dumps(description), "the test-set description", "", False, dir, force)
    else:
        ok, errors, warnings, names = _nsmeasure.make_tests(
            "", os.fsdecode(description), "", True, dir, force)
    if not ok:
        raise TestSetError(errors)
    return TestSet(names, os.path.join(dir, "manifest.tsv"), warnings)


class Evaluation(list):
    """The results of ``evaluate``, as ``measure_batch`` returns them: a
    Result for each test in manifest order, or the Error of a test that
    failed (its suppressor included) in its place.

    ``rows()`` gives the batch's CSV rows as dicts with the CSV's keys
    (numbers as numbers, ``None`` where the CSV is empty), ready for
    ``pandas.DataFrame(evaluation.rows())``; ``csv`` is that CSV text (its
    last line the batch's end line) and
    ``outputs`` the folder that holds each test's output.wav.
    """

    def __init__(self, results, csv_text, outputs):
        super().__init__(results)
        self.csv = csv_text
        self.outputs = outputs

    def rows(self) -> list:
        out = []
        # The last line ends the batch ("# ns_analyze batch ends: ..."): no row.
        lines = (line for line in io.StringIO(self.csv) if not line.startswith("# ns_analyze batch ends: "))
        for row in csv.DictReader(lines):
            for key, value in row.items():
                if value == "":
                    row[key] = None
                elif key in _FLOAT_COLUMNS:
                    row[key] = float(value)
                elif key in _INT_COLUMNS:
                    row[key] = int(value)
            out.append(row)
        return out


def _samples16(name: str, y, length: int) -> np.ndarray:
    """The callable's output as int16: int16 as it is, floats on soundfile's
    scale (int16 / 32768) rounded half away from zero; a value past full
    scale or not a number is refused rather than clipped unseen."""
    a = np.asarray(y)
    if a.ndim != 1 or a.shape[0] != length:
        raise ValueError(f"the suppressor returned {a.shape} for an input of ({length},): "
                         f"it must return a 1-D array of the input's length")
    if a.dtype == np.int16:
        return np.ascontiguousarray(a)
    if a.dtype.kind == "f":
        scaled = a.astype(np.float64) * _PCM16_SCALE
        if not np.all(np.isfinite(scaled)):
            raise ValueError("the suppressor returned samples that are not numbers")
        r = np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)
        if r.size and (r.max() > 32767 or r.min() < -32768):
            raise ValueError("the suppressor returned samples past full scale")
        return r.astype(np.int16)
    raise ValueError(f"the suppressor returned {a.dtype} samples: int16 or floats expected")


def evaluate(suppress, manifest, outputs=None, jobs=None) -> Evaluation:
    """Runs ``suppress`` on the input of every test of ``manifest`` and
    measures its outputs with the estimated delays.

    ``suppress`` takes the input as an int16 numpy array at the test's rate
    and returns an array of the same length (int16, or floats as soundfile
    reads them). Each output is written to ``outputs/<test>/output.wav``
    (``outputs`` defaults to a new temporary folder, kept); a test whose
    callable raises or returns the wrong length is an Error in its place.
    Sets at another rate than 8000 Hz are measured through conversion.
    """
    manifest = os.fsdecode(manifest)
    if outputs is None:
        outputs = tempfile.mkdtemp(prefix="nsmeasure-run-")
    outputs = os.fsdecode(outputs)
    if jobs is None:
        jobs = os.cpu_count() or 1
    jobs = int(jobs)
    if jobs < 1:
        raise ValueError(f"jobs: expected at least 1, got {jobs}")
    rates = set()
    interrupted = []

    def run_one(input_path, rate, output_path):
        rates.add(rate)
        x, problem = _nsmeasure.read_recording(input_path, rate)
        if x is None:
            return problem
        try:
            y = _samples16("output", suppress(x), len(x))
        except Exception as e:  # the test fails, the rest go on
            return f"the suppressor raised {type(e).__name__}: {e}"
        except BaseException as e:  # an interrupt ends the evaluation
            interrupted.append(e)
            return "the evaluation was interrupted"
        written = _nsmeasure.write_wav(output_path, y, rate)
        return "" if not written else f"cannot write {output_path}: {written}"

    convert = _set_rate(manifest) != _MEASUREMENT_RATE
    ok, error, csv_text, tests = _nsmeasure.evaluate(manifest, outputs, jobs, convert, run_one)
    if interrupted:
        raise interrupted[0]
    if not ok:
        from . import Error
        raise Error(error)
    from . import measure_batch, Error
    measured = [(s, i, o) for (s, i, o, e) in tests if not e]
    results = iter(measure_batch(measured, jobs=jobs, auto_delays=True, convert=convert))
    out = [Error(e) if e else next(results) for (s, i, o, e) in tests]
    return Evaluation(out, csv_text, outputs)


def _set_rate(manifest: str) -> int:
    """The rate of a made set, from its testset.json beside the manifest
    (8000 Hz for a manifest that has none)."""
    record = os.path.join(os.path.dirname(manifest) or ".", "testset.json")
    try:
        with open(record, encoding="utf-8") as f:
            return int(json.load(f).get("rate", _MEASUREMENT_RATE))
    except (OSError, ValueError, AttributeError):
        return _MEASUREMENT_RATE
