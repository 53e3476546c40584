#!/bin/bash
# Measures MANIFEST on a Slurm cluster: a job array of SHARDS tasks, each
# one shard on CPUS cores, and a job that merges them into RESULT when the
# array is done. The shard outputs and the logs go to RESULT.parts/.
#   submit.sh MANIFEST SHARDS RESULT [CPUS [OPTION]...]
# OPTIONs go to every shard (-cn -60, --json, ...). Prints the merge job's id.
set -euo pipefail
manifest=$1 shards=$2 result=$3 cpus=${4:-16}
shift $(($# < 4 ? $# : 4))
here=$(dirname "$0")
parts=$result.parts
mkdir "$parts"  # a fresh folder: no old shard mixes in
array=$(sbatch --parsable --array=1-"$shards" --cpus-per-task="$cpus" \
    --output="$parts/%a.log" "$here/shard.sbatch" "$manifest" "$parts" "$@")
sbatch --parsable --dependency=afterany:"${array%%;*}" --output="$parts/merge.log" \
    "$here/merge.sbatch" "$parts" "$result"
