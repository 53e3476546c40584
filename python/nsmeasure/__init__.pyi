# Type stubs of nsmeasure, for editors and type checkers.
import os
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Literal, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str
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

Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# A path, or samples: one-dimensional 8 kHz int16, or float in soundfile's
# convention (int16 / 32768, exactly); with convert=True also int32 or any
# float at `rate` Hz, frames by channels.
Recording = Union[Path, npt.NDArray[Any]]
Role = Literal["speech", "input", "output"]

CAT_NOISE: int
CAT_PAUSE: int
CAT_SPEECH_WEAK: int
CAT_SPEECH_LOW: int
CAT_SPEECH_MID: int
CAT_SPEECH_HIGH: int
MIN_RATE: float
MAX_RATE: float

class Error(Exception):
    file_name: str | bytes | None
    role: Role | None
    errno: int | None
    index: int | None
    def __init__(self, message: str, *, file_name: str | bytes | None = None,
                 role: Role | None = None, errno: int | None = None,
                 index: int | None = None) -> None: ...
    def as_row(self) -> dict[str, Any]: ...

class OpenError(Error): ...
class NoSizeError(OpenError): ...
class ReadError(Error): ...
class FormatError(Error): ...
class TooShortError(Error): ...
class NotEnoughNoiseError(Error): ...
class ConversionError(Error): ...
class DelayNotFoundError(Error): ...
class OutOfMemoryError(Error, MemoryError): ...
class ArgumentError(Error, ValueError): ...

class Result:
    """The measurement of one test: figures, statistics, per-frame arrays."""
    def __init__(self, figures: tuple[float, float, float, float], json_text: str,
                 row_line: str, names: tuple[Any, Any, Any],
                 frames: tuple[Any, Any, Any, Any] | None) -> None: ...
    @property
    def tnlr(self) -> float: ...
    @property
    def nplr(self) -> float: ...
    @property
    def snri(self) -> float: ...
    @property
    def dsn(self) -> float: ...
    @property
    def report_line(self) -> str: ...
    @property
    def asl(self) -> float: ...
    @property
    def activity(self) -> float: ...
    @property
    def speech_frames(self) -> int: ...
    @property
    def frame_count(self) -> int: ...
    @property
    def frame_count_set_by(self) -> Role: ...
    @property
    def settings(self) -> dict[str, Any]: ...
    @property
    def files(self) -> dict[str, dict[str, Any]]: ...
    @property
    def thresholds(self) -> dict[str, float]: ...
    @property
    def category_counts(self) -> dict[str, int]: ...
    @property
    def bands(self) -> dict[str, dict[str, Any]]: ...
    @property
    def noise(self) -> dict[str, Any]: ...
    @property
    def delays(self) -> dict[str, Any] | None: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def has_frames(self) -> bool: ...
    @property
    def speech_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def input_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def output_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def frame_categories(self) -> npt.NDArray[np.int16]: ...
    def as_dict(self) -> dict[str, Any]: ...
    def as_row(self) -> dict[str, Any]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Result: ...
    def __deepcopy__(self, memo: dict[int, Any]) -> Result: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class DelayEstimate:
    """One file's delay estimate against the clean speech."""
    def __init__(self, part: dict[str, Any]) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def found(self) -> bool: ...
    @property
    def delay(self) -> int | None: ...
    @property
    def confidence(self) -> float | None: ...
    @property
    def inverted(self) -> bool: ...
    @property
    def polarity(self) -> Literal["normal", "inverted"] | None: ...
    @property
    def failure(self) -> str | None: ...
    @property
    def reason(self) -> str | None: ...
    @property
    def varies(self) -> bool: ...
    @property
    def parts(self) -> list[dict[str, Any]]: ...
    def as_dict(self) -> dict[str, Any]: ...

class Delays:
    """Delay estimates of a test, as ns_analyze --find-delays --json gives them."""
    input: DelayEstimate
    output: DelayEstimate
    def __init__(self, text: str) -> None: ...
    @property
    def input_delay(self) -> int | None: ...
    @property
    def output_delay(self) -> int | None: ...
    @property
    def found(self) -> bool: ...
    @property
    def max_delay(self) -> int: ...
    @property
    def warnings(self) -> list[str]: ...
    def as_dict(self) -> dict[str, Any]: ...

