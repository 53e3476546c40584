"""ns_analyze's HTML pages opened in real headless Chromium: no console errors,
nothing fetched, one table row per test with the figures exactly as the CSV
prints them, sorting by a header click, the filters, every picture loading,
and a 1280x800 screenshot for people to look at.

Run by ctest with NSA_BINARY, NSA_SYNTH and NSA_SCREENSHOTS (a folder) set.
`browser_test.py --time PAGE` prints how long Chromium takes to load a page
and sort it by a figure (used by bench/analyze/corpus_bench.sh).
"""
import csv
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
    pytest.skip("Debian's chromium and chromium-driver are not installed", allow_module_level=True)
pytest.importorskip("selenium", reason="Debian's python3-selenium is not installed")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

ANALYZE = os.environ.get("NSA_BINARY", "ns_analyze")
SYNTH = os.environ.get("NSA_SYNTH", "nsm_analyze_synth")
SCREENSHOTS = os.environ.get("NSA_SCREENSHOTS", tempfile.gettempdir())
WIDTH, HEIGHT = 1280, 800
TESTS = 12
FIGURES = ["TNLR", "NPLR", "SNRI", "DSN"]


def start_browser(profile):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile,
                 f"--window-size={WIDTH},{HEIGHT}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1, "mobile": False})
    return driver


def open_page(driver, path):
    driver.get("file://" + os.path.abspath(path))
    WebDriverWait(driver, 60).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


def table_rows(driver):
    """Every row's cells as shown, in the order shown, with whether it is visible."""
    return driver.execute_script(
        "return Array.from(document.getElementById('tests-body').children).map("
        "tr => ({cells: Array.from(tr.children).map(td => td.textContent), hidden: tr.hidden,"
        " failed: tr.classList.contains('failed')}));")


def header(driver, name):
    for th in driver.find_elements(By.CSS_SELECTOR, "#tests-head th"):
        if th.text.replace("\u25b2", "").replace("\u25bc", "").strip() == name:
            return th
    raise AssertionError("no column " + name)


def column_index(driver, name):
    names = [th.text.replace("\u25b2", "").replace("\u25bc", "").strip()
             for th in driver.find_elements(By.CSS_SELECTOR, "#tests-head th")]
    return names.index(name)


def assert_sorted(values, ascending):
    """Numbers in order, then the cells without one (nan, failures), in any direction."""
    numbers = [float(v) for v in values if v not in ("", "nan")]
    assert values[:len(numbers)] == [v for v in values if v not in ("", "nan")]
    assert all(v in ("", "nan") for v in values[len(numbers):])
    assert numbers == sorted(numbers, reverse=not ascending)


