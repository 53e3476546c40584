"""ns_analyze --summary and --compare against figures computed here, independently,
on small hand-made result files; the release gate's exit status on both sides of
its threshold; tags carried through batches and their shards.

Run by ctest with NSA_BINARY (ns_analyze) and NSM_EXAMPLES set.
"""
import csv
import io
import json
import math
import os
import subprocess
import tempfile

import pytest

ANALYZE = os.environ.get("NSA_BINARY", "ns_analyze")
EXAMPLES = os.environ.get("NSM_EXAMPLES", "examples")

FIGURES = ["tnlr_db", "nplr_db", "snri_db", "dsn_db"]
HEADER = "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error"

# The bootstrap as ns_analyze states it: splitmix64 from this seed, an index
# below n as the high 64 bits of the output times n, 2000 resamples, the
# means at ranks 50 and 1949 of the sorted means.
SEED = 0x6E736D5F626F6F74
RESAMPLES = 2000
LOW_RANK = 50
MASK = (1 << 64) - 1


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def add_in_order(values):
    total = 0.0
    for v in values:  # plain left-to-right sum, as ns_analyze adds
        total += v
    return total


def mean(values):
    return add_in_order(values) / len(values) if values else math.nan


def median(values):
    if not values:
        return math.nan
    s = sorted(values)
    h = len(s) // 2
    return s[h] if len(s) % 2 else (s[h - 1] + s[h]) / 2.0


def sd(values):
    if len(values) < 2:
        return math.nan
    m = mean(values)
    return math.sqrt(add_in_order([(v - m) * (v - m) for v in values]) / (len(values) - 1))


def bootstrap(values):
    if not values:
        return math.nan, math.nan
    n = len(values)
    state = SEED
    means = []
    for _ in range(RESAMPLES):
        total = 0.0
        for _ in range(n):
            state, x = splitmix64(state)
            total += values[(x * n) >> 64]
        means.append(total / n)
    means.sort()
    return means[LOW_RANK], means[RESAMPLES - 1 - LOW_RANK]


def run(*args, cwd=None):
    r = subprocess.run([ANALYZE, *args], capture_output=True, text=True, cwd=cwd)
    return r.returncode, r.stdout, r.stderr


def same(a, b):
    """Equal to the last bit, or both without a value (JSON null is None)."""
    a = math.nan if a is None else a
    b = math.nan if b is None else b
    return (math.isnan(a) and math.isnan(b)) or a == b


# ---------------------------------------------------------------------------
# Hand-made result files. Each row: speech, input, output, the four figures
# ("" for a failure, "nan" for a figure without a number), status, error, tags.


def row(speech, figs, tags=(), output=None, status="ok", error=""):
    return {
        "speech": speech,
        "input": speech.replace("s", "i", 1),
        "output": output or speech.replace("s", "o", 1),
        "figs": list(figs) if status == "ok" else ["", "", "", ""],
        "status": status,
        "error": error,
        "tags": dict(tags),
    }


def end_line(rows, json_lines=False):
    """The line that ends a whole batch's results."""
    failed = sum(r["status"] != "ok" for r in rows)
    if json_lines:
        return json.dumps({"batch_ends": {"rows": len(rows), "failed": failed}}, separators=(",", ":")) + "\n"
    return f"# ns_analyze batch ends: rows {len(rows)}, failed {failed}\n"


def write_csv(path, rows, tag_keys, ended=True):
    with open(path, "w", newline="") as f:
        f.write(HEADER + "".join("," + k for k in tag_keys) + "\n")
        w = csv.writer(f, lineterminator="\n")
        for r in rows:
            asl = "-25.5" if r["status"] == "ok" else ""
            pauses = "40" if r["status"] == "ok" else ""
            w.writerow([r["speech"], r["input"], r["output"], *r["figs"], asl, pauses,
                        r["status"], r["error"], *[r["tags"].get(k, "") for k in tag_keys]])
        if ended:
            f.write(end_line(rows))


