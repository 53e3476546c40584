"""Noise-suppressor measurement: TNLR, NPLR, SNRI and DSN of one test.

A test is three recordings of the same speech: the clean speech, the noise
suppressor's input (speech with noise) and its output. Each is a path to a
file, read exactly as the ns_measure tool reads it (16-bit mono 8000 Hz PCM,
raw or, for a name containing ".wav", behind a WAV header), or a
one-dimensional numpy array of 8 kHz samples::

    import numpy as np, nsmeasure
    speech = np.fromfile("examples/speech.raw", dtype="<i2")
    r = nsmeasure.measure(speech, "examples/input.raw", "examples/output.raw")
    print(r.tnlr, r.nplr, r.snri, r.dsn)

The figures are those ns_measure prints for the same recordings and
settings, to the last digit.
"""

from __future__ import annotations

import copy
import json
import math
import operator
import os

import numpy as np

from . import _nsmeasure

__version__: str = _nsmeasure.__version__

__all__ = [
    "measure", "measure_batch", "find_delays", "Result", "Delays", "DelayEstimate",
    "Error", "OpenError", "NoSizeError", "ReadError", "FormatError", "TooShortError",
    "NotEnoughNoiseError", "ConversionError", "DelayNotFoundError", "OutOfMemoryError",
    "CAT_NOISE", "CAT_PAUSE", "CAT_SPEECH_WEAK", "CAT_SPEECH_LOW", "CAT_SPEECH_MID",
    "CAT_SPEECH_HIGH", "__version__",
    "make_tests", "evaluate", "Evaluation", "TestSet", "TestSetError",
]

# Samples of 16 bits: soundfile's float convention divides them by 2^15.
_PCM16_SCALE = 32768
_INT16_MIN = -32768
_INT16_MAX = 32767
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_ROLES = ("speech", "input", "output")


# ---------------------------------------------------------------- errors

class Error(Exception):
    """A test the library could not measure; the message names the file and the reason.

    ``file_name`` is the file the failure concerns (None when it concerns no
    file, or an array), ``role`` which recording it is ("speech", "input",
    "output", or None), ``errno`` the system's error number where it gave
    one, and ``index`` the test's place in a batch (None for a single test).
    """

    def __init__(self, message: str, *, file_name: str | None = None,
                 role: str | None = None, errno: int | None = None, index: int | None = None):
        super().__init__(message)
        self.file_name = file_name
        self.role = role
        self.errno = errno
        self.index = index


class OpenError(Error):
    """A file cannot be opened."""


class NoSizeError(OpenError):
    """A directory, pipe or other file without a size, which is not read."""


class ReadError(Error):
    """A file holds fewer bytes than its size promised."""


class FormatError(Error):
    """A RIFF/WAVE header declares another format than 16-bit mono 8000 Hz PCM."""


class TooShortError(Error):
    """A recording is shorter than its header and delay."""


class NotEnoughNoiseError(Error):
    """Fewer than 10 usable speech-pause frames, so there is no noise to measure."""


class ConversionError(Error):
    """A recording in another format was not, or could not be, converted (convert=True converts)."""


