#!/usr/bin/env bash
# Saves pictures of the program's windows under Xvfb into out/screenshots/:
#   video_window.png  the video window playing a test file (SDL's software renderer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh
out="$PWD/out/screenshots"
mkdir -p "$out"
MD_SCREENSHOT_DIR="$out" MD_REQUIRE_DISPLAY=1 SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software \
  xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD_DIR/tests/tests_media" \
  --gtest_filter=VideoWindowX11.PlaysADecodedFileInTheWindow
ffmpeg -y -v error -i "$out/video_window.bmp" "$out/video_window.png"
rm -f "$out/video_window.bmp"
echo "saved $out/video_window.png"