def write_jsonl(path, rows, ended=True):
    with open(path, "w") as f:
        for r in rows:
            obj = {"speech": r["speech"], "input": r["input"], "output": r["output"]}
            for k, v in zip(FIGURES, r["figs"]):
                obj[k] = None if v in ("", "nan") else float(v)
            obj.update({"status": r["status"], "error": r["error"] or None, "tags": r["tags"]})
            f.write(json.dumps(obj) + "\n")
        if ended:
            f.write(end_line(rows, json_lines=True))


def number(text):
    return math.nan if text in ("", "nan") else float(text)


def expected_groups(rows, tag_keys):
    """All rows, then each tag key's values in first-seen order."""
    groups = [(None, None, list(range(len(rows))))]
    for k in tag_keys:
        seen = []
        for r in rows:
            v = r["tags"].get(k, "")
            if v and v not in seen:
                seen.append(v)
        for v in seen:
            groups.append((k, v, [i for i, r in enumerate(rows) if r["tags"].get(k) == v]))
    return groups


SUMMARY_CASES = {
    # Ties, a figure without a number, a failure, two tags.
    "ties_nan_failure": (
        [
            row("s1", ["10", "5", "3", "-2"], {"noise": "babble", "snr": "0"}),
            row("s2", ["12", "6", "nan", "nan"], {"noise": "babble", "snr": "5"}),
            row("s3", [], {"noise": "car", "snr": "0"}, status="error", error="cannot open, really"),
            row("s4", ["14", "7", "4", "-3"], {"noise": "car", "snr": "5"}),
            row("s5", ["14", "7", "4", "-3"], {"noise": "car", "snr": "5"}),
            row("s6", ["29.573303", "16.293541", "13.904433", "-2.389108"], {"noise": "babble"}),
        ],
        ["noise", "snr"],
    ),
    "one_test": ([row("s1", ["29.573303", "16.293541", "13.904433", "-2.389108"])], []),
    "one_tag_value": (
        [row(f"s{i}", [str(10 + i * 0.37), str(5 - i * 0.11), str(i * 1.3), str(-i * 0.2)],
             {"lang": "en"}) for i in range(1, 8)],
        ["lang"],
    ),
    "all_failed": ([row("s1", [], status="error", error="x"), row("s2", [], status="error", error="y")], []),
}


@pytest.fixture(scope="module")
def folder():
    with tempfile.TemporaryDirectory() as d:
        yield d


@pytest.mark.parametrize("case", sorted(SUMMARY_CASES))
@pytest.mark.parametrize("form", ["csv", "jsonl"])
def test_summary_equals_an_independent_computation(folder, case, form):
    rows, keys = SUMMARY_CASES[case]
    path = os.path.join(folder, f"{case}.{form}")
    (write_csv if form == "csv" else lambda p, r, k: write_jsonl(p, r))(path, rows, keys)
    status, out, err = run("--summary", path, "--json")
    assert status == 0, err
    got = json.loads(out)
    assert got["resamples"] == RESAMPLES and got["seed"] == "0x6e736d5f626f6f74"
    groups = expected_groups(rows, keys)
    assert [(g["tag"], g["value"]) for g in got["groups"]] == [(k, v) for k, v, _ in groups]
    for g, (k, v, members) in zip(got["groups"], groups):
        assert g["tests"] == len(members)
        assert g["failed"] == sum(rows[i]["status"] != "ok" for i in members)
        for f, key in enumerate(FIGURES):
            ok = [rows[i] for i in members if rows[i]["status"] == "ok"]
            values = [float(r["figs"][f]) for r in ok if r["figs"][f] != "nan"]
            s = g["figures"][key]
            where = f"{case} {k}={v} {key}"
            assert s["measured"] == len(values), where
            assert s["nan"] == len(ok) - len(values), where
            assert same(s["mean"], mean(values)), where
            assert same(s["median"], median(values)), where
            assert same(s["sd"], sd(values)), where
            low, high = bootstrap(values)
            assert same(s["ci_low"], low) and same(s["ci_high"], high), where
            if values:
                assert low <= mean(values) <= high, where

    # The CSV form holds the same numbers, in the shortest form of each.
    status, out, _ = run("--summary", path, "--csv")
    assert status == 0
    table = list(csv.DictReader(io.StringIO(out)))
    assert len(table) == len(groups) * 4
    for line in table:
        g = next(g for g in got["groups"] if (g["tag"] or "") == line["tag"] and (g["value"] or "") == line["value"])
        s = g["figures"][line["figure"]]
        for column, member in [("mean", "mean"), ("median", "median"), ("sd", "sd"),
                               ("ci_low", "ci_low"), ("ci_high", "ci_high")]:
            assert same(number(line[column]), s[member])
        assert line["resamples"] == "2000"