class DelayNotFoundError(Error):
    """A delay to be estimated (auto_delays=True) was not found; the message says why."""


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out during the measurement."""


_ERROR_CLASSES = {
    "open": OpenError,
    "no_size": NoSizeError,
    "read": ReadError,
    "format": FormatError,
    "too_short": TooShortError,
    "not_enough_noise": NotEnoughNoiseError,
    "memory": OutOfMemoryError,
    "conversion": ConversionError,
    "delay_not_found": DelayNotFoundError,
}


def _error_of(failure: tuple, index: int | None = None) -> Error:
    kind, role, name, array, errno, message = failure
    if array:
        message = message.replace(f"the {role} file {os.fsdecode(name)}", f"the {role} array")
    return _ERROR_CLASSES.get(kind, Error)(
        message, file_name=None if name is None or array else os.fsdecode(name), role=role,
        errno=errno, index=index)


# ---------------------------------------------------------------- results

# Codes of the per-frame categories (Result.frame_categories).
CAT_NOISE: int = _nsmeasure.CAT_NOISE
CAT_PAUSE: int = _nsmeasure.CAT_PAUSE
CAT_SPEECH_WEAK: int = _nsmeasure.CAT_SPEECH_WEAK
CAT_SPEECH_LOW: int = _nsmeasure.CAT_SPEECH_LOW
CAT_SPEECH_MID: int = _nsmeasure.CAT_SPEECH_MID
CAT_SPEECH_HIGH: int = _nsmeasure.CAT_SPEECH_HIGH


class Result:
    """The measurement of one test.

    ``tnlr``, ``nplr``, ``snri`` and ``dsn`` (dB) are ns_measure's printed
    figures read back, ``nan`` where it prints ``nan``. The statistics are
    dictionaries named as in ``ns_analyze --json`` (``as_dict()`` is that
    whole object; a value that is not a number is None there). The
    per-frame arrays (``speech_levels``, ``input_levels``,
    ``output_levels`` in dBov, ``frame_categories`` with the CAT_* codes)
    are read-only views of the library's own arrays over the N frames
    measured.
    """

    __slots__ = ("_raw", "_dict")

    def __init__(self, raw):
        self._raw = raw
        self._dict = None  # read from the JSON text when first asked for

    def _object(self) -> dict:
        if self._dict is None:
            self._dict = json.loads(self._raw.json)
        return self._dict

    tnlr = property(lambda self: self._raw.tnlr, doc="Total noise level reduction, dB.")
    nplr = property(lambda self: self._raw.nplr, doc="Noise power level reduction, dB.")
    snri = property(lambda self: self._raw.snri,
                    doc="SNR improvement, dB (nan when no frame is in a speech band).")
    dsn = property(lambda self: self._raw.dsn, doc="SNRI less NPLR, dB (nan as SNRI).")
    speech_levels = property(lambda self: self._raw.speech_levels,
                             doc="Frame levels of the clean speech, dBov.")
    input_levels = property(lambda self: self._raw.input_levels,
                            doc="Frame levels of the input, dBov.")
    output_levels = property(lambda self: self._raw.output_levels,
                             doc="Frame levels of the output, dBov.")
    frame_categories = property(lambda self: self._raw.frame_categories,
                                doc="Category of each frame (the CAT_* codes).")

    def _part(key, doc):
        return property(lambda self: copy.deepcopy(self._object()[key]), doc=doc)

    report_line = _part("report_line", "ns_measure's report line, without its line end.")
    asl = _part("asl_db", "Active speech level of the clean speech, dBov.")
    activity = _part("activity_factor", "Activity factor of the clean speech, 0 to 1.")
    speech_frames = _part("speech_frames", "S: frames of the clean speech, all classified.")
    frame_count = _part("frame_count", "N: frames measured, the shortest file's.")
    frame_count_set_by = _part("frame_count_set_by", "Which recording set N.")
    settings = _part("settings", "The settings as applied (-cn and -sp held to their limits).")
    files = _part("files", "Each recording's name, bytes and frames.")
    thresholds = _part("thresholds", "The class thresholds, dBov.")
    category_counts = _part("categories", "Frames of each category among the N measured.")
    bands = _part("bands", "The speech bands: frames, mean levels, SNRs and improvement.")
    noise = _part("noise", "The pause frames and the noise levels.")
    delays = _part("delays", "The delays used (given or estimated) and the estimates of both "
                             "files, or None when the files could not be read for them.")
    warnings = _part("warnings", "What ns_analyze would warn about, one line each.")
    del _part

    def as_dict(self) -> dict:
        """The whole measurement with the keys and values of ``ns_analyze --json``."""
        return copy.deepcopy(self._object())

    def __repr__(self) -> str:
        return (f"<nsmeasure.Result tnlr={self.tnlr!r} nplr={self.nplr!r} "
                f"snri={self.snri!r} dsn={self.dsn!r}>")


# ---------------------------------------------------------------- arguments

def _samples(role: str, a: np.ndarray) -> np.ndarray:
    """The array as contiguous little-endian int16 samples, exactly or not at all."""
    if a.ndim != 1:
        raise ValueError(f"{role}: expected a one-dimensional array of samples, "
                         f"got shape {a.shape}")
    if a.dtype.kind == "i" and a.dtype.itemsize == 2:
        return np.ascontiguousarray(a, dtype="<i2")
    if a.dtype.kind == "f":
        # Scaling by a power of two is exact in the array's own type (an
        # overflow becomes inf and is refused), so no rounding can slip in.
        scaled = a * a.dtype.type(_PCM16_SCALE)
        exact = (scaled == np.floor(scaled)) & (scaled >= _INT16_MIN) & (scaled <= _INT16_MAX)
        if not exact.all():
            i = int(np.argmin(exact))
            raise ValueError(
                f"{role}: float samples are taken as 16-bit values divided by 32768 "
                f"(soundfile's convention), but sample {i} ({a[i]!r}) times 32768 is not a "
                f"whole number from -32768 to 32767; pass int16 samples instead "
                f"(soundfile: dtype='int16')")
        return scaled.astype("<i2")
    raise ValueError(f"{role}: samples must be int16, or float in soundfile's int16 "
                     f"convention; got dtype {a.dtype}")


# Sample types the conversion takes as they are; other floats go as float64.
_CONVERT_TYPES = (np.int16, np.int32, np.float32, np.float64)
_MEASUREMENT_RATE = 8000


def _to_convert(role: str, a: np.ndarray, rate: float, channel: int) -> np.ndarray:
    """The array for the conversion: contiguous, of a type it takes, the channel there."""
    if a.ndim not in (1, 2):
        raise ValueError(f"{role}: expected samples, or frames by channels; got shape {a.shape}")
    channels = 1 if a.ndim == 1 else a.shape[1]
    if channel == 0 and channels > 1:
        raise ValueError(f"{role}: {channels} channels; give channel=1 to {channels}")
    if channel > channels:
        raise ValueError(f"{role}: channel {channel} of {channels}")
    if a.dtype.kind == "f" and a.dtype.type not in _CONVERT_TYPES:
        a = a.astype(np.float64)
    if a.dtype.type not in _CONVERT_TYPES:
        raise ValueError(f"{role}: samples must be int16, int32 or float to convert; "
                         f"got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))


def _array_label(role: str) -> bytes:
    """The name an array goes by in the library: no ".wav" in it, so no header."""
    return f"<{role} array>".encode()


def _recording(role: str, value, convert: bool = False, rate=None, channel: int = 0):
    if isinstance(value, np.ndarray):
        as_is = value.ndim == 1 and rate == _MEASUREMENT_RATE and channel <= 1
        if not convert or (as_is and value.dtype.kind == "i" and value.dtype.itemsize == 2):
            return _array_label(role), (_samples(role, value), None)
        samples = _to_convert(role, value, rate, channel)
        return _array_label(role), (samples, float(rate), samples.dtype.name)
    if isinstance(value, (str, bytes, os.PathLike)):
        name = os.fsencode(value)
        if b"\0" in name:
            raise ValueError(f"{role}: the path holds a null byte")
        return name, None
    raise TypeError(f"{role}: expected a path (str or os.PathLike) or a one-dimensional numpy "
                    f"array, got {type(value).__name__}")


def _delay(name: str, value) -> int:
    try:
        delay = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected a whole number of samples, "
                        f"got {type(value).__name__}") from None
    if not _INT32_MIN <= delay <= _INT32_MAX:
        raise ValueError(f"{name}: {delay} is outside the signed 32-bit range")
    return delay


def _level(name: str, value) -> float:
    try:
        level = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a number in dB, got {value!r}") from None
    if level != level:
        raise ValueError(f"{name}: nan is no level")
    return level


_SETTINGS = ("input_delay", "output_delay", "comfort_noise", "pause_threshold", "convert",
             "channel", "rate", "auto_delays", "max_delay", "check_delays")
_DELAY = _nsmeasure.DEFAULT_DELAY
_COMFORT_NOISE = _nsmeasure.DEFAULT_COMFORT_NOISE_MAX_DB
_PAUSE_THRESHOLD = _nsmeasure.DEFAULT_PAUSE_THRESHOLD_DB
_MAX_DELAY = _nsmeasure.DEFAULT_MAX_DELAY
_MAX_DELAY_LIMIT = _nsmeasure.MAX_DELAY_LIMIT
_DEFAULTS = {"input_delay": _DELAY, "output_delay": _DELAY, "comfort_noise": _COMFORT_NOISE,
             "pause_threshold": _PAUSE_THRESHOLD, "convert": False, "channel": None,
             "rate": None, "auto_delays": False, "max_delay": _MAX_DELAY, "check_delays": True}


def _conversion(convert, channel, rate, values):
    """The conversion settings checked: (convert, rate for arrays, channel or 0)."""
    if not isinstance(convert, bool):
        raise TypeError(f"convert: expected True or False, got {convert!r}")
    if channel is not None:
        channel = operator.index(channel)
        if channel < 1:
            raise ValueError(f"channel: counted from 1, got {channel}")
        if not convert:
            raise ValueError("channel: only with convert=True")
    arrays = any(isinstance(v, np.ndarray) for v in values)
    if rate is not None:
        rate = float(rate)
        if not arrays:
            raise ValueError("rate: for arrays only; files give their own rate")
        if not (rate > 0 and math.isfinite(rate)):
            raise ValueError(f"rate: expected a positive number of Hz, got {rate!r}")
        if not convert and rate != _MEASUREMENT_RATE:
            raise ValueError(f"rate: arrays at {rate:g} Hz need convert=True")
    return convert, _MEASUREMENT_RATE if rate is None else rate, channel or 0


def _search(auto_delays, max_delay):
    """The estimator's settings checked: (auto_delays, max_delay)."""
    if not isinstance(auto_delays, bool):
        raise TypeError(f"auto_delays: expected True or False, got {auto_delays!r}")
    max_delay = _delay("max_delay", max_delay)
    if not 0 <= max_delay <= _MAX_DELAY_LIMIT:
        raise ValueError(f"max_delay: expected 0 to {_MAX_DELAY_LIMIT} samples, got {max_delay}")
    return auto_delays, max_delay


