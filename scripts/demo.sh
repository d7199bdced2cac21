#!/usr/bin/env bash
# The demo: installs the dependencies, builds, starts a local fake content server with today's
# schedule (generated tones as background music, a jingle and an advertisement a minute apart)
# and Merrowdeck against it, in a private folder (DEMO_DIR, default out/demo). With a display
# (DISPLAY or WAYLAND_DISPLAY) Quillane, the operator's view, shows the demo's service too.
# Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-demo}
BUILD_DIR=$BUILD_DIR BUILD_TYPE=${BUILD_TYPE:-Release} bash scripts/build.sh -DMD_TESTS=OFF
exec python3 scripts/demo_run.py "$BUILD_DIR/player/Merrowdeck" "${DEMO_DIR:-$PWD/out/demo}" \
  "$BUILD_DIR/operator/Quillane"
