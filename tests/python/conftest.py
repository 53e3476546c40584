"""Shared helpers of the nsmeasure tests: the built tools, the examples,
synthetic tests, and figures compared to the last bit."""

import json
import math
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest

import nsmeasure

NS_MEASURE = os.environ.get("NSM_BINARY", "")
NS_ANALYZE = os.environ.get("NSA_BINARY", "")
EXAMPLES = pathlib.Path(os.environ.get("NSM_EXAMPLES", "examples"))
EXAMPLE_FILES = tuple(str(EXAMPLES / f"{role}.raw") for role in ("speech", "input", "output"))

FRAME = 80
RATE = 8000


def options_args(input_delay=0, output_delay=0, comfort_noise=-48.0, pause_threshold=-35.0):
    return ["-di", str(input_delay), "-do", str(output_delay),
            "-cn", repr(float(comfort_noise)), "-sp", repr(float(pause_threshold))]


def run_ns_measure(files, **settings):
    """ns_measure's exit status and output for three files."""
    run = subprocess.run([NS_MEASURE, *map(str, files), *options_args(**settings)],
                         capture_output=True, text=True, check=False)
    return run.returncode, run.stdout


def ns_measure_figures(files, **settings):
    """ns_measure's four figures, its line parsed as floats."""
    status, out = run_ns_measure(files, **settings)
    assert status == 0, out
    return tuple(float(field) for field in out.strip().split(", "))


def ns_analyze_json(files, extra=(), **settings):
    run = subprocess.run([NS_ANALYZE, "--json", *extra, *options_args(**settings), "--",
                          *map(str, files)], capture_output=True, text=True,
                         errors="surrogateescape", check=False)
    return json.loads(run.stdout)


def bits(value):
    """A float's exact bits as text; every nan counts as the same."""
    return "nan" if math.isnan(value) else value.hex()


def figures_of(result):
    return tuple(bits(v) for v in (result.tnlr, result.nplr, result.snri, result.dsn))


def same_figures(result, figures):
    assert figures_of(result) == tuple(bits(v) for v in figures)


def to_int16(x):
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


def delayed(x, delay, filler):
    """The recording as it would be made starting `delay` samples after the speech."""
    if delay >= 0:
        return np.concatenate([filler[:delay], x])
    return x[-delay:]


def synthetic(seed, seconds=6.0, input_delay=0, output_delay=0):
    """Speech-like bursts with short gaps, the same with noise, and a
    suppressor's output: int16 arrays, input and output shifted by their delays."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n)
    envelope = np.zeros(n)
    at = 0
    while at < n:
        on, off = int(rng.integers(25, 60)) * FRAME, int(rng.integers(5, 30)) * FRAME
        envelope[at:at + on] = rng.uniform(0.1, 1.0)
        at += on + off
    tone = np.sin(2 * np.pi * rng.uniform(120, 300) * t / RATE) * (1 + 0.5 * np.sin(t / 400))
    speech = envelope * (6000 * tone + 1500 * rng.standard_normal(n))
    noise = rng.standard_normal(n) * rng.uniform(250, 800)
    filler = to_int16(rng.standard_normal(abs(input_delay) + abs(output_delay) + 1) * 200)
    clean = to_int16(speech)
    noisy = to_int16(speech + noise)
    suppressed = to_int16(0.8 * speech + 0.05 * noise)
    return (clean, delayed(noisy, input_delay, filler), delayed(suppressed, output_delay, filler))


def no_band_test():
    """Weak bursts with short gaps where the input ends, loud speech after:
    no frame among the N measured falls into a speech band, so SNRI and
    DSN have no value (with pause_threshold=-30)."""
    rng = np.random.default_rng(29)
    burst = np.where((np.arange(4 * FRAME) // 5) % 2, 1500, -1500)
    loud = np.where((np.arange(20 * FRAME) // 5) % 2, 16000, -16000)
    weak = np.concatenate([np.concatenate([burst, np.zeros(FRAME)]) for _ in range(30)])
    strong = np.concatenate([np.concatenate([loud, np.zeros(3 * FRAME)]) for _ in range(60)])
    speech = to_int16(np.concatenate([weak, strong]))
    noisy = to_int16(weak + rng.standard_normal(weak.size) * 550)
    return speech, noisy, to_int16(noisy * 0.3)


def write_raw(folder, arrays):
    paths = []
    for role, a in zip(("speech", "input", "output"), arrays):
        path = pathlib.Path(folder) / f"{role}.raw"
        a.astype("<i2").tofile(path)
        paths.append(path)
    return paths


@pytest.fixture
def examples():
    return EXAMPLE_FILES


@pytest.fixture
def example_arrays():
    return tuple(np.fromfile(f, dtype="<i2") for f in EXAMPLE_FILES)


# ns_analyze's words for its options, and the module's for its keyword
# arguments: the module's messages are ns_analyze's with these in place.
MODULE_WORDS = [
    (r"--auto-delays\b", "auto_delays=True"),
    (r"--no-delay-check\b", "check_delays=False"),
    (r"--max-delay\b", "max_delay"),
    (r"give the delay with -di\b", "give the delay with input_delay"),
    (r"give the delay with -do\b", "give the delay with output_delay"),
    (r"--convert\b", "convert=True"),
    (r"--channel (N|\d+)", r"channel=\1"),
    (r"--comfort-noise\b", "comfort_noise"),
    (r"--pause-threshold\b", "pause_threshold"),
]


def module_words(value, arrays=()):
    """ns_analyze's texts (a string, or a JSON value holding strings) in the
    module's words; `arrays` the (role, file name) of recordings given as
    arrays, which the module calls "the <role> array"."""
    if isinstance(value, dict):
        return {k: module_words(v, arrays) for k, v in value.items()}
    if isinstance(value, list):
        return [module_words(v, arrays) for v in value]
    if not isinstance(value, str):
        return value
    for pattern, words in MODULE_WORDS:
        value = re.sub(pattern, words, value)
    for role, name in arrays:
        value = value.replace(f"the {role} file {name}", f"the {role} array")
    return value
