// The Node-API binding: the whole JavaScript-facing side of kelvara.
//
// Seven functions, each taking exactly two typed arrays of one type and one
// length and returning the kernel's binary32 result widened to a number.
// Misuse throws an Error with one of four fixed messages, tested in a fixed
// order. Nothing is allocated, copied or cached per call: the lookup runs on
// every call and the kernel reads the arrays where they lie.
#include "kernels/kelvara.h"

#include <node_api.h>

#if defined(_WIN32)
#define KELVARA_EXPORT __declspec(dllexport)
#else
#define KELVARA_EXPORT __attribute__((visibility("default")))
#endif

namespace kelvara {
namespace {

napi_value module_init(napi_env env, napi_value exports);

napi_module module_descriptor = {
    1,                // nm_version
    0,                // nm_flags
    "javascript/lib", // nm_filename
    module_init,      // nm_register_func
    "kelvara",        // nm_modname
    nullptr,          // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

napi_value throw_message(napi_env env, char const* message) {
    napi_throw_error(env, nullptr, message);
    return nullptr;
}

// Maps the three typed-array types that have kernels; false for the rest.
bool datatype_of(napi_typedarray_type type, datatype* out) {
    switch (type) {
    case napi_int8_array: *out = datatype_i8; return true;
    case napi_uint8_array: *out = datatype_b8; return true;
    case napi_float32_array: *out = datatype_f32; return true;
    default: return false;
    }
}

napi_value run_metric(napi_env env, napi_callback_info info, metric_kind kind) {
    // Room for two: a third argument still makes the reported count 3.
    std::size_t argc = 2;
    napi_value args[2];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 2)
        return throw_message(env, "Wrong number of arguments");

    napi_typedarray_type type_a, type_b;
    std::size_t length_a = 0, length_b = 0;
    void* data_a = nullptr;
    void* data_b = nullptr;
    napi_status const status_a = napi_get_typedarray_info(env, args[0], &type_a, &length_a, &data_a, nullptr, nullptr);
    napi_status const status_b = napi_get_typedarray_info(env, args[1], &type_b, &length_b, &data_b, nullptr, nullptr);
    if (status_a != napi_ok || status_b != napi_ok || type_a != type_b || length_a != length_b)
        return throw_message(env, "Both arguments must be typed arrays of matching types and dimensionality");

    datatype type;
    if (!datatype_of(type_a, &type))
        return throw_message(env, "Only `float32`, `int8` and `uint8` arrays are supported in JavaScript bindings");

    metric_kernel kernel;
    capability_set used;
    find_kernel(kind, type, process_capabilities.load(std::memory_order_relaxed), &kernel, &used);
    if (kernel == nullptr) return throw_message(env, "Unsupported datatype");

    distance_f32 const distance = kernel(data_a, data_b, length_a, length_b);
    napi_value result;
    if (napi_create_double(env, static_cast<double>(distance), &result) != napi_ok) return nullptr;
    return result;
}

napi_value api_sqeuclidean(napi_env env, napi_callback_info info) { return run_metric(env, info, metric_sqeuclidean); }
napi_value api_inner(napi_env env, napi_callback_info info) { return run_metric(env, info, metric_inner); }
napi_value api_cosine(napi_env env, napi_callback_info info) { return run_metric(env, info, metric_cosine); }
napi_value api_hamming(napi_env env, napi_callback_info info) { return run_metric(env, info, metric_hamming); }
napi_value api_jaccard(napi_env env, napi_callback_info info) { return run_metric(env, info, metric_jaccard); }
napi_value api_kullbackleibler(napi_env env, napi_callback_info info) {
    return run_metric(env, info, metric_kullbackleibler);
}
napi_value api_jensenshannon(napi_env env, napi_callback_info info) {
    return run_metric(env, info, metric_jensenshannon);
}

napi_value module_init(napi_env env, napi_value exports) {
    // napi_default: read-only, not enumerable, not configurable.
    napi_property_descriptor const properties[] = {
        {"sqeuclidean", nullptr, api_sqeuclidean, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"inner", nullptr, api_inner, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"cosine", nullptr, api_cosine, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"hamming", nullptr, api_hamming, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"jaccard", nullptr, api_jaccard, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"kullbackleibler", nullptr, api_kullbackleibler, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"jensenshannon", nullptr, api_jensenshannon, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, 7, properties);
    // After the properties: a failed definition still leaves detection done.
    process_capabilities.store(detect_capabilities(), std::memory_order_relaxed);
    return exports;
}

void register_module() { napi_module_register(&module_descriptor); }

} // namespace
} // namespace kelvara

// The one exported symbol: a data pointer to register_module that is itself
// the library's entry in its table of static initialisers, so registration
// runs while the library is being loaded. On ELF that table is .init_array;
// the Windows CRT runs the pointers of section .CRT$XCU.
extern "C" {
#if defined(_WIN32)
__attribute__((used, section(".CRT$XCU")))
#else
__attribute__((used, section(".init_array")))
#endif
KELVARA_EXPORT void (*_register_kelvara_)(void) = kelvara::register_module;
}

#include "javascript/host_binding.h"
