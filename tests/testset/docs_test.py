"""docs/evaluation.md run as a user runs it: every sh and python block in
order, in an empty folder eval beside the examples, each block's standard
output compared whole with the text block after it."""

import os
import pathlib
import re
import subprocess

import pytest

SOURCE = pathlib.Path(os.environ["NSM_SOURCE_DIR"])
ANALYZE = os.environ["NSA_BINARY"]
PYTHON_PATH = os.environ.get("NSM_PYTHON_PATH", "")
BLOCK = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)


def blocks():
    text = (SOURCE / "docs" / "evaluation.md").read_text(encoding="utf-8")
    return [(m.group(1), m.group(2)) for m in BLOCK.finditer(text)]


def test_the_worked_example_runs_as_written(tmp_path):
    if not PYTHON_PATH:
        pytest.skip("the Python module is not built")
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "ns_analyze").symlink_to(ANALYZE)
    work = tmp_path / "eval"
    work.mkdir()
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "PYTHONPATH": PYTHON_PATH,
           "PYTHONDONTWRITEBYTECODE": "1"}
    found = blocks()
    assert [kind for kind, _ in found].count("sh") >= 5
    ran = 0
    for i, (kind, body) in enumerate(found):
        if kind not in ("sh", "python"):
            continue
        command = ["bash", "-euo", "pipefail", "-c", body] if kind == "sh" else ["/usr/bin/python3", "-c", body]
        run = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, check=False)
        assert run.returncode == 0, (body, run.stderr)
        assert run.stderr == "", (body, run.stderr)
        if i + 1 < len(found) and found[i + 1][0] == "text":
            assert run.stdout == found[i + 1][1], body
        ran += 1
    assert ran == len([k for k, _ in found if k in ("sh", "python")])
    page = (work / "comparison.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "noisered.csv" in page
