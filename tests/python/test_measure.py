"""measure(): the figures of ns_measure from paths and arrays, bit for bit;
the float convention; the result's contents; every exception class."""

import errno
import math
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import nsmeasure
from conftest import (EXAMPLE_FILES, figures_of, module_words, no_band_test,
                      ns_analyze_json, ns_measure_figures, run_ns_measure, same_figures,
                      synthetic, write_raw)

# Settings with delays of both signs, limits that clamp, and the defaults.
SETTINGS = [
    {},
    {"input_delay": 120, "output_delay": -75},
    {"input_delay": -200, "output_delay": 333, "comfort_noise": -55.5, "pause_threshold": -30.0},
    {"input_delay": 17, "output_delay": 17, "comfort_noise": -20.0, "pause_threshold": -10.0},
    {"input_delay": -1, "output_delay": 1, "pause_threshold": -40.25},
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_examples_from_paths_and_arrays(examples, example_arrays, settings):
    figures = ns_measure_figures(examples, **settings)
    same_figures(nsmeasure.measure(*examples, **settings), figures)
    same_figures(nsmeasure.measure(*example_arrays, **settings), figures)
    as_paths = [pathlib.Path(f) for f in examples]
    same_figures(nsmeasure.measure(example_arrays[0], as_paths[1], examples[2], **settings),
                 figures)


def test_example_line():
    r = nsmeasure.measure(*EXAMPLE_FILES)
    assert r.report_line == "29.573303, 16.293541, 13.904433, -2.389108"
    assert (r.tnlr, r.nplr, r.snri, r.dsn) == (29.573303, 16.293541, 13.904433, -2.389108)


@pytest.mark.parametrize("seed,input_delay,output_delay", [
    (1, 0, 0), (2, 160, -90), (3, -333, 41), (4, -7, -1234), (5, 2001, 2001)])
def test_synthetic_with_delays(tmp_path, seed, input_delay, output_delay):
    arrays = synthetic(seed, input_delay=input_delay, output_delay=output_delay)
    paths = write_raw(tmp_path, arrays)
    settings = {"input_delay": input_delay, "output_delay": output_delay}
    figures = ns_measure_figures(paths, **settings)
    assert not any(math.isnan(f) for f in figures)
    same_figures(nsmeasure.measure(*paths, **settings), figures)
    same_figures(nsmeasure.measure(*arrays, **settings), figures)
    floats = [a.astype(np.float32) / np.float32(32768) for a in arrays]
    same_figures(nsmeasure.measure(*floats, **settings), figures)


def test_figures_without_value_are_nan(tmp_path):
    arrays = no_band_test()
    paths = write_raw(tmp_path, arrays)
    status, out = run_ns_measure(paths, pause_threshold=-30.0)
    assert status == 0 and out.endswith(", nan, nan\n"), out
    for r in (nsmeasure.measure(*paths, pause_threshold=-30.0),
              nsmeasure.measure(*arrays, pause_threshold=-30.0)):
        assert math.isnan(r.snri) and math.isnan(r.dsn)
        same_figures(r, ns_measure_figures(paths, pause_threshold=-30.0))


def test_wav_named_files_are_read_as_ns_measure_reads_them(tmp_path, example_arrays):
    # A RIFF header before the input, and a .wav-named output without one
    # (its first 44 bytes skipped unread).
    samples = example_arrays[1].astype("<i2").tobytes()
    header = (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data" +
              struct.pack("<I", len(samples)))
    (tmp_path / "input.wav").write_bytes(header + samples)
    (tmp_path / "output.raw.wav").write_bytes(pathlib.Path(EXAMPLE_FILES[2]).read_bytes())
    files = [EXAMPLE_FILES[0], tmp_path / "input.wav", tmp_path / "output.raw.wav"]
    same_figures(nsmeasure.measure(*files, output_delay=5),
                 ns_measure_figures(files, output_delay=5))


# ---------------------------------------------------------------- arrays

def test_float_arrays_in_soundfile_convention(example_arrays):
    ints = example_arrays
    expected = figures_of(nsmeasure.measure(*ints))
    for dtype in (np.float32, np.float64, np.longdouble):
        floats = [a.astype(dtype) / dtype(32768) for a in ints]
        assert figures_of(nsmeasure.measure(*floats)) == expected
    # Extremes of the range, and a strided, big-endian int16 view.
    edge = np.array([-1.0, 32767 / 32768, 0.0, -0.0, 2.0**-15], dtype=np.float64)
    assert list(nsmeasure._samples("input", edge)) == [-32768, 32767, 0, 0, 1]
    strided = np.repeat(ints[1], 2)[::2]
    big = ints[2].astype(">i2")
    assert figures_of(nsmeasure.measure(ints[0], strided, big)) == expected


@pytest.mark.parametrize("role", ["speech", "input", "output"])
@pytest.mark.parametrize("bad,words", [
    (np.array([0.0, 0.5 / 32768]), "sample 1"),
    (np.array([0.25, 1.0]), "sample 1"),            # 32768 is past the int16 range
    (np.array([-1.0 - 2.0**-15]), "sample 0"),
    (np.array([0.0, np.nan]), "sample 1"),
    (np.array([np.inf]), "sample 0"),
    (np.array([1e-300]), "sample 0"),
    (np.float32([0.1]), "sample 0"),
    (np.zeros((2, 80), dtype=np.int16), "one-dimensional"),
    (np.zeros(80, dtype=np.int32), "dtype int32"),
    (np.zeros(80, dtype=np.uint16), "dtype uint16"),
    (np.zeros(80, dtype=np.complex128), "dtype complex128"),
])
def test_refused_arrays_name_the_argument(example_arrays, role, bad, words):
    arrays = dict(zip(("speech", "input", "output"), example_arrays))
    arrays[role] = bad
    with pytest.raises(ValueError) as caught:
        nsmeasure.measure(arrays["speech"], arrays["input"], arrays["output"])
    assert str(caught.value).startswith(role + ":") and words in str(caught.value)


@pytest.mark.parametrize("call,error,words", [
    (lambda f: nsmeasure.measure(f[0], [1, 2, 3], f[2]), TypeError, "input:"),
    (lambda f: nsmeasure.measure(f[0], f[1], 7), TypeError, "output:"),
    (lambda f: nsmeasure.measure(f[0] + "\0", f[1], f[2]), ValueError, "speech:"),
    (lambda f: nsmeasure.measure(*f, input_delay=1.5), TypeError, "input_delay"),
    (lambda f: nsmeasure.measure(*f, output_delay=2**31), ValueError, "output_delay"),
    (lambda f: nsmeasure.measure(*f, comfort_noise=float("nan")), ValueError, "comfort_noise"),
    (lambda f: nsmeasure.measure(*f, pause_threshold="loud"), TypeError, "pause_threshold"),
])
def test_refused_arguments(examples, call, error, words):
    with pytest.raises(error, match=words):
        call(examples)


def test_delays_at_the_32_bit_limits(examples):
    # Past the end of the input: too short; silence before the output: figures.
    status, out = run_ns_measure(examples, input_delay=2**31 - 1)
    assert (status, out) == (1, "ERROR: Fail to allocate memory!\n")
    with pytest.raises(nsmeasure.TooShortError):
        nsmeasure.measure(*examples, input_delay=2**31 - 1)
    same_figures(nsmeasure.measure(*examples, output_delay=-(2**31)),
                 ns_measure_figures(examples, output_delay=-(2**31)))


# ---------------------------------------------------------------- the result

def test_result_contents(examples):
    r = nsmeasure.measure(*examples, output_delay=3)
    j = module_words(ns_analyze_json(examples, output_delay=3))
    assert (r.asl, r.activity, r.report_line) == (j["asl_db"], j["activity_factor"],
                                                  j["report_line"])
    assert (r.speech_frames, r.frame_count, r.frame_count_set_by) == (
        j["speech_frames"], j["frame_count"], j["frame_count_set_by"])
    assert (r.thresholds, r.category_counts, r.bands, r.noise, r.files, r.settings,
            r.delays, r.warnings) == (j["thresholds"], j["categories"], j["bands"], j["noise"],
                                      j["files"], j["settings"], j["delays"], j["warnings"])
    # The estimate contradicts the delay given, as ns_analyze warns.
    assert r.delays["output"]["estimate"] == 0 and "output delay given is 3" in r.warnings[0]
    assert r.settings["output_delay"] == 3 and r.noise["pause_frames"] == 63
    assert r.bands["high"]["frames"] == 406
    # The parts are copies: changing one leaves the result as it was.
    r.bands["high"]["frames"] = 0
    assert r.bands["high"]["frames"] == 406


def test_limits_applied_and_warnings(tmp_path, examples):
    r = nsmeasure.measure(*examples, comfort_noise=-3, pause_threshold=0)
    assert (r.settings["comfort_noise_max_db"], r.settings["pause_threshold_db"]) == (-48, -25)
    short = tmp_path / "short.raw"
    short.write_bytes(pathlib.Path(examples[2]).read_bytes()[:200000])
    files = (examples[0], examples[1], short)
    r = nsmeasure.measure(*files)
    assert r.warnings == ns_analyze_json(files)["warnings"] and len(r.warnings) == 1
    assert "lengths differ" in r.warnings[0] and r.frame_count_set_by == "output"


def test_per_frame_arrays_are_read_only_views(examples):
    r = nsmeasure.measure(*examples)
    n = r.frame_count
    for a, dtype in ((r.speech_levels, np.float64), (r.input_levels, np.float64),
                     (r.output_levels, np.float64), (r.frame_categories, np.int16)):
        assert a.dtype == dtype and a.shape == (n,)
        assert not a.flags.writeable and not a.flags.owndata
        with pytest.raises(ValueError):
            a[0] = 0
    # The same memory each time: the library's own arrays, not copies.
    assert np.shares_memory(r.input_levels, r.input_levels)
    counts = np.bincount(r.frame_categories, minlength=8)
    codes = {"speech_high": nsmeasure.CAT_SPEECH_HIGH, "speech_mid": nsmeasure.CAT_SPEECH_MID,
             "speech_low": nsmeasure.CAT_SPEECH_LOW, "speech_weak": nsmeasure.CAT_SPEECH_WEAK,
             "pause": nsmeasure.CAT_PAUSE, "noise": nsmeasure.CAT_NOISE}
    assert {k: int(counts[c]) for k, c in codes.items()} == r.category_counts
    assert counts.sum() == n
    # A view keeps its result alive.
    levels = nsmeasure.measure(*examples).output_levels
    assert levels.shape == (n,) and np.isfinite(levels).all()


def test_as_dict_has_the_json_keys_and_values(examples):
    settings = {"input_delay": 12, "comfort_noise": -50.0}
    d = nsmeasure.measure(*examples, **settings).as_dict()
    j = module_words(ns_analyze_json(examples, **settings))
    def keys(x, at=""):
        if isinstance(x, dict):
            return {at + "/" + k for k in x} | set().union(*(keys(v, at + "/" + k)
                                                              for k, v in x.items()))
        return set()
    assert keys(d) == keys(j) and "/delays/input/confidence" in keys(d)
    for k in j:
        if k not in ("version", "build"):
            assert d[k] == j[k], k


# ---------------------------------------------------------------- errors

def riff(fmt_channels=1, rate=8000, bits_per_sample=16):
    return (b"RIFF" + struct.pack("<I", 36 + 1600) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, fmt_channels, rate, rate * 2, 2, bits_per_sample) +
            b"data" + struct.pack("<I", 1600) + bytes(1600))