def test_summary_is_the_same_on_every_run_and_for_csv_and_json_lines(folder):
    rows, keys = SUMMARY_CASES["ties_nan_failure"]
    a, b = os.path.join(folder, "det.csv"), os.path.join(folder, "det.jsonl")
    write_csv(a, rows, keys)
    write_jsonl(b, rows)
    outs = {run("--summary", p, "--csv", "--jobs", j)[1] for p in (a, b) for j in ("1", "3")}
    assert len(outs) == 1


def test_summary_text_names_the_method_and_prints_six_decimals(folder):
    rows, keys = SUMMARY_CASES["one_test"]
    path = os.path.join(folder, "text.csv")
    write_csv(path, rows, keys)
    status, out, _ = run("--summary", path)
    assert status == 0
    assert "percentile bootstrap, 2000 resamples" in out
    assert "  TNLR           1        0   29.573303   29.573303         nan   29.573303   29.573303\n" in out


# ---------------------------------------------------------------------------
# Comparisons

BASELINE = [
    row("s1", ["10", "5", "3", "-2"], {"noise": "babble", "snr": "0"}),
    row("s2", ["12", "6", "nan", "nan"], {"noise": "babble", "snr": "5"}),
    row("s3", [], {"noise": "car", "snr": "0"}, status="error", error="broken input"),
    row("s4", ["14", "7", "4", "-3"], {"noise": "car", "snr": "5"}),
    row("s5", ["14", "7", "4", "-3"], {"noise": "car"}),           # only in the baseline
    row("s7", ["20", "8", "5", "-3"], {"noise": "car"}),           # twice: k-th with k-th
    row("s7", ["21", "8", "5", "-3"], {"noise": "car"}),
    row("s8", ["1.5", "1.5", "1.5", "1.5"], {"noise": "babble"}),  # differences exactly at the tolerance
]
CANDIDATE = [
    row("s1", ["11", "5", "2", "-3"], {"noise": "babble", "snr": "0"}, output="p1"),
    row("s2", ["12", "6.05", "1", "-5.05"], {"noise": "babble", "snr": "5"}, output="p2"),
    row("s3", ["13", "6", "3", "-3"], {"noise": "car", "snr": "0"}, output="p3"),
    row("s4", [], {"noise": "car", "snr": "5"}, output="p4", status="error", error="broken output"),
    row("s6", ["14", "7", "4", "-3"], {"noise": "car"}, output="p6"),  # only in the candidate
    row("s7", ["19", "8.5", "5", "-3.5"], {"noise": "car"}, output="p7"),
    row("s7", ["23", "8", "4.5", "-3.5"], {"noise": "car"}, output="q7"),
    row("s8", ["1.75", "1.25", "1.5", "1.5"], {"noise": "babble"}, output="p8"),
]
TAGS = ["noise", "snr"]
TOLERANCE = 0.25


def expected_pairs(base, cand):
    used, pairs, only_base = {}, [], []
    taken = set()
    for b, rb in enumerate(base):
        key = (rb["speech"], rb["input"])
        matches = [c for c, rc in enumerate(cand) if (rc["speech"], rc["input"]) == key]
        k = used.get(key, 0)
        if k < len(matches):
            pairs.append((b, matches[k]))
            taken.add(matches[k])
            used[key] = k + 1
        else:
            only_base.append(b)
    return pairs, only_base, [c for c in range(len(cand)) if c not in taken]


