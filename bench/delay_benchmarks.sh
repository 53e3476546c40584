#!/usr/bin/env bash
# Finding both delays of a test against measuring the same test, one and
# sixty minutes long, in one run of Google Benchmark (medians of 9), then
# the estimator's peak heap under valgrind's massif for both lengths.
#   bench/delay_benchmarks.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNSM_BUILD_BENCHMARKS=ON -DNSM_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target nsm_delay_bench nsm_delay_once >/dev/null

echo "== time: BM_Measure (the measurement) against BM_FindDelays (both delays)"
"$dir/bench/nsm_delay_bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    2>/dev/null | grep -E '_median'

if ! command -v valgrind >/dev/null; then
    echo "(no valgrind: peak heap skipped)"
    exit 0
fi
echo "== peak heap of one estimate (massif)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for minutes in 1 60; do
    # The benchmark wrote these test files into the temporary folder.
    data="${TMPDIR:-/tmp}/nsm_delay_bench_${minutes}min"
    valgrind --tool=massif --massif-out-file="$tmp/massif" "$dir/bench/nsm_delay_once" \
        "$data/speech.raw" "$data/input.raw" "$data/output.raw" >/dev/null 2>&1
    peak=$(grep -E '^mem_heap_B=' "$tmp/massif" | cut -d= -f2 | sort -n | tail -n 1)
    echo "${minutes} min: peak heap $((peak / 1024)) KiB"
done
