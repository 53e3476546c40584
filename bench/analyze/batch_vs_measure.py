#!/usr/bin/env python3
"""A batch at the cost of its measurements: ns_analyze against ns_measure.

    PYTHONPATH=build/python /usr/bin/python3 bench/analyze/batch_vs_measure.py [BUILD] [ROUNDS]

Writes a set of generated tests of 1 to 60 s (nsm_analyze_synth: 40 tests
of each of 1, 2, 5, 10, 20, 30, 45 and 60 s, 320 in all, with their delays
given), then times, in turns (A B A B ..., ROUNDS each, default 5, after
one of each not counted), whole runs on the same set:

- ns_analyze --batch (default delay check, all cores) against
  xargs -P CORES ns_measure: wall and CPU (user + system of the children);
- the same with --no-delay-check: CPU;
- ns_analyze --batch --jobs 1 against bench/ns_measure_baseline (the literal
  reading) run one test after another;
- the batch's speed-up over --jobs 1, beside what the machine gives work
  that shares nothing (a compute loop in one process per core, against one);
- Python measure() from arrays on a 10 s test against one whole ns_measure
  process, and measure_batch() against ns_analyze --batch (when the module
  imports);
- peak resident memory of a batch of 1,000 and of 100,000 one-second tests.

Prints medians, the medians of the round-by-round ratios, and the load
average before and after. The machine may be shared: quote the load.
"""

import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

SECONDS = (1, 2, 5, 10, 20, 30, 45, 60)
PER_LENGTH = 40


