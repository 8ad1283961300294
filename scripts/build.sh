#!/usr/bin/env bash
# Installs the missing Debian packages, configures (with Ninja) and builds with all cores into
# build/.
set -euo pipefail
cd "$(dirname "$0")/.."

# python3 runs ctest's check of the mutation lists.
packages=(cmake g++ make ninja-build pkg-config libyaml-cpp-dev libfftw3-dev libhdf5-dev
          libarmadillo-dev libgtest-dev python3)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

# Ninja finds what an edit needs rebuilt in a second where make's recursive targets take several;
# a build directory made with another generator keeps it.
generator=()
if [ ! -f build/CMakeCache.txt ]; then
    generator=(-G Ninja)
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${generator[@]}"
cmake --build build -j"$(nproc)"
