#!/usr/bin/env bash
# Runs the threaded components' tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-tsan}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh -DMD_TSAN=ON -DMD_GUI=OFF -DMD_BENCH=OFF
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure -R "${TSAN_TESTS:-Tsan}" --timeout 300