def failing_cases(tmp_path):
    e = EXAMPLE_FILES
    stereo = tmp_path / "stereo.wav"
    stereo.write_bytes(riff(fmt_channels=2))
    short = tmp_path / "short.wav"
    short.write_bytes(bytes(20))
    silent = tmp_path / "silent.raw"
    silent.write_bytes(bytes(160 * 300))
    missing = tmp_path / "missing.raw"
    return [
        # files, settings, class, role, errno, ns_measure's line
        ((e[0], missing, e[2]), {}, nsmeasure.OpenError, "input", errno.ENOENT,
         f"ERROR: Fail to open file, {missing}!\n"),
        ((e[0], e[1], tmp_path), {}, nsmeasure.NoSizeError, "output", errno.EISDIR,
         f"ERROR: Fail to open file, {tmp_path}!\n"),
        ((stereo, e[1], e[2]), {}, nsmeasure.ConversionError, "speech", None,
         f"ERROR: {stereo} is not a 16-bit mono 8000 Hz PCM WAV file!\n"),
        ((e[0], short, e[2]), {}, nsmeasure.TooShortError, "input", None,
         "ERROR: Fail to allocate memory!\n"),
        ((e[0], e[1], e[2]), {"output_delay": 10**6}, nsmeasure.TooShortError, "output", None,
         "ERROR: Fail to allocate memory!\n"),
        ((e[0], silent, silent), {}, nsmeasure.NotEnoughNoiseError, None, None,
         "ERROR: Not enough noise frames or noise levels are too low!\n"),
    ]


