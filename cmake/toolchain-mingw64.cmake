# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# which GCC's std::thread and std::mutex need).
#
# The whole program: configure with the dependency prefix that
# scripts/windows-deps builds (Qt, libssh, libcurl, libpq, libsodium, ...):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DMARLOWEN_WINDOWS_PREFIX="$(scripts/windows-deps --prefix)"
# The platform layer alone, without that prefix:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DMARLOWEN_PLATFORM_ONLY=ON
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MARLOWEN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MARLOWEN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARLOWEN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MARLOWEN_MINGW_TRIPLET}-windres)

# The toolchain file is read again for every check CMake compiles; the
# prefix reaches those through the environment.
if(MARLOWEN_WINDOWS_PREFIX)
    set(ENV{MARLOWEN_WINDOWS_PREFIX} "${MARLOWEN_WINDOWS_PREFIX}")
elseif(DEFINED ENV{MARLOWEN_WINDOWS_PREFIX})
    set(MARLOWEN_WINDOWS_PREFIX "$ENV{MARLOWEN_WINDOWS_PREFIX}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${MARLOWEN_MINGW_TRIPLET})
if(MARLOWEN_WINDOWS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${MARLOWEN_WINDOWS_PREFIX}")
    list(PREPEND CMAKE_PREFIX_PATH "${MARLOWEN_WINDOWS_PREFIX}")
    # Qt's tools (moc, rcc, uic) are the build machine's own, of the same version.
    set(QT_HOST_PATH /usr)
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
    # pkg-config sees the prefix's libraries only, never the build machine's.
    set(ENV{PKG_CONFIG_LIBDIR} "${MARLOWEN_WINDOWS_PREFIX}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(MARLOWEN_WINDOWS_PREFIX)
    # The program shares the C++ runtime DLLs with the Qt libraries it links
    # (one libstdc++ in the process); the package ships them beside it.
else()
    # Static runtime (libstdc++, libgcc, winpthread): the platform tests run
    # under Wine and on a bare Windows without MinGW's DLLs beside them.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