@pytest.fixture(scope="module")
def pages():
    folder = tempfile.mkdtemp(prefix="nsa_browser_")
    sets = os.path.join(folder, "set")
    subprocess.run([SYNTH, sets, str(TESTS), "3"], check=True)
    lines = [l for l in open(os.path.join(sets, "manifest.tsv")) if not l.startswith("#")]
    noises = ["babble", "car", "street"]
    with open(os.path.join(sets, "manifest.tsv"), "w") as f:
        for i, line in enumerate(lines):
            f.write(line.rstrip("\n") + f"\tnoise={noises[i % 3]}\tsnr={5 * (i % 2)}\n")
        f.write("missing.raw\tt001_input.raw\tt001_output.raw\tnoise=car\tsnr=0\n")
    batch_page = os.path.join(folder, "batch.html")
    r = subprocess.run([ANALYZE, "--batch", os.path.join(sets, "manifest.tsv"), "--html", batch_page],
                       capture_output=True, text=True)
    assert r.returncode == 1, r.stderr  # the missing file
    batch_csv = os.path.join(folder, "batch.csv")
    open(batch_csv, "w").write(r.stdout)
    # A second, made-up suppressor: SNRI 0.3 dB worse in babble, TNLR 1 dB better everywhere.
    rows = list(csv.reader(io.StringIO(r.stdout)))
    head = rows[0]
    cand = [head]
    # Every test but the last (the failed one), without the batch's end line.
    assert rows[-1] == ["# ns_analyze batch ends: rows %d" % (TESTS + 1), " failed 1"]
    for row in rows[1:-2]:
        row = list(row)
        row[2] = row[2].replace("output", "candidate")
        if row[head.index("status")] == "ok":
            row[3] = repr(float(row[3]) + 1.0)
            if row[head.index("noise")] == "babble":
                row[5] = repr(float(row[5]) - 0.3)
        cand.append(row)
    candidate_csv = os.path.join(folder, "candidate.csv")
    with open(candidate_csv, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(cand)
        f.write("# ns_analyze batch ends: rows %d, failed 0\n" % (len(cand) - 1))
    compare_page = os.path.join(folder, "compare.html")
    r = subprocess.run([ANALYZE, "--compare", batch_csv, candidate_csv, "--html", compare_page],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    summary_page = os.path.join(folder, "summary.html")
    r = subprocess.run([ANALYZE, "--summary", batch_csv, "--html", summary_page], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    driver = start_browser(os.path.join(folder, "profile"))
    yield {"driver": driver, "folder": folder, "batch": batch_page, "csv": r and batch_csv,
           "compare": compare_page, "summary": summary_page, "candidate": candidate_csv}
    driver.quit()
    shutil.rmtree(folder, ignore_errors=True)


def test_pages_hold_everything_themselves(pages):
    for name in ("batch", "compare", "summary"):
        text = open(pages[name]).read()
        for external in ("<link rel=\"stylesheet\"", "<script src", "@import", "url(http", "@font-face"):
            assert external not in text, (name, external)
        driver = pages["driver"]
        open_page(driver, pages[name])
        assert console_errors(driver) == [], name
        # Nothing was fetched: no resource besides the page itself.
        assert driver.execute_script("return performance.getEntriesByType('resource').length") == 0, name


def test_batch_page_one_row_per_test_with_the_csv_figures(pages):
    driver = pages["driver"]
    open_page(driver, pages["batch"])
    rows = table_rows(driver)
    csv_rows = list(csv.DictReader(l for l in open(pages["csv"]) if not l.startswith("# ")))
    assert len(rows) == len(csv_rows) == TESTS + 1
    names = [th.text.strip() for th in driver.find_elements(By.CSS_SELECTOR, "#tests-head th")]
    keys = {"TNLR": "tnlr", "NPLR": "nplr", "SNRI": "snri", "DSN": "dsn"}
    for shown, expected in zip(rows, csv_rows):
        cells = dict(zip(names, shown["cells"]))
        for label, key in keys.items():
            column = key + "_db" if key + "_db" in expected else key
            assert cells[label] == expected[column]  # the same text as the CSV
        assert cells["speech"] == expected["speech"] and cells["noise"] == expected["noise"]
        assert shown["failed"] == (expected["status"] == "error")
        if shown["failed"]:
            assert cells["error"] == expected["error"] != ""
    assert console_errors(driver) == []
    # The summary table shows the text report's numbers.
    summary = subprocess.run([ANALYZE, "--summary", pages["csv"]], capture_output=True, text=True).stdout
    first = driver.find_element(By.CSS_SELECTOR, "#summary-tables table tr:nth-child(2)").text.split()
    assert first[0] == "TNLR" and " ".join(first) in " ".join(summary.split())


def test_clicking_a_header_sorts_numbers_numerically_with_nan_and_failures_last(pages):
    driver = pages["driver"]
    open_page(driver, pages["batch"])
    for name in ["TNLR", "SNRI", "DSN"]:
        col = column_index(driver, name)
        header(driver, name).click()
        assert header(driver, name).get_attribute("aria-sort") == "ascending"
        assert_sorted([r["cells"][col] for r in table_rows(driver)], ascending=True)
        header(driver, name).click()
        assert header(driver, name).get_attribute("aria-sort") == "descending"
        assert_sorted([r["cells"][col] for r in table_rows(driver)], ascending=False)
    col = column_index(driver, "test")
    header(driver, "test").click()
    assert [r["cells"][col] for r in table_rows(driver)] == [str(i) for i in range(1, TESTS + 2)]
    col = column_index(driver, "speech")
    header(driver, "speech").click()
    speech = [r["cells"][col] for r in table_rows(driver)]
    assert speech == sorted(speech)
    assert console_errors(driver) == []


def test_filters_hide_rows(pages):
    driver = pages["driver"]
    open_page(driver, pages["batch"])
    box = driver.find_element(By.ID, "filter")
    box.send_keys("t003_")
    rows = table_rows(driver)
    assert sum(not r["hidden"] for r in rows) == 1
    assert all(("t003_" in " ".join(r["cells"])) != r["hidden"] for r in rows)
    box.clear()
    box.send_keys("missing")
    assert sum(not r["hidden"] for r in table_rows(driver)) == 1
    box.clear()
    box.send_keys(" ")  # only white space: everything
    assert sum(not r["hidden"] for r in table_rows(driver)) == TESTS + 1
    box.clear()
    Select(driver.find_element(By.ID, "tag-noise")).select_by_value("car")
    col = column_index(driver, "noise")
    rows = table_rows(driver)
    assert [r["cells"][col] for r in rows if not r["hidden"]] == ["car"] * (TESTS // 3 + 1)
    Select(driver.find_element(By.ID, "tag-snr")).select_by_value("5")
    shown = [r for r in table_rows(driver) if not r["hidden"]]
    assert shown and all(r["cells"][col] == "car" and r["cells"][col + 1] == "5" for r in shown)
    assert driver.find_element(By.ID, "shown").text == f"{len(shown)} of {TESTS + 1} tests shown"
    assert console_errors(driver) == []


def test_every_picture_loads(pages):
    driver = pages["driver"]
    open_page(driver, pages["batch"])
    links = driver.execute_script("return Array.from(document.querySelectorAll('a.pic')).map(a => a.getAttribute('href'))")
    assert len(links) == TESTS  # every test but the one that could not be read
    loaded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const links = Array.from(document.querySelectorAll('a.pic')).map(a => a.href);
        Promise.all(links.map(src => new Promise(resolve => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth > 0 && img.naturalHeight > 0);
            img.onerror = () => resolve(false);
            img.src = src;
        }))).then(done);""")
    assert loaded == [True] * TESTS
    # Clicking a link shows its picture on the page.
    driver.find_element(By.CSS_SELECTOR, "a.pic").click()
    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "const i = document.getElementById('preview-img'); return i.complete && i.naturalWidth > 0"))
    assert driver.find_element(By.ID, "preview").is_displayed()
    assert console_errors(driver) == []
    driver.find_element(By.ID, "preview-close").click()
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(SCREENSHOTS, "analyze_batch_page.png"))


def test_comparison_page_scatter_per_figure_and_every_pair(pages):
    driver = pages["driver"]
    open_page(driver, pages["compare"])
    assert console_errors(driver) == []
    rows = table_rows(driver)
    # 12 measured tests paired, the failed one only in the baseline.
    assert len(rows) == TESTS + 1
    status = column_index(driver, "status")
    assert [r["cells"][status] for r in rows].count("only in the baseline") == 1
    plots = driver.find_elements(By.CSS_SELECTOR, "#plots svg")
    assert len(plots) == len(FIGURES)
    for svg in plots:
        assert len(svg.find_elements(By.CSS_SELECTOR, "line[stroke-dasharray]")) == 1  # the diagonal
        assert len(svg.find_elements(By.TAG_NAME, "circle")) == TESTS
    col = column_index(driver, "SNRI difference")
    header(driver, "SNRI difference").click()
    values = [r["cells"][col] for r in table_rows(driver)]
    assert_sorted(values, ascending=True)
    assert float(values[0]) < -0.29  # the babble tests first
    assert driver.find_elements(By.CSS_SELECTOR, "#panels .panel[data-tag='noise'] svg")
    driver.save_screenshot(os.path.join(SCREENSHOTS, "analyze_compare_page.png"))


def timing(page):
    """Milliseconds to load the page until its script is done, and to sort by a figure."""
    with tempfile.TemporaryDirectory() as profile:
        driver = start_browser(profile)
        try:
            open_page(driver, page)
            load = float(driver.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
            laid_out = driver.execute_script("document.body.offsetHeight; return performance.now()")
            marks = driver.execute_script(
                "return Object.fromEntries(performance.getEntriesByType('mark').map(m => [m.name, m.startTime]))")
            sort = driver.execute_script("""
                const th = Array.from(document.querySelectorAll('#tests-head th'))
                    .find(t => t.textContent.startsWith('SNRI'));
                const start = performance.now();
                th.click();
                document.body.offsetHeight;  // the new order laid out
                return performance.now() - start;""")
            rows = driver.execute_script("return document.getElementById('tests-body').children.length")
            return {"rows": rows, "load_ms": round(load, 1), "laid_out_ms": round(laid_out, 1),
                    "sort_ms": round(sort, 1), "errors": len(console_errors(driver)),
                    **{k: round(v, 1) for k, v in marks.items()}}
        finally:
            driver.quit()



def test_a_long_table_pages_through_every_row(pages):
    """2500 made-up results: every row in the table, a thousand displayed at a time."""
    import random
    rng = random.Random(7)
    path = os.path.join(pages["folder"], "long.csv")
    with open(path, "w") as f:
        f.write("speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error\n")
        for i in range(2500):
            f.write(f"s{i}.raw,i{i}.raw,o{i}.raw,{rng.uniform(0, 40):.6f},1,{'nan' if i % 97 == 0 else '2'},3,-25,60,ok,\n")
    page = os.path.join(pages["folder"], "long.html")
    subprocess.run([ANALYZE, "--summary", path, "--html", page], check=True, capture_output=True)
    driver = pages["driver"]
    open_page(driver, page)
    displayed = "return Array.from(document.getElementById('tests-body').children).filter(tr => getComputedStyle(tr).display !== 'none').map(tr => tr.children[%d].textContent)"
    col = column_index(driver, "TNLR")
    assert len(table_rows(driver)) == 2500
    assert driver.find_element(By.ID, "page-rows").text == "rows 1\u20131000 of 2500"
    header(driver, "TNLR").click()
    first = driver.execute_script(displayed % col)
    assert len(first) == 1000
    every = [r["cells"][col] for r in table_rows(driver)]
    assert_sorted(every, ascending=True)
    assert first == every[:1000]
    driver.find_element(By.ID, "page-next").click()
    driver.find_element(By.ID, "page-next").click()
    assert driver.execute_script(displayed % col) == every[2000:]
    assert driver.find_element(By.ID, "page-rows").text == "rows 2001\u20132500 of 2500"
    assert console_errors(driver) == []



def test_names_that_look_like_markup_are_shown_as_they_are(pages):
    names = ["</script><b>x</b>", "a&amp;b \"q\" 'q'", "@NSM_REPORT_DATA@", "@NSM_REPORT_TITLE@"]
    path = os.path.join(pages["folder"], "@NSM_REPORT_DATA@ <i>.csv")
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["speech", "input", "output", "tnlr_db", "nplr_db", "snri_db", "dsn_db",
                    "asl_db", "pause_frames", "status", "error", "noise"])
        for i, n in enumerate(names):
            w.writerow([n, f"i{i}", "o", "1", "2", "3", "4", "-25", "60", "ok", "", n])
        w.writerow(["s", "i", "o", "", "", "", "", "", "", "error", "<img src=x onerror=alert(1)>", "x"])
    page = os.path.join(pages["folder"], "markup.html")
    subprocess.run([ANALYZE, "--summary", path, "--html", page], check=True, capture_output=True)
    driver = pages["driver"]
    open_page(driver, page)
    assert console_errors(driver) == []
    rows = table_rows(driver)
    speech, error = column_index(driver, "speech"), column_index(driver, "error")
    assert [r["cells"][speech] for r in rows] == names + ["s"]
    assert rows[-1]["cells"][error] == "<img src=x onerror=alert(1)>"
    assert driver.find_elements(By.CSS_SELECTOR, "#tests-body img") == []
    assert driver.title == "ns_analyze summary: @NSM_REPORT_DATA@ <i>.csv"


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--time":
    print(json.dumps(timing(sys.argv[2])))


def test_pictures_load_beside_a_page_whose_name_is_no_plain_url(pages):
    """'#', '?', '%' and spaces in the page's name: its links still reach the pictures."""
    folder = os.path.join(pages["folder"], "odd names")
    os.makedirs(folder)
    sets = os.path.join(pages["folder"], "set")
    first = next(l for l in open(os.path.join(sets, "manifest.tsv")) if not l.startswith("missing"))
    manifest = os.path.join(folder, "one.tsv")
    with open(manifest, "w") as f:
        f.write("\t".join(os.path.join(sets, n) for n in first.rstrip("\n").split("\t")[:3]) + "\n")
    page = os.path.join(folder, "rep#1 a?b%.html")
    r = subprocess.run([ANALYZE, "--batch", manifest, "--html", page], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    driver = pages["driver"]
    driver.get(pathlib.Path(page).as_uri())
    WebDriverWait(driver, 60).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))
    links = driver.execute_script("return Array.from(document.querySelectorAll('a.pic')).map(a => a.getAttribute('href'))")
    assert links == ["rep%231%20a%3Fb%25_pictures/line1.svg"]
    loaded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const img = new Image();
        img.onload = () => done(img.naturalWidth > 0);
        img.onerror = () => done(false);
        img.src = document.querySelector('a.pic').href;""")
    assert loaded is True
