#!/bin/bash
#SBATCH --job-name=ns_analyze-merge
#SBATCH --cpus-per-task=1
# Joins the shard outputs in PARTS into RESULT, in manifest order:
#   sbatch --dependency=afterany:ARRAY_JOB merge.sbatch PARTS RESULT
# afterany: it runs however the shards ended, and tells which one is
# missing or cut short; its exit status is 1 when a test failed.
exec ns_analyze --merge "$1"/part* > "$2"