def test_every_failure_is_its_own_class(tmp_path):
    for files, settings, error, role, number, line in failing_cases(tmp_path):
        assert run_ns_measure(files, **settings) == (1, line)
        with pytest.raises(error) as caught:
            nsmeasure.measure(*files, **settings)
        e = caught.value
        assert type(e) is error and isinstance(e, nsmeasure.Error)
        assert (e.role, e.errno, e.index) == (role, number, None)
        # The words are ns_analyze's, naming the file and the reason (which
        # for a file in another format offers conversion, in the module's words).
        assert str(e) == module_words(ns_analyze_json(files, **settings)["error"])
        if error is nsmeasure.ConversionError:
            assert str(e) == (f"the speech file {files[0]} is 8000 Hz, 2 channels, 16-bit PCM "
                              f"(WAV), not 16-bit mono 8000 Hz PCM; convert=True would measure "
                              f"it (with channel=N, 1 to 2)")
        if role is not None:
            name = str(files[("speech", "input", "output").index(role)])
            assert e.file_name == name and name in str(e)
        else:
            assert e.file_name is None


def test_read_error(examples):
    # A sysfs file claims 4096 bytes and holds a few.
    name = "/sys/devices/system/cpu/online"
    if not os.path.exists(name) or os.path.getsize(name) <= len(open(name, "rb").read()):
        pytest.skip("no file here that holds fewer bytes than its size")
    assert run_ns_measure((examples[0], name, examples[2])) == (
        1, f"ERROR: Fail to read file, {name}!\n")
    with pytest.raises(nsmeasure.ReadError) as caught:
        nsmeasure.measure(examples[0], name, examples[2])
    assert caught.value.file_name == name and caught.value.role == "input"
    assert str(caught.value) == ns_analyze_json((examples[0], name, examples[2]))["error"]


