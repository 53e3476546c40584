"""ns_analyze --requirements against verdicts computed here, independently, on
hand-made result files: every statistic, both limit kinds and ranges, text and
numeric selectors, empty selections, failed tests, profile errors and the exit
statuses of --summary, --compare and --batch.

Run by ctest with NSA_BINARY (ns_analyze) and NSM_EXAMPLES set.
"""
import csv
import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from corpus_test import (ANALYZE, EXAMPLES, FIGURES, bootstrap, mean, median, row,  # noqa: E402
                         run, write_csv)

OPS = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
       ">=": lambda a, b: a >= b, "=": lambda a, b: a == b}


def selected(rows, where):
    chosen = []
    for r in rows:
        ok = True
        for tag, want in where.items():
            have = r["tags"].get(tag, "")
            if isinstance(want, (int, float)):
                ok = ok and have != "" and float(have) == want
            elif want[:2] in OPS:
                ok = ok and have != "" and OPS[want[:2]](float(have), float(want[2:]))
            elif want[:1] in OPS:
                ok = ok and have != "" and OPS[want[:1]](float(have), float(want[1:]))
            else:
                ok = ok and have == want
        if ok:
            chosen.append(r)
    return chosen


def within(req, v):
    if "at_least" in req and not v >= req["at_least"]:
        return False
    if "at_most" in req and not v <= req["at_most"]:
        return False
    return True


def expected(req, rows):
    """(tests, value or None, pass) as the profile's rules say."""
    chosen = selected(rows, req.get("where", {}))
    if not chosen:
        return 0, None, False
    if any(r["status"] != "ok" for r in chosen):
        return len(chosen), None, False
    f = FIGURES.index(req["figure"])
    values = [float(r["figs"][f]) for r in chosen]
    s = req["statistic"]
    if s == "each":
        failing = sum(1 for v in values if not within(req, v))
        return len(chosen), failing, failing == 0
    value = {"mean": lambda: mean(values), "median": lambda: median(values),
             "min": lambda: min(values), "max": lambda: max(values),
             "ci_low": lambda: bootstrap(values)[0],
             "ci_high": lambda: bootstrap(values)[1]}[s]()
    return len(chosen), value, within(req, value)


def random_rows(rng, n, failed=0):
    rows = []
    for i in range(n):
        tags = {"noise": rng.choice(["car", "babble", "street"]),
                "snr": rng.choice(["0", "6", "12", "18"])}
        figs = [f"{rng.uniform(-10, 40):.6f}" for _ in FIGURES]
        rows.append(row(f"s{i}.raw", figs, tags.items()))
    for i in rng.sample(range(n), failed):
        rows[i] = row(rows[i]["speech"], [], rows[i]["tags"].items(), status="error",
                      error="too few noise frames")
    return rows


def write(tmp, name, content):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(content if isinstance(content, str) else json.dumps(content))
    return path


def test_every_statistic_and_limit_against_an_independent_computation():
    rng = random.Random(7)
    requirements = []
    for statistic in ["mean", "median", "min", "max", "each", "ci_low", "ci_high"]:
        for where in [{}, {"noise": "car"}, {"snr": "<=6"}, {"snr": ">12"}, {"snr": 6},
                      {"noise": "babble", "snr": ">=6"}, {"snr": "=18"}, {"snr": "<0"}]:
            for limit in [{"at_least": 5.0}, {"at_most": 20.0}, {"at_least": 0.0, "at_most": 30.0}]:
                requirements.append({"where": where, "figure": rng.choice(FIGURES),
                                     "statistic": statistic, **limit})
    with tempfile.TemporaryDirectory() as tmp:
        rows = random_rows(rng, 60)
        results = os.path.join(tmp, "r.csv")
        write_csv(results, rows, ["noise", "snr"])
        profile = write(tmp, "p.json", {"name": "t", "requirements": requirements})
        status, out, err = run("--summary", results, "--requirements", profile, "--json")
        got = json.loads(out)["requirements"]
        assert len(got["requirements"]) == len(requirements)
        any_fail = False
        for req, verdict in zip(requirements, got["requirements"]):
            tests, value, passed = expected(req, rows)
            assert verdict["tests"] == tests, (req, verdict)
            assert verdict["pass"] == passed, (req, verdict)
            any_fail = any_fail or not passed
            if value is None:
                assert verdict["value"] is None and verdict["reason"] == "selects no test"
            else:
                assert verdict["value"] == value, (req, verdict)
            if req["statistic"] == "each" and value is not None:
                assert len(verdict["failing"]) == value
        assert got["pass"] == (not any_fail)
        assert status == (1 if any_fail else 0)
        assert ("requirements not met" in err) == any_fail


