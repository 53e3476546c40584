"""The Python page of the user guide (docs/python.md): each Python example
runs from the repository's folder and prints the output shown after it,
mypy --strict finds every example well typed against the stubs, and
stubtest finds the stubs and the module in agreement."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("NSM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
PAGE = SOURCE / "docs" / "python.md"
BLOCK = re.compile(r"^```python\n(.*?)^```\n(?:\n```text\n(.*?)^```\n)?", re.M | re.S)


def examples():
    """(line, code, output shown or None) of each Python block of the page."""
    text = PAGE.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 1, m.group(1), m.group(2))
            for m in BLOCK.finditer(text)]


def test_the_page_has_its_examples():
    found = examples()
    assert len(found) >= 6 and all(output is not None for _, _, output in found)
    names = " ".join(code for _, code, _ in found)
    for call in ("measure(", "find_delays(", "measure_batch(", "measure_iter(", "rows(",
                 "keep_frames=False", "progress=", "pickle", "convert=True"):
        assert call in names, call


@pytest.mark.parametrize("line,code,output", examples(), ids=lambda v: str(v)[:20])
def test_example_prints_what_the_page_shows(line, code, output):
    run = subprocess.run([sys.executable, "-c", code], cwd=SOURCE, capture_output=True,
                         text=True, env=os.environ, timeout=120, check=False)
    assert run.returncode == 0, f"docs/python.md:{line}: {run.stderr}"
    assert run.stdout == output, f"docs/python.md:{line}"


def mypy(*args, cwd):
    env = dict(os.environ, MYPYPATH=os.environ.get("PYTHONPATH", ""))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental",
                           "--cache-dir", os.devnull, *args], cwd=cwd, capture_output=True,
                          text=True, env=env, timeout=600, check=False)


def test_examples_are_strictly_typed(tmp_path):
    files = []
    for line, code, _ in examples():
        path = tmp_path / f"example_line_{line}.py"
        path.write_text(code, encoding="utf-8")
        files.append(path.name)
    # Debian's pandas comes without type stubs: taken as untyped.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-pandas.*]\nignore_missing_imports = True\n")
    run = mypy("--strict", "--config-file", "mypy.ini", *files, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    # The check can fail: a delay that may be None is not an int.
    (tmp_path / "wrong.py").write_text(
        "import nsmeasure\n"
        "d = nsmeasure.find_delays('a', 'b', 'c')\n"
        "nsmeasure.measure('a', 'b', 'c', input_delay=d.input_delay)\n"
        "r: list[nsmeasure.Result] = nsmeasure.measure_batch([('a', 'b', 'c')])\n"
        "ok: list[nsmeasure.Result] = nsmeasure.measure_batch([('a', 'b', 'c')], "
        "on_error='raise')\n")
    run = mypy("--strict", "wrong.py", cwd=tmp_path)
    assert run.returncode == 1
    assert [re.sub(r":\d+: error:.*\[(.*)\]$", r" \1", l) for l in run.stdout.splitlines()
            if ": error:" in l] == ["wrong.py arg-type", "wrong.py assignment"]


def test_stubs_agree_with_the_module(tmp_path):
    env = dict(os.environ)
    run = subprocess.run([sys.executable, "-m", "mypy.stubtest", "nsmeasure"], cwd=tmp_path,
                         capture_output=True, text=True, env=env, timeout=600, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("Success: no issues found")
