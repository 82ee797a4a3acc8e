/**
 * Squared Euclidean distance Σ(a[i] − b[i])².
 * Float32Array: sequential binary32 sum. Int8Array: exact 32-bit integer sum
 * (wrapping modulo 2^32), converted to binary32.
 */
export function sqeuclidean(a: Float32Array, b: Float32Array): number
export function sqeuclidean(a: Int8Array, b: Int8Array): number

/**
 * Float32Array: 1 − Σ a[i]·b[i] in binary32, not clamped.
 * Int8Array: the cosine distance, the same number as `cosine`.
 */
export function inner(a: Float32Array, b: Float32Array): number
export function inner(a: Int8Array, b: Int8Array): number

/**
 * Cosine distance 1 − ((1/√aa)·ab)·(1/√bb) in binary32; 1 for empty vectors
 * and whenever the dot product is zero. Not clamped to [0, 2].
 */
export function cosine(a: Float32Array, b: Float32Array): number
export function cosine(a: Int8Array, b: Int8Array): number

/** Number of differing bits of two bit-packed vectors (8 dimensions per byte). */
export function hamming(a: Uint8Array, b: Uint8Array): number

/** 1 − |a ∧ b| / |a ∨ b| of two bit-packed vectors; 0 when neither has a set bit. */
export function jaccard(a: Uint8Array, b: Uint8Array): number

/** Kullback–Leibler divergence Σ a[i]·ln((a[i] + ε)/(b[i] + ε)), in nats, ε ≈ 1e-7. */
export function kullbackleibler(a: Float32Array, b: Float32Array): number

/** Jensen–Shannon divergence (not its square root), in nats. */
export function jensenshannon(a: Float32Array, b: Float32Array): number

declare const kelvara: {
  sqeuclidean: typeof sqeuclidean
  inner: typeof inner
  cosine: typeof cosine
  hamming: typeof hamming
  jaccard: typeof jaccard
  kullbackleibler: typeof kullbackleibler
  jensenshannon: typeof jensenshannon
}
export default kelvara
