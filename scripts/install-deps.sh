#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its demo.
# Idempotent: when every package is already installed it returns without touching apt.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-dev git ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # media
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev libmp3lame-dev libvpx-dev libopus-dev
  libopencore-amrwb-dev libvo-amrwbenc-dev libbcg729-dev
  libwebrtc-audio-processing-dev libyuv-dev
  # crypto, data, network
  libssl-dev libjsoncpp-dev libiniparser-dev libcurl4-openssl-dev libcpp-httplib-dev
  uuid-dev libplist-dev
  # web view script engine
  duktape-dev
  # drawing, images, QR codes
  libcairo2-dev libzbar-dev libjpeg62-turbo-dev
  # tools used by the tests and the demo
  openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
