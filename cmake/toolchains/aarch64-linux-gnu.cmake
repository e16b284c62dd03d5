# Cross build for 64-bit ARM Linux (and Android, with TRAWLET_STATIC=ON) with
# Debian's cross toolchain (g++-aarch64-linux-gnu):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DTRAWLET_STATIC=ON -DCMAKE_BUILD_TYPE=Release
#
# -DCMAKE_CXX_COMPILER=clang++ builds with clang for the same target, on the
# same C library and libstdc++. Where qemu-aarch64-static is installed, the
# unit tests run through it (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${_triple}-g++)
endif()
if(NOT CMAKE_C_COMPILER)
  # Only GoogleTest's build asks for C.
  set(CMAKE_C_COMPILER ${_triple}-gcc)
endif()
# Read by clang (as --target); g++ is built for its one target.
set(CMAKE_CXX_COMPILER_TARGET ${_triple})
set(CMAKE_C_COMPILER_TARGET ${_triple})

# Libraries, headers and CMake packages of the target only: the host's
# GoogleTest is of the wrong architecture (tests/CMakeLists.txt builds one
# from source instead); programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests are linked dynamically and run here, through qemu-user. They name
# the target's loader and libraries where Debian's cross packages put them.
# (qemu's -L would find them too, but it also shows the program that
# directory in place of "/", so that opening "/tmp" a component at a time
# fails.)
set(TRAWLET_TEST_LINK_OPTIONS -Wl,--dynamic-linker=/usr/${_triple}/lib/ld-linux-aarch64.so.1
    -Wl,-rpath,/usr/${_triple}/lib)
find_program(TRAWLET_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TRAWLET_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAWLET_QEMU_AARCH64})
endif()
