#!/usr/bin/env bash
# Installs, from Debian packages, whatever flumecast needs to build, run and
# test that this machine does not have yet. Safe to run again and again.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  # libraries the server links
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libsrt-openssl-dev libssl-dev librtmp-dev libasound2-dev libxcb1-dev
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # real peers and tools the tests drive
  ffmpeg srt-tools xvfb procps
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
