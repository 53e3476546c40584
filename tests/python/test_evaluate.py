"""make_tests and evaluate: the same set as ns_analyze --make-tests, and a
Python callable measured exactly as ns_analyze measures a command's
outputs."""

import filecmp
import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import nsmeasure
from conftest import EXAMPLES, NS_ANALYZE, bits

SOURCE = pathlib.Path(os.environ["NSM_SOURCE_DIR"])


def noise_file(path, seed, seconds=30):
    rng = np.random.default_rng(seed)
    x = np.convolve(rng.standard_normal(8000 * seconds), np.ones(4) / 4, "same")
    from nsmeasure import _nsmeasure
    assert _nsmeasure.write_wav(str(path), np.round(x * 3000).astype(np.int16), 8000) == ""


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    base = tmp_path_factory.mktemp("evaluate")
    noise_file(base / "hum.wav", 1)
    plan = {"speech": str(EXAMPLES / "speech.raw"), "noise": {"hum": str(base / "hum.wav")},
            "speech_level_dbov": -26, "snr_db": [3, 12], "tags": {"lang": "en"}}
    tests = nsmeasure.make_tests(plan, base / "set")
    return base, plan, tests


def test_make_tests_makes_the_set_ns_analyze_makes(made):
    base, plan, tests = made
    assert list(tests) == ["speech_hum_-26dBov_snr3", "speech_hum_-26dBov_snr12"]
    assert tests.manifest == str(base / "set" / "manifest.tsv")
    assert tests.warnings == []
    (base / "plan.json").write_text(json.dumps(plan))
    run = subprocess.run([NS_ANALYZE, "--make-tests", str(base / "plan.json"), str(base / "cli")],
                         capture_output=True, text=True, check=False)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    for name in ["manifest.tsv", "testset.json"] + [f"{t}/{f}" for t in tests for f in ("speech.wav", "input.wav")]:
        assert filecmp.cmp(base / "set" / name, base / "cli" / name, shallow=False), name


def test_make_tests_refuses_with_every_problem(tmp_path):
    with pytest.raises(nsmeasure.TestSetError) as e:
        nsmeasure.make_tests({"speech": "none.wav", "noise": {}, "speech_level_dbov": 5,
                              "snr_db": 6, "colour": 1}, tmp_path / "set")
    assert e.value.errors == [
        "the test-set description: unknown key 'colour'",
        "the test-set description: cannot read the speech file none.wav: no such file or directory",
        "the test-set description: \"noise\" is an object of noise names and their files",
        "the test-set description: \"speech_level_dbov\" 5 is out of range (-70 to -3 dBov)",
    ]
    assert not (tmp_path / "set").exists()


def cli_rows(base, manifest, command, run):
    out = subprocess.run([NS_ANALYZE, "--batch", manifest, "--suppressor", command,
                          "--outputs", str(run)], capture_output=True, text=True, check=False)
    return out.returncode, out.stdout


@pytest.mark.parametrize("name, suppress, command, expected", [
    ("copy", lambda x: x, "cp {input} {output}", (0.0, 0.0, 0.0)),
    ("halve", lambda x: (x.astype(np.float64) / 65536.0), None, (6.0206, 6.0206, 0.0)),
])
def test_evaluate_measures_a_callable_as_ns_analyze_measures_a_command(made, name, suppress, command, expected):
    base, _, tests = made
    run = base / ("py_" + name)
    result = nsmeasure.evaluate(suppress, tests.manifest, outputs=run, jobs=2)
    assert result.outputs == str(run)
    assert len(result) == 2
    for r in result:
        assert not isinstance(r, nsmeasure.Error), r
        assert r.tnlr == pytest.approx(expected[0], abs=0.01)
        assert r.nplr == pytest.approx(expected[1], abs=0.01)
        assert r.snri == pytest.approx(expected[2], abs=0.01)
    rows = result.rows()
    assert [row["snr"] for row in rows] == ["3", "12"]
    assert [row["lang"] for row in rows] == ["en", "en"]
    assert [bits(row["tnlr_db"]) for row in rows] == [bits(r.tnlr) for r in result]
    assert rows[0]["status"] == "ok" and rows[0]["error"] is None
    assert rows[0]["output_delay_source"] == "estimated"
    assert isinstance(rows[0]["pause_frames"], int)
    # The same rows as ns_analyze prints for the same outputs, as a command.
    if command is not None:
        status, text = cli_rows(base, tests.manifest, command, base / ("cli_" + name))
        assert status == 0
        assert text.replace(str(base / ("cli_" + name)), str(run)) == result.csv


