"""Figures over a condition and the requirements' grid, in real headless
Chromium: a plot per figure with a line per noise (two panels in a
comparison), round tick labels on every axis of the page, the grid's cells
and colours as the verdicts computed here say, no console errors; the same
plots from --plots rendered by rsvg-convert.

Run by ctest with NSA_BINARY (ns_analyze) and NSA_SCREENSHOTS set.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from browser_test import By, console_errors, open_page, start_browser  # noqa: E402

ANALYZE = os.environ.get("NSA_BINARY", "ns_analyze")
SCREENSHOTS = os.environ.get("NSA_SCREENSHOTS", tempfile.gettempdir())
HEADER = ("speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,"
          "noise,snr")
NOISES = ["car", "babble", "street"]
SNRS = ["0", "6", "12", "18"]
FIGURES = ["tnlr_db", "nplr_db", "snri_db", "dsn_db"]
PROFILE = {"name": "release 2027", "requirements": [
    {"where": {"noise": "car", "snr": "<=6"}, "figure": "snri_db", "statistic": "mean",
     "at_least": 4.0},
    {"where": {"snr": ">=12"}, "figure": "tnlr_db", "statistic": "min", "at_least": 15.0}]}


def results(path, bias, seed):
    rng = random.Random(seed)
    rows = []
    with open(path, "w") as f:
        f.write(HEADER + "\n")
        n = 0
        for noise in NOISES:
            for snr in SNRS:
                for _ in range(4):
                    n += 1
                    t = 10 + int(snr) * 0.8 + rng.gauss(0, 2) + bias
                    s = 3 + int(snr) * 0.2 + rng.gauss(0, 1) + bias
                    figs = [t, t - 5, s, s - t + 5]
                    rows.append((noise, snr, figs))
                    f.write(f"s{n}.raw,i{n}.raw,o{n}.raw," + ",".join(f"{v:.6f}" for v in figs) +
                            f",-26,50,ok,,{noise},{snr}\n")
        f.write(f"# ns_analyze batch ends: rows {n}, failed 0\n")
    return rows


def cell_states(rows):
    """The grid as the profile says: per (noise, snr) cell, each requirement whose
    condition holds for all of the cell's tests, judged on them alone."""
    states = {}
    for noise in NOISES:
        for snr in SNRS:
            figs = [r[2] for r in rows if r[0] == noise and r[1] == snr]
            verdicts = []
            if noise == "car" and int(snr) <= 6:
                verdicts.append(sum(f[2] for f in figs) / len(figs) >= 4.0)
            if int(snr) >= 12:
                verdicts.append(min(f[0] for f in figs) >= 15.0)
            states[(noise, snr)] = ("not judged" if not verdicts else
                                    "pass" if all(verdicts) else "fail")
    return states


@pytest.fixture(scope="module")
def made():
    folder = tempfile.mkdtemp(prefix="nsa_conditions_")
    base = results(os.path.join(folder, "base.csv"), 0.0, 1)
    cand = results(os.path.join(folder, "cand.csv"), 1.0, 2)
    with open(os.path.join(folder, "profile.json"), "w") as f:
        json.dump(PROFILE, f)
    driver = start_browser(os.path.join(folder, "profile"))
    yield {"folder": folder, "base": base, "cand": cand, "driver": driver}
    driver.quit()
    shutil.rmtree(folder, ignore_errors=True)


def run(folder, *args):
    return subprocess.run([ANALYZE, *args], capture_output=True, text=True, cwd=folder)


def page_plots(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#condition-plots svg.condition-plot')).map("
        "s => ({figure: s.getAttribute('data-figure'),"
        " panels: Array.from(s.querySelectorAll('g.panel')).map(p => ({side: p.getAttribute('data-side'),"
        "   series: Array.from(p.querySelectorAll('g.series')).map(g => ({by: g.getAttribute('data-by'),"
        "     points: g.querySelectorAll('g.point').length}))})),"
        " width: s.getBoundingClientRect().width}));")


def tick_labels(driver):
    """Per axis of every plot on the page, its tick labels in order."""
    return driver.execute_script(
        "const axes = [];"
        "for (const svg of document.querySelectorAll('svg')) {"
        "  for (const cls of ['tick-label', 'x-tick-label', 'y-tick-label']) {"
        "    const first = svg.querySelector('g.panel') || svg;"
        "    const labels = Array.from(first.querySelectorAll('text.' + cls)).map(t => t.textContent);"
        "    if (labels.length) axes.push(labels);"
        "  }"
        "}"
        "return axes;")


def assert_round(axes):
    """Ticks 1, 2 or 5 times a power of ten apart, each label a multiple of the step."""
    assert axes
    for labels in axes:
        values = [float(v) for v in labels]
        if len(values) < 2:
            continue
        step = values[1] - values[0]
        mantissa = step / 10 ** __import__("math").floor(__import__("math").log10(step))
        assert any(abs(mantissa - m) < 1e-6 for m in (1, 2, 5)), labels
        for v in values:
            assert abs(v / step - round(v / step)) < 1e-6, labels