def test_text_report_whole():
    rows = [row("s1.raw", ["20", "10", "5", "-5"], {"noise": "car", "snr": "0"}.items()),
            row("s2.raw", ["22", "11", "6", "-5"], {"noise": "car", "snr": "6"}.items()),
            row("s3.raw", ["25", "12", "3", "-9"], {"noise": "car", "snr": "12"}.items()),
            row("s4.raw", ["18", "9", "7", "-2"], {"noise": "babble", "snr": "6"}.items())]
    profile = {"name": "release 2027", "requirements": [
        {"where": {"noise": "car", "snr": "<=6"}, "figure": "snri_db", "statistic": "mean",
         "at_least": 4.0},
        {"where": {}, "figure": "dsn_db", "statistic": "each", "at_least": -6.0},
        {"where": {"snr": ">=12"}, "figure": "tnlr_db", "statistic": "median", "at_most": 30},
        {"where": {"noise": "street"}, "figure": "tnlr_db", "statistic": "max", "at_most": 30}]}
    with tempfile.TemporaryDirectory() as tmp:
        results = os.path.join(tmp, "r.csv")
        write_csv(results, rows, ["noise", "snr"])
        path = write(tmp, "p.json", profile)
        status, out, err = run("--summary", "r.csv", "--requirements", "p.json", "--csv", cwd=tmp)
        assert status == 1
        assert err == "ns_analyze: requirements not met: see p.json\n"
        assert out == (
            "requirement,where,figure,statistic,tests,value,at_least,at_most,result,reason,failing\n"
            '1,"noise=car, snr<=6",snri_db,mean,2,5.500000,4.000000,,pass,,\n'
            '2,all tests,dsn_db,each,4,1,-6.000000,,fail,,"speech s3.raw, input i3.raw, output o3.raw"\n'
            "3,snr>=12,tnlr_db,median,1,25.000000,,30.000000,pass,,\n"
            "4,noise=street,tnlr_db,max,0,,,30.000000,fail,selects no test,\n")
        status, out, _ = run("--summary", "r.csv", "--requirements", "p.json", cwd=tmp)
        assert status == 1
        assert out.endswith("\n\n" + (
            'Requirements "release 2027" from p.json, judged on r.csv\n'
            "  requirement 1: noise=car, snr<=6: snri_db mean 5.500000 over 2 tests, at least 4.000000: pass\n"
            "  requirement 2: all tests: dsn_db each 1 of 4 tests outside the limit, at least -6.000000: fail\n"
            "    speech s3.raw, input i3.raw, output o3.raw: -9.000000\n"
            "  requirement 3: snr>=12: tnlr_db median 25.000000 over 1 test, at most 30.000000: pass\n"
            "  requirement 4: noise=street: tnlr_db max no value, at most 30.000000: fail (selects no test)\n"
            "2 of 4 requirements not met\n"))
        # Met: status 0, nothing on standard error.
        profile["requirements"] = profile["requirements"][:1]
        write(tmp, "p.json", profile)
        assert run("--summary", "r.csv", "--requirements", "p.json", cwd=tmp)[0::2] == (0, "")


