# Cross-build for Windows x86-64 with Debian's mingw-w64 (win32 thread model):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# `npm run build:windows` does this and leaves build-windows/kelvara.node.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(kelvara_mingw_target x86_64-w64-mingw32)
# The -win32 compiler has no winpthreads, so the addon depends on nothing but
# Windows system libraries; the unsuffixed name is an alternative that may
# point at the posix-model compiler.
find_program(CMAKE_CXX_COMPILER NAMES ${kelvara_mingw_target}-g++-win32 ${kelvara_mingw_target}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${kelvara_mingw_target}-windres)
find_program(CMAKE_DLLTOOL NAMES ${kelvara_mingw_target}-dlltool REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${kelvara_mingw_target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

