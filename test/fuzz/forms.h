// The forms of a kernel that the fuzz targets hold against the reference:
// every one this processor can run. Each must give the reference's bits.
#ifndef KELVARA_TEST_FUZZ_FORMS_H
#define KELVARA_TEST_FUZZ_FORMS_H

#include "kernels/kelvara.h"
#include "test/fuzz/fuzz_input.h"

#if __has_include("kernels/dispatch.h")
#include "kernels/dispatch.h"
#define KELVARA_FUZZ_FORMS 1
#endif

namespace kelvara::fuzz {

struct form {
    char const* name;
    metric_kernel kernel;
};

constexpr std::size_t max_forms = 16;

struct form_list {
    form items[max_forms];
    std::size_t count;
};

// Adds a form unless it is null or already listed under another name.
inline void add(form_list* list, char const* name, metric_kernel kernel) {
    if (kernel == nullptr) return;
    for (std::size_t i = 0; i < list->count; ++i)
        if (list->items[i].kernel == kernel) return;
    if (list->count < max_forms) list->items[list->count++] = {name, kernel};
}

#if defined(KELVARA_FUZZ_FORMS)
// The kernels with forms for wider instruction sets (kernels/dispatch.h), each
// form callable directly. "inner" of signed 8-bit vectors is the cosine. The
// binary64 and binary32 spatial kernels have one form, the lookup's.
struct isa_forms {
    metric_kind kind;
    datatype type;
    metric_kernel level[isa_level_count];
};

#if KELVARA_WIDE_FORMS
#define KELVARA_FUZZ_LEVELS(name) {baseline::name, avx2::name, avx512::name}
#define KELVARA_FUZZ_LEVELS_TO_AVX2(name) {baseline::name, avx2::name, nullptr}
#else
#define KELVARA_FUZZ_LEVELS(name) {baseline::name}
#define KELVARA_FUZZ_LEVELS_TO_AVX2(name) {baseline::name}
#endif

inline isa_forms const isa_form_table[] = {
    {metric_sqeuclidean, datatype_i8, KELVARA_FUZZ_LEVELS(sqeuclidean_i8)},
    {metric_cosine, datatype_i8, KELVARA_FUZZ_LEVELS(cosine_i8)},
    {metric_inner, datatype_i8, KELVARA_FUZZ_LEVELS(cosine_i8)},
    {metric_hamming, datatype_b8, KELVARA_FUZZ_LEVELS(hamming_b8)},
    {metric_jaccard, datatype_b8, KELVARA_FUZZ_LEVELS(jaccard_b8)},
    {metric_kullbackleibler, datatype_f64, KELVARA_FUZZ_LEVELS(kullbackleibler_f64)},
    {metric_jensenshannon, datatype_f64, KELVARA_FUZZ_LEVELS(jensenshannon_f64)},
    {metric_kullbackleibler, datatype_f32, KELVARA_FUZZ_LEVELS(kullbackleibler_f32)},
    {metric_jensenshannon, datatype_f32, KELVARA_FUZZ_LEVELS(jensenshannon_f32)},
    {metric_kullbackleibler, datatype_f16, KELVARA_FUZZ_LEVELS(kullbackleibler_f16)},
    {metric_jensenshannon, datatype_f16, KELVARA_FUZZ_LEVELS(jensenshannon_f16)},
    {metric_sqeuclidean, datatype_f16, KELVARA_FUZZ_LEVELS_TO_AVX2(sqeuclidean_f16)},
    {metric_inner, datatype_f16, KELVARA_FUZZ_LEVELS_TO_AVX2(inner_f16)},
    {metric_cosine, datatype_f16, KELVARA_FUZZ_LEVELS_TO_AVX2(cosine_f16)},
};

#undef KELVARA_FUZZ_LEVELS
#undef KELVARA_FUZZ_LEVELS_TO_AVX2

inline char const* const isa_level_names[isa_level_count] = {"baseline", "avx2", "avx512"};
#endif

// What the binding calls (the lookup under the detected capabilities), what
// the lookup gives under cap_portable alone (detection must change neither
// the kernel's bits nor, by the lookup's contract, the kernel), and every
// instruction-set form of it that this processor can run.
inline form_list forms_of(metric_kind kind, datatype type) {
    form_list list{};
    metric_kernel kernel;
    capability_set used;
    find_kernel(kind, type, detect_capabilities(), &kernel, &used);
    add(&list, "lookup", kernel);
    find_kernel(kind, type, cap_portable, &kernel, &used);
    add(&list, "lookup(portable)", kernel);
#if defined(KELVARA_FUZZ_FORMS)
    int const runnable = static_cast<int>(detect_isa_level());
    for (isa_forms const& entry : isa_form_table) {
        if (entry.kind != kind || entry.type != type) continue;
        for (int level = 0; level <= runnable && level < isa_level_count; ++level)
            add(&list, isa_level_names[level], entry.level[level]);
    }
#endif
    return list;
}

// The names of the forms held against the reference, for the log of a run.
inline void describe_forms(metric_kind kind, datatype type, char const* name) {
    form_list const list = forms_of(kind, type);
    std::fprintf(stderr, "%s:", name);
    for (std::size_t i = 0; i < list.count; ++i) std::fprintf(stderr, " %s", list.items[i].name);
    std::fprintf(stderr, "\n");
}

// The forms of (kind, type), found once per process: detection asks the
// processor, which can cost microseconds under a hypervisor.
inline form_list const& forms_for(metric_kind kind, datatype type) {
    static form_list table[6][128];
    static bool found[6][128];
    int const row = static_cast<int>(type), column = static_cast<int>(kind) & 127;
    if (!found[row][column]) {
        table[row][column] = forms_of(kind, type);
        found[row][column] = true;
    }
    return table[row][column];
}

// Runs every form of (kind, type) on a and b and requires the reference's
// result.
inline void check(metric_kind kind, datatype type, char const* name, void const* a, void const* b, std::size_t n,
                  float expected) {
    form_list const& forms = forms_for(kind, type);
    if (forms.count == 0) {
        std::fprintf(stderr, "%s: the lookup has no kernel\n", name);
        std::abort();
    }
    for (std::size_t i = 0; i < forms.count; ++i)
        require_same(name, forms.items[i].name, forms.items[i].kernel(a, b, n, n), expected, n);
}

} // namespace kelvara::fuzz

#endif