def test_a_failed_test_in_the_selection_fails_the_requirement_with_its_reason():
    rows = [row("s1.raw", ["20", "10", "5", "-5"], {"snr": "6"}.items()),
            row("s2.raw", [], {"snr": "6"}.items(), status="error", error="too few noise frames"),
            row("s3.raw", ["20", "10", "5", "-5"], {"snr": "12"}.items())]
    with tempfile.TemporaryDirectory() as tmp:
        write_csv(os.path.join(tmp, "r.csv"), rows, ["snr"])
        write(tmp, "p.json", {"requirements": [
            {"where": {"snr": 6}, "figure": "snri_db", "statistic": "mean", "at_least": 0},
            {"where": {"snr": 12}, "figure": "snri_db", "statistic": "mean", "at_least": 0}]})
        status, out, _ = run("--summary", "r.csv", "--requirements", "p.json", "--json", cwd=tmp)
        verdicts = json.loads(out)["requirements"]["requirements"]
        assert status == 1
        assert [v["pass"] for v in verdicts] == [False, True]
        assert verdicts[0]["reason"] == ("1 test failed to measure (the first: speech s2.raw, "
                                         "input i2.raw, output o2.raw: too few noise frames)")


@pytest.mark.parametrize("profile, message", [
    ("[1]", "p.json: the profile must be a JSON object"),
    ("{", "p.json: not a JSON document"),
    ({"requirements": []}, "p.json: the list of requirements is empty"),
    ({"title": "x", "requirements": []}, 'p.json: unknown key "title"'),
    ({"requirements": [{"figure": "snri_db", "statistic": "mean", "at_least": 1, "limit": 2}]},
     'requirement 1: unknown key "limit"'),
    ({"requirements": [{"figure": "snri_db", "statistic": "mean", "at_least": 1},
                       {"figure": "snri", "statistic": "mean", "at_least": 1}]},
     'requirement 2: unknown figure "snri" (one of tnlr_db, nplr_db, snri_db or dsn_db)'),
    ({"requirements": [{"figure": "asl_db", "statistic": "mean", "at_least": 1}]},
     'requirement 1: unknown figure "asl_db" (one of tnlr_db, nplr_db, snri_db or dsn_db)'),
    ({"requirements": [{"figure": "snri_db", "statistic": "average", "at_least": 1}]},
     'requirement 1: unknown statistic "average" (one of mean, median, min, max, each, ci_low, ci_high)'),
    ({"requirements": [{"figure": "snri_db", "statistic": "mean"}]},
     "requirement 1: no limit (give at_least, at_most or both)"),
    ({"requirements": [{"figure": "snri_db", "statistic": "mean", "at_least": 3, "at_most": 2}]},
     "requirement 1: at_least 3 lies above at_most 2"),
    ({"requirements": [{"figure": "snri_db", "statistic": "mean", "at_least": "3"}]},
     "requirement 1: at_least must be a finite number"),
    ({"requirements": [{"where": {"snr": "=>6"}, "figure": "snri_db", "statistic": "mean",
                        "at_least": 1}]},
     'requirement 1: bad comparison "=>6" for snr (one of <, <=, >, >=, = followed by a number)'),
    ({"requirements": [{"where": {"snr": "<=six"}, "figure": "snri_db", "statistic": "mean",
                        "at_least": 1}]},
     'requirement 1: bad comparison "<=six" for snr (one of <, <=, >, >=, = followed by a number)'),
    ({"requirements": [{"where": {"snr": True}, "figure": "snri_db", "statistic": "mean",
                        "at_least": 1}]},
     "requirement 1: the value of snr must be a text or a number"),
    ({"requirements": [{"where": {"lang": "en"}, "figure": "snri_db", "statistic": "mean",
                        "at_least": 1}]},
     "requirement 1: no test has the tag lang (in r.csv)"),
    ({"requirements": [{"where": {"noise": "<3"}, "figure": "snri_db", "statistic": "mean",
                        "at_least": 1}]},
     "requirement 1: the tag noise is not numeric in r.csv, so noise<3 cannot compare it"),
])
def test_profile_errors_name_the_requirement_and_print_nothing(profile, message):
    rows = [row("s1.raw", ["20", "10", "5", "-5"], {"noise": "car", "snr": "6"}.items())]
    with tempfile.TemporaryDirectory() as tmp:
        write_csv(os.path.join(tmp, "r.csv"), rows, ["noise", "snr"])
        write(tmp, "p.json", profile)
        for mode in (["--summary", "r.csv"], ["--compare", "r.csv", "r.csv"]):
            assert run(*mode, "--requirements", "p.json", cwd=tmp) == (
                1, "", "ns_analyze: " + message + "\n")


