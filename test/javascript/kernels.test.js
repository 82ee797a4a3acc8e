'use strict'

// The kernels as JavaScript sees them: Int8Array through "sqeuclidean",
// "inner" and "cosine", Uint8Array through "hamming" and "jaccard", and
// Float32Array through the divergences. Each is checked against worked values
// and against a plain JavaScript reference that reproduces the kernel's bits:
// exact integer sums wrapped with `| 0` like a 32-bit accumulator, and
// Math.fround after every binary32 step (an operation in binary64 followed by
// Math.fround gives the correctly rounded binary32 result for +, -, ×, / and
// the square root, since binary64 has more than twice binary32's precision).
const test = require('node:test')
const assert = require('node:assert/strict')
const kelvara = require('kelvara')

const fround = Math.fround
const fromBits = (bits) => new Float32Array(new Uint32Array([bits]).buffer)[0]

const { generator } = require('./random.js')

// --- The reference ---------------------------------------------------------

function sqeuclideanI8(a, b) {
  let s = 0
  for (let i = 0; i < a.length; ++i) {
    const d = a[i] - b[i]
    s = (s + d * d) | 0
  }
  return fround(s)
}

function cosineI8(a, b) {
  if (a.length === 0) return 1
  let ab = 0
  let aa = 0
  let bb = 0
  for (let i = 0; i < a.length; ++i) {
    ab = (ab + a[i] * b[i]) | 0
    aa = (aa + a[i] * a[i]) | 0
    bb = (bb + b[i] * b[i]) | 0
  }
  if (ab === 0) return 1
  const ra = fround(1 / fround(Math.sqrt(fround(aa))))
  const p = fround(ra * fround(ab))
  const rb = fround(1 / fround(Math.sqrt(fround(bb))))
  return fround(1 - fround(p * rb))
}

const popcount = (byte) => {
  let count = 0
  for (; byte !== 0; byte >>>= 1) count += byte & 1
  return count
}

function hammingB8(a, b) {
  let d = 0
  for (let i = 0; i < a.length; ++i) d = (d + popcount(a[i] ^ b[i])) | 0
  return fround(d)
}

function jaccardB8(a, b) {
  if (a.length === 0) return 0
  let both = 0
  let either = 0
  for (let i = 0; i < a.length; ++i) {
    both = (both + popcount(a[i] & b[i])) | 0
    either = (either + popcount(a[i] | b[i])) | 0
  }
  if (either === 0) return 0
  return fround(1 - fround(fround(both) / fround(either)))
}

// The binary64 value nearest 1e-7: the literal is that value.
const epsilon = 1e-7

// The divergences with Math.log in place of the kernels' binary32 logarithm.
// Besides the value they report the sum of the terms' magnitudes and the
// largest running sum, for the tolerance below.
function kullbackleiblerF32(a, b) {
  let s = 0
  let terms = 0
  let largest = 0
  for (let i = 0; i < a.length; ++i) {
    const L = fround(Math.log(fround((a[i] + epsilon) / (b[i] + epsilon))))
    const t = fround(L * a[i])
    s = fround(s + t)
    terms += Math.abs(t)
    largest = Math.max(largest, Math.abs(s))
  }
  return { value: s, terms, largest }
}

function jensenshannonF32(a, b) {
  let s = 0
  let terms = 0
  let largest = 0
  for (let i = 0; i < a.length; ++i) {
    const m = fround(fround(a[i] + b[i]) * 0.5) + epsilon
    const L1 = fround(Math.log(fround((a[i] + epsilon) / m)))
    const t1 = fround(L1 * a[i])
    s = fround(s + t1)
    const L2 = fround(Math.log(fround((b[i] + epsilon) / m)))
    const t2 = fround(L2 * b[i])
    s = fround(s + t2)
    terms += Math.abs(t1) + Math.abs(t2)
    largest = Math.max(largest, Math.abs(s))
  }
  return { value: fround(s * 0.5), terms: terms * 0.5, largest: largest * 0.5 }
}