def test_array_failures_name_the_array(example_arrays):
    with pytest.raises(nsmeasure.TooShortError) as caught:
        nsmeasure.measure(*example_arrays, input_delay=len(example_arrays[1]) + 80)
    e = caught.value
    assert e.file_name is None and e.role == "input" and "input array" in str(e)
    # A file that happens to carry an array's label is still a file.
    with pytest.raises(nsmeasure.OpenError) as caught:
        nsmeasure.measure(example_arrays[0], "<input array>", example_arrays[2])
    assert caught.value.file_name == "<input array>"
    silent = np.zeros(16000, dtype=np.int16)
    with pytest.raises(nsmeasure.NotEnoughNoiseError):
        nsmeasure.measure(example_arrays[0], silent, np.zeros(0, dtype=np.int16))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's shadow memory needs more address space "
                           "than any limit that would fail this test")
def test_out_of_memory(tmp_path, examples):
    # A sparse 4 GiB speech file needs 200 MiB of frame levels; the child
    # process may take 64 MiB more than it holds.
    big = tmp_path / "big.raw"
    with open(big, "wb") as f:
        f.truncate(4 * 2**30)
    script = f"""
import resource, nsmeasure
size = [int(l.split()[1]) * 1024 for l in open('/proc/self/status') if l.startswith('VmSize')][0]
resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, size + 64 * 2**20))
try:
    nsmeasure.measure({str(big)!r}, {examples[1]!r}, {examples[2]!r})
except nsmeasure.OutOfMemoryError as e:
    print(isinstance(e, MemoryError), e.role, e.file_name == {str(big)!r})
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ, check=False)
    assert run.stdout == "True speech True\n", run.stderr


def test_version_is_the_projects():
    assert nsmeasure.__version__ == ns_analyze_json(EXAMPLE_FILES)["version"]


def test_stubs_cover_the_module():
    import ast
    import inspect
    stub = pathlib.Path(nsmeasure.__file__).with_suffix(".pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    names = {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    names |= {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    names |= {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets}
    # Re-exported from the stubs of the package's own modules.
    names |= {a.asname or a.name for n in tree.body
              if isinstance(n, ast.ImportFrom) and n.level == 1 for a in n.names}
    assert set(nsmeasure.__all__) <= names
    result = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Result")
    stubbed = {n.name for n in result.body
               if isinstance(n, ast.FunctionDef) and not n.name.startswith("_")}
    public = {k for k in dir(nsmeasure.Result) if not k.startswith("_")}
    assert stubbed == public
    # Keyword arguments and defaults as the stubs give them; the batch's
    # settings are measure()'s.
    keywords = {}
    for name in ("measure", "measure_batch"):
        # Of overloads, the one with every default (on_error="return").
        fn = [n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name][-1]
        keywords[name] = {a.arg: ast.literal_eval(d)
                          for a, d in zip(fn.args.kwonlyargs, fn.args.kw_defaults)}
        real = inspect.signature(getattr(nsmeasure, name)).parameters.values()
        assert {p.name: p.default for p in real
                if p.kind == inspect.Parameter.KEYWORD_ONLY}.items() <= keywords[name].items()
    batch_settings = dict(keywords["measure_batch"])
    assert (batch_settings.pop("jobs"), batch_settings.pop("on_error"),
            batch_settings.pop("progress")) == (None, "return", None)
    assert batch_settings == keywords["measure"]


# ---------------------------------------------------------------- conversion

def float_wav(path, frames_by_channels, rate):
    """A 32-bit float WAV file, which libsndfile reads and ns_measure refuses."""
    data = np.ascontiguousarray(frames_by_channels, dtype="<f4")
    channels = data.shape[1]
    body = data.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(body)) + b"WAVE" +
                     b"fmt " + struct.pack("<I", len(fmt)) + fmt +
                     b"data" + struct.pack("<I", len(body)) + body)
    return path


def test_converted_arrays_and_files_equal_ns_analyze_convert(tmp_path, example_arrays):
    # 48 kHz float stereo, the recording in channel 2 and a tone in channel 1.
    stereo = []
    for x in example_arrays:
        up = np.repeat(x, 6).astype(np.float32) / np.float32(32768)
        tone = 0.3 * np.sin(np.arange(up.size) / 7.0).astype(np.float32)
        stereo.append(np.stack([tone, up], axis=1))
    files = [float_wav(tmp_path / f"{r}.wav", a, 48000) for r, a in
             zip(("speech", "input", "output"), stereo)]
    j = ns_analyze_json(files, ["--convert", "--channel", "2"], output_delay=6)
    from_files = nsmeasure.measure(*files, convert=True, channel=2, output_delay=6)
    from_arrays = nsmeasure.measure(*stereo, convert=True, channel=2, rate=48000, output_delay=6)
    mixed = nsmeasure.measure(stereo[0], files[1], stereo[2], convert=True, channel=2,
                              rate=48000, output_delay=6)
    for r in (from_files, from_arrays, mixed):
        assert r.report_line == j["report_line"]
        assert (r.tnlr, r.nplr, r.snri, r.dsn) == (j["tnlr_db"], j["nplr_db"], j["snri_db"],
                                                   j["dsn_db"])
    assert from_files.as_dict()["conversion"] == j["conversion"]
    conversion = from_arrays.as_dict()["conversion"]["input"]
    assert (conversion["container"], conversion["sample_rate"], conversion["channel"]) == (
        "array", 48000, 2)
    # Without convert the file is refused as ns_analyze refuses it.
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(*files)
    assert str(caught.value) == module_words(ns_analyze_json(files)["error"])
    assert "convert=True would measure it (with channel=N, 1 to 2)" in str(caught.value)


def test_conversion_of_files_already_in_the_format_changes_nothing(examples, example_arrays):
    expected = figures_of(nsmeasure.measure(*examples))
    assert figures_of(nsmeasure.measure(*examples, convert=True)) == expected
    assert figures_of(nsmeasure.measure(*example_arrays, convert=True)) == expected
    # Floats off the int16 grid are taken when converting: rounded, as a file would be.
    nudged = [a / 32768.0 + 2.0**-20 for a in example_arrays]
    assert figures_of(nsmeasure.measure(*nudged, convert=True)) == expected


@pytest.mark.parametrize("settings,error,words", [
    ({"rate": 16000}, ValueError, "rate: arrays at 16000 Hz need convert=True"),
    ({"channel": 1}, ValueError, "channel: only with convert=True"),
    ({"convert": True, "channel": 0}, ValueError, "channel: counted from 1"),
    ({"convert": True, "rate": -1}, ValueError, "rate: expected a positive"),
    ({"convert": "yes"}, TypeError, "convert"),
])
def test_conversion_settings_refused(example_arrays, settings, error, words):
    with pytest.raises(error, match=words):
        nsmeasure.measure(*example_arrays, **settings)


def test_conversion_channels_refused(tmp_path, example_arrays):
    # Arrays and files under one rule, the conversion's: a recording with
    # several channels needs one named, and one named must be there.
    two = np.stack([example_arrays[1], example_arrays[1]], axis=1)
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(example_arrays[0], two, example_arrays[2], convert=True)
    assert str(caught.value) == "the input array has 2 channels: channel=N (1 to 2) says which " \
                                "channel to measure"
    assert (caught.value.role, caught.value.file_name) == ("input", None)
    # The channel is every recording's, as --channel is every file's.
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(two, two, two, convert=True, channel=3)
    assert str(caught.value) == "the speech array has 2 channels, so channel=3 names none of them"
    # A mono recording at another rate has no channel 2, array or file; in
    # the measurement's own format it is read as it is, array or raw file.
    mono = np.repeat(example_arrays[1], 2).astype(np.float64) / 32768
    mono_file = float_wav(tmp_path / "mono.wav", mono[:, None], 16000)
    for recording in (mono, mono_file):
        with pytest.raises(nsmeasure.ConversionError) as caught:
            nsmeasure.measure(mono, recording, mono, convert=True, channel=2, rate=16000)
        assert str(caught.value) == "the speech array has 1 channel, so channel=2 names none of them"
    with pytest.raises(ValueError, match=r"^output: frames by channels, but no channel; got "
                                         r"shape \(10, 0\)$"):
        nsmeasure.measure(mono, mono, np.zeros((10, 0)), convert=True, rate=16000)
    expected = figures_of(nsmeasure.measure(*EXAMPLE_FILES))
    assert figures_of(nsmeasure.measure(*example_arrays, convert=True, channel=2)) == expected
    assert figures_of(nsmeasure.measure(*EXAMPLE_FILES, convert=True, channel=2)) == expected
    with pytest.raises(ValueError, match="rate: for arrays only"):
        nsmeasure.measure(*EXAMPLE_FILES, convert=True, rate=8000)


def test_conversion_error(tmp_path):
    # A container's name on bytes that libsndfile cannot read.
    broken = tmp_path / "input.flac"
    broken.write_bytes(b"fLaC" + bytes(3000))
    files = (EXAMPLE_FILES[0], broken, EXAMPLE_FILES[2])
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(*files, convert=True)
    e = caught.value
    assert (e.role, e.file_name) == ("input", str(broken))
    assert str(e) == ns_analyze_json(files, ["--convert"])["error"]


def test_long_recordings_read_on_several_threads(tmp_path, example_arrays):
    # Seven minutes: a single measure() reads them on all cores, and the
    # figures stay ns_measure's.
    arrays = [np.tile(a, 30) for a in example_arrays]
    paths = write_raw(tmp_path, arrays)
    figures = ns_measure_figures(paths, output_delay=-3)
    same_figures(nsmeasure.measure(*arrays, output_delay=-3), figures)
    same_figures(nsmeasure.measure(*paths, output_delay=-3), figures)


# ---------------------------------------------------------------- hostile input

def riff16(samples):
    """A 16-bit mono 8000 Hz RIFF/WAVE file's bytes around the samples."""
    data = np.asarray(samples, dtype="<i2").tobytes()
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, 8000, 16000, 2, 16) + b"data" +
            struct.pack("<I", len(data)) + data)


