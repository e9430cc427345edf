#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what a host finds there:
#   - the host's headers and nothing else in include/, no static library;
#   - Linux: versioned sonames with their links, no RUNPATH outside the prefix;
#   - the example host, built out of tree through find_package(VELKClient) (and on Linux
#     through pkg-config), runs against the installed simulator;
#   - Linux: the Debian packages install into a scratch root, and the example builds against
#     that root; Windows: the zip holds the same tree.
#
#   install_test.sh linux   <build dir> <source dir> <C compiler>
#   install_test.sh windows <build dir> <source dir> <toolchain file> <wine>
set -euo pipefail
mode=$1
build=$2
source=$3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/velk-install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "--- $*"; }
# quietly <what> <command...>: runs the command with its output kept, shown when it fails.
quietly() {
    local what=$1
    shift
    "$@" >"$scratch/step.log" 2>&1 || {
        cat "$scratch/step.log"
        fail "$what"
    }
}
# build_example <build dir> <cmake options...>: the example host, out of tree, as a host builds.
build_example() {
    local dir=$1
    shift
    quietly "configuring the example in $dir" cmake -S "$source/examples/c_host" -B "$dir" "$@"
    quietly "building the example in $dir" cmake --build "$dir"
}
# check_headers <include dir>: exactly the source tree's include/, the host's headers.
check_headers() {
    diff <(cd "$source/include" && find . -type f | sort) <(cd "$1" && find . -type f | sort) ||
        fail "the headers in $1 differ from include/"
}

prefix=$scratch/prefix
step "install into $prefix"
quietly "cmake --install" cmake --install "$build" --prefix "$prefix"
check_headers "$prefix/include"
# The platform's internal libraries are linked in, never installed.
statics=$(find "$prefix" -name '*.a' ! -name '*.dll.a')
[ -z "$statics" ] || fail "static libraries installed: $statics"
for f in lib/cmake/VELKClient/VELKClientConfig.cmake lib/cmake/VELKClient/VELKClientConfigVersion.cmake \
    lib/pkgconfig/velk-client.pc lib/pkgconfig/velk-msgbuffer.pc; do
    [ -f "$prefix/$f" ] || fail "missing $f"
done

