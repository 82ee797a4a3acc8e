// The straightforward forms of test/kernels/reference.h compiled with the
// flags under test (plain.cpp), in a namespace of their own so that they
// cannot be merged with the exact copies of the same inline functions.
#ifndef KELVARA_TEST_FLAGS_PLAIN_H
#define KELVARA_TEST_FLAGS_PLAIN_H

#include <cstddef>
#include <cstdint>

namespace kelvara::plain {

float sqeuclidean_f64(double const* a, double const* b, std::size_t n);
float inner_f64(double const* a, double const* b, std::size_t n);
float cosine_f64(double const* a, double const* b, std::size_t n);
float kullbackleibler_f64(double const* a, double const* b, std::size_t n);
float jensenshannon_f64(double const* a, double const* b, std::size_t n);
float sqeuclidean_f32(float const* a, float const* b, std::size_t n);
float inner_f32(float const* a, float const* b, std::size_t n);
float cosine_f32(float const* a, float const* b, std::size_t n);
float kullbackleibler_f32(float const* a, float const* b, std::size_t n);
float jensenshannon_f32(float const* a, float const* b, std::size_t n);
float sqeuclidean_i8(std::int8_t const* a, std::int8_t const* b, std::size_t n);
float cosine_i8(std::int8_t const* a, std::int8_t const* b, std::size_t n);
float hamming_b8(std::uint8_t const* a, std::uint8_t const* b, std::size_t n);
float jaccard_b8(std::uint8_t const* a, std::uint8_t const* b, std::size_t n);

} // namespace kelvara::plain

#endif