# A test of a batch: (speech, input, output), or with its own
# (input_delay, output_delay) after them.
Triplet = Union[tuple[Recording, Recording, Recording],
                tuple[Recording, Recording, Recording, int, int], Sequence[Any]]

def find_delays(speech: Recording, input: Recording, output: Recording, *,
                max_delay: int = 2000, convert: bool = False, channel: int | None = None,
                rate: float | None = None) -> Delays:
    """Estimates the input's and the output's delays against the speech, in samples."""

def measure(speech: Recording, input: Recording, output: Recording, *,
            input_delay: int = 0, output_delay: int = 0,
            comfort_noise: float = -48.0, pause_threshold: float = -35.0,
            convert: bool = False, channel: int | None = None,
            rate: float | None = None, auto_delays: bool = False,
            max_delay: int = 2000, check_delays: bool = True, keep_frames: bool = True) -> Result:
    """Measures one test, as ns_measure does; raises a subclass of Error on failure."""

@overload
def measure_batch(triplets: Iterable[Triplet], *, jobs: int | None = None,
                  on_error: Literal["raise"],
                  progress: Callable[[int, int], object] | None = None,
                  input_delay: int = 0, output_delay: int = 0,
                  comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                  convert: bool = False, channel: int | None = None,
                  rate: float | None = None, auto_delays: bool = False,
                  max_delay: int = 2000, check_delays: bool = True,
                  keep_frames: bool = True) -> list[Result]: ...
@overload
def measure_batch(triplets: Iterable[Triplet], *, jobs: int | None = None,
                  on_error: Literal["return"] = "return",
                  progress: Callable[[int, int], object] | None = None,
                  input_delay: int = 0, output_delay: int = 0,
                  comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                  convert: bool = False, channel: int | None = None,
                  rate: float | None = None, auto_delays: bool = False,
                  max_delay: int = 2000, check_delays: bool = True,
                  keep_frames: bool = True) -> list[Result | Error]: ...

@overload
def measure_iter(triplets: Iterable[Triplet], *, jobs: int | None = None,
                 ordered: Literal[True] = True, on_error: Literal["raise"],
                 input_delay: int = 0, output_delay: int = 0,
                 comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                 convert: bool = False, channel: int | None = None,
                 rate: float | None = None, auto_delays: bool = False,
                 max_delay: int = 2000, check_delays: bool = True,
                 keep_frames: bool = True) -> Iterator[Result]: ...
@overload
def measure_iter(triplets: Iterable[Triplet], *, jobs: int | None = None,
                 ordered: Literal[True] = True, on_error: Literal["return"] = "return",
                 input_delay: int = 0, output_delay: int = 0,
                 comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                 convert: bool = False, channel: int | None = None,
                 rate: float | None = None, auto_delays: bool = False,
                 max_delay: int = 2000, check_delays: bool = True,
                 keep_frames: bool = True) -> Iterator[Result | Error]: ...
@overload
def measure_iter(triplets: Iterable[Triplet], *, jobs: int | None = None,
                 ordered: Literal[False], on_error: Literal["raise"],
                 input_delay: int = 0, output_delay: int = 0,
                 comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                 convert: bool = False, channel: int | None = None,
                 rate: float | None = None, auto_delays: bool = False,
                 max_delay: int = 2000, check_delays: bool = True,
                 keep_frames: bool = True) -> Iterator[tuple[int, Result]]: ...
@overload
def measure_iter(triplets: Iterable[Triplet], *, jobs: int | None = None,
                 ordered: Literal[False], on_error: Literal["return"] = "return",
                 input_delay: int = 0, output_delay: int = 0,
                 comfort_noise: float = -48.0, pause_threshold: float = -35.0,
                 convert: bool = False, channel: int | None = None,
                 rate: float | None = None, auto_delays: bool = False,
                 max_delay: int = 2000, check_delays: bool = True,
                 keep_frames: bool = True) -> Iterator[tuple[int, Result | Error]]: ...

def rows(results: Iterable[Result | Error]) -> list[dict[str, Any]]:
    """Each result's (or error's) row with the CSV's keys, for pandas.DataFrame."""

# Whole evaluations (evaluate.py).
from .evaluate import Evaluation as Evaluation
from .evaluate import TestSet as TestSet
from .evaluate import TestSetError as TestSetError
from .evaluate import evaluate as evaluate
from .evaluate import make_tests as make_tests
