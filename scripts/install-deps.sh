#!/usr/bin/env bash
# Installs the Debian packages the build needs, skipping those already there,
# so that a second run costs only the check.
set -euo pipefail

packages=(
    cmake g++ make pkg-config python3
    libboost-dev libboost-program-options-dev libboost-filesystem-dev
    libtbb-dev libhdf5-dev libimath-dev libopenexr-dev libtiff-dev liblodepng-dev zlib1g-dev
    libosd-dev libkseexpr-dev libpugixml-dev libnanoflann-dev libxxhash-dev libgtest-dev
    libtinyobjloader-dev clang libclang-rt-dev
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
