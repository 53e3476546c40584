#!/usr/bin/env bash
# Measures ns_measure side by side with the slow baseline (the literal
# meter, called frame by frame, and one read per frame, linked with the
# shared C++ runtime): the whole run on a one-hour test by thread count, an
# hour of digital silence, a ten-second test as a whole process, the meter
# and frame levels under Google Benchmark, and the meter's instruction counts
# under callgrind.
#
#   bench/run_benchmarks.sh            everything
#   RUNS=11 bench/run_benchmarks.sh    more whole runs per build (default 7)
#   NO_CALLGRIND=1 ...                 skip the callgrind counts
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${RUNS:-7}"
fast_dir=build-bench
data_dir="$fast_dir/one-hour"
fast="$fast_dir/ns_measure"
baseline="$fast_dir/bench/ns_measure_baseline"

echo "== building $fast_dir: ns_measure (fast) and bench/ns_measure_baseline (literal reading)"
cmake -S . -B "$fast_dir" -DCMAKE_BUILD_TYPE=Release -DNSM_BUILD_BENCHMARKS=ON -DNSM_BUILD_TESTS=OFF >/dev/null
# The compilers' output goes to a log, shown only when a build fails.
build() { cmake --build "$@" -j "$(nproc)" >"$1/bench-build.log" 2>&1 || { cat "$1/bench-build.log"; exit 1; }; }
build "$fast_dir"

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

timer="$fast_dir/bench/nsm_time_runs"
threads=$(nproc)
"$fast" "$speech" "$input" "$output" >/dev/null  # warm the page cache
# Prints "A_NS B_NS A/B A_KIB B_KIB": medians of $runs alternating runs.
pair() { "$timer" "$runs" "$@"; }

echo "== one-hour test, whole run, $runs runs each, alternating ($threads threads)"
read -r f_ns b_ns ratio f_kib b_kib < <(pair "$fast" "$speech" "$input" "$output" -- \
                                              "$baseline" "$speech" "$input" "$output")
bound_kib=$(( (3 * 8 * frames + 8 * 1024 * 1024 + threads * 1024 * 1024) / 1024 ))
awk -v f="$f_ns" -v b="$b_ns" -v r="$ratio" -v s="$samples" -v fk="$f_kib" -v bk="$b_kib" \
    -v lim="$bound_kib" -v t="$threads" 'BEGIN {
    printf "median wall time: fast %.1f ms, baseline %.1f ms, baseline/fast %.2fx (median of run ratios %.2fx)\n", f / 1e6, b / 1e6, b / f, 1 / r
    printf "samples per second (3 files): fast %.1f M/s, baseline %.1f M/s\n", 3 * s / f * 1e3, 3 * s / b * 1e3
    printf "peak memory: fast %d KiB, baseline %d KiB; bound 3 doubles per frame + 8 MiB + 1 MiB per thread (%d) = %d KiB\n", fk, bk, t, lim
}'

echo "== one-hour test by thread count (NSM_THREADS), against the baseline in the same pairs"
for t in 1 2 4 8 15; do
    read -r f_ns b_ns ratio f_kib b_kib < <(pair env NSM_THREADS=$t "$fast" "$speech" "$input" "$output" -- \
                                                  "$baseline" "$speech" "$input" "$output")
    awk -v t="$t" -v f="$f_ns" -v b="$b_ns" -v r="$ratio" -v k="$f_kib" 'BEGIN {
        printf "threads %2d: fast %6.1f ms, baseline %6.1f ms, baseline/fast %5.2fx, peak %d KiB\n", t, f / 1e6, b / 1e6, 1 / r, k }'
done

# An hour of digital silence after a second of noise, as the clean speech,
# against the hour of speech: the meter's envelopes sink into subnormal
# numbers, where the zero-run skip takes over.
silence="$data_dir/silence.raw"
if [ ! -f "$silence" ] || [ "$(stat -c %s "$silence")" -ne "$bytes" ]; then
    { head -c 16000 /dev/urandom; head -c $((bytes - 16000)) /dev/zero; } >"$silence"
fi
echo "== one hour of digital silence after a second of noise, against the hour of speech"
silence_fast="$("$fast" "$silence" "$input" "$output" || true)"
silence_baseline="$("$baseline" "$silence" "$input" "$output" || true)"
echo "fast:     $silence_fast"
echo "baseline: $silence_baseline"
[ "$silence_fast" = "$silence_baseline" ] || { echo "REPORT LINES DIFFER"; exit 1; }
read -r s_ns h_ns ratio s_kib h_kib < <(pair "$fast" "$silence" "$input" "$output" -- \
                                              "$fast" "$speech" "$input" "$output")
awk -v s="$s_ns" -v h="$h_ns" -v r="$ratio" 'BEGIN {
    printf "median wall time: silence %.1f ms, speech %.1f ms, silence/speech %.2f (median of run ratios %.2f)\n", s / 1e6, h / 1e6, s / h, r }'

echo "== ten-second test (examples/), whole process, $((runs * 5)) runs each, alternating"
read -r f_ns b_ns ratio f_kib b_kib < <("$timer" $((runs * 5)) \
    "$fast" examples/speech.raw examples/input.raw examples/output.raw -- \
    "$baseline" examples/speech.raw examples/input.raw examples/output.raw)
awk -v f="$f_ns" -v b="$b_ns" -v r="$ratio" 'BEGIN {
    printf "median wall time: fast %.3f ms, baseline %.3f ms, baseline/fast %.2fx (median of run ratios %.2fx)\n", f / 1e6, b / 1e6, b / f, 1 / r }'
for mode in SHARED RUNTIME; do
    dir="$fast_dir-link-$mode"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DNSM_BUILD_TESTS=OFF -DNSM_LINK=$mode >/dev/null
    build "$dir" --target ns_measure
    read -r f_ns o_ns ratio f_kib o_kib < <("$timer" $((runs * 5)) \
        "$fast" examples/speech.raw examples/input.raw examples/output.raw -- \
        "$dir/ns_measure" examples/speech.raw examples/input.raw examples/output.raw)
    awk -v m="$mode" -v f="$f_ns" -v o="$o_ns" -v r="$ratio" 'BEGIN {
        printf "static against %s: %.3f ms against %.3f ms, %.2fx\n", m, f / 1e6, o / 1e6, 1 / r }'
done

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
