#!/usr/bin/env bash
# Saves one PNG per window, page and state into out/screenshots/ (named after the form and the
# state), under a virtual X display against the real Merrowdeck service:
#   MainWindow_*.png   Quillane's service, connection and tab pages, taken with QWidget::grab
#                      from the real window;
#   LoginForm_*, ConnectionForm_*, ConfigPathForm_*, ConfigAudioForm_*, PlaylistForm_*,
#   JournalForm_*      the set-up pages and the tabs inside that window, fed by the fake HTTPS
#                      content server (a fresh service, one that plays a day schedule, and one
#                      whose short items show the playing row after six items and after a
#                      jingle: the run fails when that row has no bar);
#   MainWindow_about.png   the about page;
#   CheckPasswordDlg_*.png   the administrator-password dialog over that window;
#   Brevetta_update_notice.png   the update notice, started as the update hand-over starts it;
#   Brevetta_tray.png   its tray set-up: the icon docked in a stand-in panel and the balloon;
#   video_window.png   the video window playing a test file (SDL's software renderer).
# OUT=docs refreshes only the README's three pictures in docs/ (metadata stripped).
# Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR="$BUILD_DIR" bash scripts/build.sh "$@"
OUT=${OUT:-out/screenshots}
mkdir -p "$OUT"
out="$(cd "$OUT" && pwd)"
docs="$(pwd)/docs"
readme_only=0
if [ "$out" = "$docs" ]; then
  readme_only=1
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  out="$work"
fi
# Sanitizer builds report the libraries' process-long caches as leaks.
export LSAN_OPTIONS=${LSAN_OPTIONS:-detect_leaks=0}
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$BUILD_DIR/tests/quillane_screenshots" "$BUILD_DIR/player/Merrowdeck" "$out"

# Brevetta as the update hand-over starts it (the Quillane to start again as its argument), from
# a program folder of its own whose cfg.ini names a port nobody listens on: it keeps waiting for
# the service and shows its notice. A small system tray (tests/notice/tray) stands in for the
# desktop's panel, so the tray set-up shows too: the docked icon and the balloon beside it.
notice="$(mktemp -d)"
mkdir -p "$notice/install" "$notice/runtime"
chmod 700 "$notice/runtime"
cp "$BUILD_DIR/notice/Brevetta" "$notice/install/"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '[CFG]\nport=%s\n' "$port" >"$notice/install/cfg.ini"
cat >"$notice/shoot.sh" <<'SHOOT'
set -eu
notice=$1 tray=$2 png=$3 traypng=$4
"$tray" 320 >"$notice/tray.out" &
traypid=$!
for _ in $(seq 300); do
  grep -q '^ready' "$notice/tray.out" && break
  sleep 0.1
done
XDG_RUNTIME_DIR="$notice/runtime" XDG_CONFIG_HOME="$notice" "$notice/install/Brevetta" "$notice/install/Quillane" &
pid=$!
window=""
for _ in $(seq 300); do
  window=$(xwininfo -root -tree | awk '/"Обновление\.\.\.": \("Brevetta" "Brevetta"\)/ { print $1; exit }')
  [ -n "$window" ] && xwininfo -id "$window" | grep -q IsViewable && grep -q '^docked' "$notice/tray.out" && break
  window=""
  sleep 0.1
done
if [ -n "$window" ]; then
  # The balloon comes once the icon is docked; the window and the panel settle meanwhile.
  sleep 1.5
  import -window "$window" "$png"
  import -window root "$traypng"
fi
kill "$pid" "$traypid"
wait "$pid" || true
wait "$traypid" || true
[ -n "$window" ]
SHOOT
xvfb-run -a -s "-screen 0 1000x480x24" bash "$notice/shoot.sh" "$notice" "$BUILD_DIR/tests/fake_system_tray" \
  "$out/Brevetta_update_notice.png" "$out/Brevetta_tray.png"
echo "saved $out/Brevetta_update_notice.png"
echo "saved $out/Brevetta_tray.png"
rm -rf "$notice"

MD_SCREENSHOT_DIR="$out" MD_REQUIRE_DISPLAY=1 SDL_VIDEODRIVER=x11 SDL_RENDER_DRIVER=software \
  xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD_DIR/tests/tests_media" \
  --gtest_filter=VideoWindowX11.PlaysADecodedFileInTheWindow
ffmpeg -y -v error -i "$out/video_window.bmp" "$out/video_window.png"
rm -f "$out/video_window.bmp"

if [ "$readme_only" = 1 ]; then
  # The README's three pictures: a playing day's playlist, a set-up page, the update notice with
  # its tray icon and balloon.
  for pair in PlaylistForm_playing:quillane-playlist ConnectionForm_search:quillane-setup \
    Brevetta_tray:brevetta-update; do
    convert "$out/${pair%%:*}.png" -strip "$docs/${pair#*:}.png"
  done
  ls -l "$docs"
else
  ls -l "$out"
fi