@pytest.fixture(scope="module")
def comparison(folder):
    b, c = os.path.join(folder, "baseline.csv"), os.path.join(folder, "candidate.jsonl")
    write_csv(b, BASELINE, TAGS)
    write_jsonl(c, CANDIDATE)  # one of each form
    return b, c


def test_comparison_equals_an_independent_computation(comparison):
    b, c = comparison
    status, out, err = run("--compare", b, c, "--json", "--tolerance", str(TOLERANCE))
    assert status == 0, err
    got = json.loads(out)
    pairs, only_base, only_cand = expected_pairs(BASELINE, CANDIDATE)
    assert got["pairs"] == len(pairs)
    assert [t["speech"] for t in got["only_in_baseline"]] == [BASELINE[i]["speech"] for i in only_base]
    assert [t["output"] for t in got["only_in_candidate"]] == [CANDIDATE[i]["output"] for i in only_cand]
    assert [t["output"] for t in got["failed_in_candidate"]] == ["p4"]

    def tags_of(p):
        rb, rc = BASELINE[p[0]], CANDIDATE[p[1]]
        return {k: rb["tags"].get(k) or rc["tags"].get(k, "") for k in TAGS}

    groups = [(None, None, pairs)]
    for k in TAGS:
        seen = []
        for p in pairs:
            v = tags_of(p)[k]
            if v and v not in seen:
                seen.append(v)
        groups += [(k, v, [p for p in pairs if tags_of(p)[k] == v]) for v in seen]
    assert [(g["tag"], g["value"]) for g in got["groups"]] == [(k, v) for k, v, _ in groups]

    for g, (k, v, members) in zip(got["groups"], groups):
        assert g["pairs"] == len(members)
        for f, key in enumerate(FIGURES):
            diffs = []
            for pb, pc in members:
                rb, rc = BASELINE[pb], CANDIDATE[pc]
                if rb["status"] == "ok" and rc["status"] == "ok":
                    d = number(rc["figs"][f]) - number(rb["figs"][f])
                    if not math.isnan(d):
                        diffs.append(d)
            s = g["figures"][key]
            where = f"{k}={v} {key}"
            assert s["paired"] == len(diffs) and s["missing"] == len(members) - len(diffs), where
            assert same(s["mean_difference"], mean(diffs)), where
            assert same(s["median_difference"], median(diffs)), where
            assert same(s["sd"], sd(diffs)), where
            low, high = bootstrap(diffs)
            assert same(s["ci_low"], low) and same(s["ci_high"], high), where
            assert s["improved"] == sum(d > TOLERANCE for d in diffs), where
            assert s["worse"] == sum(d < -TOLERANCE for d in diffs), where
            assert s["within"] == sum(-TOLERANCE <= d <= TOLERANCE for d in diffs), where

    # Worst regressions: worse than the tolerance, most negative first.
    snri = got["worst_regressions"]["snri_db"]
    assert [(w["speech"], w["candidate_output"], w["difference"]) for w in snri] == [
        ("s1", "p1", -1.0), ("s7", "q7", -0.5)]
    tnlr = got["worst_regressions"]["tnlr_db"]
    assert [(w["candidate_output"], w["difference"]) for w in tnlr] == [("p7", -1.0)]


def test_comparison_text_lists_what_has_no_partner(comparison):
    b, c = comparison
    status, out, _ = run("--compare", b, c)
    assert status == 0
    assert "7 tests paired by speech and input; 1 only in the baseline, 1 only in the candidate" in out
    assert "Only in the baseline\n  " + b + ":6: s5, i5, o5\n" in out
    assert "Only in the candidate\n  " + c + ":5: s6, i6, p6\n" in out
    assert "Measured in the baseline, failed in the candidate\n  " + c + ":4: s4, i4, p4: broken output\n" in out
    status, out, err = run("--compare", b, c, "--csv")
    assert status == 0 and "1 test only in " + b in err
    assert out.startswith("tag,value,figure,pairs,paired,missing,mean_difference,")


