"""Noise-suppressor measurement: TNLR, NPLR, SNRI and DSN of one test.

A test is three recordings of the same speech: the clean speech, the noise
suppressor's input (speech with noise) and its output. Each is a path to a
file, read as ns_analyze reads it (16-bit mono 8000 Hz PCM, raw or behind a
RIFF/WAVE header in a file named ".wav"; other formats with convert=True),
or a numpy array of 8 kHz samples::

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
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Literal, Union

import numpy as np
import numpy.typing as npt

from . import _nsmeasure

__version__: str = _nsmeasure.__version__

__all__ = [
    "measure", "measure_batch", "measure_iter", "find_delays", "rows",
    "Result", "Delays", "DelayEstimate",
    "Error", "OpenError", "NoSizeError", "ReadError", "FormatError", "TooShortError",
    "NotEnoughNoiseError", "ConversionError", "DelayNotFoundError", "OutOfMemoryError",
    "ArgumentError", "Path", "Recording", "Role", "Triplet",
    "CAT_NOISE", "CAT_PAUSE", "CAT_SPEECH_WEAK", "CAT_SPEECH_LOW", "CAT_SPEECH_MID",
    "CAT_SPEECH_HIGH", "MIN_RATE", "MAX_RATE", "__version__",
    "make_tests", "evaluate", "Evaluation", "TestSet", "TestSetError",
]

# A path: str, bytes or os.PathLike.
Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# A path, or samples: int16, or float in soundfile's convention (int16 /
# 32768, exactly); with convert=True also int32 or any float at `rate` Hz,
# one-dimensional or frames by channels.
Recording = Union[Path, npt.NDArray[Any]]
# Which of a test's three recordings.
# (A union of one literal each, as type checkers see Literal["speech",
# "input", "output"].)
Role = Union[Literal["speech"], Literal["input"], Literal["output"]]
# A test of a batch: (speech, input, output), or with its own
# (input_delay, output_delay) after them.
Triplet = Union[tuple[Recording, Recording, Recording],
                tuple[Recording, Recording, Recording, int, int], Sequence[Any]]

# Samples of 16 bits: soundfile's float convention divides them by 2^15.
_PCM16_SCALE = 32768
_INT16_MIN = -32768
_INT16_MAX = 32767
_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_ROLES: tuple[Role, Role, Role] = ("speech", "input", "output")

# The sample rates the conversion takes, in Hz.
MIN_RATE: float = _nsmeasure.MIN_CONVERT_RATE
MAX_RATE: float = _nsmeasure.MAX_CONVERT_RATE


# ---------------------------------------------------------------- errors

class Error(Exception):
    """A test the library could not measure; the message names the file and the reason.

    ``file_name`` is the file the failure concerns, as it was given (str or
    bytes; None when the failure concerns no file, or an array), ``role``
    which recording it is ("speech", "input", "output", or None), ``errno``
    the system's error number where it gave one, and ``index`` the test's
    place in a batch (None for a single test). ``as_row()`` is the test's
    row, as rows() gives it.
    """

    def __init__(self, message: str, *, file_name: str | bytes | None = None,
                 role: Role | None = None, errno: int | None = None,
                 index: int | None = None) -> None:
        super().__init__(message)
        self.file_name = file_name
        self.role = role
        self.errno = errno
        self.index = index
        self._row: dict[str, Any] | None = None

    def as_row(self) -> dict[str, Any]:
        """The test's row: the CSV's keys, the status "error" and this message."""
        if self._row is not None:
            return dict(self._row)
        row: dict[str, Any] = {column: None for column in _ROW_COLUMNS}
        row.update(status="error", error=str(self), warnings=[])
        return row


class OpenError(Error):
    """A file cannot be opened."""


class NoSizeError(OpenError):
    """A directory, pipe or other file without a size, which is not read."""


class ReadError(Error):
    """A file holds fewer bytes than its size promised."""


class FormatError(Error):
    """A RIFF/WAVE header the reader cannot take (a file in another format
    is a ConversionError, which says what it is)."""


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


class ArgumentError(Error, ValueError):
    """A test of a batch given wrongly (a bad array, a bad path): "test N: " and the reason.

    measure() raises ValueError or TypeError for the same; in a batch the
    error takes the test's place and the other tests are measured.
    """


# The class of each failure kind, as the library's table of kinds names it.
_ERROR_CLASSES: dict[str, type[Error]] = {key: globals()[name]
                                          for key, name in _nsmeasure.FAILURE_KINDS}


def _error_of(failure: tuple[Any, ...], given: tuple[Any, Any, Any],
              index: int | None = None) -> Error:
    """The exception of a failure tuple; `given` the three recordings as given."""
    kind, role, errno, message, row = failure
    # The message holds names as given; bytes that are not UTF-8 are shown
    # escaped, so that it always prints.
    text = message.decode("utf-8", "backslashreplace")
    name = None
    if role is not None:
        value = given[_ROLES.index(role)]
        if not isinstance(value, np.ndarray):
            name = os.fspath(value)
    error = _ERROR_CLASSES.get(kind, Error)(text, file_name=name, role=role, errno=errno,
                                            index=index)
    if row is not None:
        error._row = _row_of(row, given)
    return error


# ---------------------------------------------------------------- results

# Codes of the per-frame categories (Result.frame_categories).
CAT_NOISE: int = _nsmeasure.CAT_NOISE
CAT_PAUSE: int = _nsmeasure.CAT_PAUSE
CAT_SPEECH_WEAK: int = _nsmeasure.CAT_SPEECH_WEAK
CAT_SPEECH_LOW: int = _nsmeasure.CAT_SPEECH_LOW
CAT_SPEECH_MID: int = _nsmeasure.CAT_SPEECH_MID
CAT_SPEECH_HIGH: int = _nsmeasure.CAT_SPEECH_HIGH

# The row's columns (ns_analyze --batch's CSV), and with conversion each
# recording's (column, role, key) after them.
_ROW_COLUMNS: tuple[str, ...] = _nsmeasure.ROW_COLUMNS[0]
_CONVERSION_COLUMNS: tuple[tuple[str, str, str], ...] = _nsmeasure.ROW_COLUMNS[1]
_NAME_COLUMNS = ("speech", "input", "output")


def _name_as_given(value: Any, role: str) -> Any:
    """A recording's name in a row: the path as given, a label for an array."""
    if isinstance(value, np.ndarray):
        return _array_label(role).decode()
    if isinstance(value, (str, bytes, os.PathLike)):
        return os.fspath(value)
    return None


