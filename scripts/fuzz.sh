#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds on a
# copy of its seed corpus. Fails on any crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

build=build-fuzz
CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-O1 -g" -DORVEL_FUZZ=ON -DORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
passed=0
for target in "${targets[@]}"; do
    name=$(basename "$target")
    corpus=$(mktemp -d)
    if [[ -d fuzz/corpus/$name ]]; then cp -r fuzz/corpus/"$name"/. "$corpus"/; fi
    echo "fuzzing $name for ${seconds}s"
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" >"$corpus.log" 2>&1 || {
        tail -n 60 "$corpus.log"
        echo "fuzz target $name failed"
        exit 1
    }
    passed=$((passed + 1))
    rm -rf "$corpus" "$corpus.log"
done
echo "fuzz: $passed passed, 0 failed"