def test_compare_judges_the_candidate():
    base = [row("s1.raw", ["20", "10", "1", "-5"], {"snr": "6"}.items())]
    cand = [row("s1.raw", ["20", "10", "5", "-5"], {"snr": "6"}.items())]
    with tempfile.TemporaryDirectory() as tmp:
        write_csv(os.path.join(tmp, "b.csv"), base, ["snr"])
        write_csv(os.path.join(tmp, "c.csv"), cand, ["snr"])
        write(tmp, "p.json", {"requirements": [
            {"where": {"snr": "<=6"}, "figure": "snri_db", "statistic": "min", "at_least": 4}]})
        status, out, _ = run("--compare", "b.csv", "c.csv", "--requirements", "p.json", "--json",
                             cwd=tmp)
        assert status == 0
        assert json.loads(out)["requirements"]["results"] == "c.csv"
        assert run("--compare", "c.csv", "b.csv", "--requirements", "p.json", cwd=tmp)[0] == 1


def test_batch_judges_its_rows_after_printing_them():
    e = EXAMPLES
    with tempfile.TemporaryDirectory() as tmp:
        manifest = write(tmp, "m.tsv",
                         f"{e}/speech.raw\t{e}/input.raw\t{e}/output.raw\tnoise=car\tsnr=10\n"
                         f"{e}/speech.raw\t{e}/input.raw\t{e}/input.raw\tnoise=car\tsnr=5\n")
        write(tmp, "p.json", {"requirements": [
            {"where": {"snr": ">=6"}, "figure": "snri_db", "statistic": "mean", "at_least": 10}]})
        status, out, err = run("--batch", manifest, "--requirements", "p.json", cwd=tmp)
        assert status == 0, err
        assert out.splitlines()[1].split(",")[3:7] == ["29.573303", "16.293541", "13.904433",
                                                       "-2.389108"]
        assert err == (f"Requirements from p.json, judged on {manifest}\n"
                       "  requirement 1: snr>=6: snri_db mean 13.904433 over 1 test, "
                       "at least 10.000000: pass\nAll 1 requirement met\n")
        write(tmp, "p.json", {"requirements": [
            {"where": {"noise": "car"}, "figure": "tnlr_db", "statistic": "each", "at_least": 1}]})
        status, out, err = run("--batch", manifest, "--requirements", "p.json", "--json", cwd=tmp)
        assert status == 1
        # Both rows, then the line that ends the batch.
        assert len(out.splitlines()) == 3
        assert json.loads(out.splitlines()[-1]) == {"batch_ends": {"rows": 2, "failed": 0}}
        assert f"output {e}/input.raw: 0.000000\n" in err
        # An unknown tag is refused before anything is measured.
        write(tmp, "p.json", {"requirements": [
            {"where": {"lang": "en"}, "figure": "tnlr_db", "statistic": "each", "at_least": 1}]})
        assert run("--batch", manifest, "--requirements", "p.json", cwd=tmp) == (
            1, "", f"ns_analyze: requirement 1: no test has the tag lang (in {manifest})\n")


def test_requirements_need_a_mode_that_has_results():
    status, out, err = run(f"{EXAMPLES}/speech.raw", f"{EXAMPLES}/input.raw",
                           f"{EXAMPLES}/output.raw", "--requirements", "p.json")
    assert (status, out) == (1, "")
    assert err.startswith("ns_analyze: --requirements needs --batch, --summary or --compare\n")


def test_csv_figures_are_printed_as_ns_measure_prints_them():
    e = EXAMPLES
    with tempfile.TemporaryDirectory() as tmp:
        manifest = write(tmp, "m.tsv", f"{e}/speech.raw\t{e}/input.raw\t{e}/input.raw\n")
        status, out, _ = run("--batch", manifest)
        assert status == 0
        assert out.splitlines()[1].split(",")[3:7] == ["0.000000"] * 4
        status, out, _ = run("--batch", manifest, "--json")
        assert json.loads(out.splitlines()[0])["tnlr_db"] == 0


SYNTH = os.environ.get("NSA_SYNTH", "nsm_analyze_synth")
MEASURE = os.environ.get("NSM_BINARY", "ns_measure")


