#!/usr/bin/env bash
# The verdict on one fuzzing run: fuzz/verdict.sh TARGET FOLDER STATUS,
# with the run's artifact folder and the fuzzer's exit status. Fails (1)
# when the fuzzer failed or left a crash, a timeout, a leak or an input that
# ran out of memory in FOLDER, and lists them; libFuzzer's fork mode ends
# with the status of its last job alone, so the folder is what counts.
# Slow inputs are listed but are no failure. An empty folder is removed.
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: fuzz/verdict.sh TARGET FOLDER STATUS" >&2
  exit 2
fi
target=$1 folder=$2 status=$3
findings=() slow=()
shopt -s nullglob
for file in "$folder"/crash-* "$folder"/leak-* "$folder"/timeout-* "$folder"/oom-*; do
  findings+=("$file")
done
for file in "$folder"/slow-unit-*; do slow+=("$file"); done
list() {
  for file in "$@"; do echo "  $file ($(wc -c < "$file") bytes)" >&2; done
}
if [ ${#slow[@]} -gt 0 ]; then
  echo "fuzz/run.sh: $target: ${#slow[@]} slow input(s) in $folder:" >&2
  list "${slow[@]}"
fi
if [ ${#findings[@]} -gt 0 ]; then
  echo "fuzz/run.sh: $target failed: ${#findings[@]} crash, timeout, leak or out-of-memory" \
       "input(s) in $folder:" >&2
  list "${findings[@]}"
  exit 1
fi
if [ "$status" != 0 ]; then
  echo "fuzz/run.sh: $target failed: the fuzzer ended with status $status" >&2
  exit 1
fi
rmdir "$folder" 2>/dev/null
echo "fuzz/run.sh: $target: no crash, timeout, leak or out-of-memory input" >&2
exit 0