def _row_of(line: str, given: tuple[Any, Any, Any]) -> dict[str, Any]:
    """A test's row from its JSON line: the CSV's columns, names as given."""
    values = json.loads(line)
    row = {column: values.get(column) for column in _ROW_COLUMNS}
    for role, value in zip(_NAME_COLUMNS, given):
        row[role] = _name_as_given(value, role)
    conversion = values.get("conversion")
    if conversion is not None:
        for column, role, key in _CONVERSION_COLUMNS:
            row[column] = conversion[role][key]
    return row


def _bits(value: float) -> str:
    return "nan" if math.isnan(value) else float(value).hex()


class Result:
    """The measurement of one test.

    ``tnlr``, ``nplr``, ``snri`` and ``dsn`` (dB) are ns_measure's printed
    figures read back, ``nan`` where it prints ``nan``. The statistics are
    dictionaries named as in ``ns_analyze --json`` (``as_dict()`` is that
    whole object; a value that is not a number is None there), and
    ``as_row()`` is the test's row of ``ns_analyze --batch``. The
    per-frame arrays (``speech_levels``, ``input_levels``,
    ``output_levels`` in dBov, ``frame_categories`` with the CAT_* codes)
    are read-only views of the library's own arrays over the N frames
    measured; a result measured with ``keep_frames=False`` has none, and
    raises ValueError for them.

    Results compare equal when everything in them is the same, and can be
    copied and pickled (so that multiprocessing returns them).
    """

    __slots__ = ("_figures", "_json", "_line", "_names", "_frames", "_dict")

    def __init__(self, figures: tuple[float, float, float, float], json_text: str,
                 row_line: str, names: tuple[Any, Any, Any],
                 frames: tuple[Any, Any, Any, Any] | None) -> None:
        self._figures = tuple(float(f) for f in figures)
        self._json = json_text
        self._line = row_line
        self._names = tuple(names)
        self._frames = frames
        self._dict: dict[str, Any] | None = None  # read from the JSON text when first asked for

    @classmethod
    def _of(cls, raw: Any, given: tuple[Any, Any, Any], keep_frames: bool) -> Result:
        frames = None
        if keep_frames:
            frames = (raw.speech_levels, raw.input_levels, raw.output_levels,
                      raw.frame_categories)
        names = tuple(_name_as_given(v, role) for v, role in zip(given, _NAME_COLUMNS))
        return cls((raw.tnlr, raw.nplr, raw.snri, raw.dsn), raw.json, raw.row, names, frames)

    def _object(self) -> dict[str, Any]:
        if self._dict is None:
            self._dict = json.loads(self._json)
        return self._dict

    def _frame(self, k: int) -> Any:
        if self._frames is None:
            raise ValueError("this result was measured with keep_frames=False: "
                             "it holds no per-frame arrays")
        return self._frames[k]

    tnlr = property(lambda self: self._figures[0], doc="Total noise level reduction, dB.")
    nplr = property(lambda self: self._figures[1], doc="Noise power level reduction, dB.")
    snri = property(lambda self: self._figures[2],
                    doc="SNR improvement, dB (nan when no frame is in a speech band).")
    dsn = property(lambda self: self._figures[3], doc="SNRI less NPLR, dB (nan as SNRI).")
    speech_levels = property(lambda self: self._frame(0),
                             doc="Frame levels of the clean speech, dBov.")
    input_levels = property(lambda self: self._frame(1), doc="Frame levels of the input, dBov.")
    output_levels = property(lambda self: self._frame(2),
                             doc="Frame levels of the output, dBov.")
    frame_categories = property(lambda self: self._frame(3),
                                doc="Category of each frame (the CAT_* codes).")

    @property
    def has_frames(self) -> bool:
        """Whether the per-frame arrays were kept (keep_frames=True)."""
        return self._frames is not None

    def _part(key: str, doc: str) -> Any:  # type: ignore[misc]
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

    def as_dict(self) -> dict[str, Any]:
        """The whole measurement with the keys and values of ``ns_analyze --json``."""
        return copy.deepcopy(self._object())

    def as_row(self) -> dict[str, Any]:
        """The test's row: the columns of ``ns_analyze --batch``'s CSV and their values.

        The names are the recordings as given (a label for an array);
        ``warnings`` is a list. With convert=True each recording's format,
        rate, conversion and clipping follow, as in the CSV.
        """
        return _row_of(self._line, self._names)

    def _state(self) -> tuple[Any, ...]:
        return (self._figures, self._json, self._line, self._names, self._frames)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restore_result, self._state())

    def __copy__(self) -> Result:
        return Result(*self._state())

    def __deepcopy__(self, memo: dict[int, Any]) -> Result:
        # Nothing in a result changes: a copy may share its read-only arrays.
        return Result(*self._state())

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Result):
            return NotImplemented
        if (tuple(map(_bits, self._figures)) != tuple(map(_bits, other._figures))
                or self._json != other._json or self._line != other._line
                or self._names != other._names):
            return False
        if self._frames is None or other._frames is None:
            return self._frames is None and other._frames is None
        return all(np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
                   for a, b in zip(self._frames, other._frames))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (f"<nsmeasure.Result tnlr={self.tnlr!r} nplr={self.nplr!r} "
                f"snri={self.snri!r} dsn={self.dsn!r}>")


