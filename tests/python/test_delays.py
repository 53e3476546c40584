"""nsmeasure.find_delays and measure(auto_delays=True) against ns_analyze's
--find-delays and --auto-delays: the same estimates, reasons, warnings and
figures, from paths and from arrays."""

import json
import subprocess

import numpy as np
import pytest

import nsmeasure
from conftest import (NS_ANALYZE, figures_of, module_words, ns_analyze_json,
                      ns_measure_figures, same_figures, write_raw)

# The examples' input starts 320 samples early and their output 80 late.
INPUT_DELAY = -320
OUTPUT_DELAY = 80


def find_delays_json(files, extra=()):
    run = subprocess.run([NS_ANALYZE, "--find-delays", "--json", *extra, "--",
                          *map(str, files)], capture_output=True, text=True, check=False)
    return run.returncode, json.loads(run.stdout)


def named_as_paths(d, paths):
    """An array's estimates under the names the files have."""
    d = dict(d, speech=str(paths[0]))
    for role, path in (("input", paths[1]), ("output", paths[2])):
        d[role] = dict(d[role], name=str(path))
        d["warnings"] = [w.replace(f"the {role} array", f"the {role} file {path}")
                         for w in d["warnings"]]
    return d


@pytest.fixture
def shifted(tmp_path, example_arrays):
    speech, noisy, out = example_arrays
    filler = np.random.default_rng(5).integers(-200, 200, OUTPUT_DELAY).astype(np.int16)
    arrays = (speech, noisy[-INPUT_DELAY:], np.concatenate([filler, out]))
    return arrays, write_raw(tmp_path, arrays)


def test_find_delays_of_both_signs_equal_ns_analyze(shifted):
    arrays, paths = shifted
    status, expected = find_delays_json(paths)
    expected = module_words(expected)
    from_paths = nsmeasure.find_delays(*paths)
    from_arrays = nsmeasure.find_delays(*arrays)
    assert status == 0 and from_paths.as_dict() == expected
    assert named_as_paths(from_arrays.as_dict(), paths) == expected
    for d in (from_paths, from_arrays):
        assert (d.input_delay, d.output_delay, d.found) == (INPUT_DELAY, OUTPUT_DELAY, True)
        for estimate, role in ((d.input, "input"), (d.output, "output")):
            assert (estimate.delay, estimate.confidence, estimate.polarity, estimate.reason) == (
                expected[role]["estimate"], expected[role]["confidence"], "normal", None)
            assert estimate.confidence >= 1.3
    # The estimates measure as the delays given by hand.
    figures = ns_measure_figures(paths, input_delay=INPUT_DELAY, output_delay=OUTPUT_DELAY)
    same_figures(nsmeasure.measure(*arrays, input_delay=from_arrays.input_delay,
                                   output_delay=from_arrays.output_delay), figures)


@pytest.mark.parametrize("what", ["silent", "inverted", "edge"])
def test_refusals_and_warnings_equal_ns_analyze(tmp_path, shifted, what):
    arrays, _ = shifted
    speech, noisy, out = arrays
    extra, max_delay = [], 2000
    if what == "silent":
        arrays = (speech, np.zeros_like(noisy), out)
    elif what == "inverted":
        arrays = (speech, noisy, -out)
    else:
        extra, max_delay = ["--max-delay", "200"], 200
    paths = write_raw(tmp_path, arrays)
    status, expected = find_delays_json(paths, extra)
    expected = module_words(expected)
    from_paths = nsmeasure.find_delays(*paths, max_delay=max_delay)
    from_arrays = nsmeasure.find_delays(*arrays, max_delay=max_delay)
    assert from_paths.as_dict() == expected
    assert named_as_paths(from_arrays.as_dict(), paths) == expected
    if what == "inverted":
        assert status == 0 and from_arrays.output.polarity == "inverted"
        assert from_paths.warnings == expected["warnings"] and "inverted" in expected["warnings"][0]
        return
    # Not found: None with the reason, no exception; the other file is found.
    assert status == 1 and not from_arrays.found
    assert from_arrays.output_delay == OUTPUT_DELAY
    refused = from_arrays.input
    assert (refused.found, refused.delay, refused.polarity) == (False, None, None)
    assert (refused.failure, refused.reason) == (expected["input"]["failure"],
                                                 expected["input"]["reason"])
    assert refused.failure == {"silent": "silent", "edge": "peak_at_edge"}[what]


def test_auto_delays_measure_with_the_estimates(shifted):
    arrays, paths = shifted
    figures = ns_measure_figures(paths, input_delay=INPUT_DELAY, output_delay=OUTPUT_DELAY)
    expected = ns_analyze_json(paths, ["--auto-delays"])
    for recordings in (paths, arrays):
        r = nsmeasure.measure(*recordings, auto_delays=True)
        same_figures(r, figures)
        assert (r.settings["input_delay"], r.settings["output_delay"]) == (INPUT_DELAY,
                                                                           OUTPUT_DELAY)
        assert r.delays["input"]["source"] == "estimated"
    d = nsmeasure.measure(*paths, auto_delays=True).as_dict()
    assert {k: v for k, v in d.items() if k not in ("version", "build")} == {
        k: v for k, v in expected.items() if k not in ("version", "build")}
    # Without auto_delays the delays given are checked against the estimates.
    given = nsmeasure.measure(*paths)
    assert given.warnings == module_words(ns_analyze_json(paths)["warnings"])
    assert sum("auto_delays=True measures with the estimate" in w for w in given.warnings) == 2