def test_csv_figure_cells_equal_ns_measures_line_for_every_generated_test():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([SYNTH, tmp, "40", "11"], check=True, capture_output=True)
        manifest = os.path.join(tmp, "manifest.tsv")
        status, out, err = run("--batch", manifest)
        rows = list(csv.reader(io.StringIO(out)))
        head = rows[0]
        assert rows.pop()[0].startswith("# ns_analyze batch ends: rows 40")
        names = [line.rstrip("\n").split("\t") for line in open(manifest)
                 if line.strip() and not line.startswith("#")]
        assert len(rows) - 1 == len(names) == 40
        checked = 0
        for row, fields in zip(rows[1:], names):
            files = [f if os.path.isabs(f) else os.path.join(tmp, f) for f in fields[:3]]
            delays = []
            if len(fields) > 3 and fields[3] and "=" not in fields[3]:
                delays += ["-di", fields[3]]
            if len(fields) > 4 and fields[4] and "=" not in fields[4]:
                delays += ["-do", fields[4]]
            m = subprocess.run([MEASURE, *files, *delays], capture_output=True, text=True)
            if row[head.index("status")] != "ok":
                assert m.returncode == 1
                continue
            assert m.returncode == 0, m.stdout
            assert ", ".join(row[3:7]) + "\n" == m.stdout
            checked += 1
        assert checked > 30


def test_compare_warns_when_a_pairs_recordings_differ():
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("speech.raw", "input.raw", "output.raw"):
            shutil.copy(os.path.join(EXAMPLES, name), tmp)
        write(tmp, "m.tsv", "speech.raw\tinput.raw\toutput.raw\tsnr=10\n")
        status, before, _ = run("--batch", "m.tsv", "--hash", cwd=tmp)
        assert status == 0
        head = before.splitlines()[0].split(",")
        assert head[head.index("warnings") + 1:] == ["speech_sha256", "input_sha256",
                                                     "output_sha256", "snr"]
        digest = hashlib.sha256(open(os.path.join(tmp, "input.raw"), "rb").read()).hexdigest()
        assert before.splitlines()[1].split(",")[head.index("input_sha256")] == digest
        write(tmp, "a.csv", before)
        # The same names and tags; the input is another recording now.
        with open(os.path.join(tmp, "input.raw"), "ab") as f:
            f.write(b"\x01\x00")
        status, after, _ = run("--batch", "m.tsv", "--hash", "--json", cwd=tmp)
        assert status == 0
        line = json.loads(after.splitlines()[0])
        assert line["version"] and line["settings"]["comfort_noise_max_db"] == -48
        assert set(line["sha256"]) == {"speech", "input", "output"}
        write(tmp, "b.json", after)
        status, out, err = run("--compare", "a.csv", "b.json", cwd=tmp)
        assert status == 0
        assert err == ("ns_analyze: warning: speech speech.raw, input input.raw: the input differs "
                       "between a.csv and b.json (another SHA-256): the two sides did not measure "
                       "the same test\n")
        # Without hashes on both sides there is nothing to tell.
        status, plain, _ = run("--batch", "m.tsv", cwd=tmp)
        write(tmp, "c.csv", plain)
        assert run("--compare", "c.csv", "b.json", cwd=tmp)[2] == ""
        assert run("--summary", "c.csv", "--hash", cwd=tmp)[0::2] == (
            1, "ns_analyze: --hash needs --batch\nTry 'ns_analyze --help' for more information.\n")


@pytest.mark.parametrize("path, reason", [
    ("/dev/zero", "not a regular file"),
    (".", "not a regular file"),
    ("missing.json", "no such file or directory"),
])
def test_a_profile_that_is_no_file_is_refused_at_once(path, reason):
    rows = [row("s1.raw", ["20", "10", "5", "-5"], {"snr": "6"}.items())]
    with tempfile.TemporaryDirectory() as tmp:
        write_csv(os.path.join(tmp, "r.csv"), rows, ["snr"])
        status, out, err = run("--summary", "r.csv", "--requirements", path, cwd=tmp)
        assert (status, out) == (1, "")
        assert err == f"ns_analyze: cannot read the requirements {path}: {reason}\n"