def _restore_result(figures: Any, json_text: str, row_line: str, names: Any,
                    frames: Any) -> Result:
    if frames is not None:
        frames = tuple(np.array(a, copy=False) for a in frames)
        for a in frames:
            a.setflags(write=False)
    return Result(figures, json_text, row_line, names, frames)


def rows(results: Any) -> list[dict[str, Any]]:
    """The rows of results (and errors) of a batch, for ``pandas.DataFrame(rows(...))``.

    Each row has the columns of ``ns_analyze --batch``'s CSV: the three
    names, the figures, ASL, pause frames, status, error, delays and their
    sources, and warnings; a failed test has its status "error" and the
    message.
    """
    out = []
    for r in results:
        if not isinstance(r, (Result, Error)):
            raise TypeError(f"rows(): expected Result or nsmeasure.Error items, "
                            f"got {type(r).__name__}")
        out.append(r.as_row())
    return out


# ---------------------------------------------------------------- arguments

def _samples(role: str, a: np.ndarray) -> np.ndarray:
    """The array as contiguous little-endian int16 samples, exactly or not at all."""
    if a.ndim != 1:
        raise ValueError(f"{role}: expected a one-dimensional array of samples, "
                         f"got shape {a.shape} (convert=True takes frames by channels)")
    if a.dtype.kind == "i" and a.dtype.itemsize == 2:
        return np.ascontiguousarray(a, dtype="<i2")
    if a.dtype.kind == "f":
        # Scaling by a power of two is exact in the array's own type (an
        # overflow becomes inf and is refused), so no rounding can slip in.
        with np.errstate(over="ignore", invalid="ignore"):
            scaled = a * a.dtype.type(_PCM16_SCALE)
            exact = ((scaled == np.floor(scaled)) & (scaled >= _INT16_MIN)
                     & (scaled <= _INT16_MAX))
        if not exact.all():
            i = int(np.argmin(exact))
            raise ValueError(
                f"{role}: float samples are taken as 16-bit values divided by 32768 "
                f"(soundfile's convention), but sample {i} ({a[i]!r}) times 32768 is not a "
                f"whole number from -32768 to 32767; convert=True rounds such samples to 16 "
                f"bits, or pass int16 samples (soundfile: dtype='int16')")
        return scaled.astype("<i2")
    raise ValueError(f"{role}: samples must be int16, or float in soundfile's int16 "
                     f"convention; got dtype {a.dtype} (convert=True also takes int32)")


