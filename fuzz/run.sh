#!/usr/bin/env bash
# Builds a fuzz target with clang++ and fuzzes it.
#   fuzz/run.sh [seconds] [workers] [target]   (defaults: 600 s, 4 workers, nsm_fuzz)
# Targets: nsm_fuzz (ns_measure: command line and recordings) and nsa_fuzz
# (ns_analyze: options, manifests, text/JSON/CSV/SVG writers). New inputs go
# to build-fuzz/corpus-TARGET, crashes to build-fuzz/artifacts. With one
# worker the run stops at the first crash with a failing status (as .ci/run
# uses it); with more, it goes on and collects them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
workers=${2:-4}
target=${3:-nsm_fuzz}
case "$target" in
  nsm_fuzz) seeds=fuzz/corpus; dict=fuzz/ns_measure.dict ;;
  nsa_fuzz) seeds=fuzz/analyze_corpus; dict=fuzz/ns_analyze.dict ;;
  *) echo "unknown fuzz target $target (nsm_fuzz or nsa_fuzz)" >&2; exit 2 ;;
esac
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DNSM_FUZZ=ON -DNSM_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$(nproc)" --target "$target"
corpus=build-fuzz/corpus-$target
mkdir -p "$corpus" build-fuzz/artifacts
if [ "$workers" -gt 1 ]; then
  parallel_flags=(-fork="$workers" -ignore_crashes=1)
else
  parallel_flags=()
fi
./build-fuzz/fuzz/"$target" "${parallel_flags[@]}" -max_total_time="$seconds" \
  -max_len=65536 -timeout=10 -rss_limit_mb=2048 -dict="$dict" \
  -artifact_prefix=build-fuzz/artifacts/ "$corpus" "$seeds"