def _test(speech, input, output, input_delay, output_delay, comfort_noise, pause_threshold,
          convert=False, channel=None, rate=None, auto_delays=False, max_delay=_MAX_DELAY,
          check_delays=True):
    values = (speech, input, output)
    if not isinstance(check_delays, bool):
        raise TypeError(f"check_delays: expected True or False, got {check_delays!r}")
    auto_delays, max_delay = _search(auto_delays, max_delay)
    convert, rate, channel = _conversion(convert, channel, rate, values)
    recordings = [_recording(role, v, convert, rate, channel) for role, v in zip(_ROLES, values)]
    return (tuple(r[0] for r in recordings), tuple(r[1] for r in recordings),
            _delay("input_delay", input_delay), _delay("output_delay", output_delay),
            _level("comfort_noise", comfort_noise), _level("pause_threshold", pause_threshold),
            convert, channel, auto_delays, max_delay, check_delays)


# ---------------------------------------------------------------- measuring

def measure(speech, input, output, *, input_delay: int = _DELAY, output_delay: int = _DELAY,
            comfort_noise: float = _COMFORT_NOISE, pause_threshold: float = _PAUSE_THRESHOLD,
            convert: bool = False, channel: int | None = None,
            rate: float | None = None, auto_delays: bool = False,
            max_delay: int = _MAX_DELAY, check_delays: bool = True) -> Result:
    """Measures one test, as ``ns_measure speech input output -di -do -cn -sp`` does.

    ``speech``, ``input`` and ``output`` are each a path (str, bytes or
    os.PathLike) or a one-dimensional numpy array of 8 kHz samples: int16,
    or float in soundfile's convention (int16 / 32768) when every value
    times 32768 is a whole number in the int16 range (else ValueError).
    ``input_delay`` and ``output_delay`` are in samples (a negative delay
    reads silence before the first sample); ``comfort_noise`` (dBov, above
    -48 taken as -48) and ``pause_threshold`` (dB below the ASL, above -25
    taken as -25) are ns_measure's -cn and -sp.

    ``convert=True`` measures recordings in other formats as
    ``ns_analyze --convert`` does: files that libsndfile reads (any rate,
    channels, integer or float samples), and arrays at ``rate`` Hz (every
    array of the call; default 8000), of any float values or int16/int32,
    one-dimensional or frames by channels, are converted to 16-bit mono 8000 Hz (one channel, libsoxr's
    very high quality, rounded and clipped). ``channel`` (counted from 1,
    as ns_analyze's --channel) picks the channel of a recording with
    several. Recordings already in the measurement's format are read as
    they are.

    As ``ns_analyze`` does, the delays of the input and the output are
    estimated (find_delays(), over -max_delay to max_delay samples) to
    check the delays given: ``warnings`` says when an estimate contradicts
    one, and ``delays`` holds both. ``auto_delays=True`` measures with the
    estimates in place of input_delay and output_delay (ns_analyze's
    --auto-delays); when one is not found, nothing is measured and
    DelayNotFoundError says why. ``check_delays=False`` (ns_analyze's
    --no-delay-check) leaves the given delays unchecked; ``warnings`` says so.

    Returns a Result; raises a subclass of nsmeasure.Error when the library
    cannot measure the test. The GIL is released while it runs.
    """
    out = _nsmeasure.measure(_test(speech, input, output, input_delay, output_delay,
                                   comfort_noise, pause_threshold, convert, channel, rate,
                                   auto_delays, max_delay, check_delays))
    if isinstance(out, tuple):
        raise _error_of(out)
    return Result(out)


