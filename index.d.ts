// Types of the kelvara package. One overload per accepted typed array, and
// for the functions that take two types a generic one, so that a value of the
// union type (`Float32Array | Int8Array`, or a type parameter bounded by it)
// passed as both arguments type-checks. Any other pair (Float64Array, two
// different types) is a type error here and throws at run time.

declare namespace kelvara {
  /**
   * Squared Euclidean distance Σ(a[i] − b[i])².
   * Float32Array: sequential binary32 sum. Int8Array: exact 32-bit integer sum
   * (wrapping modulo 2^32, possible from 33,026 elements), converted to binary32.
   */
  function sqeuclidean(a: Float32Array, b: Float32Array): number
  function sqeuclidean(a: Int8Array, b: Int8Array): number
  function sqeuclidean<T extends Float32Array | Int8Array>(a: T, b: T): number

  /**
   * Float32Array: 1 − Σ a[i]·b[i] in binary32, not clamped.
   * Int8Array: the cosine distance, the same number as `cosine`.
   */
  function inner(a: Float32Array, b: Float32Array): number
  function inner(a: Int8Array, b: Int8Array): number
  function inner<T extends Float32Array | Int8Array>(a: T, b: T): number

  /**
   * Cosine distance 1 − ((1/√aa)·ab)·(1/√bb) in binary32; 1 for empty vectors
   * and whenever the dot product is zero. Not clamped to [0, 2]. Int8Array:
   * from exact 32-bit integer sums, which may wrap from 131,072 elements.
   */
  function cosine(a: Float32Array, b: Float32Array): number
  function cosine(a: Int8Array, b: Int8Array): number
  function cosine<T extends Float32Array | Int8Array>(a: T, b: T): number

  /**
   * Number of differing bits of two bit-packed vectors (8 dimensions per byte),
   * a 32-bit count that may wrap from 2^28 bytes.
   */
  function hamming(a: Uint8Array, b: Uint8Array): number

  /** 1 − |a ∧ b| / |a ∨ b| of two bit-packed vectors; 0 when neither has a set bit. */
  function jaccard(a: Uint8Array, b: Uint8Array): number

  /** Kullback–Leibler divergence Σ a[i]·ln((a[i] + ε)/(b[i] + ε)), in nats, ε ≈ 1e-7. */
  function kullbackleibler(a: Float32Array, b: Float32Array): number

  /** Jensen–Shannon divergence (not its square root), in nats. */
  function jensenshannon(a: Float32Array, b: Float32Array): number
}

// require('kelvara') is the addon's exports object itself; the ES module
// entry gives the same functions as named exports and the object as default.
export = kelvara
