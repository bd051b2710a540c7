#!/usr/bin/env bash
# The fuzz smoke run: every target of build-fuzz/ over its seed corpus, then for FUZZ_SECONDS
# (default 20) more on a scratch copy of it, so the repository's corpus only changes by hand. A
# seed that fails, or a crash found, fails the run; the crash input is kept in
# build-fuzz/smoke/<target>/crashes/ to be added to fuzz/corpus/<target>/ with its mend. Prints one
# line per target: executions, coverage (edges and features) and the corpus growth.
#
# A target whose first line of fuzz/<target>.smoke reads "seeds only: <why>" runs its seeds only:
# for a target whose short runs find faults inside a third-party library that the system contains
# otherwise (fuzz/README.md), which would fail every run without saying anything about our code.
set -uo pipefail
cd "$(dirname "$0")/.."
bin=build-fuzz/bin
seconds=${FUZZ_SECONDS:-20}
out=build-fuzz/smoke
rm -rf "$out"
mkdir -p "$out"
status=0
summary=()
for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    target=$bin/fuzz_$name
    seeds=fuzz/corpus/$name
    work=$out/$name
    mkdir -p "$work/corpus" "$work/crashes"
    if [ ! -x "$target" ] || [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
        echo "fuzz_$name: not built or no seed corpus in $seeds"
        status=1
        continue
    fi
    cp "$seeds"/* "$work/corpus/"
    if ! "$target" -runs=0 -artifact_prefix="$work/crashes/" "$seeds" >"$work/seeds.log" 2>&1; then
        echo "fuzz_$name: a seed of $seeds fails:"
        tail -n 30 "$work/seeds.log"
        status=1
        continue
    fi
    only=$(head -n 1 "fuzz/$name.smoke" 2>/dev/null | sed -n 's/^seeds only: //p')
    if [ -n "$only" ]; then
        line="fuzz_$name: seeds only ($(ls "$seeds" | wc -l) inputs pass): $only"
        echo "$line"
        summary+=("$line")
        continue
    fi
    # Entropic scheduling spends most of its time weighing features when, as here, the stand-ins
    # give many thousands of them; the plain schedule runs about twenty times more inputs.
    if ! "$target" -max_total_time="$seconds" -entropic=0 -print_final_stats=1 -timeout=10 \
        -rss_limit_mb=2048 \
        -artifact_prefix="$work/crashes/" "$work/corpus" >"$work/run.log" 2>&1; then
        echo "fuzz_$name: crash, input kept in $work/crashes/:"
        grep -A 25 -E "ERROR|runtime error|deadly signal|timeout" "$work/run.log" | head -n 40
        status=1
    fi
    execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/run.log" | grep -oE '[0-9]+$')
    cov=$(grep -oE 'cov: [0-9]+' "$work/run.log" | tail -n 1 | grep -oE '[0-9]+')
    ft=$(grep -oE 'ft: [0-9]+' "$work/run.log" | tail -n 1 | grep -oE '[0-9]+')
    line="fuzz_$name: ${execs:-?} executions in ${seconds} s, coverage ${cov:-?} edges, ${ft:-?} features, corpus $(ls "$seeds" | wc -l) -> $(ls "$work/corpus" | wc -l)"
    echo "$line"
    summary+=("$line")
done
printf '%s\n' "${summary[@]}" >"$out/summary.txt"
exit $status