def test_a_callable_that_fails_fails_its_test_alone(made):
    base, _, tests = made
    calls = []

    def flaky(x):
        calls.append(len(x))
        if len(calls) == 1:
            raise RuntimeError("no model loaded")
        return x[:-80] if len(calls) == 2 else x

    result = nsmeasure.evaluate(flaky, tests.manifest, outputs=base / "flaky", jobs=1)
    assert isinstance(result[0], nsmeasure.Error)
    assert str(result[0]) == "the suppressor raised RuntimeError: no model loaded"
    assert str(result[1]).startswith("the suppressor raised ValueError: the suppressor returned (129360,)")
    rows = result.rows()
    assert [row["status"] for row in rows] == ["error", "error"]
    assert rows[0]["error"] == "the suppressor raised RuntimeError: no model loaded"
    assert not (base / "flaky" / tests[0] / "output.wav").exists()
    # Floats past full scale are refused, not clipped unseen.
    loud = nsmeasure.evaluate(lambda x: np.full(len(x), 1.5), tests.manifest, outputs=base / "loud")
    assert all(str(r) == "the suppressor raised ValueError: the suppressor returned samples past full scale"
               for r in loud)


def test_evaluate_a_sixteen_kilohertz_set(made):
    base, plan, _ = made
    wide = nsmeasure.make_tests({**plan, "rate": 16000}, base / "wide")
    seen = []

    def copy(x):
        seen.append(len(x))
        return x

    result = nsmeasure.evaluate(copy, wide.manifest, outputs=base / "wide_run")
    assert seen and all(n == 2 * 129440 for n in seen)
    assert [(r.tnlr, r.nplr, r.snri, r.dsn) for r in result] == [(0.0, 0.0, 0.0, 0.0)] * 2
    # Measured through conversion: the rows say what each file was.
    assert result.rows()[0]["input_sample_rate"] == "16000"


def test_the_guide_example_runs_as_shown(tmp_path):
    # docs/evaluation.md as a user reads it: its sessions and files in order
    # (run by the guide's own example test as well), then its Python example
    # and the comparison that needs it, each printing what the page shows.
    import sys
    sys.path.insert(0, str(SOURCE / "tests" / "docs"))
    import test_examples as guide
    (tmp_path / "examples").symlink_to(SOURCE / "examples")
    (tmp_path / "build").symlink_to(guide.BUILD)
    found = guide.blocks_of(SOURCE / "docs" / "evaluation.md")
    python = (SOURCE / "docs" / "evaluation.md").read_text(encoding="utf-8").split("```python\n", 1)[1]
    python = python.split("```\n", 1)[0]
    not_run = [(text, marker) for _, marker, _, text in found if marker and marker.startswith("not-run")]
    assert len(not_run) == 2
    for _, marker, _, text in found:
        if marker.startswith("file: "):
            (tmp_path / marker[6:]).write_text(text, encoding="utf-8")
        elif marker.startswith("example"):
            commands = guide.commands_of(text)
            for (command, _), (output, status), want in zip(
                    commands, guide.run_session(tmp_path, commands),
                    guide.statuses(marker, len(commands))):
                assert status == want, (command, output)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    run = subprocess.run([sys.executable, "-c", python], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=False)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout == not_run[0][0]
    commands = guide.commands_of(not_run[1][0])
    results = guide.run_session(tmp_path, commands)
    assert [(out, status) for out, status in results] == [(want, 0) for _, want in commands]
