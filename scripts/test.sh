#!/usr/bin/env bash
# Installs the dependencies, builds the default (optimised) configuration to show that it
# compiles, builds everything under AddressSanitizer and UndefinedBehaviorSanitizer, runs the
# whole test suite there, then runs each fuzz target for a bounded time (ORVEL_FUZZ_SECONDS,
# default 30). Warnings are errors throughout.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)

cmake -S . -B build -G Ninja -DORVEL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
    -DORVEL_SANITIZE=ON -DORVEL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

./scripts/fuzz.sh "${ORVEL_FUZZ_SECONDS:-30}"
