#!/usr/bin/env python3
"""Old against new delay answers: two ns_analyze builds on the same test sets.

    /usr/bin/python3 bench/analyze/compare_estimates.py OLD_NS_ANALYZE NEW_NS_ANALYZE SYNTH [EXAMPLES]

SYNTH is nsm_analyze_synth. The sets: 40 generated tests of each of 1, 2,
5, 10, 20, 30, 45 and 60 s, and the example test at several delays, gains,
filters and inversions when EXAMPLES (the examples folder) and sox are
there. For each set both builds run
  --batch (the given delays checked) and --auto-delays --batch (estimated),
as JSON lines, and the script prints per set how many rows are identical,
which differ and how, and every test whose delay the old build estimated
and the new one does not (none is wanted). Exit status 1 when any such
test exists.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SECONDS = (1, 2, 5, 10, 20, 30, 45, 60)


def rows(binary, manifest, *extra):
    out = subprocess.run([binary, "--json", *extra, "--batch", str(manifest)],
                         capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def example_set(examples, work):
    """The example test: the input and output delayed, scaled, filtered, inverted."""
    folder = work / "ex"
    folder.mkdir()
    raw = ["-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1"]
    lines = []
    shutil.copy(examples / "speech.raw", folder / "speech.raw")
    effects = {"plain": [], "gain": ["vol", "0.1"], "invert": ["vol", "-1"],
               "highpass": ["highpass", "300", "highpass", "300"], "sinc": ["sinc", "300"],
               "bandpass": ["sinc", "300-3400"], "lowpass": ["lowpass", "3000"]}
    for name, effect in effects.items():
        for delay in (0, 48, 257, -320):
            files = []
            for role in ("input", "output"):
                target = folder / f"{role}_{name}_{delay}.raw"
                pad = ["pad", f"{delay}s"] if delay > 0 else (["trim", f"{-delay}s"] if delay < 0 else [])
                subprocess.run(["sox", *raw, str(examples / f"{role}.raw"), *raw, str(target),
                                *effect, *pad], check=True, stderr=subprocess.DEVNULL)
                files.append(target.name)
            lines.append(f"speech.raw\t{files[0]}\t{files[1]}\t{delay}\t{delay}\n")
    (folder / "manifest.tsv").write_text("".join(lines))
    return folder / "manifest.tsv"


def main():
    old, new, synth = sys.argv[1:4]
    examples = pathlib.Path(sys.argv[4]) if len(sys.argv) > 4 else None
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        sets = []
        for s in SECONDS:
            subprocess.run([synth, str(work / f"s{s}"), "40", str(s)], check=True,
                           stdout=subprocess.DEVNULL)
            sets.append((f"{s} s generated", work / f"s{s}" / "manifest.tsv"))
        if examples and shutil.which("sox"):
            sets.append(("example, filtered", example_set(examples, work)))
        for label, manifest in sets:
            for mode, extra in (("given", ()), ("auto", ("--auto-delays",))):
                a, b = rows(old, manifest, *extra), rows(new, manifest, *extra)
                # Fields added since (the version, the settings) are not compared.
                b = [{k: y.get(k) for k in x} for x, y in zip(a, b)]
                same = sum(x == y for x, y in zip(a, b))
                print(f"{label:18} {mode:5}: {len(a)} rows, {same} identical")
                for x, y in zip(a, b):
                    if x == y:
                        continue
                    changed = sorted(k for k in x if x.get(k) != y.get(k))
                    print(f"    {x['output']}: {', '.join(changed)}")
                    for w in y.get("warnings", []):
                        if w not in x.get("warnings", []):
                            print(f"      new warning: {w}")
                    for w in x.get("warnings", []):
                        if w not in y.get("warnings", []):
                            print(f"      gone warning: {w}")
                    if mode == "auto" and x["status"] == "ok" and y["status"] != "ok":
                        print(f"      FOUND BEFORE, REFUSED NOW: {y['error']}")
                        bad += 1
    print("estimates found before and refused now:", bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