// The last bits of a divergence depend on the binary32 logarithm, and
// Math.log rounded to binary32 may differ from the kernels' by an ulp of the
// logarithm. That moves a term by at most 2 of its ulps (the logarithm's ulp
// times the element, then the product's rounding), i.e. 2^-22 of its
// magnitude, and every later rounded addition by at most one more ulp of the
// running sum. So the results agree within 2^-23 · (2 Σ|term| + n · max|sum|).
function divergenceTolerance(reference, n) {
  return 2 ** -23 * (2 * reference.terms + n * reference.largest)
}

// --- Worked values -----------------------------------------------------------

const i8 = (...values) => new Int8Array(values)
const u8 = (...values) => new Uint8Array(values)
const f32 = (...values) => new Float32Array(values)
const filled = (Type, n, value) => new Type(n).fill(value)

function sameNumber(actual, expected, message) {
  // Object.is tells +0 from -0 and matches NaN with NaN.
  assert.ok(Object.is(actual, expected), `${message}: got ${actual}, expected ${expected}`)
}

test('Int8Array: worked values of "sqeuclidean", "inner" and "cosine"', () => {
  const cases = [
    ['sqeuclidean', i8(), i8(), 0],
    ['inner', i8(), i8(), 1],
    ['cosine', i8(), i8(), 1],
    // -128 is sign-extended: read as 128 the difference would be 1.
    ['sqeuclidean', i8(127), i8(-128), 65025],
    ['sqeuclidean', i8(-128), i8(127), 65025],
    ['sqeuclidean', i8(-128, 0, 127), i8(-128, 0, 127), 0],
    ['cosine', i8(0, 0), i8(5, -7), 1],
    ['inner', i8(0, 0), i8(0, 0), 1],
    ['cosine', i8(1, 0), i8(0, 1), 1],
    ['cosine', i8(1, 0), i8(-1, 0), 2],
    ['inner', i8(1, 0), i8(-1, 0), 2],
    ['cosine', i8(-128), i8(-128), 0],
    // The cosine distance of parallel vectors, not 1 - 6.
    ['inner', i8(2, 0), i8(3, 0), 0],
    ['cosine', i8(1, 1, 1), i8(1, 1, 1), 2 ** -24],
    ['cosine', i8(3, 3), i8(3, 3), -(2 ** -23)],
    ['inner', i8(3, 3), i8(3, 3), -(2 ** -23)],
    ['cosine', i8(1, 1), i8(1, 2), fromBits(0x3d523180)],
    ['cosine', i8(1, 2), i8(1, 1), fromBits(0x3d523190)],
    ['inner', i8(1, 1), i8(1, 2), fromBits(0x3d523180)],
    ['cosine', i8(1, 2, 3), i8(4, 5, 6), fround(0.025368154)],
  ]
  for (const [name, a, b, expected] of cases) sameNumber(kelvara[name](a, b), expected, `${name}([${a}], [${b}])`)
})

