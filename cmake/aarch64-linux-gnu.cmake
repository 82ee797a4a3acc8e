# Cross-build for Linux arm64 (aarch64) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# `npm run build:arm64` does this and leaves build-arm64/kelvara.node;
# `npm run test:arm64` also builds the C++ tests and runs them under qemu.
#
# KELVARA_ARM64_SYSROOT: a directory holding Debian's arm64 packages unpacked
# (GoogleTest, MPFR, GMP for the tests; scripts/arm64.js makes one inside the
# build directory). The C library and libstdc++ come with the cross compiler
# in /usr/aarch64-linux-gnu. Programs built here run under
# `qemu-aarch64 -L /usr/aarch64-linux-gnu`, which ctest uses for the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(kelvara_arm64_target aarch64-linux-gnu)
find_program(CMAKE_CXX_COMPILER NAMES ${kelvara_arm64_target}-g++ ${kelvara_arm64_target}-g++-12 REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${kelvara_arm64_target}-gcc ${kelvara_arm64_target}-gcc-12)

set(CMAKE_FIND_ROOT_PATH /usr/${kelvara_arm64_target})
if(KELVARA_ARM64_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KELVARA_ARM64_SYSROOT})
  # Debian puts the arm64 libraries in lib/aarch64-linux-gnu, where CMake
  # looks by itself once CMAKE_LIBRARY_ARCHITECTURE names it.
  set(CMAKE_LIBRARY_ARCHITECTURE ${kelvara_arm64_target})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and gtest_discover_tests, which lists each test program's tests at
# build time) runs the arm64 programs through qemu; the libraries of the
# sysroot reach the emulated loader by its own environment, not qemu's.
find_program(KELVARA_QEMU_AARCH64 qemu-aarch64)
if(KELVARA_QEMU_AARCH64)
  set(kelvara_qemu_library_path /usr/${kelvara_arm64_target}/lib)
  if(KELVARA_ARM64_SYSROOT)
    set(kelvara_qemu_library_path ${KELVARA_ARM64_SYSROOT}/usr/lib/${kelvara_arm64_target}:${kelvara_qemu_library_path})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARA_QEMU_AARCH64} -L /usr/${kelvara_arm64_target}
    -E LD_LIBRARY_PATH=${kelvara_qemu_library_path})
endif()