# ---------------------------------------------------------------------------
# The release gate: status 0 up to the limit, 1 past it, with the reason.

GATE_BASE = [row(f"s{i}", ["10", "5", "3", "-2"], {"noise": n}) for i, n in
             enumerate(["babble", "babble", "car", "car"], 1)]
# SNRI: -0.5 for every babble test, +0.5 for every car test: overall 0.
GATE_CAND = [row(f"s{i}", ["10", "5", s, "-2"], {"noise": n}, output=f"p{i}") for i, (n, s) in
             enumerate([("babble", "2.5"), ("babble", "2.5"), ("car", "3.5"), ("car", "3.5")], 1)]


@pytest.mark.parametrize("limits,status,reason", [
    ("snri=0.5", 0, None),                 # -0.5 is not worse than -0.5
    ("snri=0.49", 1, "SNRI: mean difference -0.500000 dB over noise=babble is worse than -0.490000 dB"),
    ("tnlr=0,nplr=0,dsn=0", 0, None),      # no change is not worse
    ("tnlr=-0.01", 1, "TNLR: mean difference 0.000000 dB over all tests is worse than 0.010000 dB"),
    ("snri=1,dsn=0.1", 0, None),
])
def test_gate_on_both_sides_of_its_threshold(folder, limits, status, reason):
    b, c = os.path.join(folder, "gate_b.csv"), os.path.join(folder, "gate_c.csv")
    write_csv(b, GATE_BASE, ["noise"])
    write_csv(c, GATE_CAND, ["noise"])
    got, out, err = run("--compare", b, c, "--fail-if-worse", limits)
    assert got == status, err
    if reason:
        assert "ns_analyze: worse than allowed: " + reason + "\n" in err
    else:
        assert err == ""
    assert out.startswith("Comparison of ")
    got, out, _ = run("--compare", b, c, "--fail-if-worse", limits, "--json")
    assert got == status and json.loads(out)["gate"]["passed"] == (status == 0)


def test_gate_fails_when_tests_are_missing_failed_or_without_numbers(folder):
    b = os.path.join(folder, "gate_b2.csv")
    write_csv(b, GATE_BASE, ["noise"])
    cases = [
        (GATE_BASE[:3], "1 test of the baseline is missing from the candidate"),
        (GATE_BASE[:3] + [row("s4", [], {"noise": "car"}, status="error", error="x")],
         "1 test measured in the baseline failed in the candidate"),
        ([row(f"s{i}", ["10", "5", "nan", "nan"]) for i in range(1, 5)],
         "SNRI: no test has the figure in both the baseline and the candidate"),
    ]
    for k, (cand, reason) in enumerate(cases):
        c = os.path.join(folder, f"gate_c2_{k}.csv")
        write_csv(c, cand, ["noise"])
        got, _, err = run("--compare", b, c, "--fail-if-worse", "snri=10")
        assert got == 1 and reason in err, err
        # Without a gate the comparison itself succeeds.
        assert run("--compare", b, c)[0] == 0


@pytest.mark.parametrize("args,error", [
    (["--compare", "a.csv"], "--compare takes two results files, BASELINE CANDIDATE, but got 1"),
    (["--summary", "a.csv", "b.csv"], "--summary takes one results file, RESULTS, but got 2"),
    (["--summary", "a.csv", "--fail-if-worse", "snri=1"], "--fail-if-worse needs --compare"),
    (["--compare", "a", "b", "--fail-if-worse", "snr=1"], "--fail-if-worse: 'snr=1' is not FIGURE=DB"),
    (["--compare", "a", "b", "--fail-if-worse", "snri=x"], "--fail-if-worse: 'snri=x' is not FIGURE=DB"),
    (["--compare", "a", "b", "--tolerance", "-1"], "--tolerance: '-1' is not a tolerance of 0 dB or more"),
    (["--summary", "x.csv", "--tolerance", "1"], "--tolerance needs --compare"),
    (["--summary", "x", "--compare", "y", "z"], "choose one of --batch, --summary, --compare and --merge"),
    (["a", "b", "c", "--html", "x.html"], "--html needs --batch, --summary or --compare"),
    (["--summary", "/nonexistent/r.csv"], "cannot open the results /nonexistent/r.csv"),
])
def test_command_line_errors(args, error):
    status, out, err = run(*args)
    assert status == 1 and out == ""
    assert err.startswith("ns_analyze: " + error), err


