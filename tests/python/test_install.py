"""The package installs with pip from a copy of the repository into a fresh
virtual environment that sees Debian's packages, without the network."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

SOURCE = pathlib.Path(os.environ.get("NSM_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
EXAMPLES = SOURCE / "examples"


def test_pip_install_into_a_fresh_venv(tmp_path):
    # A copy, so that the build leaves nothing in the working tree.
    source = tmp_path / "src"
    def leave_out(folder, names):
        top = pathlib.Path(folder) == SOURCE
        return [n for n in names if n in ("__pycache__", ".venv") or n.endswith(".egg-info")
                or (top and (n == ".git" or n.startswith("build")))]
    shutil.copytree(SOURCE, source, symlinks=True, ignore=leave_out)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True)
    python = venv / "bin" / "python"
    env = {**os.environ, "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1",
           "CMAKE_BUILD_PARALLEL_LEVEL": "4"}
    env.pop("PYTHONPATH", None)
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                              str(source)],
                             capture_output=True, text=True, env=env, cwd=tmp_path, check=False)
    assert install.returncode == 0, install.stdout + install.stderr
    code = ("import nsmeasure; print(nsmeasure.__file__); print(nsmeasure.measure("
            f"{str(EXAMPLES / 'speech.raw')!r}, {str(EXAMPLES / 'input.raw')!r}, "
            f"{str(EXAMPLES / 'output.raw')!r}).tnlr)")
    run = subprocess.run([str(python), "-c", code], capture_output=True, text=True, env=env,
                         cwd=tmp_path, check=False)
    assert run.returncode == 0, run.stderr
    where, tnlr = run.stdout.split()
    assert pathlib.Path(where).is_relative_to(venv) and tnlr == "29.573303"
    stubs = pathlib.Path(where).parent
    assert (stubs / "__init__.pyi").is_file() and (stubs / "py.typed").is_file()
