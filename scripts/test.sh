#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer+UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-asan}
export BUILD_DIR
bash scripts/build.sh -DMD_ASAN=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure -j"$(nproc)" --timeout 300