def run(command, stdin=None):
    """Wall seconds, CPU seconds (user + system) and peak KiB of one run (the
    peak counts this process's memory from before the child's exec)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def in_turns(rounds, a, b):
    """Medians of A and B (wall, CPU) and of the round-by-round ratios A/B."""
    run(a)
    run(b)
    ra, rb = [], []
    for _ in range(rounds):
        ra.append(run(a))
        rb.append(run(b))
    med = lambda xs, i: statistics.median(x[i] for x in xs)
    ratio = lambda i: statistics.median(x[i] / y[i] for x, y in zip(ra, rb) if y[i] > 0)
    return {"a_wall": med(ra, 0), "b_wall": med(rb, 0), "a_cpu": med(ra, 1),
            "b_cpu": med(rb, 1), "wall": ratio(0), "cpu": ratio(1)}


SPIN = "s = 0.0\nfor i in range(1, 3000000): s += 1.0 / i"


def machine_scaling(rounds, cores):
    """Median wall seconds of one compute loop alone, and of CORES of them at once."""
    loop = [sys.executable, "-c", SPIN]
    many = ["bash", "-c", " ".join([f"'{sys.executable}' -c '{SPIN}' &" for _ in range(cores)]) + " wait"]
    r = in_turns(rounds, loop, many)
    return r["a_wall"], r["b_wall"]


def load():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    analyze, measure = str(build / "ns_analyze"), str(build / "ns_measure")
    baseline, synth = str(build / "bench" / "ns_measure_baseline"), str(build / "nsm_analyze_synth")
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        lines = []
        for s in SECONDS:
            subprocess.run([synth, str(work / f"s{s}"), str(PER_LENGTH), str(s)], check=True,
                           stdout=subprocess.DEVNULL)
            for line in (work / f"s{s}" / "manifest.tsv").read_text().splitlines():
                if line.startswith("#"):
                    continue
                f = line.split("\t")
                lines.append([str(work / f"s{s}" / x) for x in f[:3]] + f[3:5])
        manifest = work / "manifest.tsv"
        manifest.write_text("".join("\t".join(f) + "\n" for f in lines))
        args = work / "args"
        args.write_text("".join(f"{f[0]} {f[1]} {f[2]} -di {f[3]} -do {f[4]}\n" for f in lines))
        xargs = ["bash", "-c", f'xargs -P {cores} -L 1 {measure} <{args}']
        sequential = lambda program: ["bash", "-c", f'xargs -P 1 -L 1 {program} <{args}']
        batch = [analyze, "--batch", str(manifest)]
        print(f"{len(lines)} tests of 1-60 s, {cores} cores, {rounds} rounds; load before: {load()}")

        r = in_turns(rounds, batch, xargs)
        print(f"batch (default check) {r['a_wall']:.3f} s wall {r['a_cpu']:.2f} s CPU; "
              f"xargs -P {cores} ns_measure {r['b_wall']:.3f} s wall {r['b_cpu']:.2f} s CPU")
        print(f"  ratio: wall {r['wall']:.2f}x, CPU {r['cpu']:.2f}x  (targets: wall <= 1.0, CPU <= 2)")
        r = in_turns(rounds, batch[:1] + ["--no-delay-check"] + batch[1:], xargs)
        print(f"--no-delay-check {r['a_cpu']:.2f} s CPU: {r['cpu']:.2f}x xargs' CPU, wall {r['wall']:.2f}x"
              "  (target: CPU <= 1.2)")
        one = batch[:1] + ["--jobs", "1"] + batch[1:]
        r = in_turns(rounds, sequential(baseline), one)
        print(f"--jobs 1 {r['b_wall']:.2f} s; literal reading one test after another "
              f"{r['a_wall']:.2f} s: {r['wall']:.2f}x faster  (target: >= 2)")
        r = in_turns(rounds, one, batch)
        print(f"batch over --jobs 1: {r['wall']:.2f}x on {cores} cores = "
              f"{r['wall'] / cores:.2f} x cores  (target: >= 0.8 x cores on a free machine)")
        # What the machine itself gives work that shares nothing: a compute
        # loop in one process, and in one process per core at once.
        single, side_by_side = machine_scaling(rounds, cores)
        print(f"  the machine's own: {cores} processes of a compute loop at once, against one: "
              f"{cores * single / side_by_side:.2f}x = {single / side_by_side:.2f} x cores")
        try:
            python_figures(work, lines, analyze, measure, manifest, rounds, cores)
        except ImportError as e:
            print(f"Python: not measured ({e})")
        for n in (1000, 100000):
            short = [f for f in lines if "/s1/" in f[0]]
            big = work / f"m{n}.tsv"
            big.write_text("".join("\t".join(short[i % len(short)]) + "\n" for i in range(n)))
            # /usr/bin/time's figure: a child forked from this process
            # would count this process's memory before its exec.
            timed = subprocess.run(["/usr/bin/time", "-f", "%e %M", analyze, "--batch", str(big)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            wall, kib = timed.stderr.split()[-2:]
            print(f"batch of {n} one-second tests: {float(wall):.1f} s wall, "
                  f"peak RSS {int(kib) / 1024:.1f} MiB")
        print(f"load after: {load()}")


def python_figures(work, lines, analyze, measure, manifest, rounds, cores):
    import numpy as np
    import nsmeasure
    ten = next(f for f in lines if "/s10/" in f[0])
    arrays = [np.fromfile(name, dtype="<i2") for name in ten[:3]]
    delays = {"input_delay": int(ten[3]), "output_delay": int(ten[4])}
    nsmeasure.measure(*arrays, **delays)
    calls = []
    for _ in range(max(rounds, 5) * 20):
        start = time.perf_counter()
        nsmeasure.measure(*arrays, **delays)
        calls.append(time.perf_counter() - start)
    process = [run([measure, *ten[:3], "-di", ten[3], "-do", ten[4]])[0] for _ in range(max(rounds, 5) * 20)]
    print(f"Python measure() on a 10 s test from arrays: {statistics.median(calls) * 1e3:.2f} ms; "
          f"one ns_measure process: {statistics.median(process) * 1e3:.2f} ms  (target: <=)")
    triplets = [(f[0], f[1], f[2], int(f[3]), int(f[4])) for f in lines]
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        nsmeasure.measure_batch(triplets, jobs=cores)
        py = time.perf_counter() - start
        ns = run([analyze, "--batch", str(manifest)])[0]
        times.append((py, ns))
    print(f"measure_batch {statistics.median(t[0] for t in times):.3f} s, ns_analyze --batch "
          f"{statistics.median(t[1] for t in times):.3f} s: "
          f"{statistics.median(t[0] / t[1] for t in times):.2f}x  (target: <= 1.2)")


if __name__ == "__main__":
    main()
