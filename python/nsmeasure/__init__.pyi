# Type stubs of nsmeasure, for editors and type checkers.
import os
from typing import Any, Iterable, Literal, NamedTuple, Sequence, Union

import numpy as np
import numpy.typing as npt

__version__: str

Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# A path, or one-dimensional 8 kHz samples: int16, or float in soundfile's
# convention (int16 / 32768, exactly).
Recording = Union[Path, npt.NDArray[np.int16], npt.NDArray[np.floating[Any]]]

CATEGORY_CODES: dict[str, int]

class Error(Exception):
    file_name: str | None
    role: Literal["speech", "input", "output"] | None
    reason: str
    index: int | None
    def __init__(self, message: str, *, file_name: str | None = ..., role: str | None = ...,
                 reason: str = ..., index: int | None = ...) -> None: ...

class OpenError(Error): ...
class NoSizeError(OpenError): ...
class ReadError(Error): ...
class FormatError(Error): ...
class TooShortError(Error): ...
class NotEnoughNoiseError(Error): ...
class OutOfMemoryError(Error, MemoryError): ...

class Settings(NamedTuple):
    input_delay: int
    output_delay: int
    comfort_noise: float
    pause_threshold: float

class Thresholds(NamedTuple):
    high: float
    mid: float
    low: float
    weak: float

class Band(NamedTuple):
    frames: int
    mean_input: float
    mean_output: float
    input_snr: float
    output_snr: float
    improvement: float

class Noise(NamedTuple):
    pause_frames: int
    pause_frames_all: int
    pause_frames_at_or_below_limit: int
    input_level: float
    output_level: float
    tnlr_frames: int

class FileFacts(NamedTuple):
    name: str | None
    bytes: int
    frames: int

class Result:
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
    def frame_count_set_by(self) -> Literal["speech", "input", "output"]: ...
    @property
    def settings(self) -> Settings: ...
    @property
    def thresholds(self) -> Thresholds: ...
    @property
    def category_counts(self) -> dict[str, int]: ...
    @property
    def bands(self) -> dict[str, Band]: ...
    @property
    def noise(self) -> Noise: ...
    @property
    def files(self) -> dict[str, FileFacts]: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def speech_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def input_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def output_levels(self) -> npt.NDArray[np.float64]: ...
    @property
    def frame_categories(self) -> npt.NDArray[np.int16]: ...
    def as_dict(self) -> dict[str, Any]: ...

def measure(speech: Recording, input: Recording, output: Recording, *,
            input_delay: int = 0, output_delay: int = 0,
            comfort_noise: float = -48.0, pause_threshold: float = -35.0) -> Result: ...

def measure_batch(triplets: Iterable[Sequence[Any]], *, jobs: int | None = None,
                  on_error: Literal["return", "raise"] = "return",
                  input_delay: int = 0, output_delay: int = 0,
                  comfort_noise: float = -48.0,
                  pause_threshold: float = -35.0) -> list[Result | Error]: ...
