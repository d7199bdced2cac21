#!/usr/bin/env bash
# Installs, builds and runs Merrowdeck in console mode in a private data folder. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=build bash scripts/build.sh
demo=${DEMO_DIR:-$PWD/out/demo}
mkdir -p "$demo/install" "$demo/data"
cp build/player/Merrowdeck "$demo/install/"
printf '[CFG]\r\nlog_level=INFO\r\nport=27982\r\n' > "$demo/install/cfg.ini"
echo "Merrowdeck runs in console mode; log: $demo/data/Tarnholt/Merrowdeck/logs/. Ctrl-C stops it."
PROGRAMDATA="$demo/data" exec "$demo/install/Merrowdeck" --mode console