class DelayEstimate:
    """One file's delay estimate against the clean speech.

    ``delay`` is in samples with the sign of measure()'s input_delay and
    output_delay (positive: the file starts later than the speech), None
    when not found; then ``failure`` (a key such as "no_clear_peak") and
    ``reason`` (plain words) say why. ``confidence`` is the PHAT peak over
    the highest value more than 1 ms away (at least 1.3 when found; None
    when nothing was correlated), ``inverted`` whether the file's polarity
    is reversed. ``as_dict()`` is the file's object in
    ``ns_analyze --find-delays --json``.
    """

    __slots__ = ("_dict",)

    def __init__(self, part: dict):
        self._dict = part

    def _field(key, doc):
        return property(lambda self: copy.deepcopy(self._dict[key]), doc=doc)

    name = _field("name", "The file's name (a label for an array).")
    found = _field("found", "Whether the delay was found.")
    delay = _field("estimate", "The delay in samples, or None when not found.")
    confidence = _field("confidence", "The PHAT peak's clearance, or None.")
    inverted = _field("inverted", "The file's polarity is reversed against the speech.")
    failure = _field("failure", "Why the delay was not found, as a key; None when found.")
    reason = _field("reason", "Why the delay was not found, in words; None when found.")
    varies = _field("varies", "Parts of the file give delays further apart than 2 samples.")
    parts = _field("parts", "The estimates over parts of the file.")
    del _field

    @property
    def polarity(self) -> str | None:
        """The polarity when found ("normal" or "inverted"), else None."""
        if not self.found:
            return None
        return "inverted" if self.inverted else "normal"

    def as_dict(self) -> dict:
        """The file's estimate with the keys of ``ns_analyze --find-delays --json``."""
        return copy.deepcopy(self._dict)

    def __repr__(self) -> str:
        if self.found:
            return (f"<nsmeasure.DelayEstimate delay={self.delay!r} "
                    f"confidence={self.confidence!r} polarity={self.polarity!r}>")
        return f"<nsmeasure.DelayEstimate not found: {self.reason}>"


