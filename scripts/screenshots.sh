#!/usr/bin/env bash
# Saves one PNG per window, page and state into out/screenshots/ (named after the form and the
# state), under a virtual X display against the real Merrowdeck service:
#   MainWindow_*.png   Quillane's service, connection and tab pages, taken with QWidget::grab
#                      from the real window;
#   LoginForm_*, ConnectionForm_*, ConfigPathForm_*, ConfigAudioForm_*, PlaylistForm_*,
#   JournalForm_*      the set-up pages and the tabs inside that window, fed by the fake HTTPS
#                      content server (a fresh service, and one that plays a day schedule);
#   CheckPasswordDlg_*.png   the administrator-password dialog over that window;
#   video_window.png   the video window playing a test file (SDL's software renderer).
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh "$@"
OUT=${OUT:-out/screenshots}
mkdir -p "$OUT"
out="$(cd "$OUT" && pwd)"
# Sanitizer builds report the libraries' process-long caches as leaks.
export LSAN_OPTIONS=${LSAN_OPTIONS:-detect_leaks=0}
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BUILD_DIR/tests/quillane_screenshots" "$BUILD_DIR/player/Merrowdeck" "$out"
MD_SCREENSHOT_DIR="$out" MD_REQUIRE_DISPLAY=1 SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software \
  xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD_DIR/tests/tests_media" \
  --gtest_filter=VideoWindowX11.PlaysADecodedFileInTheWindow
ffmpeg -y -v error -i "$out/video_window.bmp" "$out/video_window.png"
rm -f "$out/video_window.bmp"
ls -l "$out"
