#!/usr/bin/env bash
# Builds optimised and runs every benchmark; each prints "name: ratio (ours X, reference Y)".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release} BUILD_TYPE=Release bash scripts/build.sh -DMD_TESTS=OFF
for b in "${BUILD_DIR:-build-release}"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" 2>&1 | grep -E '^[A-Za-z0-9_ ./-]+: [0-9.]+' || true
done
