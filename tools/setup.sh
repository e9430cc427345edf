#!/usr/bin/env bash
# Installs what a command needs, when it is missing (Debian packages only).
#
#   setup.sh [test]   everything the test command needs, GoogleTest for the Windows cross build
#                     included (built once)
#   setup.sh demo     only what the Linux build of the demo needs
#
# VELK_JOBS caps the parallel jobs of what it builds (default: the number of cores). The
# package manager's and the build's output go to build/setup.log, which is shown when a step
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
case $mode in
demo | test) ;;
*)
    echo "usage: $0 [demo|test]" >&2
    exit 2
    ;;
esac
jobs=${VELK_JOBS:-$(nproc)}

mkdir -p build
log=build/setup.log
: >"$log"
# Runs a step with its output in the log; on failure shows the log and stops.
quietly() {
    local what=$1
    shift
    if ! "$@" >>"$log" 2>&1; then
        echo "setup: $what failed; its output ($log):" >&2
        cat "$log" >&2
        exit 1
    fi
}

# The Linux build of the library, the simulator and the demo.
packages=(cmake ninja-build g++)
if [ "$mode" = test ]; then
    packages+=(clang libclang-rt-14-dev libgtest-dev libbenchmark-dev binutils libprotobuf-dev
        protobuf-compiler)
    # The installation test: hosts built through pkg-config, the Debian packages made and
    # unpacked.
    packages+=(pkgconf dpkg-dev fakeroot)
    # The Windows build: the mingw-w64 "-posix" compilers (the ones with std::thread and
    # std::mutex), Wine to run its tests, and GoogleTest's sources to build for it.
    packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 googletest)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    quietly "apt-get update" "${sudo_cmd[@]}" apt-get update
    quietly "apt-get install" "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y "${missing[@]}"
fi
[ "$mode" = test ] || exit 0

# GoogleTest and GoogleMock for the Windows build, from Debian's sources with the project's
# toolchain, into the prefix that the windows preset names. Built once; remove build/windows-deps
# to build it again.
deps=build/windows-deps
if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "setup: building GoogleTest for Windows into $deps (-j $jobs)"
    rm -rf "$deps-build"
    quietly "configuring GoogleTest" cmake -S /usr/src/googletest -B "$deps-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$deps"
    quietly "building GoogleTest" cmake --build "$deps-build" -j "$jobs"
    quietly "installing GoogleTest" cmake --install "$deps-build"
    rm -rf "$deps-build"
fi
