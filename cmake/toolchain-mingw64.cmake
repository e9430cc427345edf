# Cross build for Windows x64 with the mingw-w64 compilers, tests run under Wine.
#
#     cmake --preset windows
#
# The "-posix" compilers are the ones with std::thread and std::mutex; the plain ones lack them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELK_MINGW_PREFIX}-windres)

# Libraries and packages come from the target's root only, never from the build machine. Packages
# built for the target elsewhere (GoogleTest for the tests) are named by CMAKE_PREFIX_PATH and
# count as target roots too.
set(CMAKE_FIND_ROOT_PATH /usr/${VELK_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked into every binary, so that
# no runtime DLL has to be shipped beside the libraries or put on a test's path.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Test binaries run under Wine; gtest_discover_tests and CTest use this to start them.
find_program(VELK_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VELK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VELK_WINE})
endif()
