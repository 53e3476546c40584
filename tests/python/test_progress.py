"""Batches as they run: progress calls, results as they finish, leaving
early, Ctrl-C, and failures (of measuring or of arguments) in place."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import nsmeasure
from conftest import EXAMPLE_FILES, figures_of, synthetic


def cases(count):
    tests = [(*synthetic(seed, seconds=2.0 + seed % 3), seed, -seed) for seed in range(count)]
    expected = [figures_of(nsmeasure.measure(*t[:3], input_delay=t[3], output_delay=t[4]))
                for t in tests]
    return tests, expected


@pytest.mark.parametrize("jobs", [1, 4])
def test_progress_is_called_once_per_test_in_the_calling_thread(jobs):
    import threading
    tests, expected = cases(7)
    tests.insert(3, (EXAMPLE_FILES[0], "missing.raw", EXAMPLE_FILES[2]))
    calls = []
    def progress(done, total):
        calls.append((done, total, threading.get_ident()))
    results = nsmeasure.measure_batch(tests, jobs=jobs, progress=progress)
    assert [(d, t) for d, t, _ in calls] == [(i, 8) for i in range(1, 9)]
    assert {ident for _, _, ident in calls} == {threading.get_ident()}
    assert isinstance(results[3], nsmeasure.OpenError)
    assert [figures_of(r) for i, r in enumerate(results) if i != 3] == expected
    with pytest.raises(TypeError, match="progress"):
        nsmeasure.measure_batch(tests, progress=5)


def test_an_exception_in_progress_stops_the_batch():
    def progress(done, total):
        if done == 2:
            raise RuntimeError("enough")
    with pytest.raises(RuntimeError, match="enough"):
        nsmeasure.measure_batch([EXAMPLE_FILES] * 50, jobs=2, progress=progress)


@pytest.mark.parametrize("jobs", [1, 3])
def test_results_in_order_or_as_they_finish(jobs):
    tests, expected = cases(9)
    in_order = list(nsmeasure.measure_iter(tests, jobs=jobs))
    assert [figures_of(r) for r in in_order] == expected
    pairs = list(nsmeasure.measure_iter(tests, jobs=jobs, ordered=False))
    assert sorted(i for i, _ in pairs) == list(range(9))
    assert {i: figures_of(r) for i, r in pairs} == dict(enumerate(expected))
    # A failure, and a test given wrongly, in their places; or raised.
    bad = [tests[0], (EXAMPLE_FILES[0], "missing.raw", EXAMPLE_FILES[2]), tests[1],
           (tests[2][0], np.zeros(10, dtype=np.uint8), tests[2][2]), tests[3]]
    got = list(nsmeasure.measure_iter(bad, jobs=jobs))
    assert [type(r).__name__ for r in got] == ["Result", "OpenError", "Result", "ArgumentError",
                                               "Result"]
    assert [r.index for r in got if isinstance(r, nsmeasure.Error)] == [1, 3]
    unordered = dict(nsmeasure.measure_iter(bad, jobs=jobs, ordered=False))
    assert isinstance(unordered[3], nsmeasure.ArgumentError) and len(unordered) == 5
    with pytest.raises(nsmeasure.OpenError) as caught:
        for _ in nsmeasure.measure_iter(bad, jobs=jobs, on_error="raise"):
            pass
    assert caught.value.index == 1
    # A test given wrongly before any failure is raised first.
    with pytest.raises(nsmeasure.ArgumentError, match="^test 1: input: samples must be"):
        nsmeasure.measure_batch([bad[0], bad[3], bad[1]], on_error="raise")
    with pytest.raises(ValueError, match="on_error"):
        nsmeasure.measure_iter(tests, on_error="skip")
    with pytest.raises(TypeError, match="ordered"):
        nsmeasure.measure_iter(tests, ordered="yes")


def test_leaving_the_loop_early_starts_no_further_test():
    # A thousand tests; after three results the loop is left: the batch
    # ends at once rather than measuring the rest.
    start = time.monotonic()
    one = nsmeasure.measure_batch([EXAMPLE_FILES] * 20, jobs=1)
    per_test = (time.monotonic() - start) / 20
    start = time.monotonic()
    results = nsmeasure.measure_iter([EXAMPLE_FILES] * 1000, jobs=2)
    got = [next(results) for _ in range(3)]
    results.close()
    assert time.monotonic() - start < 100 * per_test
    assert [figures_of(r) for r in got] == [figures_of(one[0])] * 3


CTRL_C = """
import sys, time, nsmeasure
done = []
def progress(count, total):
    done.append(count)
    if count == 1:
        print("running", flush=True)
try:
    nsmeasure.measure_batch([{files!r}] * 100000, jobs=2, progress=progress)
except KeyboardInterrupt:
    print("interrupted", 0 < len(done) < 100000, flush=True)
"""


def test_ctrl_c_stops_a_batch_promptly():
    child = subprocess.Popen([sys.executable, "-c", CTRL_C.format(files=EXAMPLE_FILES)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=os.environ)
    try:
        assert child.stdout.readline() == "running\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
        elapsed = time.monotonic() - sent
    finally:
        child.kill()
    assert (out, child.returncode) == ("interrupted True\n", 0), err
    # A batch of some thirty minutes ends within a second or two.
    assert elapsed < 3
