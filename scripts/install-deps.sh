#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and demos with. Idempotent.
set -euo pipefail
pkgs=(cmake g++ make pkg-config git libgtest-dev libgmock-dev libbenchmark-dev libsdl2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libswscale-dev
  libsqlite3-dev sqlite3 rapidjson-dev
  libcurl4-openssl-dev libssl-dev qtbase5-dev libx11-dev xvfb xauth imagemagick x11-apps x11-utils libxtst6 fonts-liberation2 fonts-crosextra-carlito ffmpeg sox python3 python3-websockets
  nginx openssl espeak-ng netcat-openbsd iproute2 procps util-linux)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