test('Int8Array: conversion and wrap-around of the 32-bit sums', () => {
  const cases = [
    // 33,025 · 65,025 = 2,147,450,625, the largest sum that cannot wrap,
    // rounded to binary32.
    ['sqeuclidean', filled(Int8Array, 33025, 127), filled(Int8Array, 33025, -128), 2147450624],
    // One more pair: the sum wraps to -2,147,451,646.
    ['sqeuclidean', filled(Int8Array, 33026, 127), filled(Int8Array, 33026, -128), -2147451648],
    ['sqeuclidean', filled(Int8Array, 33026, -128), filled(Int8Array, 33026, 127), -2147451648],
    // Wrapped right round: 66,052 · 65,025 - 2^32.
    ['sqeuclidean', filled(Int8Array, 66052, 127), filled(Int8Array, 66052, -128), 64004],
    ['cosine', filled(Int8Array, 131071, -128), filled(Int8Array, 131071, -128), 2 ** -23],
    ['inner', filled(Int8Array, 131071, -128), filled(Int8Array, 131071, -128), 2 ** -23],
    // aa and bb wrap to -2^31: a NaN square root.
    ['cosine', filled(Int8Array, 131072, -128), filled(Int8Array, 131072, -128), NaN],
    ['inner', filled(Int8Array, 131072, -128), filled(Int8Array, 131072, -128), NaN],
    // 2^32 wraps to 0: the zero test sees the wrapped dot product.
    ['cosine', filled(Int8Array, 262144, -128), filled(Int8Array, 262144, -128), 1],
  ]
  for (const [name, a, b, expected] of cases) sameNumber(kelvara[name](a, b), expected, `${name}, n = ${a.length}`)
  // Every length around each threshold, against the reference.
  for (const [x, y, threshold] of [[127, -128, 33026], [-128, -128, 131072], [-128, 127, 132105]])
    for (let n = threshold - 3; n <= threshold + 3; ++n) {
      const a = filled(Int8Array, n, x)
      const b = filled(Int8Array, n, y)
      sameNumber(kelvara.sqeuclidean(a, b), sqeuclideanI8(a, b), `sqeuclidean, n = ${n}, ${x} and ${y}`)
      sameNumber(kelvara.cosine(a, b), cosineI8(a, b), `cosine, n = ${n}, ${x} and ${y}`)
      sameNumber(kelvara.inner(b, a), cosineI8(b, a), `inner, n = ${n}, ${y} and ${x}`)
    }
})

test('Uint8Array: worked values of "hamming" and "jaccard"', () => {
  const cases = [
    ['hamming', u8(), u8(), 0],
    ['jaccard', u8(), u8(), 0],
    ['hamming', u8(0xff, 0x00), u8(0x0f, 0x00), 4],
    ['hamming', u8(0xf0), u8(0x0f), 8],
    ['jaccard', u8(0xf0), u8(0x0f), 1],
    // No set bit in either: +0, not NaN and not 1.
    ['hamming', u8(0, 0, 0), u8(0, 0, 0), 0],
    ['jaccard', u8(0, 0, 0), u8(0, 0, 0), 0],
    ['jaccard', u8(0x0c, 0xa0), u8(0x0c, 0xa0), 0],
    // I/U = 1/3: the binary32 quotient, then 1 minus it, a tie that goes to
    // the even value 0.6666666269302368, not 0.6666666865348816 (nearest 2/3).
    ['jaccard', u8(0x0c), u8(0x0a), 0.6666666269302368],
    ['jaccard', u8(0x0a), u8(0x0c), 0.6666666269302368],
  ]
  for (const [name, a, b, expected] of cases) sameNumber(kelvara[name](a, b), expected, `${name}([${a}], [${b}])`)
  // 16,777,217 differing bits convert to 16,777,216.
  const ones = filled(Uint8Array, 2097153, 0xff)
  ones[2097152] = 0x01
  const zeros = new Uint8Array(2097153)
  sameNumber(kelvara.hamming(ones, zeros), 16777216, 'hamming of 16,777,217 bits')
  sameNumber(kelvara.hamming(zeros, ones), 16777216, 'hamming of 16,777,217 bits, swapped')
  sameNumber(kelvara.jaccard(ones, ones), 0, 'jaccard of 16,777,217 bits with themselves')
})

test('every pair of byte values', () => {
  const a = new Int8Array(1)
  const b = new Int8Array(1)
  const x = new Uint8Array(1)
  const y = new Uint8Array(1)
  for (let i = 0; i < 256; ++i)
    for (let j = 0; j < 256; ++j) {
      a[0] = i
      b[0] = j
      x[0] = i
      y[0] = j
      const d = a[0] - b[0]
      if (kelvara.sqeuclidean(a, b) !== d * d) assert.fail(`sqeuclidean(${a[0]}, ${b[0]})`)
      const cosine = cosineI8(a, b)
      if (!Object.is(kelvara.cosine(a, b), cosine)) assert.fail(`cosine(${a[0]}, ${b[0]})`)
      if (!Object.is(kelvara.inner(a, b), cosine)) assert.fail(`inner(${a[0]}, ${b[0]})`)
      if (kelvara.hamming(x, y) !== popcount(i ^ j)) assert.fail(`hamming(${i}, ${j})`)
      if (!Object.is(kelvara.jaccard(x, y), jaccardB8(x, y))) assert.fail(`jaccard(${i}, ${j})`)
    }
})

