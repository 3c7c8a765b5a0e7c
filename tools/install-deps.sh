#!/usr/bin/env bash
# Installs every Debian 12 package that corvale's build, tests and runtime need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake ninja-build ccache g++ clang-14 libclang-rt-14-dev lld pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libvulkan-dev libshaderc-dev glslang-dev spirv-tools libimgui-dev libmbedtls-dev libzstd-dev libstb-dev liblz4-dev
  libarchive13 libarchive-tools curl
  gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu
  python3 python3-lz4 python3-pyelftools python3-websockets
  ffmpeg sox astcenc libnvtt-bin
  mesa-vulkan-drivers vulkan-validationlayers xvfb libx11-dev xfonts-base
  fonts-dejavu-core fonts-noto-cjk python3-fonttools zstd tzdata openssl ca-certificates
)
# One query for the whole list (the README's command runs this script before
# every start): a package dpkg does not know gets no line, so it counts as
# missing too.
declare -A installed=()
while IFS=$'\t' read -r status name; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Status}\t${Package}\n' "${PKGS[@]}" 2>/dev/null || true)
missing=()
for p in "${PKGS[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
