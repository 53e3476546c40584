#!/bin/bash
# The guide's Slurm recipe on a real single-node Slurm cluster started
# here: munged as the munge user, slurmctld and slurmd as root with a
# minimal slurm.conf in a temporary folder (this host as the one node, with
# its own CPU count and memory; no accounting, no cgroups; ports of their
# own). A batch of 61 tests (one failing) goes through submit.sh as 4 shards
# in CSV and as 5 in JSON lines; each merged result must equal the batch run
# on one machine, byte for byte, and the merge job's exit status its status.
#   slurm_test.sh BIN_DIR RECIPES_DIR
# BIN_DIR holds ns_analyze and nsm_analyze_synth. Exit status 77: skipped.
set -euo pipefail

bin=$(cd "$1" && pwd)
recipes=$(cd "$2" && pwd)
readonly SKIPPED=77
readonly TESTS=60
readonly SECONDS_PER_TEST=2
readonly WAIT_NODE_S=60
readonly WAIT_JOBS_S=240

skip() {
    echo "SKIPPED: $*"
    exit "$SKIPPED"
}
fail() {
    echo "FAILED: $*"
    exit 1
}

[ "$(id -u)" = 0 ] || skip "the Slurm daemons must start as root, and this runs as $(id -un)"
for program in munged mungekey slurmctld slurmd sbatch squeue scontrol scancel sinfo setpriv ss; do
    command -v "$program" >/dev/null || skip "$program is not installed (Debian: slurm-wlm, munge)"
done
getent passwd munge >/dev/null || skip "there is no munge user to run munged"

tmp=$(mktemp -d /tmp/nsm_slurm.XXXXXX)
chmod 755 "$tmp"
daemons=()  # process ids of the daemons started here, stopped by the trap