class Delays:
    """The delay estimates of a test, as ``ns_analyze --find-delays --json`` gives them.

    ``input`` and ``output`` are each file's DelayEstimate;
    ``input_delay`` and ``output_delay`` their delays (None where not
    found), ready for measure(). ``as_dict()`` is the whole JSON object.
    """

    __slots__ = ("_dict", "input", "output")

    def __init__(self, text: str):
        self._dict = json.loads(text)
        self.input = DelayEstimate(self._dict["input"])
        self.output = DelayEstimate(self._dict["output"])

    input_delay = property(lambda self: self.input.delay, doc="The input's delay, or None.")
    output_delay = property(lambda self: self.output.delay, doc="The output's delay, or None.")
    found = property(lambda self: self.input.found and self.output.found,
                     doc="Both delays were found (ns_analyze --find-delays exits with 0).")
    max_delay = property(lambda self: self._dict["max_delay"], doc="The range searched, samples.")
    warnings = property(lambda self: list(self._dict["warnings"]),
                        doc="Delays that vary over the file, inverted files.")

    def as_dict(self) -> dict:
        """The estimates with the keys and values of ``ns_analyze --find-delays --json``."""
        return copy.deepcopy(self._dict)

    def __repr__(self) -> str:
        return (f"<nsmeasure.Delays input_delay={self.input_delay!r} "
                f"output_delay={self.output_delay!r}>")


