"""Builds and installs the Python module nsmeasure.

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

The extension is built by CMake from this repository's own build files
(the same library, flags and version as the tools), so cmake, g++,
python3-dev and pybind11-dev must be installed. --no-build-isolation makes
pip build with the setuptools and wheel already installed instead of
fetching them into an isolated environment; there is deliberately no
pyproject.toml, so that Debian's pip builds with them even without it.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    """The one version of the project, from project() in CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\s*ns_measure\s+VERSION\s+([0-9][0-9.]*)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build),
                        "-DCMAKE_BUILD_TYPE=Release", "-DNSM_BUILD_TESTS=OFF",
                        "-DNSM_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"],
                       check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_nsmeasure", "-j", jobs],
                       check=True)
        built = build / "python" / "nsmeasure" / pathlib.Path(self.get_ext_filename("_nsmeasure"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="nsmeasure",
    version=project_version(),
    description="Noise-suppressor measurement (TNLR, NPLR, SNRI, DSN) from files or numpy arrays",
    license="MIT",
    python_requires=">=3.9",
    install_requires=["numpy"],
    package_dir={"": "python"},
    packages=["nsmeasure"],
    package_data={"nsmeasure": ["__init__.pyi", "evaluate.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("nsmeasure._nsmeasure")],
    cmdclass={"build_ext": CMakeBuild},
    # Beside CMake's build folders, not inside the README's build/.
    options={"build": {"build_base": "build-python"}},
    zip_safe=False,
)
