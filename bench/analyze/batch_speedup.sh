#!/usr/bin/env bash
# Speed-up of an ns_analyze batch on all cores over one job: 200 one-minute
# tests (25 distinct synthetic tests, each listed 8 times), each batch run
# REPEAT times; prints the best wall time of each and their ratio.
#
#   bench/analyze/batch_speedup.sh [BUILD_DIR] [REPEAT]
#
# Needs a build with tests (for nsm_analyze_synth). The machine may be
# shared: the best of several runs is the fairest figure.
set -euo pipefail
build=${1:-build}
repeat=${2:-3}
analyze="$build/ns_analyze"
synth="$build/nsm_analyze_synth"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$synth" "$work" 25 60 8
tests=$(grep -vc '^#' "$work/manifest.tsv")
cores=$(nproc)

best() {  # best wall time in seconds of REPEAT runs of "$@"
    local best_s=""
    for _ in $(seq "$repeat"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null || true
        end=$(date +%s.%N)
        best_s=$(echo "$start $end ${best_s:-}" | awk '{t=$2-$1; if ($3=="" || t<$3) print t; else print $3}')
    done
    echo "$best_s"
}

"$analyze" --jobs 1 --batch "$work/manifest.tsv" >/dev/null || true  # warm the page cache
one=$(best "$analyze" --jobs 1 --batch "$work/manifest.tsv")
all=$(best "$analyze" --batch "$work/manifest.tsv")
echo "$tests tests of 60 s, $cores cores: one job ${one} s, all cores ${all} s" |
    awk -v one="$one" -v all="$all" -v cores="$cores" \
        '{printf "%s; speed-up %.2f (%.2f x cores)\n", $0, one/all, one/all/cores}'
# On a shared machine the free cores bound the speed-up: the CPU time of an
# all-cores run, against its wall time, shows how many cores it really got.
if [ -x /usr/bin/time ]; then
    /usr/bin/time -f "all cores once: %e s wall, %U s user + %S s system CPU" \
        "$analyze" --batch "$work/manifest.tsv" >/dev/null || true
    echo "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