def test_auto_delays_not_found_measure_nothing(tmp_path, shifted):
    arrays, _ = shifted
    arrays = (arrays[0], np.zeros_like(arrays[1]), arrays[2])
    (tmp_path / "silent").mkdir()
    paths = write_raw(tmp_path / "silent", arrays)
    expected = ns_analyze_json(paths, ["--auto-delays"])
    with pytest.raises(nsmeasure.DelayNotFoundError) as caught:
        nsmeasure.measure(*paths, auto_delays=True)
    e = caught.value
    assert isinstance(e, nsmeasure.Error)
    assert (e.role, e.file_name, str(e)) == ("input", str(paths[1]),
                                             module_words(expected["error"]))
    assert str(e).endswith("; give the delay with input_delay to measure")
    with pytest.raises(nsmeasure.DelayNotFoundError) as caught:
        nsmeasure.measure(*arrays, auto_delays=True)
    assert caught.value.file_name is None
    assert str(caught.value) == module_words(expected["error"], [("input", paths[1])])
    assert str(caught.value).startswith("cannot estimate the delay of the input array: ")
    # In a batch the failure takes its place and the rest are measured.
    results = nsmeasure.measure_batch([paths, shifted[1]], auto_delays=True, jobs=2)
    assert isinstance(results[0], nsmeasure.DelayNotFoundError) and results[0].index == 0
    same_figures(results[1], ns_measure_figures(shifted[1], input_delay=INPUT_DELAY,
                                                output_delay=OUTPUT_DELAY))


def test_unreadable_files_and_refused_settings(tmp_path, shifted):
    arrays, paths = shifted
    missing = tmp_path / "missing.raw"
    files = (paths[0], missing, paths[2])
    status, expected = find_delays_json(files)
    with pytest.raises(nsmeasure.OpenError) as caught:
        nsmeasure.find_delays(*files)
    e = caught.value
    assert status == 1 and expected["status"] == "error"
    assert (e.role, e.file_name, str(e)) == ("input", str(missing), expected["error"])
    for bad, error in ((-1, ValueError), (80001, ValueError), (1.5, TypeError)):
        with pytest.raises(error, match="max_delay"):
            nsmeasure.find_delays(*arrays, max_delay=bad)
        with pytest.raises(error, match="max_delay"):
            nsmeasure.measure(*arrays, auto_delays=True, max_delay=bad)
    with pytest.raises(TypeError, match="auto_delays"):
        nsmeasure.measure(*arrays, auto_delays="yes")
    # The search range reaches the measurement: 200 samples do not find 320.
    with pytest.raises(nsmeasure.DelayNotFoundError, match="larger max_delay may find it"):
        nsmeasure.measure(*arrays, auto_delays=True, max_delay=200)
    assert figures_of(nsmeasure.measure(*arrays, auto_delays=True, max_delay=400)) == \
        figures_of(nsmeasure.measure(*paths, input_delay=INPUT_DELAY, output_delay=OUTPUT_DELAY))


def test_files_and_arrays_in_other_formats_refused_or_converted(tmp_path, shifted):
    # As ns_analyze --find-delays: read as the measurement reads them.
    from test_measure import float_wav
    arrays, paths = shifted
    stereo = [np.stack([np.zeros(2 * len(a), np.float32),
                        np.repeat(a, 2).astype(np.float32) / 32768], axis=1) for a in arrays]
    wavs = [float_wav(tmp_path / f"{role}.wav", a, 16000)
            for role, a in zip(("speech", "input", "output"), stereo)]
    _, refused = find_delays_json(wavs)
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.find_delays(*wavs)
    assert (caught.value.role, str(caught.value)) == ("speech", module_words(refused["error"]))
    assert "convert=True would measure it (with channel=N, 1 to 2)" in str(caught.value)
    status, expected = find_delays_json(wavs, ["--convert", "--channel", "2"])
    from_files = nsmeasure.find_delays(*wavs, convert=True, channel=2)
    from_arrays = nsmeasure.find_delays(*stereo, convert=True, channel=2, rate=16000)
    assert status == 0 and from_files.as_dict() == module_words(expected)
    assert named_as_paths(from_arrays.as_dict(), wavs) == module_words(expected)
    assert (from_files.input_delay, from_files.output_delay) == (INPUT_DELAY, OUTPUT_DELAY)
    with pytest.raises(nsmeasure.ConversionError, match="^the speech array has 2 channels"):
        nsmeasure.find_delays(stereo[0], stereo[1], stereo[2], convert=True, rate=16000)


def test_check_delays_false_measures_the_same_and_says_so(shifted):
    arrays, paths = shifted
    given = {"input_delay": INPUT_DELAY, "output_delay": OUTPUT_DELAY + 7}
    checked = nsmeasure.measure(*paths, **given)
    unchecked = nsmeasure.measure(*paths, check_delays=False, **given)
    assert figures_of(unchecked) == figures_of(checked)
    assert any("output delay given is 87 samples" in w for w in checked.warnings)
    note = "the delays given were not checked against the clean speech (check_delays=False)"
    assert unchecked.warnings == [note]
    assert unchecked.as_dict() == module_words(
        ns_analyze_json(paths, extra=("--no-delay-check",), **given))
    batch = nsmeasure.measure_batch([tuple(arrays)], check_delays=False, **given)
    assert figures_of(batch[0]) == figures_of(checked) and batch[0].warnings == [note]
    with pytest.raises(TypeError, match="check_delays"):
        nsmeasure.measure(*paths, check_delays=1)
