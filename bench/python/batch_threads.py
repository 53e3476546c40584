#!/usr/bin/env python3
"""How much faster measure_batch() runs on several threads than on one.

    PYTHONPATH=build/python /usr/bin/python3 bench/python/batch_threads.py [TESTS] [JOBS]

Measures TESTS one-minute tests (the example test four times over, each with
its own output delay, as int16 arrays) with jobs=1 and with jobs=JOBS
(default: the cores, at most 8), in turns, five times each, and prints the
median times and their ratio. The threads only help because the batch runs
without the GIL.
"""

import os
import pathlib
import statistics
import sys
import time

import numpy as np

import nsmeasure

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROUNDS = 5
REPEATS = 4  # 14 s of example, four times over


def main():
    tests = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else min(8, os.cpu_count() or 1)
    arrays = [np.tile(np.fromfile(ROOT / "examples" / f"{r}.raw", dtype="<i2"), REPEATS)
              for r in ("speech", "input", "output")]
    batch = [(*arrays, 0, k % 50) for k in range(tests)]
    expected = [r.report_line for r in nsmeasure.measure_batch(batch, jobs=1)]
    times = {1: [], jobs: []}
    for _ in range(ROUNDS):
        for j in (1, jobs):
            start = time.perf_counter()
            results = nsmeasure.measure_batch(batch, jobs=j)
            times[j].append(time.perf_counter() - start)
            assert [r.report_line for r in results] == expected
    one, many = statistics.median(times[1]), statistics.median(times[jobs])
    print(f"{tests} tests of {len(arrays[0]) / 8000:.0f} s: median {one:.3f} s on 1 thread, "
          f"{many:.3f} s on {jobs} threads: {one / many:.2f} times faster")


if __name__ == "__main__":
    main()