// --- Tails, offsets and random vectors ----------------------------------------

function randomByte(random) {
  const extremes = [-128, -127, 127, 0, -1, 1]
  return random() < 0.5 ? extremes[Math.floor(random() * extremes.length)] : Math.floor(random() * 256) - 128
}

test('Int8Array and Uint8Array: tails of every length at every offset, against the reference', () => {
  // Views of n bytes at byte offsets 0 to 7 into buffers whose other bytes are
  // extremes that would change every result if they were read.
  const random = generator(1)
  for (let n = 0; n <= 200; ++n)
    for (let offset = 0; offset < 8; ++offset) {
      const aBuffer = new ArrayBuffer(n + 16)
      const bBuffer = new ArrayBuffer(n + 16)
      new Int8Array(aBuffer).fill(127)
      new Int8Array(bBuffer).fill(-128)
      const a = new Int8Array(aBuffer, offset, n)
      const b = new Int8Array(bBuffer, offset, n)
      for (let i = 0; i < n; ++i) a[i] = randomByte(random)
      for (let i = 0; i < n; ++i) b[i] = randomByte(random)
      const where = `n = ${n}, offset ${offset}`
      sameNumber(kelvara.sqeuclidean(a, b), sqeuclideanI8(a, b), `sqeuclidean, ${where}`)
      sameNumber(kelvara.cosine(a, b), cosineI8(a, b), `cosine, ${where}`)
      sameNumber(kelvara.inner(a, b), cosineI8(a, b), `inner, ${where}`)
      const x = new Uint8Array(aBuffer, offset, n)
      const y = new Uint8Array(bBuffer, offset, n)
      sameNumber(kelvara.hamming(x, y), hammingB8(x, y), `hamming, ${where}`)
      sameNumber(kelvara.jaccard(x, y), jaccardB8(x, y), `jaccard, ${where}`)
    }
})

test('Int8Array and Uint8Array: random vectors of many lengths, against the reference', () => {
  const random = generator(2)
  for (let n = 1; n < 70000; n += 1 + Math.floor(n / 3)) {
    const a = new Int8Array(n)
    const b = new Int8Array(n)
    for (let i = 0; i < n; ++i) a[i] = randomByte(random)
    for (let i = 0; i < n; ++i) b[i] = randomByte(random)
    sameNumber(kelvara.sqeuclidean(a, b), sqeuclideanI8(a, b), `sqeuclidean, n = ${n}`)
    sameNumber(kelvara.cosine(a, b), cosineI8(a, b), `cosine, n = ${n}`)
    sameNumber(kelvara.inner(a, b), cosineI8(a, b), `inner, n = ${n}`)
    const x = new Uint8Array(a.buffer)
    const y = new Uint8Array(b.buffer)
    sameNumber(kelvara.hamming(x, y), hammingB8(x, y), `hamming, n = ${n}`)
    sameNumber(kelvara.jaccard(x, y), jaccardB8(x, y), `jaccard, n = ${n}`)
  }
})

// --- Divergences ---------------------------------------------------------------

