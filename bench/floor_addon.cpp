// The floor of any binding with kelvara's calling convention: a Node-API
// function that fetches its two arguments and their typed-array facts
// exactly as javascript/lib.cpp does (napi_get_cb_info, then
// napi_get_typedarray_info for each, with the same checks), computes
// nothing, and returns a fixed number that is not an integer: a small
// integer would come back without the heap number a real result costs.
// The JavaScript benchmark times kelvara's functions against it.
#include <node_api.h>

#include <cstddef>

namespace {

napi_value fail(napi_env env) {
    napi_throw_error(env, nullptr, "floor: two typed arrays of one type and length expected");
    return nullptr;
}

napi_value floor_call(napi_env env, napi_callback_info info) {
    std::size_t argc = 2;
    napi_value args[2];
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc != 2) return fail(env);
    napi_typedarray_type type_a, type_b;
    std::size_t length_a = 0, length_b = 0;
    void* data_a = nullptr;
    void* data_b = nullptr;
    napi_status const status_a = napi_get_typedarray_info(env, args[0], &type_a, &length_a, &data_a, nullptr, nullptr);
    napi_status const status_b = napi_get_typedarray_info(env, args[1], &type_b, &length_b, &data_b, nullptr, nullptr);
    if (status_a != napi_ok || status_b != napi_ok || type_a != type_b || length_a != length_b) return fail(env);
    napi_value result;
    if (napi_create_double(env, 0.25, &result) != napi_ok) return nullptr;
    return result;
}

} // namespace

NAPI_MODULE_INIT() {
    napi_property_descriptor const property = {"floor", nullptr, floor_call, nullptr, nullptr, nullptr, napi_default, nullptr};
    napi_define_properties(env, exports, 1, &property);
    return exports;
}