@pytest.mark.parametrize("text,error", [
    ("speech,input,output\n", ":1: not a batch's results"),
    # Figures the batch never writes.
    (HEADER + "\na,b,c,inf,2,3,4,5,6,ok,\n",
     ":2: tnlr_db 'inf' is not a figure the batch writes (a finite number within 1000 dB of 0, or nan)"),
    (HEADER + "\na,b,c,1,-inf,3,4,5,6,ok,\n", ":2: nplr_db '-inf' is not a figure the batch writes"),
    (HEADER + "\na,b,c,1,2,NaN,4,5,6,ok,\n", ":2: snri_db 'NaN' is not a figure the batch writes"),
    (HEADER + "\na,b,c,1,2,3,1e308,5,6,ok,\n", ":2: dsn_db '1e308' is not a figure the batch writes"),
    (HEADER + "\na,b,c,1,2,3,4,5,6.5,ok,\n", ":2: pause_frames '6.5' is not a whole number"),
    (HEADER + "\na,b,c,1,2,3,4,x,6,ok,\n", ":2: asl_db 'x' is not a number"),
    ('{"speech":"a","input":"b","output":"c","tnlr_db":1e308,"nplr_db":2,"snri_db":3,"dsn_db":4,"status":"ok"}\n',
     ":1: tnlr_db '1e+308' is not a figure the batch writes"),
    # End lines that do not end the file, or count other rows.
    (HEADER + "\na,b,c,1,2,3,4,5,6,ok,\n# ns_analyze batch ends: rows 2, failed 0\n",
     ":3: the end line counts 2 rows and 0 failed, but the file holds 1 row and 0 failed (cut or edited by hand?)"),
    (HEADER + "\na,b,c,1,2,3,4,5,6,ok,\n# ns_analyze batch ends: rows 01, failed 0\n",
     ":3: not the batch's end line, '# ns_analyze batch ends: rows R, failed F'"),
    (HEADER + "\na,b,c,1,2,3,4,5,6,ok,\n# ns_analyze batch ends: rows 1, failed 1\n",
     ":3: the end line counts 1 row and 1 failed, but the file holds 1 row and 0 failed"),
    (HEADER + "\na,b,c,1,2,3,4,5,6,ok,\n# ns_analyze batch ends: rows 1, failed 0\na,b,c,1,2,3,4,5,6,ok,\n",
     ":3: the batch's end line is not the last line (two batches in one file?)"),
    ('{"batch_ends":{"rows":0,"failed":0}}\n{"speech":"a","input":"b","output":"c","tnlr_db":1,"nplr_db":2,"snri_db":3,"dsn_db":4,"status":"ok"}\n',
     ":1: the batch's end line is not the last line"),
    ('{"speech":"a","input":"b","output":"c","tnlr_db":1,"nplr_db":2,"snri_db":3,"dsn_db":4,"status":"ok"}\n'
     '{"batch_ends": {"rows": 1}}\n', ':2: not the batch\'s end line, {"batch_ends":{"rows":R,"failed":F}}'),
    ('{"speech":"a","input":"b","output":"c","tnlr_db":1,"nplr_db":2,"snri_db":3,"dsn_db":4,"status":"ok"}\n'
     '{"batch_ends": {"rows": 2, "failed": 0}}\n', ":2: the end line counts 2 rows and 0 failed, but the file holds 1 row"),
    (HEADER + "\na,b,c,1,2,3,4,5,6,ok\n", ":2: the row has 10 fields, the header 11"),
    (HEADER + "\na,b,c,1,2,3,4,5,6,maybe,\n", ":2: status 'maybe' is neither ok nor error"),
    (HEADER + "\na,b,c,1,x,3,4,5,6,ok,\n", ":2: nplr_db 'x' is not a number"),
    (HEADER + "\na,b,c,1,,3,4,5,6,ok,\n", ":2: nplr_db '' is not a number"),
    (HEADER + '\n"a,b,c,1,2,3,4,5,6,ok,\n', ":2: a quoted field does not end properly"),
    ('{"speech":"a","input":"b","output":"c","tnlr_db":1,"nplr_db":2,"snri_db":3,"status":"ok"}\n',
     ":1: no member dsn_db"),
    ('{"speech":"a"\n', ":1: not a JSON object"),
])
def test_results_that_are_not_understood_are_refused(folder, text, error):
    path = os.path.join(folder, "bad.csv")
    with open(path, "w") as f:
        f.write(text)
    status, out, err = run("--summary", path)
    assert status == 1 and out == ""
    assert err == "ns_analyze: " + path + error + "\n" or err.startswith("ns_analyze: " + path + error), err