stop_daemons() {
    local status=$?
    set +e
    if [ -n "${SLURM_CONF:-}" ] && [ ${#daemons[@]} -ge 2 ]; then
        scancel --quiet --user=root 2>/dev/null
    fi
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do kill "${daemons[i]}" 2>/dev/null; done
    for pid in "${daemons[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null
    done
    if [ "$status" -ne 0 ] && [ "$status" -ne "$SKIPPED" ]; then
        for log in "$tmp"/*.log "$tmp"/run/*.parts/*.log; do
            [ -f "$log" ] || continue
            echo "--- last lines of $log"
            tail -n 20 "$log"
        done
    fi
    rm -rf "$tmp"
    exit "$status"
}
trap stop_daemons EXIT
trap 'exit 143' TERM INT HUP  # through the EXIT trap, so the daemons stop too

free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 40000))
        if [ -z "$(ss -Htan "sport = :$port")" ]; then
            echo "$port"
            return
        fi
    done
    fail "no free TCP port found"
}

# munged, as the munge user, on a socket of its own; the host's key, or one
# made here when the host has none.
mkdir -p "$tmp/munge"
chown munge: "$tmp/munge"
chmod 755 "$tmp/munge"  # clients reach the socket through it
key=/etc/munge/munge.key
if ! setpriv --reuid=munge --regid=munge --clear-groups test -r "$key" 2>/dev/null; then
    key=$tmp/munge/munge.key
    setpriv --reuid=munge --regid=munge --clear-groups mungekey --create --keyfile="$key"
fi
socket=$tmp/munge/munge.socket
setpriv --reuid=munge --regid=munge --clear-groups \
    munged --foreground --key-file="$key" --socket="$socket" \
    --pid-file="$tmp/munge/munged.pid" --seed-file="$tmp/munge/munged.seed" \
    --log-file="$tmp/munge/munged.log" >"$tmp/munged.log" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || fail "munged did not start"

# One node: this host, as slurmd itself sees its CPUs and memory.
node_line=$(slurmd -C | head -n 1)
node=$(sed -n 's/^NodeName=\([^ ]*\).*/\1/p' <<<"$node_line")
cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<<"$node_line")
[ -n "$node" ] && [ -n "$cpus" ] || fail "slurmd -C gave no node line: $node_line"
mkdir -p "$tmp/state" "$tmp/spool"
cat >"$tmp/slurm.conf" <<EOF
ClusterName=nsmtest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$tmp/slurm.conf

slurmctld -D -f "$SLURM_CONF" >"$tmp/slurmctld.out.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" >"$tmp/slurmd.out.log" 2>&1 &
daemons+=($!)

state=""
for _ in $(seq $((WAIT_NODE_S * 2))); do
    state=$(sinfo -h -n "$node" -o %T 2>/dev/null || true)
    [ "$state" = idle ] && break
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null || fail "a daemon stopped (pid $pid)"; done
    sleep 0.5
done
[ "$state" = idle ] || fail "node $node is '${state:-unknown}', not idle, after ${WAIT_NODE_S} s"
echo "Slurm is up: node $node, $cpus CPUs"

# The test set, and what one machine prints for it.
"$bin/nsm_analyze_synth" "$tmp/set" "$TESTS" "$SECONDS_PER_TEST" >/dev/null
printf 'missing.raw\tt001_input.raw\tt001_output.raw\n' >>"$tmp/set/manifest.tsv"
manifest=$tmp/set/manifest.tsv
export PATH=$bin:$PATH
set +e
ns_analyze -j 1 --batch "$manifest" >"$tmp/whole.csv"
whole_status=$?
ns_analyze -j 1 --json --batch "$manifest" >"$tmp/whole.jsonl"
whole_json_status=$?
set -e
[ "$whole_status" = 1 ] && [ "$whole_json_status" = 1 ] ||
    fail "the one-machine batch ended with $whole_status and $whole_json_status, not 1 (one test fails)"

# Two CPUs a task where the node has room for two such tasks at once, else
# one: a task asking for more than the node has would stay pending for ever.
task_cpus=$((cpus >= 4 ? 2 : 1))
[ "$task_cpus" -le "$cpus" ] || fail "a task would ask for $task_cpus CPUs of the node's $cpus"
mkdir "$tmp/run"
cd "$tmp/run"
start=$SECONDS
merge_csv=$("$recipes/submit.sh" "$manifest" 4 results.csv "$task_cpus")
merge_json=$("$recipes/submit.sh" "$manifest" 5 results.jsonl "$task_cpus" --json)

job_field() {  # job_field JOB FIELD: FIELD=value of scontrol's one-line record
    scontrol -o show job "$1" 2>/dev/null | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
for job in "$merge_csv" "$merge_json"; do
    while :; do
        job_state=$(job_field "$job" JobState)
        case "$job_state" in
            COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | BOOT_FAIL | DEADLINE | PREEMPTED)
                break ;;
        esac
        # Reasons that no waiting clears: say so now rather than at the timeout.
        stuck=$(squeue -h -t PENDING -o '%i %r %C' 2>/dev/null |
            grep -E ' (PartitionConfig|BadConstraints|PartitionNodeLimit|DependencyNeverSatisfied) ' || true)
        if [ -n "$stuck" ]; then
            fail "jobs that can never start (job, reason, CPUs; the node has $cpus):" $stuck
        fi
        if ((SECONDS - start > WAIT_JOBS_S)); then
            squeue -o '%i %j %T %r %C' || true
            fail "merge job $job is '$job_state' ($(job_field "$job" Reason)) after ${WAIT_JOBS_S} s;" \
                "a job asking for more CPUs than the node's $cpus stays pending for ever"
        fi
        sleep 0.5
    done
done
echo "Both merge jobs ended after $((SECONDS - start)) s"

check() {  # check JOB RESULT WHOLE
    local exit_code
    exit_code=$(job_field "$1" ExitCode)
    [ "$exit_code" = "1:0" ] || fail "merge job $1 ended with $exit_code, not 1:0 like the batch"
    cmp "$2" "$3" || fail "$2 differs from the one-machine batch"
    echo "$2: $(wc -l <"$2") lines, equal to the one-machine batch"
}
check "$merge_csv" results.csv "$tmp/whole.csv"
check "$merge_json" results.jsonl "$tmp/whole.jsonl"
[ "$(ls results.csv.parts/part* | wc -l)" = 4 ] || fail "not 4 CSV shard outputs"
[ "$(ls results.jsonl.parts/part* | wc -l)" = 5 ] || fail "not 5 JSON-lines shard outputs"
echo "PASSED"
