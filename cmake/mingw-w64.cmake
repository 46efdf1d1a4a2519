# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 GCC (the POSIX
# threads variant, which std::thread and std::mutex need). Used for the
# project itself (the `windows` preset) and for the third-party libraries that
# scripts/build-windows-deps.sh builds.
#
# Programs built this way run on Linux under Wine; the `windows` preset sets
# CMAKE_CROSSCOMPILING_EMULATOR so that CTest starts them through it.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(AMBERVALE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${AMBERVALE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${AMBERVALE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${AMBERVALE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${AMBERVALE_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${AMBERVALE_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# Look for libraries and headers only in the MinGW sysroot (and in the
# prefixes that a project adds), never in the build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${AMBERVALE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
