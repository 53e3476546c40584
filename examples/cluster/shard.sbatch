#!/bin/bash
#SBATCH --job-name=ns_analyze-shard
#SBATCH --cpus-per-task=16
# One shard of a batch per array task, measured on all of the task's cores:
#   sbatch --array=1-N shard.sbatch MANIFEST PARTS [OPTION]...
# writes shard K of N to PARTS/partK, for ns_analyze --merge.
manifest=$1 parts=$2
shift 2
exec ns_analyze "$@" --jobs "$SLURM_CPUS_PER_TASK" --batch "$manifest" \
    --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" > "$parts/part$SLURM_ARRAY_TASK_ID"
