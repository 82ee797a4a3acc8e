// The part of GoogleTest's interface that test/kernels/batch_test.cpp uses,
// for its build for WebAssembly (test/wasm), where no GoogleTest library is
// installed: TEST, TEST_P with INSTANTIATE_TEST_SUITE_P over ValuesIn,
// EXPECT_ and ASSERT_ TRUE, FALSE, EQ, NE, LE, GE with messages streamed
// after them, and AssertionResult. Written for these tests alone, without
// exceptions: a failed ASSERT_ returns from the test's body, as GoogleTest's
// do. main() is in gtest_subset_main.cpp; it runs every test of every
// instantiation and prints one summary line.
#ifndef KELVARA_TEST_WASM_GTEST_SUBSET_H
#define KELVARA_TEST_WASM_GTEST_SUBSET_H

#include <cstdio>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing {

// The verdict of one check plus the text to print if it failed. The conversion to bool is
// explicit, so a result works as an if condition but never slips into arithmetic or a bool
// parameter.
class AssertionResult {
public:
    explicit AssertionResult(bool ok) : ok_(ok) {}
    explicit operator bool() const { return ok_; }
    char const* message() const { return message_.c_str(); }
    // Formats each value in a stream of its own, so a manipulator such as std::hex does not carry
    // over to the next value.
    template <class T> AssertionResult& operator<<(T const& value) {
        std::ostringstream text;
        text << value;
        message_ += text.str();
        return *this;
    }

private:
    bool ok_;
    std::string message_;
};
inline AssertionResult AssertionSuccess() { return AssertionResult(true); }
inline AssertionResult AssertionFailure() { return AssertionResult(false); }

// Holds a reference, so it is good only while the parameter vector lives; the instantiation builds
// one just for the namer's call.
template <class T> struct TestParamInfo {
    T const& param;
    std::size_t index;
};

template <class T> class TestWithParam {
public:
    using ParamType = T;
    virtual ~TestWithParam() = default;
    virtual void TestBody() = 0;
    T const& GetParam() const { return *current(); }
    // One slot per parameter type T, not per suite: suites with the same T share it, which works
    // because tests run one after another. It is null until an instantiation sets it, so
    // GetParam() must not be called earlier.
    static T const*& current() {
        static T const* param = nullptr;
        return param;
    }
};

// Copies the elements, so the container may be a temporary.
template <class Container> auto ValuesIn(Container const& values) {
    return std::vector<typename Container::value_type>(values.begin(), values.end());
}

namespace internal {

struct registry {
    std::vector<std::pair<std::string, std::function<void()>>> plain;
    std::vector<std::function<void()>> instantiations;
    // failures counts failed expectations, not failed tests: one body with three failing EXPECT_
    // lines adds 3 to failures and 1 to runs.
    long failures = 0, runs = 0;
    std::string running;
};
// A function-local static is built on first use, so registration objects in any translation unit
// can reach it during static initialisation, whatever their order.
inline registry& tests() {
    static registry r;
    return r;
}

// One failed expectation: printed, with what was streamed after it, when
// the statement ends.
class failure {
public:
    failure(char const* file, int line, char const* what, char const* detail) {
        text_ << file << ":" << line << ": " << tests().running << ": failed " << what;
        if (*detail != '\0') text_ << "\n  " << detail;
        text_ << "\n  ";
    }
    // Reporting waits for the destructor because the temporary dies at the end of the full
    // expression, after every << has run. Under ASSERT_ that is still before the test body is
    // left.
    ~failure() {
        ++tests().failures;
        std::printf("%s\n", text_.str().c_str());
    }
    template <class T> failure& operator<<(T const& value) {
        text_ << value;
        return *this;
    }

private:
    std::ostringstream text_;
};
// `return returning() = failure(...) << ...;` ends a void test body.
struct returning {
    // Assignment binds more loosely than <<, so the whole message is streamed first; the void
    // result is what a void function may return.
    void operator=(failure const&) const {}
};

// Keeps an AssertionResult's own message, which the bool overload has none of.
inline AssertionResult as_result(AssertionResult const& r) { return r; }
inline AssertionResult as_result(bool ok) { return AssertionResult(ok); }

template <class T> void show(std::ostream& out, T const& value) {
    if constexpr (requires { out << value; }) out << value;
    else out << "(a value that cannot be printed)";
}
// Operands are formatted only on failure: comparing 2 with 3 for equality gives "left: 2, right:
// 3".
template <class A, class B> AssertionResult compared(bool ok, A const& a, B const& b) {
    if (ok) return AssertionSuccess();
    std::ostringstream text;
    text << "left: ";
    show(text, a);
    text << ", right: ";
    show(text, b);
    return AssertionFailure() << text.str();
}

// A list for each suite type, read when an instantiation runs and not when it is registered, so
// TEST_P may come after INSTANTIATE_TEST_SUITE_P. Tests of a suite that is never instantiated do
// not run.
template <class Suite> std::vector<std::pair<std::string, std::function<void()>>>& param_tests() {
    static std::vector<std::pair<std::string, std::function<void()>>> tests;
    return tests;
}
template <class Suite> struct param_test_registration {
    param_test_registration(char const* name, std::function<void()> body) {
        param_tests<Suite>().emplace_back(name, std::move(body));
    }
};
template <class Suite> struct instantiation {
    using T = typename Suite::ParamType;
    template <class Namer> instantiation(char const* prefix, char const* suite, std::vector<T> params, Namer namer) {
        // The closure owns its copy of params, which keeps &params[i] valid through the bodies.
        // prefix and suite are copied as pointers only, so they must be string literals, as the
        // macro makes them.
        tests().instantiations.push_back([=] {
            for (std::size_t i = 0; i < params.size(); ++i) {
                Suite::current() = &params[i];
                std::string const param_name = namer(TestParamInfo<T>{params[i], i});
                for (auto const& [name, body] : param_tests<Suite>()) {
                    tests().running = std::string(prefix) + "/" + suite + "." + name + "/" + param_name;
                    std::printf("[ RUN      ] %s\n", tests().running.c_str());
                    // Flushed so that the name is already out if the body crashes.
                    std::fflush(stdout);
                    ++tests().runs;
                    body();
                }
            }
        });
    }
};
struct plain_registration {
    plain_registration(char const* name, std::function<void()> body) { tests().plain.emplace_back(name, std::move(body)); }
};

} // namespace internal
} // namespace testing

