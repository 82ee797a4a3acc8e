# WebAssembly (wasm32-wasi) with Debian's clang-14, lld-14, wasi-libc and
# libc++-14-dev-wasm32 (`npm run build:wasm`, scripts/wasm.js). The sysroot
# is /usr: Debian puts wasi-libc's headers in /usr/include/wasm32-wasi and its
# libraries in /usr/lib/wasm32-wasi, where clang's wasm32-wasi driver looks.
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_VERSION 1)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

set(KELVARA_WASM_CLANG_SUFFIX "-14" CACHE STRING "suffix of the clang and clang++ to use (\"\" for the unversioned ones)")
set(CMAKE_C_COMPILER clang${KELVARA_WASM_CLANG_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${KELVARA_WASM_CLANG_SUFFIX})
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_SYSROOT /usr)

# The compiler check links a program, which needs an entry point that a
# reactor module does not have; a static library needs none.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# CMake knows no WASI platform of its own: cmake/Platform/WASI.cmake is ours.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