# ---------------------------------------------------------------------------
# Tags through a real batch, its shards and its JSON lines.


def test_tags_reach_every_output_and_every_shard_has_the_whole_manifests_columns(folder):
    ex = os.path.abspath(EXAMPLES)
    files = "\t".join(os.path.join(ex, n) for n in ("speech.raw", "input.raw", "output.raw"))
    manifest = os.path.join(folder, "tags.tsv")
    with open(manifest, "w") as f:
        f.write(files + "\tnoise=car\tsnr=10\n")
        f.write(files + "\t0\t40\tsnr=5\n")
        f.write(files + "\tlang=en\n")
        f.write(files + "\n")
    status, whole, err = run("--batch", manifest, "--jobs", "2")
    assert status == 0, err
    lines = whole.splitlines()
    assert lines[0].endswith(",error,input_delay,output_delay,input_delay_source,"
                             "output_delay_source,warnings,noise,snr,lang")
    assert [l.split(",")[-3:] for l in lines[1:-1]] == [["car", "10", ""], ["", "5", ""], ["", "", "en"], ["", "", ""]]
    assert lines[-1] == "# ns_analyze batch ends: rows 4, failed 0"
    names = [os.path.join(folder, f"part{k}") for k in (1, 2, 3)]
    parts = []
    for k, name in zip((1, 2, 3), names):
        out = run("--batch", manifest, "--shard", f"{k}/3")[1]
        with open(name, "w") as f:
            f.write(out)
        parts.append(out.splitlines())
    # After its shard line, the same header in every shard.
    assert all(p[0].startswith("# ns_analyze shard ") and p[1] == lines[0] for p in parts)
    status, merged, err = run("--merge", *reversed(names))
    assert status == 0, err
    assert merged == whole
    status, jsonl, _ = run("--batch", manifest, "--json")
    assert [json.loads(l)["tags"] for l in jsonl.splitlines()[:-1]] == [
        {"noise": "car", "snr": "10"}, {"snr": "5"}, {"lang": "en"}, {}]
    assert json.loads(jsonl.splitlines()[-1]) == {"batch_ends": {"rows": 4, "failed": 0}}
    # Read back, the CSV and the JSON lines give the same summary.
    a, b = os.path.join(folder, "tags.csv"), os.path.join(folder, "tags.jsonl")
    open(a, "w").write(whole)
    open(b, "w").write(jsonl)
    assert run("--summary", a, "--csv")[1] == run("--summary", b, "--csv")[1]