@pytest.mark.parametrize("kind", ["missing", "directory", "bad_wav", "too_short"])
def test_names_that_are_not_utf8_fail_with_the_modules_error(tmp_path, kind):
    # The same bytes as a bytes path and as a str with surrogate escapes:
    # the module's error, the name as given, and a message that prints.
    folder = os.fsencode(tmp_path)
    name = folder + b"/\xff" + {"missing": b".raw", "directory": b"", "bad_wav": b".wav",
                                "too_short": b"short.wav"}[kind]
    if kind == "directory":
        os.mkdir(name)
    elif kind == "bad_wav":
        with open(name, "wb") as f:
            f.write(riff(fmt_channels=2))
    elif kind == "too_short":
        with open(name, "wb") as f:
            f.write(bytes(20))
    error = {"missing": nsmeasure.OpenError, "directory": nsmeasure.NoSizeError,
             "bad_wav": nsmeasure.ConversionError, "too_short": nsmeasure.TooShortError}[kind]
    e = EXAMPLE_FILES
    expected = ns_analyze_json((e[0], os.fsdecode(name), e[2]))["error"]
    shown = module_words(expected.replace("\ufffd", "\\xff"))
    for given in (name, os.fsdecode(name), pathlib.Path(os.fsdecode(name))):
        with pytest.raises(error) as caught:
            nsmeasure.measure(e[0], given, e[2])
        assert caught.value.file_name == os.fspath(given)
        assert (caught.value.role, str(caught.value)) == ("input", shown)
        assert "\\xff" in str(caught.value)
        str(caught.value).encode("ascii")  # prints anywhere
        if kind in ("missing", "directory"):
            with pytest.raises(error) as caught:
                nsmeasure.find_delays(e[0], given, e[2])
            assert caught.value.file_name == os.fspath(given)
            assert caught.value.role == "input" and "\\xff" in str(caught.value)
    # In a batch the failure takes its place and the rest are measured.
    results = nsmeasure.measure_batch([e, (e[0], name, e[2]), e], jobs=2)
    assert [type(r) for r in results] == [nsmeasure.Result, error, nsmeasure.Result]
    assert results[1].index == 1 and results[1].file_name == name
    # A str that no file name can be is refused as an argument.
    with pytest.raises(ValueError, match="input: the path .* cannot be encoded"):
        nsmeasure.measure(e[0], "\ud800.raw", e[2])


