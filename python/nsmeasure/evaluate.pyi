# Type stubs of nsmeasure's whole evaluations: made test sets, Python suppressors.
import os
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from . import Error, Result

class TestSetError(Exception):
    __test__: bool
    errors: list[str]
    def __init__(self, errors: list[str]) -> None: ...

class TestSet(list[str]):
    __test__: bool
    manifest: str
    warnings: list[str]
    def __init__(self, names: list[str], manifest: str, warnings: list[str]) -> None: ...

def make_tests(description: dict[str, Any] | str | bytes | os.PathLike[str],
               dir: str | bytes | os.PathLike[str], *, force: bool = False) -> TestSet: ...

class Evaluation(list[Result | Error]):
    csv: str
    outputs: str
    def __init__(self, results: list[Result | Error], csv_text: str, outputs: str) -> None: ...
    def rows(self) -> list[dict[str, Any]]: ...

def evaluate(suppress: Callable[[npt.NDArray[np.int16]], npt.NDArray[Any]],
             manifest: str | bytes | os.PathLike[str],
             outputs: str | bytes | os.PathLike[str] | None = None,
             jobs: int | None = None) -> Evaluation: ...
