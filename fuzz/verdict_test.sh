#!/usr/bin/env bash
# Tests fuzz/verdict.sh on artifact folders laid out by hand, and, given a
# build folder as the second argument, fuzz/run.sh end to end on the target
# that crashes on purpose, with one worker and with two (libFuzzer's fork
# mode, whose own status may be 0 after a crash).
#   fuzz/verdict_test.sh WORK [RUN_BUILD]   (absolute folders)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
run_build=${2:-}
mkdir -p "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# One case: files to lay out (NAME:BYTES, or none), the fuzzer's status,
# then the expected status and standard error (with DIR for the folder).
verdict_case() {
  local name=$1 files=$2 status=$3 want_status=$4 want_err=$5
  local dir=$work/$name
  rm -rf "$dir" && mkdir -p "$dir"
  local entry
  for entry in $files; do
    [ "$entry" = none ] && continue
    head -c "${entry#*:}" /dev/zero > "$dir/${entry%%:*}"
  done
  local err got
  err=$("$here/verdict.sh" t "$dir" "$status" 2>&1 >/dev/null)
  got=$?
  want_err=${want_err//DIR/$dir}
  [ "$got" = "$want_status" ] || fail "$name: status $got, wanted $want_status"
  [ "$err" = "$want_err" ] || fail "$name: standard error was
$err
wanted
$want_err"
}

ok_line="fuzz/run.sh: t: no crash, timeout, leak or out-of-memory input"
failed_line="fuzz/run.sh: t failed:"
verdict_case clean none 0 0 "$ok_line"
[ -e "$work/clean" ] && fail "clean: the empty folder was kept"
verdict_case crash_with_status_0 "crash-ab:3" 0 1 \
  "$failed_line 1 crash, timeout, leak or out-of-memory input(s) in DIR:
  DIR/crash-ab (3 bytes)"
verdict_case crash_with_status_77 "crash-ab:3" 77 1 \
  "$failed_line 1 crash, timeout, leak or out-of-memory input(s) in DIR:
  DIR/crash-ab (3 bytes)"
verdict_case every_kind "crash-1:1 leak-2:2 timeout-3:3 oom-4:4" 0 1 \
  "$failed_line 4 crash, timeout, leak or out-of-memory input(s) in DIR:
  DIR/crash-1 (1 bytes)
  DIR/leak-2 (2 bytes)
  DIR/timeout-3 (3 bytes)
  DIR/oom-4 (4 bytes)"
verdict_case slow_only "slow-unit-5:5" 0 0 \
  "fuzz/run.sh: t: 1 slow input(s) in DIR:
  DIR/slow-unit-5 (5 bytes)
$ok_line"
[ -e "$work/slow_only/slow-unit-5" ] || fail "slow_only: the slow input was removed"
verdict_case status_only none 1 1 "$failed_line the fuzzer ended with status 1"
verdict_case other_files "corpus-file:7 crash:1" 0 0 "$ok_line"

err=$("$here/verdict.sh" t 2>&1)
[ $? = 2 ] && [ "$err" = "usage: fuzz/verdict.sh TARGET FOLDER STATUS" ] ||
  fail "usage: $err"

if [ -n "$run_build" ]; then
  rm -rf "$run_build/artifacts"  # earlier runs' findings of this test
  err=$(NSM_FUZZ_BUILD=$run_build "$here/run.sh" 1 1 no_such_fuzz 2>&1 >/dev/null)
  [ $? = 2 ] && [ "$err" = "fuzz/run.sh: unknown fuzz target no_such_fuzz (nsm_fuzz, nsa_fuzz, nsm_convert_fuzz, nsa_results_fuzz or crash_fuzz)" ] ||
    fail "unknown target: $err"
  # Arguments refused before anything is built.
  for arguments in "0 1 crash_fuzz" "5 0 crash_fuzz" "5 -1 crash_fuzz" "x 1 crash_fuzz"; do
    err=$(NSM_FUZZ_BUILD=$run_build "$here/run.sh" $arguments 2>&1 >/dev/null)
    got=$?
    case "$arguments" in
      x*|*-1*) want="fuzz/run.sh: seconds and workers are whole numbers" ;;
      *) want="fuzz/run.sh: at least one second and one worker" ;;
    esac
    [ "$got" = 2 ] && [ "$err" = "$want" ] || fail "run.sh $arguments: status $got, '$err'"
  done
  for workers in 1 2; do
    log=$work/run-$workers.log
    NSM_FUZZ_BUILD=$run_build "$here/run.sh" 5 "$workers" crash_fuzz > "$log" 2>&1
    got=$?
    [ "$got" = 1 ] || fail "run.sh with $workers worker(s): status $got, wanted 1 (see $log)"
    verdict=$(grep '^fuzz/run.sh: crash_fuzz' "$log")
    if [[ ! "$verdict" =~ ^fuzz/run.sh:\ crash_fuzz\ failed:\ [0-9]+\ crash,\ timeout,\ leak\ or\ out-of-memory\ input\(s\)\ in\ (.*/artifacts/crash_fuzz-[0-9T]+-[A-Za-z0-9]+):$ ]]; then
      fail "run.sh with $workers worker(s): verdict line '$verdict'"
      continue
    fi
    folder=${BASH_REMATCH[1]}
    crashes=("$folder"/crash-*)
    [ -e "${crashes[0]}" ] || fail "run.sh with $workers worker(s): no crash in $folder"
    for crash in "${crashes[@]}"; do
      [ "$(head -c 1 "$crash")" = '!' ] ||
        fail "run.sh with $workers worker(s): $crash does not begin with '!'"
    done
  done
fi

[ "$failures" = 0 ] && echo "all verdict cases passed"
exit $((failures > 0))