def test_a_result_of_a_file_named_in_bytes_that_are_not_utf8(tmp_path, examples):
    name = os.fsencode(tmp_path) + b"/\xfe\xff.raw"
    with open(name, "wb") as f:
        f.write(pathlib.Path(examples[1]).read_bytes())
    r = nsmeasure.measure(examples[0], name, examples[2])
    same_figures(r, ns_measure_figures(examples))
    assert r.files["input"]["name_base64"] and r.as_row()["input"] == name


def test_a_wav_file_under_another_name_is_refused_as_ns_analyze_refuses_it(tmp_path,
                                                                          example_arrays):
    # X.WAV: ns_measure would read its header as samples; the module, as
    # ns_analyze, refuses it, says why and how to measure it.
    upper = tmp_path / "X.WAV"
    upper.write_bytes(riff16(example_arrays[1]))
    files = (EXAMPLE_FILES[0], upper, EXAMPLE_FILES[2])
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(*files)
    assert str(caught.value) == (
        f"the input file {upper} is 8000 Hz, 1 channel, 16-bit PCM (WAV), which is read as it "
        f"is only from headerless files and from RIFF/WAVE files named .wav; convert=True would "
        f"measure it")
    assert str(caught.value) == module_words(ns_analyze_json(files)["error"])
    assert caught.value.file_name == str(upper)
    same_figures(nsmeasure.measure(*files, convert=True), ns_measure_figures(EXAMPLE_FILES))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bad,at,words", [(np.nan, 0, "nan"), (np.inf, 1000, "inf"),
                                          (-np.inf, 113439, "-inf")])