// The switch wrapper keeps an else after the macro from pairing with the if inside it. Declaring
// the result in the condition keeps it alive in the else branch, where its message is read. The
// expansion ends without a semicolon so that the caller can stream onto the failure.
#define KELVARA_GTEST_CHECK(result, what, on_failure)                                                                \
    switch (0)                                                                                                        \
    case 0:                                                                                                           \
    default:                                                                                                          \
        if (::testing::AssertionResult const kelvara_result_ = ::testing::internal::as_result(result))                \
            ;                                                                                                         \
        else                                                                                                          \
            on_failure ::testing::internal::failure(__FILE__, __LINE__, what, kelvara_result_.message())
// Passing a and b as arguments to a lambda evaluates each once, though they are both compared and
// printed.
#define KELVARA_GTEST_COMPARE(a, op, b, on_failure)                                                                  \
    KELVARA_GTEST_CHECK(([&](auto const& x_, auto const& y_) { return ::testing::internal::compared(x_ op y_, x_, y_); }(a, b)), \
                        #a " " #op " " #b, on_failure)
// Leaves only the enclosing function, which must return void: after a failed ASSERT_ in a helper
// or lambda, its caller carries on.
#define KELVARA_GTEST_RETURN return ::testing::internal::returning() =

#define EXPECT_TRUE(c) KELVARA_GTEST_CHECK((c), #c, )
// The ! turns an AssertionResult into a plain bool, so its message is not printed here.
#define EXPECT_FALSE(c) KELVARA_GTEST_CHECK(!(c), "!(" #c ")", )
#define ASSERT_TRUE(c) KELVARA_GTEST_CHECK((c), #c, KELVARA_GTEST_RETURN)
#define ASSERT_FALSE(c) KELVARA_GTEST_CHECK(!(c), "!(" #c ")", KELVARA_GTEST_RETURN)
#define EXPECT_EQ(a, b) KELVARA_GTEST_COMPARE(a, ==, b, )
#define EXPECT_NE(a, b) KELVARA_GTEST_COMPARE(a, !=, b, )
#define EXPECT_LE(a, b) KELVARA_GTEST_COMPARE(a, <=, b, )
#define EXPECT_GE(a, b) KELVARA_GTEST_COMPARE(a, >=, b, )
#define ASSERT_EQ(a, b) KELVARA_GTEST_COMPARE(a, ==, b, KELVARA_GTEST_RETURN)
#define ASSERT_NE(a, b) KELVARA_GTEST_COMPARE(a, !=, b, KELVARA_GTEST_RETURN)

// Declares the body, registers it, then opens the definition that the caller's braces complete.
// The body has external linkage, so a suite and name pair must be unique across the program.
#define TEST(suite, name)                                                                                            \
    void suite##_##name##_body();                                                                                     \
    ::testing::internal::plain_registration const suite##_##name##_registration(#suite "." #name, suite##_##name##_body); \
    void suite##_##name##_body()

// The test derives from the suite, so its body can use GetParam() and the suite's members. Each
// run builds a fresh object, and only its constructor, TestBody and destructor are called.
#define TEST_P(suite, name)                                                                                          \
    struct suite##_##name##_test : suite {                                                                            \
        void TestBody() override;                                                                                     \
    };                                                                                                                \
    ::testing::internal::param_test_registration<suite> const suite##_##name##_registration(#name, [] {              \
        suite##_##name##_test t;                                                                                      \
        t.TestBody();                                                                                                 \
    });                                                                                                               \
    void suite##_##name##_test::TestBody()

#define INSTANTIATE_TEST_SUITE_P(prefix, suite, params, namer)                                                       \
    ::testing::internal::instantiation<suite> const prefix##_##suite##_instantiation(#prefix, #suite, params, namer)

#endif
