#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent and quiet when
# everything is already present.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    libboost1.81-dev nlohmann-json3-dev libssl-dev libidn2-dev ca-certificates
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev clang-format
    openssl procps
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
