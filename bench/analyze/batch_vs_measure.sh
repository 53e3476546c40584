#!/usr/bin/env bash
# ns_analyze --batch against ns_measure run by xargs on all cores, on a
# generated set of tests of 1 to 60 s (COUNT distinct tests per length),
# with given delays: wall and CPU time of each, medians of REPEAT runs
# taken in turn, and their ratios; then --no-delay-check and --jobs 1.
# OLD=path/to/another/ns_analyze adds it to the comparison (same set).
#
#   bench/analyze/batch_vs_measure.sh [BUILD_DIR] [REPEAT] [COUNT]
set -euo pipefail
build=${1:-build}
repeat=${2:-5}
count=${3:-60}
analyze="$build/ns_analyze"
measure="$build/ns_measure"
synth="$build/nsm_analyze_synth"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cores=$(nproc)

: >"$work/manifest.tsv"
for seconds in 1 5 10 30 60; do
    "$synth" "$work/s$seconds" "$count" "$seconds" >/dev/null
    grep -v '^#' "$work/s$seconds/manifest.tsv" |
        awk -F'\t' -v d="s$seconds" 'BEGIN{OFS="\t"} {$1=d"/"$1; $2=d"/"$2; $3=d"/"$3; print}' >>"$work/manifest.tsv"
done
tests=$(wc -l <"$work/manifest.tsv")
# ns_measure's command line of every test, for xargs.
awk -F'\t' -v w="$work" '{print w"/"$1, w"/"$2, w"/"$3, "-di", $4, "-do", $5}' "$work/manifest.tsv" >"$work/args"

run() {  # label, command...: "wall cpu" seconds of each of REPEAT runs into $work/label
    local label=$1; shift
    for _ in $(seq "$repeat"); do
        /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>&1 || true
        awk '{print $1, $2 + $3}' "$work/t" >>"$work/$label"
    done
}
median() { sort -n | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
wall() { awk '{print $1}' "$work/$1" | median; }
cpu() { awk '{print $2}' "$work/$1" | median; }

"$analyze" --batch "$work/manifest.tsv" >/dev/null || true  # warm the page cache
for _ in 1; do
    run xargs bash -c 'xargs -P "$1" -L 1 "$2" <"$3"' - "$cores" "$measure" "$work/args"
    run batch "$analyze" --batch "$work/manifest.tsv"
    run nocheck "$analyze" --no-delay-check --batch "$work/manifest.tsv"
    run jobs1 "$analyze" --jobs 1 --batch "$work/manifest.tsv"
    run jobs1nocheck "$analyze" --jobs 1 --no-delay-check --batch "$work/manifest.tsv"
    if [ -n "${OLD:-}" ]; then
        run old "$OLD" --batch "$work/manifest.tsv"
        run old1 "$OLD" --jobs 1 --batch "$work/manifest.tsv"
    fi
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
echo "$tests tests of 1-60 s, $cores cores, medians of $repeat; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s %8s %8s\n' run "wall s" "CPU s"
for l in xargs batch nocheck jobs1 jobs1nocheck ${OLD:+old old1}; do
    printf '%-34s %8s %8s\n' "$l" "$(wall $l)" "$(cpu $l)"
done
echo "batch / xargs ns_measure: wall $(ratio "$(wall batch)" "$(wall xargs)"), CPU $(ratio "$(cpu batch)" "$(cpu xargs)")"
echo "--no-delay-check / xargs: CPU $(ratio "$(cpu nocheck)" "$(cpu xargs)")"
echo "speed-up of the batch over --jobs 1: $(ratio "$(wall jobs1)" "$(wall batch)") on $cores cores"
if [ -n "${OLD:-}" ]; then
    echo "old batch / new batch: wall $(ratio "$(wall old)" "$(wall batch)"); old --jobs 1 / new: $(ratio "$(wall old1)" "$(wall jobs1)")"
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
