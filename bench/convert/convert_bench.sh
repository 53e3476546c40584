#!/usr/bin/env bash
# The cost of converting: a one-minute test as 48 kHz 32-bit float stereo
# WAV files (the recording in channel 2, noise in channel 1), converted and
# measured by ns_analyze --convert --channel 2, against the same test at
# 8 kHz 16-bit measured as it is. The two runs alternate REPEAT times in one
# go; the script prints the median wall time of each, their ratio, the
# conversion's cost per second of 48 kHz audio, and the peak memory of both.
# With MINUTES set (e.g. MINUTES=10) the long test shows the memory staying
# put while the files grow.
#
#   bench/convert/convert_bench.sh [BUILD_DIR] [REPEAT]
#
# Needs sox and GNU time (/usr/bin/time).
set -euo pipefail
build=${1:-build}
repeat=${2:-11}
minutes=${MINUTES:-1}
analyze="$build/ns_analyze"
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
raw="-t raw -r 8000 -e signed -b 16 -c 1"
seconds=$((minutes * 60))

for role in speech input output; do
    ex="$here/examples/$role.raw"
    # The example test (14.18 s) repeated to the length wanted.
    copies=$(( (seconds + 13) / 14 ))
    for _ in $(seq "$copies"); do cat "$ex"; done > "$work/$role.long.raw"
    sox -D $raw "$work/$role.long.raw" -b 16 "$work/$role.8k.wav" trim 0 "$seconds"
    rm "$work/$role.long.raw"
    sox -D "$work/$role.8k.wav" -r 48000 -e float -b 32 "$work/$role.mono48k.wav"
    sox -D -n -r 48000 -e float -b 32 -c 1 "$work/$role.noise.wav" synth "$seconds" whitenoise vol 0.1
    sox -D -M "$work/$role.noise.wav" "$work/$role.mono48k.wav" "$work/$role.48k.wav"
    rm "$work/$role.mono48k.wav" "$work/$role.noise.wav"
done

plain=("$analyze" "$work/speech.8k.wav" "$work/input.8k.wav" "$work/output.8k.wav")
converted=("$analyze" --convert --channel 2 "$work/speech.48k.wav" "$work/input.48k.wav" "$work/output.48k.wav")
"${plain[@]}" >/dev/null
"${converted[@]}" >/dev/null  # warm the page cache

# Wall seconds of one run, to the microsecond.
wall() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", (b - a) / 1e9}'
}
# Peak resident kilobytes of one run.
peak() { /usr/bin/time -f "%M" "$@" 2>&1 >/dev/null | tail -n 1; }
plain_times=() converted_times=()
for _ in $(seq "$repeat"); do
    plain_times+=("$(wall "${plain[@]}")")
    converted_times+=("$(wall "${converted[@]}")")
done
plain_kb=$(peak "${plain[@]}")
converted_kb=$(peak "${converted[@]}")
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
p=$(median "${plain_times[@]}")
c=$(median "${converted_times[@]}")
awk -v p="$p" -v c="$c" -v pk="$plain_kb" -v ck="$converted_kb" -v s="$seconds" -v n="$repeat" 'BEGIN {
    printf "%d s test, median of %d runs each:\n", s, n
    printf "  8 kHz 16-bit, measured as it is:          %.3f s, peak %.1f MiB\n", p, pk / 1024
    printf "  48 kHz float stereo, converted, measured: %.3f s, peak %.1f MiB\n", c, ck / 1024
    printf "  ratio %.2f; conversion %.2f ms per second of 48 kHz audio (3 files)\n", c / p, (c - p) * 1000 / (3 * s)
}'
