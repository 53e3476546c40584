#!/usr/bin/env bash
# Summaries and comparisons of large result sets, and the page of a large
# batch in Chromium:
#  - --summary and --compare (text, CSV and JSON lines read) of two
#    100,000-row results with two tags: wall time and peak memory, best of REPEAT;
#  - --batch --html of 10,000 tests (100 distinct two-second synthetic
#    tests, each listed 100 times): the page's size, its pictures' folder, and
#    the time Chromium takes to load the page and to sort it by a figure.
#
#   bench/analyze/corpus_bench.sh [BUILD_DIR] [REPEAT]
#
# Needs a build with tests (nsm_analyze_synth) and, for the page, Debian's
# chromium, chromium-driver and python3-selenium. --jobs is left at its
# default (one per core); the machine may be shared, so quote the best run.
set -euo pipefail
build=${1:-build}
repeat=${2:-3}
analyze="$build/ns_analyze"
synth="$build/nsm_analyze_synth"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two made-up suppressors over 100,000 tests: figures from a fixed generator,
# 1 % failures, 1 % SNRI without a number, noise and snr tags.
/usr/bin/python3 - "$work" <<'PY'
import json, random, sys
work = sys.argv[1]
rng = random.Random(20261231)
head = "speech,input,output,tnlr_db,nplr_db,snri_db,dsn_db,asl_db,pause_frames,status,error,noise,snr\n"
noises, snrs = ["babble", "car", "street", "cafe"], ["0", "5", "10", "15", "20"]
for name, shift in (("baseline", 0.0), ("candidate", 0.05)):
    rng.seed(20261231)
    with open(f"{work}/{name}.csv", "w") as c, open(f"{work}/{name}.jsonl", "w") as j:
        c.write(head)
        for i in range(100000):
            noise, snr = noises[i % 4], snrs[i // 4 % 5]
            t, n, s = (round(rng.gauss(25, 4) + shift * rng.random(), 6),
                       round(rng.gauss(15, 3), 6), round(rng.gauss(12, 3) + shift, 6))
            fail, nan = rng.random() < 0.01, rng.random() < 0.01
            speech, inp, out = f"s{i}.raw", f"i{i}.raw", f"{name}/o{i}.raw"
            if fail:
                c.write(f"{speech},{inp},{out},,,,,,,error,cannot open the output file,{noise},{snr}\n")
                fig = [None] * 4
            else:
                sv = "nan" if nan else repr(s)
                dv = "nan" if nan else repr(round(s - n, 6))
                c.write(f"{speech},{inp},{out},{t!r},{n!r},{sv},{dv},-25.5,60,ok,,{noise},{snr}\n")
                fig = [t, n, None if nan else s, None if nan else round(s - n, 6)]
            j.write(json.dumps({"speech": speech, "input": inp, "output": out, "tnlr_db": fig[0],
                                "nplr_db": fig[1], "snri_db": fig[2], "dsn_db": fig[3],
                                "status": "error" if fail else "ok",
                                "error": "cannot open the output file" if fail else None,
                                "tags": {"noise": noise, "snr": snr}}) + "\n")
PY

measure() {  # label, command...: best wall seconds and its peak resident MiB over REPEAT runs
    local label=$1; shift
    local best="" best_kb=""
    for _ in $(seq "$repeat"); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || true
        read -r s kb <"$work/time"
        if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$s; best_kb=$kb; fi
    done
    printf '%-46s %6.2f s  %6.1f MiB\n' "$label" "$best" "$(awk -v k="$best_kb" 'BEGIN{print k/1024}')"
}

echo "100,000-row results (two tags, 4 and 5 values), best of $repeat, $(nproc) cores"
measure "--summary (CSV in, text out)" "$analyze" --summary "$work/baseline.csv"
measure "--summary (JSON lines in, CSV out)" "$analyze" --summary "$work/baseline.jsonl" --csv
measure "--summary --jobs 1" "$analyze" --summary "$work/baseline.csv" --jobs 1
measure "--compare (CSV in, text out)" "$analyze" --compare "$work/baseline.csv" "$work/candidate.csv"
measure "--compare (JSON lines in, JSON out)" "$analyze" --compare "$work/baseline.jsonl" "$work/candidate.jsonl" --json
measure "--compare --html" "$analyze" --compare "$work/baseline.csv" "$work/candidate.csv" --html "$work/compare.html"
echo "  comparison page of 100,000 pairs: $(du -k "$work/compare.html" | cut -f1) kB"

# The page of a 10,000-test batch.
"$synth" "$work/set" 100 2 100
awk -F'\t' 'BEGIN{OFS="\t"} /^#/ {print; next} {n++; print $0, "noise=" (n%4==0?"babble":n%4==1?"car":n%4==2?"street":"cafe"), "snr=" (n%5)*5}' \
    "$work/set/manifest.tsv" >"$work/set/tagged.tsv"
start=$(date +%s.%N)
"$analyze" --batch "$work/set/tagged.tsv" --html "$work/batch.html" >"$work/batch.csv" || true
end=$(date +%s.%N)
rows=$(($(wc -l <"$work/batch.csv") - 1))
echo
echo "batch of $rows tests with --html: $(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.1f", b-a}') s"
echo "  page: $(du -k "$work/batch.html" | cut -f1) kB; pictures: $(ls "$work/batch_pictures" | wc -l) files, $(du -sk "$work/batch_pictures" | cut -f1) kB"
if [ -x /usr/bin/chromium ] && [ -x /usr/bin/chromedriver ]; then
    for _ in $(seq "$repeat"); do
        /usr/bin/python3 "$here/../../tests/apps/ns_analyze/browser_test.py" --time "$work/batch.html"
    done
    echo "  (Chromium: load_ms = page start to its script done; sort_ms = a click on SNRI to the new order laid out)"
fi
