#!/usr/bin/env bash
# Builds the fuzz target with clang++ and fuzzes it.
#   fuzz/run.sh [seconds] [workers]     (defaults: 600 s on 4 workers)
# New inputs go to build-fuzz/corpus, crashes to build-fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
workers=${2:-4}
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DNSM_FUZZ=ON -DNSM_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$workers" --target nsm_fuzz
mkdir -p build-fuzz/corpus build-fuzz/artifacts
./build-fuzz/fuzz/nsm_fuzz -fork="$workers" -ignore_crashes=1 -max_total_time="$seconds" \
  -max_len=65536 -timeout=10 -dict=fuzz/ns_measure.dict \
  -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus fuzz/corpus
