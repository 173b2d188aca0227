#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine (run as root).
set -euo pipefail
packages=(cmake ninja-build pkg-config clang lld llvm libclang-rt-14-dev
          libunicorn-dev libgtest-dev libgmock-dev libfmt-dev libcli11-dev nlohmann-json3-dev
          libcapstone-dev liblzma-dev nettle-dev libjemalloc-dev
          qemu-system-x86 u-boot-qemu u-boot-tools mtools uefitool-cli
          gdb-multiarch lcov python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
