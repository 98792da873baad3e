#!/usr/bin/env bash
# Installs the dependencies, builds the optimised program and starts it:
#   scripts/run.sh --root <data root> --engine <path of llama-server>
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target orvel-ai-runtime
exec build-run/src/orvel-ai-runtime "$@"
