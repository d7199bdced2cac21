#!/usr/bin/env bash
# Builds optimised and runs every benchmark; each prints "name: ratio (ours X, reference Y)".
# bench/*.py are harnesses around the built programs (side by side with other software).
# A program that hangs is stopped after BENCH_TIMEOUT seconds; one that prints no ratio line
# is named at the end and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-release}
BUILD_DIR="$BUILD_DIR" BUILD_TYPE=Release bash scripts/build.sh -DMD_TESTS=OFF
silent=()
for b in "$BUILD_DIR"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  rc=0
  # Google Benchmark's colour codes can stick to the start of the next printed line.
  out=$(timeout "${BENCH_TIMEOUT:-300}" "$b" 2>&1 | sed 's/\x1b\[[0-9;]*m//g') || rc=$?
  grep -E '^[A-Za-z0-9_ ./-]+: [0-9.]+ \(ours ' <<<"$out" || silent+=("$(basename "$b")")
  [ "$rc" -eq 0 ] || echo "$(basename "$b") exited with $rc" >&2
done
for h in bench/*.py; do
  [ -f "$h" ] || continue
  name=$(basename "$h" .py)
  echo "== $name"
  rc=0
  out=$(timeout "${BENCH_HARNESS_TIMEOUT:-600}" python3 "$h" "$BUILD_DIR/player/Merrowdeck" 2>&1) || rc=$?
  grep -E '^[A-Za-z0-9_ ./-]+: ([0-9.]+ \(ours |[0-9]+ waits|not measured)' <<<"$out" || { silent+=("$name"); tail -20 <<<"$out" >&2; }
  [ "$rc" -eq 0 ] || echo "$name exited with $rc" >&2
done
if [ ${#silent[@]} -gt 0 ]; then
  echo "no ratio line from: ${silent[*]}" >&2
  exit 1
fi