test('Float32Array: results of the divergences that do not depend on the logarithm', () => {
  const cases = [
    ['kullbackleibler', f32(), f32(), 0],
    ['jensenshannon', f32(), f32(), 0],
    ['kullbackleibler', f32(0), f32(0), 0],
    ['jensenshannon', f32(0), f32(0), 0],
    ['kullbackleibler', f32(0.25, 0.5, 0.25), f32(0.25, 0.5, 0.25), 0],
    ['jensenshannon', f32(0.25, 0.5, 0.25), f32(0.25, 0.5, 0.25), 0],
    // 0 times a finite logarithm is a zero.
    ['kullbackleibler', f32(0, 0.5), f32(1, 0.5), 0],
    // (1e32 + ε)/ε narrows to +inf before the logarithm.
    ['kullbackleibler', f32(1e32), f32(0), Infinity],
    // ε/3e38 narrows to zero: 0 · -inf.
    ['kullbackleibler', f32(0), f32(3e38), NaN],
    // The binary32 mean of 2e38 and 2e38 overflows: both logarithms are -inf.
    ['jensenshannon', f32(2e38), f32(2e38), -Infinity],
    ['kullbackleibler', f32(Infinity), f32(Infinity), NaN],
    ['kullbackleibler', f32(-1), f32(1), NaN],
    ['jensenshannon', f32(0.5, NaN), f32(0.5, 0.5), NaN],
  ]
  for (const [name, a, b, expected] of cases) sameNumber(kelvara[name](a, b), expected, `${name}([${a}], [${b}])`)
})

test('Float32Array: equal vectors, and zeros against anything positive, give exactly 0 at every length', () => {
  // Every ratio is exactly 1 (its logarithm +0), or the element of a is 0 and
  // its term a zero: the result is +0 whatever the logarithm's last bits.
  const random = generator(3)
  for (let n = 0; n <= 300; n += 1 + Math.floor(n / 10)) {
    const a = new Float32Array(n)
    for (let i = 0; i < n; ++i) a[i] = random() < 0.2 ? 0 : random() * 10 ** (Math.floor(random() * 20) - 10)
    const zeros = a.map((x) => (random() < 0.5 ? 0 : x))
    sameNumber(kelvara.kullbackleibler(a, a), 0, `kullbackleibler of equal vectors, n = ${n}`)
    sameNumber(kelvara.jensenshannon(a, a), 0, `jensenshannon of equal vectors, n = ${n}`)
    sameNumber(kelvara.kullbackleibler(zeros, a), 0, `kullbackleibler, zeros in a, n = ${n}`)
  }
})

test('Float32Array: divergences near the reference at many lengths and offsets', () => {
  const random = generator(4)
  const kinds = [
    () => random(), // probabilities
    () => random() * 4e-7, // near ε
    () => (random() < 0.3 ? 0 : random()), // zeros
    () => 2 ** (Math.floor(random() * 200) - 100) * (1 + random()), // wide range, every ratio finite
  ]
  for (let n = 0; n <= 400; n += 1 + Math.floor(n / 8))
    for (const [k, draw] of kinds.entries()) {
      const offset = n % 5
      const a = new Float32Array(new ArrayBuffer(4 * (n + 8)), 4 * offset, n)
      const b = new Float32Array(new ArrayBuffer(4 * (n + 8)), 4 * offset, n)
      for (let i = 0; i < n; ++i) a[i] = draw()
      for (let i = 0; i < n; ++i) b[i] = random() < 0.1 ? a[i] : draw()
      for (const [name, reference] of [['kullbackleibler', kullbackleiblerF32], ['jensenshannon', jensenshannonF32]]) {
        const expected = reference(a, b)
        const actual = kelvara[name](a, b)
        assert.equal(fround(actual), actual, `${name} returns a binary32 value`)
        const tolerance = divergenceTolerance(expected, n)
        assert.ok(Math.abs(actual - expected.value) <= tolerance,
          `${name}, n = ${n}, kind ${k}: got ${actual}, expected ${expected.value} within ${tolerance}`)
      }
    }
})

// --- Pairs without a kernel ------------------------------------------------------

test('"Unsupported datatype" for the pairs without a kernel, whatever the length and values', () => {
  const without = [
    [Int8Array, ['hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']],
    [Uint8Array, ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon']],
    [Float32Array, ['hamming', 'jaccard']],
  ]
  for (const [Type, names] of without)
    for (const name of names)
      for (const n of [0, 1, 7, 33026]) {
        const a = new Type(n).fill(1)
        const b = new Type(n).fill(2)
        assert.throws(() => kelvara[name](a, b), (error) => {
          assert.equal(error.constructor, Error)
          assert.equal(error.message, 'Unsupported datatype')
          return true
        }, `${name}(${Type.name}), n = ${n}`)
      }
})
