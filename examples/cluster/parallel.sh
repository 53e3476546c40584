#!/bin/bash
# Measures MANIFEST as SHARDS shards with GNU parallel, one shard at a time
# on each host, on all of its cores, then merges them into RESULT:
#   parallel.sh MANIFEST SHARDS RESULT [HOSTS [OPTION]...]
# HOSTS: host1,host2,... sharing this folder; empty: this machine alone.
# The shard outputs go to RESULT.parts/. Exit status: the merge's.
set -uo pipefail
manifest=$1 shards=$2 result=$3 hosts=${4:-}
shift $(($# < 4 ? $# : 4))
parts=$result.parts
mkdir "$parts" || exit 1  # a fresh folder: no old shard mixes in
remote=()
if [ -n "$hosts" ]; then remote=(--sshlogin "$hosts" --workdir .); fi
# Its status counts the shards in which a test failed; the merge tells that too.
parallel --will-cite -j 1 "${remote[@]}" \
    ns_analyze "$@" --batch {2} --shard {1}/"$shards" '>' {3}/part{1} \
    ::: $(seq "$shards") ::: "$manifest" ::: "$parts"
exec ns_analyze --merge "$parts"/part* > "$result"
