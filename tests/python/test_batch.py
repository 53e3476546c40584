"""measure_batch(): input order, equal to single calls, failures in place."""

import threading
import time

import numpy as np
import pytest

import nsmeasure
from conftest import EXAMPLE_FILES, figures_of, synthetic


def batch_cases(tmp_path):
    tests, expected = [], []
    for seed in range(8):
        arrays = synthetic(seed + 10, seconds=3.0, input_delay=seed * 7, output_delay=-seed)
        tests.append((*arrays, seed * 7, -seed))
        expected.append(figures_of(nsmeasure.measure(*arrays, input_delay=seed * 7,
                                                     output_delay=-seed)))
    return tests, expected


@pytest.mark.parametrize("jobs", [1, 3, 16])
def test_results_in_input_order_equal_single_calls(tmp_path, jobs):
    tests, expected = batch_cases(tmp_path)
    results = nsmeasure.measure_batch(tests, jobs=jobs)
    assert [figures_of(r) for r in results] == expected


def test_settings_apply_to_every_test():
    e = EXAMPLE_FILES
    settings = {"output_delay": 40, "comfort_noise": -52.0, "pause_threshold": -33.0}
    results = nsmeasure.measure_batch([e, e, (*e, 0, 0)], jobs=2, **settings)
    single = figures_of(nsmeasure.measure(*e, **settings))
    assert [figures_of(r) for r in results[:2]] == [single, single]
    assert figures_of(results[2]) == figures_of(nsmeasure.measure(
        *e, comfort_noise=-52.0, pause_threshold=-33.0))


def test_failures_in_place(tmp_path):
    e = EXAMPLE_FILES
    missing = str(tmp_path / "missing.raw")
    silent = np.zeros(8000, dtype=np.int16)
    tests = [e, (e[0], missing, e[2]), e, (e[0], silent, silent), e]
    results = nsmeasure.measure_batch(tests, jobs=4)
    assert isinstance(results[1], nsmeasure.OpenError) and results[1].index == 1
    assert results[1].file_name == missing
    assert isinstance(results[3], nsmeasure.NotEnoughNoiseError) and results[3].index == 3
    good = figures_of(nsmeasure.measure(*e))
    assert [figures_of(results[i]) for i in (0, 2, 4)] == [good] * 3


def test_raise_gives_the_first_failure_in_order(tmp_path):
    e = EXAMPLE_FILES
    tests = [e] * 5 + [(e[0], str(tmp_path / "a.raw"), e[2])] + [e] * 5 + \
        [(e[0], str(tmp_path / "b.raw"), e[2])]
    for jobs in (1, 4):
        with pytest.raises(nsmeasure.OpenError) as caught:
            nsmeasure.measure_batch(tests, jobs=jobs, on_error="raise")
        assert caught.value.index == 5 and caught.value.file_name.endswith("a.raw")


def test_empty_batch_and_bad_arguments():
    assert nsmeasure.measure_batch([]) == []
    assert len(nsmeasure.measure_batch([EXAMPLE_FILES], jobs=10**12)) == 1
    e = EXAMPLE_FILES
    with pytest.raises(ValueError, match="jobs"):
        nsmeasure.measure_batch([e], jobs=0)
    with pytest.raises(ValueError, match="on_error"):
        nsmeasure.measure_batch([e], on_error="ignore")
    with pytest.raises(TypeError, match="delay"):
        nsmeasure.measure_batch([e], delay=3)
    # A test given wrongly is that test's error, in its place, naming it.
    good = figures_of(nsmeasure.measure(*e))
    results = nsmeasure.measure_batch([e, e[:2], (e[0], np.zeros(3, dtype=np.int64), e[2]), e,
                                       (e[0], e[1], e[2], 0.5, 0)], jobs=2)
    assert [type(r) for r in results] == [nsmeasure.Result] + [nsmeasure.ArgumentError] * 2 + [
        nsmeasure.Result, nsmeasure.ArgumentError]
    assert [figures_of(results[i]) for i in (0, 3)] == [good, good]
    assert [str(results[i]) for i in (1, 2, 4)] == [
        "test 1: expected (speech, input, output) or (speech, input, output, input_delay, "
        "output_delay), got 2 items",
        "test 2: input: samples must be int16, or float in soundfile's int16 convention; got "
        "dtype int64 (convert=True also takes int32)",
        "test 4: input_delay: expected a whole number of samples, got float"]
    assert [results[i].index for i in (1, 2, 4)] == [1, 2, 4]
    assert isinstance(results[2], ValueError) and isinstance(results[2].__cause__, ValueError)
    assert isinstance(results[4].__cause__, TypeError)


def test_other_threads_run_while_a_batch_does():
    # With the GIL released, a Python thread keeps ticking during the batch.
    e = EXAMPLE_FILES
    ticks = []
    stop = threading.Event()
    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            stop.wait(0.001)
    counter = threading.Thread(target=tick)
    counter.start()
    start = time.monotonic()
    nsmeasure.measure_batch([e] * 60, jobs=1)
    end = time.monotonic()
    stop.set()
    counter.join()
    assert sum(start < t < end for t in ticks) >= 5


def test_batch_converts_as_single_calls():
    speech, noisy, out = (np.fromfile(f, dtype="<i2") for f in EXAMPLE_FILES)
    up = [np.repeat(x, 2).astype(np.float64) / 32768 for x in (speech, noisy, out)]
    tests = [tuple(up), (up[0], EXAMPLE_FILES[1], up[2])]
    results = nsmeasure.measure_batch(tests, jobs=2, convert=True, rate=16000)
    assert [figures_of(r) for r in results] == [
        figures_of(nsmeasure.measure(*t, convert=True, rate=16000)) for t in tests]
