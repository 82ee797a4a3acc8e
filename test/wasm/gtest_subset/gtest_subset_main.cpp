// Runs what test/wasm/gtest_subset/gtest/gtest.h registered: the plain
// tests, then every instantiation of the parameterised ones. Prints each
// failure as it happens and one summary line, "N tests, M failures".
#include <gtest/gtest.h>

int main() {
    auto& r = testing::internal::tests();
    for (auto const& [name, body] : r.plain) {
        r.running = name;
        std::printf("[ RUN      ] %s\n", name.c_str());
        std::fflush(stdout);
        ++r.runs;
        body();
    }
    for (auto const& run : r.instantiations) run();
    std::printf("%ld tests, %ld failures\n", r.runs, r.failures);
    return r.failures == 0 ? 0 : 1;
}
