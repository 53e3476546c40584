#!/usr/bin/env bash
# Measures ns_measure side by side with the slow baseline (the literal
# meter, called frame by frame, and one read per frame): the whole run on a
# one-hour test, the meter and frame levels under Google Benchmark, and the
# meter's instruction counts under callgrind.
#
#   bench/run_benchmarks.sh            everything
#   RUNS=11 bench/run_benchmarks.sh    more whole runs per build (default 7)
#   NO_CALLGRIND=1 ...                 skip the callgrind counts
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${RUNS:-7}"
if [ ! -x /usr/bin/time ]; then
    echo "needs /usr/bin/time (Debian package time) for the peak memory"
    exit 1
fi
fast_dir=build-bench
data_dir="$fast_dir/one-hour"
fast="$fast_dir/ns_measure"
baseline="$fast_dir/bench/ns_measure_baseline"

echo "== building $fast_dir: ns_measure (fast) and bench/ns_measure_baseline (literal reading)"
cmake -S . -B "$fast_dir" -DCMAKE_BUILD_TYPE=Release -DNSM_BUILD_BENCHMARKS=ON -DNSM_BUILD_TESTS=OFF >/dev/null
cmake --build "$fast_dir" -j >/dev/null

# One hour at 8000 Hz: 360000 frames of 160 bytes. The example test, cut
# and repeated: real speech with its real noisy input and suppressed output.
frames=360000
bytes=$((frames * 160))
samples=$((frames * 80))
mkdir -p "$data_dir"
for name in speech input output; do
    file="$data_dir/$name.raw"
    if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne "$bytes" ]; then
        example="examples/$name.raw"
        repeats=$(( bytes / $(stat -c %s "$example") + 1 ))
        for ((i = 0; i < repeats; i++)); do cat "$example"; done | head -c "$bytes" >"$file"
    fi
done
speech="$data_dir/speech.raw"; input="$data_dir/input.raw"; output="$data_dir/output.raw"
echo "== one-hour test: 3 files of $frames frames ($samples samples each) in $data_dir"

fast_line="$("$fast" "$speech" "$input" "$output")"
baseline_line="$("$baseline" "$speech" "$input" "$output")"
echo "fast:     $fast_line"
echo "baseline: $baseline_line"
if [ "$fast_line" != "$baseline_line" ]; then
    echo "REPORT LINES DIFFER"
    exit 1
fi
for binary in "$fast" "$baseline"; do
    "$binary" examples/speech.raw examples/input.raw examples/output.raw
done | uniq -c

# Wall time (ns) of one run and its peak resident set (KiB).
one_run() {
    local binary="$1" start end
    start=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$data_dir/rss" "$binary" "$speech" "$input" "$output" >/dev/null
    end=$(date +%s%N)
    echo "$((end - start)) $(cat "$data_dir/rss")"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== whole run, $runs runs per build, alternating"
: >"$data_dir/fast.times"; : >"$data_dir/baseline.times"
"$fast" "$speech" "$input" "$output" >/dev/null  # warm the page cache
for ((i = 0; i < runs; i++)); do
    one_run "$fast" >>"$data_dir/fast.times"
    one_run "$baseline" >>"$data_dir/baseline.times"
done
fast_ns=$(cut -d' ' -f1 "$data_dir/fast.times" | median)
baseline_ns=$(cut -d' ' -f1 "$data_dir/baseline.times" | median)
fast_kib=$(cut -d' ' -f2 "$data_dir/fast.times" | sort -n | tail -1)
baseline_kib=$(cut -d' ' -f2 "$data_dir/baseline.times" | sort -n | tail -1)
bound_kib=$(( (3 * 8 * frames + 8 * 1024 * 1024) / 1024 ))
awk -v f="$fast_ns" -v b="$baseline_ns" -v s="$samples" -v fk="$fast_kib" -v bk="$baseline_kib" \
    -v lim="$bound_kib" 'BEGIN {
    printf "median wall time: fast %.1f ms, baseline %.1f ms, baseline/fast %.2fx\n", f / 1e6, b / 1e6, b / f
    printf "samples per second (3 files): fast %.1f M/s, baseline %.1f M/s\n", 3 * s / f * 1e3, 3 * s / b * 1e3
    printf "per speech sample (whole run): fast %.2f ns, baseline %.2f ns\n", f / s, b / s
    printf "peak memory: fast %d KiB, baseline %d KiB; bound 3 doubles per frame + 8 MiB = %d KiB\n", fk, bk, lim
}'

if ! command -v perf >/dev/null || ! perf stat -x, -e cycles true >/dev/null 2>&1 ||
    perf stat -x, -e cycles true 2>&1 | grep -q "not supported"; then
    echo "perf stat: cycles are not counted on this machine; see cycles_per_sample below"
else
    for binary in "$fast" "$baseline"; do
        cycles=$(perf stat -x, -e cycles "$binary" "$speech" "$input" "$output" 2>&1 >/dev/null |
                 awk -F, '/cycles/ { print $1 }')
        awk -v c="$cycles" -v s="$samples" -v d="$binary" \
            'BEGIN { printf "perf cycles %s: %.0f, %.2f per speech sample\n", d, c, c / s }'
    done
fi

echo "== Google Benchmark (clean speech of examples/; medians of 5)"
"$fast_dir/bench/nsm_bench" --benchmark_min_time=0.3 --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "^(Benchmark|BM_.*_median)"

if [ -z "${NO_CALLGRIND:-}" ] && command -v valgrind >/dev/null; then
    echo "== callgrind: instructions per sample (the example speech fed 10 times, less the run that feeds it 0 times)"
    ir() {
        valgrind --tool=callgrind --callgrind-out-file="$data_dir/callgrind.out" \
            "$fast_dir/bench/nsm_meter_once" "$1" examples/speech.raw "$2" >/dev/null 2>&1
        awk '/^summary:/ { print $2 }' "$data_dir/callgrind.out"
    }
    meter_samples=$(( $(stat -c %s examples/speech.raw) / 160 * 80 * 10 ))
    for kind in fast literal; do
        zero=$(ir "$kind" 0)
        ten=$(ir "$kind" 10)
        awk -v z="$zero" -v t="$ten" -v n="$meter_samples" -v k="$kind" \
            'BEGIN { printf "meter %-7s %.2f instructions per sample\n", k, (t - z) / n }'
    done
fi