# check_elf <file> <expected soname or empty>: the soname, and a RUNPATH that stays inside the
# folder tree it was installed into ($ORIGIN-relative) or none; never the old RPATH tag.
check_elf() {
    local file=$1 soname=$2 dynamic
    dynamic=$(readelf -d "$file")
    if [ -n "$soname" ]; then
        grep -q "Library soname: \[$soname\]" <<<"$dynamic" || fail "$file: soname is not $soname"
    fi
    ! grep -q '(RPATH)' <<<"$dynamic" || fail "$file has an RPATH"
    local runpath
    runpath=$(sed -n 's/.*Library runpath: \[\(.*\)\]/\1/p' <<<"$dynamic")
    local IFS=:
    for entry in $runpath; do
        [[ $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] || fail "$file: RUNPATH entry $entry"
    done
}

# check_linux_libraries <lib dir>: each library a file with the full version, its soname a link
# to it, and the name link of the two a host links against.
check_linux_libraries() {
    local lib=$1 name
    for name in outer_VELK_ClientLibrary VELK_MsgBuffer VELK_Log VELK_IPC; do
        local files=("$lib"/lib$name.so.*.*.*)
        [ -f "${files[0]}" ] && [ ! -L "${files[0]}" ] || fail "no versioned lib$name.so.x.y.z in $lib"
        local full soname
        full=$(basename "${files[0]}")
        soname=$(sed -E 's/(\.so\.[0-9]+)\..*/\1/' <<<"$full")
        [ "$(readlink "$lib/$soname")" = "$full" ] || fail "$lib/$soname is not a link to $full"
        check_elf "$lib/$full" "$soname"
    done
    for name in outer_VELK_ClientLibrary VELK_MsgBuffer; do
        [ -L "$lib/lib$name.so" ] || fail "no name link lib$name.so in $lib"
    done
}

# run_host <prefix> <host program> <how it was built>: the example against the prefix's
# simulator, through the example's own script; it must end well and say so.
run_host() {
    local log=$scratch/run.log
    bash "$source/examples/c_host/run_with_simulator.sh" "$1" "$2" >"$log" 2>&1 &&
        grep -q "host finished" "$log" || {
        cat "$log"
        fail "the host built $3"
    }
}

if [ "$mode" = linux ]; then
    compiler=$4
    check_linux_libraries "$prefix/lib"
    check_elf "$prefix/bin/velk_master_simulator" ""
    check_elf "$prefix/bin/velk_msgdump" ""
    "$prefix/bin/velk_msgdump" --help >/dev/null || fail "the installed message viewer does not run"

    step "example through the CMake package"
    build_example "$scratch/cmake-build" -DCMAKE_C_COMPILER="$compiler" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
    # The installed libraries, not the build tree's: nothing but the prefix on the host's path.
    readelf -d "$scratch/cmake-build/c_host" | grep -q "$build" && fail "the host links into the build tree"
    run_host "$prefix" "$scratch/cmake-build/c_host" "through the CMake package"

    step "example through pkg-config"
    export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
    # shellcheck disable=SC2046 # the flags are words
    "$compiler" -std=c11 -Wall -Wextra -Werror -o "$scratch/c_host_pc" "$source/examples/c_host/c_host.c" \
        $(pkg-config --cflags --libs velk-client) -Wl,-rpath,"$(pkg-config --variable=libdir velk-client)"
    unset PKG_CONFIG_PATH
    run_host "$prefix" "$scratch/c_host_pc" "through pkg-config"

    step "Debian packages"
    quietly cpack cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages"
    debs=("$scratch"/packages/*.deb)
    [ ${#debs[@]} -eq 2 ] || fail "expected a runtime and a development package: ${debs[*]}"
    runtime_deb=$(ls "$scratch"/packages/libvelk-client[0-9]*.deb)
    dev_deb=$(ls "$scratch"/packages/libvelk-client-dev_*.deb)
    dpkg-deb -f "$dev_deb" Depends | grep -q "libvelk-client[0-9]* (= " ||
        fail "the development package does not depend on its runtime"
    dpkg-deb -f "$runtime_deb" Depends | grep -q "libc6" || fail "the runtime package names no libc6"
    # The runtime package has no name link and no header: those are the development package's.
    ! dpkg-deb -c "$runtime_deb" | grep -qE '\.so$|include/' || fail "development files in $runtime_deb"
    root=$scratch/root
    mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
    touch "$root/var/lib/dpkg/status"
    # Unpacked, not configured: the maintainer scripts (ldconfig) run inside the root, which
    # has no system. The C and C++ runtimes are the real system's, not in the scratch database.
    quietly "dpkg --unpack" fakeroot dpkg --force-not-root --force-depends --root="$root" \
        --log=/dev/null --unpack "${debs[@]}"
    for package in libvelk-client-dev "$(dpkg-deb -f "$runtime_deb" Package)"; do
        dpkg --root="$root" -s "$package" | grep -q "install ok unpacked" ||
            fail "$package is not unpacked in $root"
    done
    check_linux_libraries "$root/usr/lib"
    check_headers "$root/usr/include"
    build_example "$scratch/deb-build" -DCMAKE_C_COMPILER="$compiler" -DCMAKE_PREFIX_PATH="$root/usr"
    run_host "$root/usr" "$scratch/deb-build/c_host" "against the Debian packages"
else
    toolchain=$4
    export WINE=$5
    for f in bin/outer_VELK_ClientLibrary.dll bin/VELK_MsgBuffer.dll bin/VELK_Log.dll \
        bin/velk_master_simulator.exe bin/velk_msgdump.exe lib/outer_VELK_ClientLibrary.dll.a \
        lib/VELK_MsgBuffer.dll.a; do
        [ -f "$prefix/$f" ] || fail "missing $f"
    done

    step "example through the CMake package"
    build_example "$scratch/cmake-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror"
    run_host "$prefix" "$scratch/cmake-build/c_host.exe" "through the CMake package"

    step "zip"
    quietly cpack cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages"
    zips=("$scratch"/packages/*.zip)
    [ ${#zips[@]} -eq 1 ] || fail "expected one zip: ${zips[*]}"
    # The same files as the installation, under the zip's top folder.
    diff <(cd "$prefix" && find . -type f | sort) \
        <(cmake -E tar tf "${zips[0]}" | sed -E 's|^[^/]*/|./|' | grep -v '/$' | sort) ||
        fail "the zip differs from the installation"
fi
echo "install test passed"