def test_summary_page_plots_and_grid(made):
    folder, driver = made["folder"], made["driver"]
    r = run(folder, "--summary", "cand.csv", "--requirements", "profile.json", "--html", "s.html")
    assert r.returncode in (0, 1), r.stderr
    open_page(driver, os.path.join(folder, "s.html"))
    plots = page_plots(driver)
    assert [p["figure"] for p in plots] == FIGURES
    for p in plots:
        assert len(p["panels"]) == 1 and p["panels"][0]["side"] == ""
        assert [s["by"] for s in p["panels"][0]["series"]] == NOISES
        assert all(s["points"] == len(SNRS) for s in p["panels"][0]["series"])
        assert p["width"] > 300
    grid = driver.execute_script(
        "const t = document.getElementById('requirement-grid');"
        "return {head: Array.from(t.rows[0].cells).map(c => c.textContent),"
        " rows: Array.from(t.rows).slice(1).map(r => ({name: r.cells[0].textContent,"
        "  cells: Array.from(r.cells).slice(1).map(c => ({text: c.textContent, cls: c.className,"
        "   title: c.title, colour: getComputedStyle(c).backgroundColor}))}))};")
    assert grid["head"] == ["noise / snr"] + SNRS
    expected = cell_states(made["cand"])
    colours = {"pass": "rgb(205, 236, 207)", "fail": "rgb(246, 195, 191)",
               "not judged": "rgb(238, 238, 238)"}
    assert [r["name"] for r in grid["rows"]] == NOISES
    for row in grid["rows"]:
        for snr, cell in zip(SNRS, row["cells"]):
            state = expected[(row["name"], snr)]
            assert cell["text"] == state
            assert cell["colour"] == colours[state]
            if state != "not judged":
                assert cell["title"].startswith("requirement ")
    lines = driver.execute_script(
        "return Array.from(document.querySelectorAll('#requirement-lines li')).map(l => l.textContent);")
    assert len(lines) == 2 and lines[0].startswith("noise=car, snr<=6: requirement 1: snri_db mean ")
    assert_round(tick_labels(driver))
    assert console_errors(driver) == []
    driver.save_screenshot(os.path.join(SCREENSHOTS, "conditions_summary.png"))


def test_comparison_page_has_both_sides_on_one_scale(made):
    folder, driver = made["folder"], made["driver"]
    r = run(folder, "--compare", "base.csv", "cand.csv", "--html", "c.html")
    assert r.returncode == 0, r.stderr
    open_page(driver, os.path.join(folder, "c.html"))
    plots = page_plots(driver)
    assert [p["figure"] for p in plots] == FIGURES
    for p in plots:
        assert [panel["side"] for panel in p["panels"]] == ["baseline", "candidate"]
        for panel in p["panels"]:
            assert [s["by"] for s in panel["series"]] == NOISES
    # The requirements are not asked for: no grid, no section.
    assert driver.execute_script("return document.getElementById('requirements').hidden;")
    assert_round(tick_labels(driver))
    assert console_errors(driver) == []


def test_without_the_condition_the_page_says_why(made):
    folder, driver = made["folder"], made["driver"]
    r = run(folder, "--summary", "cand.csv", "--over", "level", "--html", "x.html")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "ns_analyze: no test of cand.csv has the tag level to plot over\n"
    assert not os.path.exists(os.path.join(folder, "x.html"))
    r = run(folder, "--summary", "cand.csv", "--over", "noise", "--plots", "p")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("ns_analyze: the tag noise of cand.csv is not numeric, so figures cannot "
                        "be plotted over it\n")
    open(os.path.join(folder, "afile"), "w").close()
    r = run(folder, "--summary", "cand.csv", "--plots", "afile")
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "ns_analyze: cannot make the plots' folder afile: not a directory\n")
    with open(os.path.join(folder, "plain.csv"), "w") as f:
        f.write(HEADER.rsplit(",", 2)[0] + "\ns1.raw,i1.raw,o1.raw,1,2,3,4,-26,50,ok,\n")
    r = run(folder, "--summary", "plain.csv", "--html", "plain.html")
    assert r.returncode == 0, r.stderr
    open_page(driver, os.path.join(folder, "plain.html"))
    assert driver.find_element(By.ID, "over-note").text == (
        "no test of plain.csv has the tag snr to plot over (choose a numeric tag with --over)")
    assert console_errors(driver) == []


def test_plots_folder_renders(made):
    folder = made["folder"]
    r = run(folder, "--compare", "base.csv", "cand.csv", "--plots", "plots", "--by", "noise")
    assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(os.path.join(folder, "plots")))
    assert names == sorted(f + "_over_snr.svg" for f in FIGURES)
    for name in names:
        png = os.path.join(folder, name + ".png")
        subprocess.run(["rsvg-convert", os.path.join(folder, "plots", name), "-o", png], check=True)
        with open(png, "rb") as f:
            head = f.read(24)
        assert head[:8] == b"\x89PNG\r\n\x1a\n"
        width = int.from_bytes(head[16:20], "big")
        assert width > 1000  # two panels and the legend
