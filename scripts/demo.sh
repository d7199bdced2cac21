#!/usr/bin/env bash
# The demo: installs the dependencies, builds, starts a local fake content server with today's
# schedule (generated tones as background music, a jingle and an advertisement a minute apart)
# and Merrowdeck in console mode against it, in a private folder (DEMO_DIR, default out/demo).
# Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build} bash scripts/build.sh
exec python3 scripts/demo_run.py "${BUILD_DIR:-build}/player/Merrowdeck" "${DEMO_DIR:-$PWD/out/demo}"