# Sample types the conversion takes as they are; other floats go as float64.
_CONVERT_TYPES = (np.int16, np.int32, np.float32, np.float64)
_MEASUREMENT_RATE = _nsmeasure.MEASUREMENT_RATE


def _to_convert(role: str, a: np.ndarray) -> np.ndarray:
    """The array for the conversion: contiguous, of a type it takes."""
    if a.ndim not in (1, 2):
        raise ValueError(f"{role}: expected samples, or frames by channels; got shape {a.shape}")
    if a.ndim == 2 and a.shape[1] == 0:
        raise ValueError(f"{role}: frames by channels, but no channel; got shape {a.shape}")
    if a.dtype.kind == "f" and a.dtype.type not in _CONVERT_TYPES:
        a = a.astype(np.float64)
    if a.dtype.type not in _CONVERT_TYPES:
        raise ValueError(f"{role}: samples must be int16, int32 or float to convert; "
                         f"got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=a.dtype.newbyteorder("="))


def _array_label(role: str) -> bytes:
    """The name an array goes by in the library: no ".wav" in it, so no header."""
    return f"<{role} array>".encode()


def _recording(role: str, value: Any, convert: bool = False,
               rate: float = _MEASUREMENT_RATE) -> tuple[bytes, Any]:
    if isinstance(value, np.ndarray):
        # 16-bit mono samples at 8000 Hz are the measurement's own, read as
        # they are (as a raw file is, whatever the channel asked for).
        as_is = value.ndim == 1 and rate == _MEASUREMENT_RATE
        if not convert or (as_is and value.dtype.kind == "i" and value.dtype.itemsize == 2):
            return _array_label(role), (_samples(role, value), None)
        samples = _to_convert(role, value)
        return _array_label(role), (samples, float(rate), samples.dtype.name)
    if isinstance(value, (str, bytes, os.PathLike)):
        try:
            name = os.fsencode(value)
        except UnicodeEncodeError:
            raise ValueError(f"{role}: the path {value!r} cannot be encoded as a file "
                             f"name") from None
        if not isinstance(name, bytes):
            raise TypeError(f"{role}: expected a path (str or os.PathLike) or a numpy "
                            f"array, got {type(value).__name__}")
        if b"\0" in name:
            raise ValueError(f"{role}: the path holds a null byte")
        return name, None
    raise TypeError(f"{role}: expected a path (str or os.PathLike) or a numpy "
                    f"array, got {type(value).__name__}")


def _delay(name: str, value: Any) -> int:
    try:
        delay = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected a whole number of samples, "
                        f"got {type(value).__name__}") from None
    if not _INT32_MIN <= delay <= _INT32_MAX:
        raise ValueError(f"{name}: {delay} is outside the signed 32-bit range")
    return delay


def _level(name: str, value: Any) -> float:
    try:
        level = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name}: expected a number in dB, got {value!r}") from None
    if level != level:
        raise ValueError(f"{name}: nan is no level")
    return level


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {value!r}")
    return bool(value)


