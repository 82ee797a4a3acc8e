// The WebAssembly module's interface: a few plain functions over the kernel
// library, for the JavaScript side in wasm/binding.mjs, which checks the
// arguments, throws the addon's messages and moves vectors into this
// module's memory when they are not there already.
//
// The module imports nothing: no WASI call is reachable from here (the
// kernels read memory and compute; malloc grows the memory by itself), so a
// plain WebAssembly.instantiate(bytes) runs it in any engine. It is a
// reactor: _initialize runs the static constructors once (there are none
// today) and the exports below may then be called in any order.
//
// Every NaN result leaves as the one pattern 0x7FC00000. WebAssembly fixes
// neither the sign nor the payload of a NaN that an arithmetic instruction
// makes, so the pattern is set here, where the result is still a binary32
// word; a NaN moved through locals and returns keeps its bits.
#include "kernels/kelvara.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

#define KELVARA_WASM_EXPORT(name) extern "C" __attribute__((export_name(name), visibility("default")))

namespace kelvara {
namespace {

constexpr std::uint32_t canonical_nan = 0x7FC00000u;

std::uint32_t result_bits(float r) {
    std::uint32_t const bits = std::bit_cast<std::uint32_t>(r);
    return (bits & 0x7FFFFFFFu) > 0x7F800000u ? canonical_nan : bits;
}

metric_kernel kernel_of(int kind, int type) {
    metric_kernel kernel;
    capability_set used;
    find_kernel(static_cast<metric_kind>(kind), static_cast<datatype>(type),
                process_capabilities.load(std::memory_order_relaxed), &kernel, &used);
    return kernel;
}

} // namespace
} // namespace kelvara

// The kernel's result for (kind, type) on n elements at a and b, looked up
// on every call as the addon does; NaN when the pair has no kernel. (The
// JavaScript side calls kelvara_run below; the tests read kelvara_distance_bits.)
KELVARA_WASM_EXPORT("kelvara_distance") float kelvara_distance(int kind, int type, void const* a, void const* b,
                                                               std::size_t n) {
    kelvara::metric_kernel const kernel = kelvara::kernel_of(kind, type);
    float const r = kernel != nullptr ? kernel(a, b, n, n) : __builtin_nanf("");
    return std::bit_cast<float>(kelvara::result_bits(r));
}

// The same result's binary32 bits, as the module returns them: what
// JavaScript cannot see in a number (the tests read NaN patterns here).
KELVARA_WASM_EXPORT("kelvara_distance_bits") std::uint32_t kelvara_distance_bits(int kind, int type, void const* a,
                                                                                 void const* b, std::size_t n) {
    return std::bit_cast<std::uint32_t>(kelvara_distance(kind, type, a, b, n));
}

// The kernel that the lookup gives for (kind, type), as a function
// reference of the module (an index into its table of functions), or 0
// when there is none. Nothing in this module changes what the lookup
// finds: the capability word stays cap_portable, and the SIMD128 forms are
// chosen when the module is built. So the JavaScript side asks once for
// each pair and then calls kelvara_run with the kernel it was given, which
// spares every call the lookup (a call out of line, its results through
// memory): at 16 elements, a tenth of the time of a call.
KELVARA_WASM_EXPORT("kelvara_kernel") kelvara::metric_kernel kelvara_kernel(int kind, int type) {
    return kelvara::kernel_of(kind, type);
}

// That kernel's result on n elements at a and b, as kelvara_distance gives
// it. A reference that is not a kernel's traps (WebAssembly checks the
// table's bounds and the function's type at the call).
KELVARA_WASM_EXPORT("kelvara_run") float kelvara_run(kelvara::metric_kernel kernel, void const* a, void const* b,
                                                     std::size_t n) {
    return std::bit_cast<float>(kelvara::result_bits(kernel(a, b, n, n)));
}


// Room in the module's memory for vectors, 16-byte aligned; 0 when the
// memory cannot grow that far. May grow the memory, which detaches every
// JavaScript view of the old buffer.
KELVARA_WASM_EXPORT("kelvara_allocate") void* kelvara_allocate(std::size_t bytes) {
    if (bytes > SIZE_MAX - 15) return nullptr;
    return std::aligned_alloc(16, bytes == 0 ? 16 : (bytes + 15) & ~std::size_t{15});
}

KELVARA_WASM_EXPORT("kelvara_free") void kelvara_free(void* p) { std::free(p); }