def test_a_page_that_cannot_be_written_is_an_error_and_leaves_nothing(folder):
    rows, keys = SUMMARY_CASES["one_test"]
    path = os.path.join(folder, "page.csv")
    write_csv(path, rows, keys)
    page = os.path.join(folder, "no", "such", "folder", "page.html")
    status, out, err = run("--summary", path, "--html", page)
    assert status == 1 and out.startswith("Summary of ")
    assert err == f"ns_analyze: cannot write the page {page}: no such file or directory\n"
    assert not os.path.exists(os.path.dirname(page))
    # A batch whose pictures' folder cannot be made measures nothing.
    blocker = os.path.join(folder, "blocker")
    open(blocker, "w").close()
    manifest = os.path.join(folder, "one.tsv")
    ex = os.path.abspath(EXAMPLES)
    open(manifest, "w").write("\t".join(os.path.join(ex, n) for n in ("speech.raw", "input.raw", "output.raw")) + "\n")
    status, out, err = run("--batch", manifest, "--html", os.path.join(blocker, "page.html"))
    assert status == 1 and out == ""
    assert err.startswith("ns_analyze: cannot make the pictures' folder " + os.path.join(blocker, "page_pictures"))
    # A page that can be written holds the summary, in one piece.
    good = os.path.join(folder, "good.html")
    status, _, err = run("--summary", path, "--html", good)
    assert status == 0 and err == ""
    text = open(good).read()
    assert text.startswith("<!DOCTYPE html>") and text.rstrip().endswith("</html>")
    assert "29.573303" in text and "@NSM_REPORT" not in text
    assert [n for n in os.listdir(folder) if ".partial-" in n] == []


# ---------------------------------------------------------------------------
# Results without the end line: read with a warning; a gate fails on such a
# candidate, and on any mean it cannot compute.

def test_results_without_an_end_line_are_read_with_a_warning(folder):
    rows, keys = SUMMARY_CASES["one_test"]
    ended, cut = os.path.join(folder, "ended.csv"), os.path.join(folder, "cut.csv")
    write_csv(ended, rows, keys)
    write_csv(cut, rows, keys, ended=False)
    status, whole, err = run("--summary", ended)
    assert status == 0 and err == ""
    status, out, err = run("--summary", cut)
    assert status == 0 and out == whole.replace(ended, cut)
    assert err == ("ns_analyze: warning: " + cut + " does not end with the line that ends a batch's "
                   "results: it may be cut short, or come from a build that wrote none; read as it is "
                   "(1 row)\n")
    # An end line that a JSON tool rewrote (spaces) still ends the file.
    spaced = os.path.join(folder, "spaced.jsonl")
    write_jsonl(spaced, rows)
    text = open(spaced).read().replace('{"batch_ends":{"rows":1,"failed":0}}', '{"batch_ends": {"rows": 1, "failed": 0}}')
    open(spaced, "w").write(text)
    assert run("--summary", spaced)[0::2] == (0, "")
    jsonl = os.path.join(folder, "cut.jsonl")
    write_jsonl(jsonl, rows, ended=False)
    assert "cut.jsonl does not end with the line" in run("--summary", jsonl)[2]
    # An older baseline passes the gate with the warning; a cut candidate does not.
    status, _, err = run("--compare", cut, ended, "--fail-if-worse", "snri=1")
    assert status == 0 and err.count("warning") == 1, err
    status, _, err = run("--compare", ended, cut, "--fail-if-worse", "snri=1")
    assert status == 1
    assert ("ns_analyze: worse than allowed: the candidate " + cut +
            " does not end with the batch's end line: it may be cut short\n") in err
    assert run("--compare", ended, cut)[0] == 0


def test_gate_fails_on_a_mean_it_cannot_compute(folder):
    b = os.path.join(folder, "nan_b.csv")
    c = os.path.join(folder, "nan_c.csv")
    write_csv(b, GATE_BASE, ["noise"])
    # The car tests have no SNRI in the candidate: that group's mean is not a number.
    cand = [row(f"s{i}", ["10", "5", s, "-2"], {"noise": n}) for i, (n, s) in
            enumerate([("babble", "3"), ("babble", "3"), ("car", "nan"), ("car", "nan")], 1)]
    write_csv(c, cand, ["noise"])
    status, _, err = run("--compare", b, c, "--fail-if-worse", "snri=1")
    assert status == 1
    assert err == ("ns_analyze: worse than allowed: SNRI: the mean difference over noise=car cannot be "
                   "computed (no pair there has the figure on both sides)\n")
    assert run("--compare", b, c, "--fail-if-worse", "tnlr=1")[0] == 0