_DELAY = _nsmeasure.DEFAULT_DELAY
_COMFORT_NOISE = _nsmeasure.DEFAULT_COMFORT_NOISE_MAX_DB
_PAUSE_THRESHOLD = _nsmeasure.DEFAULT_PAUSE_THRESHOLD_DB
_MAX_DELAY = _nsmeasure.DEFAULT_MAX_DELAY
_MAX_DELAY_LIMIT = _nsmeasure.MAX_DELAY_LIMIT
_DEFAULTS: dict[str, Any] = {
    "input_delay": _DELAY, "output_delay": _DELAY, "comfort_noise": _COMFORT_NOISE,
    "pause_threshold": _PAUSE_THRESHOLD, "convert": False, "channel": None, "rate": None,
    "auto_delays": False, "max_delay": _MAX_DELAY, "check_delays": True, "keep_frames": True}


def _settings(arguments: dict[str, Any]) -> dict[str, Any]:
    """The settings among a call's arguments (its locals()), by the table of defaults."""
    return {name: arguments[name] for name in _DEFAULTS}


def _whole(name: str, value: Any) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected a whole number, got {value!r}") from None


def _conversion(convert: Any, channel: Any, rate: Any,
                values: tuple[Any, Any, Any]) -> tuple[bool, float, int]:
    """The conversion settings checked: (convert, rate for arrays, channel or 0)."""
    convert = _flag("convert", convert)
    if channel is not None:
        channel = _whole("channel", channel)
        if channel < 1:
            raise ValueError(f"channel: counted from 1, got {channel}")
        if channel > _INT32_MAX:
            raise ValueError(f"channel: {channel} is past any recording's channels")
        if not convert:
            raise ValueError("channel: only with convert=True")
    arrays = any(isinstance(v, np.ndarray) for v in values)
    if rate is not None:
        try:
            rate = float(rate)
        except (TypeError, ValueError):
            raise TypeError(f"rate: expected a number of Hz, got {rate!r}") from None
        if not arrays:
            raise ValueError("rate: for arrays only; files give their own rate")
        if not (rate > 0 and math.isfinite(rate)):
            raise ValueError(f"rate: expected a positive number of Hz, got {rate!r}")
        if not convert and rate != _MEASUREMENT_RATE:
            raise ValueError(f"rate: arrays at {rate:g} Hz need convert=True")
        if not MIN_RATE <= rate <= MAX_RATE:
            raise ValueError(f"rate: {rate:g} Hz is outside the rates the conversion takes, "
                             f"{MIN_RATE:g} to {MAX_RATE:g} Hz")
    return convert, _MEASUREMENT_RATE if rate is None else rate, channel or 0


def _search(auto_delays: Any, max_delay: Any) -> tuple[bool, int]:
    """The estimator's settings checked: (auto_delays, max_delay)."""
    auto_delays = _flag("auto_delays", auto_delays)
    max_delay = _delay("max_delay", max_delay)
    if not 0 <= max_delay <= _MAX_DELAY_LIMIT:
        raise ValueError(f"max_delay: expected 0 to {_MAX_DELAY_LIMIT} samples, got {max_delay}")
    return auto_delays, max_delay


def _test(values: tuple[Any, Any, Any], settings: dict[str, Any]) -> dict[str, Any]:
    """The test for the library: names, arrays and the settings checked."""
    auto_delays, max_delay = _search(settings["auto_delays"], settings["max_delay"])
    convert, rate, channel = _conversion(settings["convert"], settings["channel"],
                                         settings["rate"], values)
    recordings = [_recording(role, v, convert, rate) for role, v in zip(_ROLES, values)]
    return {
        "names": tuple(r[0] for r in recordings), "arrays": tuple(r[1] for r in recordings),
        "input_delay": _delay("input_delay", settings["input_delay"]),
        "output_delay": _delay("output_delay", settings["output_delay"]),
        "comfort_noise": _level("comfort_noise", settings["comfort_noise"]),
        "pause_threshold": _level("pause_threshold", settings["pause_threshold"]),
        "convert": convert, "channel": channel, "auto_delays": auto_delays,
        "max_delay": max_delay, "check_delays": _flag("check_delays", settings["check_delays"]),
        "keep_frames": _flag("keep_frames", settings["keep_frames"]),
    }


