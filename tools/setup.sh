#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian packages only), and builds
# GoogleTest for the Windows cross build once.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev binutils
    libprotobuf-dev protobuf-compiler)
# The installation test: hosts built through pkg-config, the Debian packages made and unpacked.
packages+=(pkgconf dpkg-dev fakeroot)
# The Windows build: the mingw-w64 "-posix" compilers (the ones with std::thread and std::mutex),
# Wine to run its tests, and GoogleTest's sources to build for it.
packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 googletest)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

# GoogleTest and GoogleMock for the Windows build, from Debian's sources with the project's
# toolchain, into the prefix that the windows preset names. Built once; remove build/windows-deps
# to build it again.
deps=build/windows-deps
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "building GoogleTest for Windows into $deps"
    rm -rf "$deps-build"
    cmake -S /usr/src/googletest -B "$deps-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$deps" >/dev/null
    cmake --build "$deps-build" -j "${VELK_SETUP_JOBS:-6}" >/dev/null
    cmake --install "$deps-build" >/dev/null
    rm -rf "$deps-build"
fi
