#!/usr/bin/env bash
# Installs the dependencies, builds the optimised benchmarks (the default Release build, in
# build-bench) and runs them, then prints one line per figure: name, value, target, and whether
# it holds.
#
#   scripts/bench.sh [benchmark ...]     (default: every benchmark listed below)
#
# Each benchmark program prints its readable figures and, for each figure with a target, a line
#   FIGURE <name> <value> <target> holds|misses
# (bench/figure.hpp); this script collects those lines. A benchmark's whole output is kept in
# build-bench/bench-logs/<benchmark>.txt. The exit status is 0 when every benchmark ran and
# printed its figures, whether they hold or not. Run it on an otherwise idle machine: the figures
# are ratios against references measured in the same run, but other load still moves them.
set -euo pipefail
cd "$(dirname "$0")/.."

# The benchmarks, one a line: the build target, then its arguments if any. Add a line here for a
# new benchmark.
benchmarks=(
    "check_job_bench"
    "verify_bench"
    "ping_bench"
    "engine_start_bench"
    "spawn_bench"
    "relay_bench"
    "stream_bench"
    "startup_bench"
    "request_read_bench"
    "queued_memory_bench"
    "frame_burst_memory_bench"
)

if (($#)); then
    selected=()
    for name in "$@"; do
        found=""
        for entry in "${benchmarks[@]}"; do
            if [[ ${entry%% *} == "$name" ]]; then
                selected+=("$entry")
                found=1
            fi
        done
        if [[ -z $found ]]; then
            echo "unknown benchmark: $name" >&2
            exit 2
        fi
    done
    benchmarks=("${selected[@]}")
fi

./scripts/install-deps.sh

build=build-bench
jobs=${ORVEL_BENCH_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# Only the benchmarks and what they run (their programs are dependencies of their targets), so
# that a test that does not build in this configuration does not stop the benchmarks.
targets=()
for entry in "${benchmarks[@]}"; do
    targets+=("${entry%% *}")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

logs=$build/bench-logs
mkdir -p "$logs"
figures=()
failed=()
for entry in "${benchmarks[@]}"; do
    read -r -a command <<<"$entry"
    name=${command[0]}
    echo "running $name" >&2
    status=0
    "$build/bench/$name" "${command[@]:1}" >"$logs/$name.txt" 2>&1 || status=$?
    mapfile -t lines < <(grep '^FIGURE ' "$logs/$name.txt" || true)
    if ((${#lines[@]} == 0)); then
        failed+=("$name (exit status $status, no figures; see $logs/$name.txt)")
        continue
    fi
    for line in "${lines[@]}"; do
        figures+=("${line#FIGURE }")
    done
done

printf '\n%-36s %10s %10s  %s\n' figure value target result
for figure in "${figures[@]}"; do
    read -r fname value target result <<<"$figure"
    printf '%-36s %10s %10s  %s\n' "$fname" "$value" "$target" "$result"
done
if ((${#failed[@]})); then
    printf '\nfailed: %s\n' "${failed[@]}" >&2
    exit 1
fi