def _outcome(out: Any, given: tuple[Any, Any, Any], keep_frames: bool,
             index: int | None = None) -> Result | Error:
    if isinstance(out, tuple):
        return _error_of(out, given, index)
    return Result._of(out, given, keep_frames)


# ---------------------------------------------------------------- measuring

def measure(speech: Recording, input: Recording, output: Recording, *,
            input_delay: int = _DELAY, output_delay: int = _DELAY,
            comfort_noise: float = _COMFORT_NOISE, pause_threshold: float = _PAUSE_THRESHOLD,
            convert: bool = False, channel: int | None = None,
            rate: float | None = None, auto_delays: bool = False,
            max_delay: int = _MAX_DELAY, check_delays: bool = True,
            keep_frames: bool = True) -> Result:
    """Measures one test, as ``ns_measure speech input output -di -do -cn -sp`` does.

    ``speech``, ``input`` and ``output`` are each a path (str, bytes or
    os.PathLike) or a one-dimensional numpy array of 8 kHz samples: int16,
    or float in soundfile's convention (int16 / 32768) when every value
    times 32768 is a whole number in the int16 range (else ValueError).
    ``input_delay`` and ``output_delay`` are in samples (a negative delay
    reads silence before the first sample); ``comfort_noise`` (dBov, above
    -48 taken as -48) and ``pause_threshold`` (dB below the ASL, above -25
    taken as -25) are ns_measure's -cn and -sp.

    A file is read as ns_analyze reads it: 16-bit mono 8000 Hz PCM, raw or
    behind a RIFF/WAVE header in a file whose name holds ".wav"; a file in
    another format (or a WAV file under another name) is refused with
    ConversionError unless ``convert=True``.

    ``convert=True`` measures recordings in other formats as
    ``ns_analyze --convert`` does: files that libsndfile reads (any rate,
    channels, integer or float samples), and arrays at ``rate`` Hz (every
    array of the call; default 8000; MIN_RATE to MAX_RATE), of any float
    values or int16/int32, one-dimensional or frames by channels, are
    converted to 16-bit mono 8000 Hz (one channel, libsoxr's very high
    quality, rounded and clipped). A value that is not a finite number is
    refused with ConversionError. ``channel`` (counted from 1, as
    ns_analyze's --channel) picks the channel of a recording with several.
    Recordings already in the measurement's format are read as they are.

    As ``ns_analyze`` does, the delays of the input and the output are
    estimated (find_delays(), over -max_delay to max_delay samples) to
    check the delays given: ``warnings`` says when an estimate contradicts
    one, and ``delays`` holds both. ``auto_delays=True`` measures with the
    estimates in place of input_delay and output_delay; when one is not
    found, nothing is measured and DelayNotFoundError says why.
    ``check_delays=False`` (ns_analyze's --no-delay-check) leaves the given
    delays unchecked; ``warnings`` says so.

    ``keep_frames=False`` keeps the figures and statistics but not the
    per-frame arrays (some 11 MB for an hour of recordings).

    Returns a Result; raises a subclass of nsmeasure.Error when the library
    cannot measure the test. The GIL is released while it runs.
    """
    given = (speech, input, output)
    settings = _settings(locals())
    test = _test(given, settings)
    result = _outcome(_nsmeasure.measure(test), given, test["keep_frames"])
    if isinstance(result, Error):
        raise result
    return result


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

    def __init__(self, part: dict[str, Any]) -> None:
        self._dict = part

    def _field(key: str, doc: str) -> Any:  # type: ignore[misc]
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
    def polarity(self) -> Literal["normal", "inverted"] | None:
        """The polarity when found ("normal" or "inverted"), else None."""
        if not self.found:
            return None
        return "inverted" if self.inverted else "normal"

    def as_dict(self) -> dict[str, Any]:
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

    def __init__(self, text: str) -> None:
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

    def as_dict(self) -> dict[str, Any]:
        """The estimates with the keys and values of ``ns_analyze --find-delays --json``."""
        return copy.deepcopy(self._dict)

    def __repr__(self) -> str:
        return (f"<nsmeasure.Delays input_delay={self.input_delay!r} "
                f"output_delay={self.output_delay!r}>")


