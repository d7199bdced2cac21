#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer+UBSan and runs every test.
#
# MD_TEST_LOAD=N runs N busy processes beside ctest for the whole run (N=$(nproc) keeps every
# core busy), as on a shop PC or a developer's machine that builds while it tests. Every test
# must pass that way too.
set -euo pipefail
cd "$(dirname "$0")/.."
load=${MD_TEST_LOAD:-0}
if ! [[ $load =~ ^[0-9]+$ ]]; then
  echo "test.sh: MD_TEST_LOAD must be a number of busy processes, not '$load'" >&2
  exit 2
fi
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-asan}
export BUILD_DIR
bash scripts/build.sh -DMD_ASAN=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

busy=()
stop_load() {
  if ((${#busy[@]})); then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if ((load > 0)); then
  echo "test.sh: running $load busy processes beside the tests"
  for ((i = 0; i < load; i++)); do
    bash -c 'while :; do :; done' &
    busy+=($!)
  done
fi
ctest --test-dir "$BUILD_DIR" --no-tests=error --output-on-failure -j"$(nproc)" --timeout 300