def test_not_finite_samples_are_refused_when_converting(example_arrays, dtype, bad, at, words):
    floats = [a.astype(dtype) / dtype(32768) for a in example_arrays]
    floats[2][at] = bad
    if at + 1 < len(floats[2]):
        floats[2][at + 1] = np.nan  # only the first is named
    floats[1][at] = 4.0  # finite if loud: clipped, not refused
    for rate in (8000, 16000):
        arrays = floats if rate == 8000 else [np.repeat(a, 2) for a in floats]
        at_rate = at if rate == 8000 else 2 * at
        with pytest.raises(nsmeasure.ConversionError) as caught:
            nsmeasure.measure(*arrays, convert=True, rate=rate)
        assert str(caught.value) == (f"the output array holds a value that is not a finite "
                                     f"number: sample {at_rate} (counted from 0) is {words}")
        assert (caught.value.role, caught.value.file_name) == ("output", None)
    # Without convert, such a sample is off the 16-bit grid.
    with pytest.raises(ValueError, match=f"output: .* sample {at} "):
        nsmeasure.measure(floats[0], example_arrays[1], floats[2])


def test_not_finite_samples_in_a_float_wav(tmp_path, example_arrays):
    samples = (example_arrays[1] / 32768).astype(np.float32)
    samples[4321] = np.inf
    wav = float_wav(tmp_path / "input.wav", samples[:, None], 8000)
    files = (EXAMPLE_FILES[0], wav, EXAMPLE_FILES[2])
    with pytest.raises(nsmeasure.ConversionError) as caught:
        nsmeasure.measure(*files, convert=True)
    assert str(caught.value) == module_words(ns_analyze_json(files, ["--convert"])["error"])
    assert str(caught.value) == (f"the input file {wav} holds a value that is not a finite "
                                 f"number: sample 4321 (counted from 0) is inf")