def find_delays(speech: Recording, input: Recording, output: Recording, *,
                max_delay: int = _MAX_DELAY, convert: bool = False,
                channel: int | None = None, rate: float | None = None) -> Delays:
    """Estimates how many samples the input and the output lag behind the speech.

    As ``ns_analyze --find-delays``: the recordings are given as to
    measure() (paths, or 8 kHz int16 arrays, or floats in soundfile's
    convention), and the search covers -max_delay to max_delay samples (0
    to 80000). The recordings are read as measure() reads them: one in
    another format is refused with ConversionError, unless ``convert``,
    ``channel`` and ``rate`` (as for measure()) convert it, as
    ``ns_analyze --find-delays --convert`` does. A delay not found is
    None, with the reason in its DelayEstimate; a file that cannot be read
    raises its Error. The GIL is
    released while it runs. To measure with the estimates::

        d = nsmeasure.find_delays(s, i, o)
        if d.input_delay is not None and d.output_delay is not None:
            r = nsmeasure.measure(s, i, o, input_delay=d.input_delay,
                                  output_delay=d.output_delay)

    or ``measure(s, i, o, auto_delays=True)`` in one step.
    """
    given = (speech, input, output)
    test = _test(given, dict(_DEFAULTS, max_delay=max_delay, convert=convert, channel=channel,
                             rate=rate))
    out = _nsmeasure.find_delays(test)
    if isinstance(out, tuple):
        raise _error_of(out, given)
    return Delays(out)


# ---------------------------------------------------------------- batches

# How long the caller waits at a time for the next result before it looks
# at its signals again (Ctrl-C), seconds.
_WAIT_SECONDS = 0.05


def _batch_tests(triplets: Any, settings: dict[str, Any], stop_at_argument_error: bool):
    """Each test checked: (index, given, test) or (index, given, ArgumentError)."""
    common = {**_DEFAULTS, **settings}
    items = []
    for index, item in enumerate(triplets):
        given: tuple[Any, Any, Any] = (None, None, None)
        try:
            try:
                item = tuple(item)
            except TypeError:
                raise TypeError(f"expected a tuple of recordings, got "
                                f"{type(item).__name__}") from None
            if len(item) not in (3, 5):
                raise ValueError(f"expected (speech, input, output) or (speech, input, "
                                 f"output, input_delay, output_delay), got {len(item)} items")
            given = (item[0], item[1], item[2])
            own = dict(common)
            if len(item) == 5:
                own.update(input_delay=item[3], output_delay=item[4])
            items.append((index, given, _test(given, own)))
        except (ValueError, TypeError) as e:
            error = ArgumentError(f"test {index}: {e}", index=index)
            error.__cause__ = e
            row = error.as_row()
            for role, value in zip(_NAME_COLUMNS, given):
                row[role] = _name_as_given(value, role)
            error._row = row
            items.append((index, given, error))
            if stop_at_argument_error:
                break
    return items


def _jobs(jobs: Any) -> int:
    if jobs is None:
        return os.cpu_count() or 1
    jobs = _whole("jobs", jobs)
    if jobs < 1:
        raise ValueError(f"jobs: expected at least 1, got {jobs}")
    return jobs


def _prepare(triplets: Any, jobs: Any, on_error: Any,
             settings: dict[str, Any]) -> tuple[list[Any], int, bool]:
    """The tests of a batch checked, the threads and whether to raise."""
    if on_error not in ("return", "raise"):
        raise ValueError(f"on_error: expected 'return' or 'raise', got {on_error!r}")
    raising = on_error == "raise"
    jobs = _jobs(jobs)
    return _batch_tests(triplets, settings, stop_at_argument_error=raising), jobs, raising


def _results(items: list[Any], jobs: int, ordered: bool, raising: bool):
    """The results of a batch as (index, Result or Error), in order or as they finish."""
    runs = [(index, given, test) for index, given, test in items if isinstance(test, dict)]
    refused = [(index, test) for index, _, test in items if not isinstance(test, dict)]
    if not ordered:
        # Given wrongly: done before anything runs.
        yield from refused
        refused = []
    batch = _nsmeasure.Batch([test for _, _, test in runs],
                             min(jobs, max(len(runs), 1)), raising)
    try:
        pending = iter(refused)
        waiting = next(pending, None)  # the next refused test, by index
        while True:
            state, k, out = batch.next(ordered, _WAIT_SECONDS)
            if state == "wait":
                continue
            if state == "end":
                break
            index, given, test = runs[k]
            # In order, a refused test comes before the tests after it.
            while waiting is not None and waiting[0] < index:
                yield waiting
                waiting = next(pending, None)
            yield index, _outcome(out, given, test["keep_frames"], index)
        while waiting is not None:
            yield waiting
            waiting = next(pending, None)
    finally:
        batch.close()


