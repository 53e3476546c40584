#!/usr/bin/env bash
# Builds a fuzz target with clang++ and fuzzes it.
#   fuzz/run.sh [seconds] [workers] [target]   (defaults: 600 s, 4 workers, nsm_fuzz)
# Targets:
#   nsm_fuzz          ns_measure: command line and recordings
#   nsa_fuzz          ns_analyze: options, manifests, text/JSON/CSV/SVG writers
#   nsm_convert_fuzz  the conversion of a recording (libsndfile, libsoxr)
#   nsa_results_fuzz  results read back, summaries, comparisons, merges
#   crash_fuzz        crashes on purpose (the test of this script)
# New inputs go to BUILD/corpus-TARGET; crashes, timeouts and inputs that
# ran out of memory to a folder of this run's own under BUILD/artifacts.
# With one worker the run stops at the first of them; with more it goes on
# and collects them. Either way the status is 1 when any was written.
# BUILD is build-fuzz, or $NSM_FUZZ_BUILD.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/.."
seconds=${1:-600}
workers=${2:-4}
target=${3:-nsm_fuzz}
build=${NSM_FUZZ_BUILD:-build-fuzz}
case "$build" in /*) ;; *) build=./$build ;; esac
dict=()
case "$target" in
  nsm_fuzz) seeds=fuzz/corpus; dict=(-dict=fuzz/ns_measure.dict) ;;
  nsa_fuzz) seeds=fuzz/analyze_corpus; dict=(-dict=fuzz/ns_analyze.dict) ;;
  nsm_convert_fuzz) seeds=fuzz/convert_corpus ;;
  nsa_results_fuzz) seeds=fuzz/results_corpus; dict=(-dict=fuzz/results.dict) ;;
  crash_fuzz) seeds= ;;
  *) echo "fuzz/run.sh: unknown fuzz target $target (nsm_fuzz, nsa_fuzz, nsm_convert_fuzz," \
          "nsa_results_fuzz or crash_fuzz)" >&2; exit 2 ;;
esac
case "$seconds$workers" in
  *[!0-9]*) echo "fuzz/run.sh: seconds and workers are whole numbers" >&2; exit 2 ;;
esac
# libFuzzer takes 0 seconds as no limit at all.
if [ "$seconds" -lt 1 ] || [ "$workers" -lt 1 ]; then
  echo "fuzz/run.sh: at least one second and one worker" >&2
  exit 2
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DNSM_FUZZ=ON -DNSM_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target "$target"
corpus=$build/corpus-$target
# A fresh folder, so that only this run's findings decide its status.
mkdir -p "$corpus" "$build/artifacts"
artifacts=$(mktemp -d "$build/artifacts/$target-$(date -u +%Y%m%dT%H%M%S)-XXXXXX")
if [ "$workers" -gt 1 ]; then
  parallel_flags=(-fork="$workers" -ignore_crashes=1)
else
  parallel_flags=()
fi
status=0
"$build/fuzz/$target" "${parallel_flags[@]}" -max_total_time="$seconds" \
  -max_len=65536 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
  -artifact_prefix="$artifacts/" "$corpus" $seeds || status=$?
"$here/verdict.sh" "$target" "$artifacts" "$status"
