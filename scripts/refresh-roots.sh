#!/usr/bin/env bash
# Refreshes data/roots.pem, the public root certificates built into the program, from Debian's
# copy of Mozilla's root store (package ca-certificates, /etc/ssl/certs/ca-certificates.crt).
#
# data/roots.pem is an ordinary PEM bundle whose first and last lines also make it a C++ raw
# string literal: src/ai/roots.cpp includes it as it is, and PEM readers skip every line outside
# the certificate blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
source_bundle=${1:-/etc/ssl/certs/ca-certificates.crt}
out=data/roots.pem

version=$(dpkg-query -W -f='${Version}' ca-certificates 2>/dev/null || echo unknown)
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
    echo 'R"orvel_roots('
    echo "Public root certificates from Debian ca-certificates ${version}."
    echo "Written by scripts/refresh-roots.sh; do not edit by hand."
    awk '/-----BEGIN CERTIFICATE-----/ { inside = 1 }
         inside { print }
         /-----END CERTIFICATE-----/ { inside = 0 }' "$source_bundle"
    echo ')orvel_roots"'
} >"$tmp"

count=$(grep -c -- '-----BEGIN CERTIFICATE-----' "$tmp" || true)
if [[ $count -lt 50 ]]; then
    echo "refresh-roots: only $count certificates in $source_bundle" >&2
    exit 1
fi
# Every block must be a certificate that OpenSSL reads.
parsed=$(openssl storeutl -noout -certs "$tmp" 2>/dev/null | grep -c '^[0-9]*: Certificate' || true)
if [[ $parsed -ne $count ]]; then
    echo "refresh-roots: OpenSSL read $parsed of $count certificates" >&2
    exit 1
fi
mv "$tmp" "$out"
trap - EXIT
echo "refresh-roots: $count certificates written to $out"