def find_delays(speech, input, output, *, max_delay: int = _MAX_DELAY) -> Delays:
    """Estimates how many samples the input and the output lag behind the speech.

    As ``ns_analyze --find-delays``: the recordings are given as to
    measure() (paths, or 8 kHz int16 arrays, or floats in soundfile's
    convention), and the search covers -max_delay to max_delay samples (0
    to 80000). A delay not found is None, with the reason in its
    DelayEstimate; a file that cannot be read raises its Error. The GIL is
    released while it runs. To measure with the estimates::

        d = nsmeasure.find_delays(s, i, o)
        r = nsmeasure.measure(s, i, o, input_delay=d.input_delay,
                              output_delay=d.output_delay)

    or ``measure(s, i, o, auto_delays=True)`` in one step.
    """
    out = _nsmeasure.find_delays(_test(speech, input, output, _DELAY, _DELAY, _COMFORT_NOISE,
                                       _PAUSE_THRESHOLD, max_delay=max_delay))
    if isinstance(out, tuple):
        raise _error_of(out)
    return Delays(out)


def measure_batch(triplets, *, jobs: int | None = None, on_error: str = "return",
                  **settings) -> list:
    """Measures many tests on worker threads, with the GIL released.

    ``triplets`` is an iterable of ``(speech, input, output)`` tuples, or
    ``(speech, input, output, input_delay, output_delay)`` to give a test
    its own delays; ``settings`` (input_delay, output_delay, comfort_noise,
    pause_threshold, convert, channel, rate, auto_delays, max_delay) apply to
    every test as in measure(). ``jobs`` is the number of threads (default:
    one per core).

    Returns a list in input order holding a Result for each test, or, with
    ``on_error="return"`` (the default), the nsmeasure.Error instance of a
    test that failed, in its place. With ``on_error="raise"`` the first
    failure in input order is raised and no test is started after it.
    """
    unknown = set(settings) - set(_SETTINGS)
    if unknown:
        raise TypeError(f"measure_batch() got an unexpected keyword argument "
                        f"{sorted(unknown)[0]!r}")
    if on_error not in ("return", "raise"):
        raise ValueError(f"on_error: expected 'return' or 'raise', got {on_error!r}")
    if jobs is None:
        jobs = os.cpu_count() or 1
    jobs = operator.index(jobs)
    if jobs < 1:
        raise ValueError(f"jobs: expected at least 1, got {jobs}")
    common = {**_DEFAULTS, **settings}
    tests = []
    for index, item in enumerate(triplets):
        item = tuple(item)
        if len(item) == 3:
            delays = (common["input_delay"], common["output_delay"])
        elif len(item) == 5:
            delays = item[3:]
        else:
            raise ValueError(f"test {index}: expected (speech, input, output) or (speech, "
                             f"input, output, input_delay, output_delay), got {len(item)} items")
        tests.append(_test(*item[:3], *delays, common["comfort_noise"],
                           common["pause_threshold"], common["convert"], common["channel"],
                           common["rate"], common["auto_delays"], common["max_delay"],
                           common["check_delays"]))
    outs = _nsmeasure.measure_batch(tests, min(jobs, max(len(tests), 1)), on_error == "raise")
    results = []
    for index, out in enumerate(outs):
        if isinstance(out, tuple):
            error = _error_of(out, index)
            if on_error == "raise":
                raise error
            results.append(error)
        else:
            results.append(Result(out))
    return results


# Whole evaluations (evaluate.py): made test sets, Python suppressors.
from .evaluate import Evaluation, TestSet, TestSetError, evaluate, make_tests  # noqa: E402