def test_off_grid_floats_are_told_about_convert(example_arrays):
    # A neural suppressor's float output, off the grid by 0.3 of a step.
    floats = [a / 32768.0 for a in example_arrays]
    floats[2] = floats[2] + 0.3 / 32768
    with pytest.raises(ValueError) as caught:
        nsmeasure.measure(*floats)
    assert str(caught.value).startswith("output: float samples are taken as 16-bit values")
    assert str(caught.value).endswith("times 32768 is not a whole number from -32768 to 32767; "
                                      "convert=True rounds such samples to 16 bits, or pass "
                                      "int16 samples (soundfile: dtype='int16')")
    rounded = nsmeasure.measure(*floats, convert=True)
    assert figures_of(rounded) == figures_of(nsmeasure.measure(*example_arrays))


def test_rates_outside_the_conversion_are_refused_at_once(example_arrays):
    # Under a memory limit and a time limit: rate=1 would make eight thousand
    # samples of each.
    script = f"""
import os, resource, time, numpy as np, nsmeasure
# (The address sanitizer's shadow memory takes more address space than that.)
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (2 * 2**30, 2 * 2**30))
a = np.fromfile({EXAMPLE_FILES[0]!r}, dtype="<i2") / 32768.0
for rate in (1, 999.9, 768001, 1e12):
    start = time.monotonic()
    try:
        nsmeasure.measure(a, a, a, convert=True, rate=rate)
    except ValueError as e:
        print(e, time.monotonic() - start < 0.5)
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=os.environ, timeout=60, check=False)
    assert run.stdout.splitlines() == [
        f"rate: {r} Hz is outside the rates the conversion takes, 1000 to 768000 Hz True"
        for r in ("1", "999.9", "768001", "1e+12")], run.stderr
    assert (nsmeasure.MIN_RATE, nsmeasure.MAX_RATE) == (1000, 768000)
    # The limits themselves are taken.
    a = example_arrays[0][:8000] / 32768.0
    for rate in (nsmeasure.MIN_RATE, nsmeasure.MAX_RATE):
        with pytest.raises(nsmeasure.NotEnoughNoiseError):
            nsmeasure.measure(a, a, a, convert=True, rate=rate)


def test_messages_use_the_modules_names(tmp_path, example_arrays):
    # Of settings and of arrays, never the command line's flags.
    speech, noisy, out = example_arrays
    r = nsmeasure.measure(speech, noisy, out, output_delay=40)
    assert r.warnings == ["the output delay given is 40 samples, but the output array is "
                          "estimated at 0 samples (confidence 8.71): the figures may be wrong; "
                          "auto_delays=True measures with the estimate"]
    silent = np.zeros_like(noisy)
    with pytest.raises(nsmeasure.DelayNotFoundError) as caught:
        nsmeasure.measure(speech, silent, out, auto_delays=True)
    assert str(caught.value) == ("cannot estimate the delay of the input array: the file is "
                                 "silent or all zero; give the delay with input_delay to measure")
    quiet = np.zeros(len(speech), dtype=np.int16)
    with pytest.raises(nsmeasure.NotEnoughNoiseError) as caught:
        nsmeasure.measure(speech, quiet, quiet)
    hint = caught.value.as_row()["warnings"]
    assert hint == ["only 0 usable speech-pause frames (10 needed): a lower comfort_noise would "
                    "use the 63 pause frames at or below -48.0 dBov; pause_threshold (now -35.0 "
                    "dB, at most -25) changes which quiet frames count as speech, and so which "
                    "gaps are pauses"]
    for text in [str(caught.value)] + r.warnings + hint:
        assert "--" not in text and "-di" not in text and "<" not in text


def test_error_classes_are_the_library_table_of_failure_kinds():
    # Each kind's class, as the library's one table names it; every class
    # of a measuring failure is one of them (ArgumentError is the module's).
    table = dict(nsmeasure._nsmeasure.FAILURE_KINDS)
    assert set(table) == {"open", "no_size", "too_short", "memory", "read", "format",
                          "conversion", "not_enough_noise", "delay_not_found"}
    for key, name in table.items():
        assert nsmeasure._ERROR_CLASSES[key] is getattr(nsmeasure, name)
        assert issubclass(getattr(nsmeasure, name), nsmeasure.Error) and name in nsmeasure.__all__
    measuring = {c.__name__ for c in vars(nsmeasure).values()
                 if isinstance(c, type) and issubclass(c, nsmeasure.Error)}
    assert measuring - set(table.values()) == {"Error", "ArgumentError"}
