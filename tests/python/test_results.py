"""Results that travel: equality, copies, pickles through a process pool,
rows for pandas, and results that keep the figures only."""

import copy
import errno
import multiprocessing
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import nsmeasure
from conftest import EXAMPLE_FILES, NS_ANALYZE, figures_of, synthetic


def measured_in_a_worker(seed):
    return nsmeasure.measure(*synthetic(seed, seconds=3.0), output_delay=seed)


def test_equal_results_compare_equal_and_others_do_not(examples, example_arrays):
    a = nsmeasure.measure(*examples)
    b = nsmeasure.measure(*examples)
    assert a == b and not (a != b) and a is not b
    # Another setting, other recordings, other names, the frames dropped.
    assert a != nsmeasure.measure(*examples, output_delay=1)
    assert a != nsmeasure.measure(*example_arrays)
    assert a != nsmeasure.measure(*examples, keep_frames=False)
    assert a != "29.573303" and a != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(a)
    # nan figures are equal to themselves here, as the printed "nan" is.
    speech, noisy, out = example_arrays
    quiet = nsmeasure.measure(speech, noisy, out, pause_threshold=-25.0)
    assert quiet == nsmeasure.measure(speech, noisy, out, pause_threshold=-25.0)


def test_copies_and_pickles_are_equal_and_read_only(examples):
    r = nsmeasure.measure(*examples, output_delay=3)
    for other in (copy.copy(r), copy.deepcopy(r),
                  pickle.loads(pickle.dumps(r, protocol=pickle.HIGHEST_PROTOCOL)),
                  pickle.loads(pickle.dumps(r, protocol=2))):
        assert other == r and other is not r
        assert figures_of(other) == figures_of(r)
        assert other.as_dict() == r.as_dict() and other.as_row() == r.as_row()
        assert other.warnings == r.warnings and other.bands == r.bands
        for name in ("speech_levels", "input_levels", "output_levels", "frame_categories"):
            a, b = getattr(other, name), getattr(r, name)
            assert np.array_equal(a, b) and a.dtype == b.dtype and not a.flags.writeable
    # A pickle holds the frames it was measured with, or only the figures.
    small = pickle.dumps(nsmeasure.measure(*examples, keep_frames=False))
    assert len(small) < 8000
    assert len(pickle.dumps(r)) - len(small) > r.frame_count * (3 * 8 + 2)


def test_results_come_back_from_a_process_pool():
    seeds = [3, 4, 5, 6]
    expected = [measured_in_a_worker(s) for s in seeds]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        returned = pool.map(measured_in_a_worker, seeds)
    assert returned == expected
    assert [figures_of(r) for r in returned] == [figures_of(r) for r in expected]
    # Errors too.
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        error = pool.apply(nsmeasure.measure_batch, ([(EXAMPLE_FILES[0], "missing.raw",
                                                      EXAMPLE_FILES[2])],))[0]
    assert isinstance(error, nsmeasure.OpenError)
    assert (error.file_name, error.role, error.index, error.errno) == (
        "missing.raw", "input", 0, errno.ENOENT)
    assert error.as_row()["status"] == "error" and error.as_row()["input"] == "missing.raw"


def test_rows_have_the_csv_columns_and_go_into_pandas(tmp_path, examples):
    pandas = pytest.importorskip("pandas")
    missing = str(tmp_path / "missing.raw")
    tests = [examples, (examples[0], missing, examples[2]), examples[:2],
             (*examples, 80, -3)]
    results = nsmeasure.measure_batch(tests, jobs=2, auto_delays=False)
    rows = nsmeasure.rows(results)
    # ns_analyze --batch on the same tests: the same columns, the same values.
    manifest = tmp_path / "tests.tsv"
    manifest.write_text("".join("\t".join(map(str, t)) + "\n"
                                for t in (examples, (examples[0], missing, examples[2]),
                                          (*examples, 80, -3))))
    run = subprocess.run([NS_ANALYZE, "--batch", str(manifest)], capture_output=True,
                         text=True, check=False)
    assert run.returncode == 1, run.stderr
    header, *csv_rows = run.stdout.splitlines()
    columns = header.split(",")
    assert all(list(row) == columns for row in rows)
    frame = pandas.DataFrame(rows)
    assert list(frame.columns) == columns and len(frame) == 4
    assert list(frame["status"]) == ["ok", "error", "error", "ok"]
    assert frame["tnlr_db"][0] == 29.573303 and frame["output_delay"][3] == -3
    assert frame["error"][1] == f"cannot open the input file {missing}: no such file or directory"
    assert frame["error"][2].startswith("test 2: expected (speech, input, output)")
    assert frame["speech"][2] is None  # a test of two items names no recordings
    bad = nsmeasure.measure_batch([(examples[0], np.zeros(4, np.uint8), examples[2])])[0]
    assert isinstance(bad, nsmeasure.ArgumentError)
    assert [bad.as_row()[k] for k in ("speech", "input", "output", "status")] == [
        examples[0], "<input array>", examples[2], "error"]
    # The figures as the CSV prints them, row for row.
    for row, line in zip([rows[0], rows[1], rows[3]], csv_rows):
        fields = dict(zip(columns, line.split(",")))
        for key in ("tnlr_db", "nplr_db", "snri_db", "dsn_db"):
            assert (fields[key] == "" and row[key] is None) or float(fields[key]) == row[key]
        assert fields["status"] == row["status"]
    # With conversion, each recording's columns follow.
    converted = nsmeasure.measure(*examples, convert=True).as_row()
    assert list(converted)[-12:] == [f"{r}_{k}" for r in ("speech", "input", "output")
                                     for k in ("format", "sample_rate", "converted",
                                               "clipped_samples")]
    with pytest.raises(TypeError, match="rows"):
        nsmeasure.rows([results[0], "not a result"])


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's allocator keeps freed memory in quarantine: "
                           "the process's size says nothing of what the results hold")
def test_figures_only_keeps_a_batch_of_hours_small():
    # Twenty one-hour tests: the results hold their figures and statistics,
    # some kilobytes each, rather than some 9 MB of per-frame arrays each.
    script = f"""
import ctypes, gc, sys, numpy as np, nsmeasure
def rss():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return [int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmRSS")][0]
hour = [np.tile(np.fromfile(f, dtype="<i2"), 254) for f in {list(EXAMPLE_FILES)!r}]
for keep in (False, True):
    nsmeasure.measure_batch([hour], keep_frames=keep)
    before = rss()
    results = nsmeasure.measure_batch([hour] * 20, keep_frames=keep, jobs=4)
    held = (rss() - before) / 2**20
    print(keep, results[0].frame_count, results[0].has_frames, len(results))
    print(held < 10 if not keep else held > 150)
    del results
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ, timeout=120, check=False)
    assert run.stdout.splitlines() == ["False 360172 False 20", "True",
                                       "True 360172 True 20", "True"], run.stderr


def test_a_figures_only_result(examples):
    full = nsmeasure.measure(*examples)
    small = nsmeasure.measure(*examples, keep_frames=False)
    assert figures_of(small) == figures_of(full) and small.as_dict() == full.as_dict()
    assert (small.has_frames, full.has_frames) == (False, True)
    for name in ("speech_levels", "input_levels", "output_levels", "frame_categories"):
        with pytest.raises(ValueError, match="keep_frames=False"):
            getattr(small, name)
    with pytest.raises(TypeError, match="keep_frames"):
        nsmeasure.measure(*examples, keep_frames="no")