def _raising(results: Any, ordered: bool, raising: bool):
    for index, result in results:
        if raising and isinstance(result, Error):
            raise result
        yield result if ordered else (index, result)


def measure_iter(triplets: Iterable[Triplet], *, jobs: int | None = None,
                 ordered: bool = True, on_error: Literal["return", "raise"] = "return",
                 input_delay: int = _DELAY, output_delay: int = _DELAY,
                 comfort_noise: float = _COMFORT_NOISE, pause_threshold: float = _PAUSE_THRESHOLD,
                 convert: bool = False, channel: int | None = None,
                 rate: float | None = None, auto_delays: bool = False,
                 max_delay: int = _MAX_DELAY, check_delays: bool = True,
                 keep_frames: bool = True) -> Iterator[Any]:
    """Measures many tests on worker threads, giving each result as it is ready.

    The tests and settings are those of measure_batch(). With
    ``ordered=True`` (the default) the results come in input order, each
    as soon as it and all before it are done; with ``ordered=False`` they
    come as they finish, as ``(index, result)`` pairs. A test that failed
    gives its nsmeasure.Error in its place (``on_error="raise"`` raises the
    first failure instead, in input order). No test starts before the
    first result is asked for; leaving the loop early, or Ctrl-C, starts
    no further test, and the tests running then finish first.
    """
    ordered = _flag("ordered", ordered)
    settings = _settings(locals())
    items, jobs, raising = _prepare(triplets, jobs, on_error, settings)
    return _raising(_results(items, jobs, ordered, raising), ordered, raising)


def measure_batch(triplets: Iterable[Triplet], *, jobs: int | None = None,
                  on_error: Literal["return", "raise"] = "return",
                  progress: Callable[[int, int], object] | None = None,
                  input_delay: int = _DELAY, output_delay: int = _DELAY,
                  comfort_noise: float = _COMFORT_NOISE, pause_threshold: float = _PAUSE_THRESHOLD,
                  convert: bool = False, channel: int | None = None,
                  rate: float | None = None, auto_delays: bool = False,
                  max_delay: int = _MAX_DELAY, check_delays: bool = True,
                  keep_frames: bool = True) -> list[Any]:
    """Measures many tests on worker threads, with the GIL released.

    ``triplets`` is an iterable of ``(speech, input, output)`` tuples, or
    ``(speech, input, output, input_delay, output_delay)`` to give a test
    its own delays; ``settings`` (input_delay, output_delay, comfort_noise,
    pause_threshold, convert, channel, rate, auto_delays, max_delay,
    check_delays, keep_frames) apply to every test as in measure(). ``jobs`` is the
    number of threads (default: one per core). ``keep_frames=False`` keeps
    only the figures and statistics of each test, not its per-frame arrays.

    Returns a list in input order holding a Result for each test, or, with
    ``on_error="return"`` (the default), the nsmeasure.Error of a test
    that failed in its place: an ArgumentError naming the test when it was
    given wrongly. With ``on_error="raise"`` the first failure in input
    order is raised and no test is started after it.

    ``progress``, when given, is called as ``progress(done, total)`` in the
    calling thread each time a test has finished. Ctrl-C stops the batch:
    no further test is started, and KeyboardInterrupt comes once those
    running have finished. measure_iter() gives the results one by one.
    """
    if progress is not None and not callable(progress):
        raise TypeError(f"progress: expected a callable, got {progress!r}")
    settings = _settings(locals())
    items, jobs, raising = _prepare(triplets, jobs, on_error, settings)
    total = len(items)
    results: list[Any] = []
    gen = _raising(_results(items, jobs, True, raising), True, raising)
    try:
        for result in gen:
            results.append(result)
            if progress is not None:
                progress(len(results), total)
    finally:
        gen.close()
    return results


# Whole evaluations (evaluate.py): made test sets, Python suppressors.
from .evaluate import Evaluation, TestSet, TestSetError, evaluate, make_tests  # noqa: E402
