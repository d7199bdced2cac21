#!/usr/bin/env bash
# Saves one PNG per Quillane page and state into out/screenshots/ (named after the form and the
# state), taken with QWidget::grab from the real window under a virtual X display, against the
# real Merrowdeck service. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh "$@"
OUT=${OUT:-out/screenshots}
mkdir -p "$OUT"
# Sanitizer builds report the libraries' process-long caches as leaks.
export LSAN_OPTIONS=${LSAN_OPTIONS:-detect_leaks=0}
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BUILD_DIR/tests/quillane_screenshots" "$BUILD_DIR/player/Merrowdeck" "$OUT"
ls -l "$OUT"
