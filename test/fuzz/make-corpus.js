'use strict'

// Writes the seed corpus of the fuzz targets, test/fuzz/corpus/<family>/, from
// the tricky shapes below; the files are committed, this is how they were
// made. Run: node test/fuzz/make-corpus.js
// The input format is described in fuzz_input.h: a 6-byte header (shape,
// offset of a, offset of b, a 24-bit count) and a body whose halves are the
// two vectors' patterns.
const fs = require('node:fs')
const path = require('node:path')

const raw = 0
const words = 1 // each element a binary16 word, decoded exactly
const unsignedWords = 2
const cyclic = 4
const long = 0x18 | cyclic

function input({ mode = raw, offsetA = 0, offsetB = 0, count = 0, a, b }) {
  const header = Buffer.from([mode, offsetA, offsetB, count & 0xff, (count >> 8) & 0xff, (count >> 16) & 0xff])
  if (a.length !== b.length) throw new Error('the two patterns must have one size')
  return Buffer.concat([header, a, b])
}

const f32 = (...values) => Buffer.from(new Float32Array(values).buffer)
const f64 = (...values) => Buffer.from(new Float64Array(values).buffer)
const u16 = (...values) => Buffer.from(new Uint16Array(values).buffer)
const bytes = (...values) => Buffer.from(values)
const f32bits = (...values) => Buffer.from(new Uint32Array(values).buffer)

// binary16 words of a few magnitudes, so that sums round at every step.
function wordRun(length, seed) {
  const out = []
  let x = seed
  for (let i = 0; i < length; ++i) {
    x = (x * 1103515245 + 12345) >>> 0
    out.push(0x2000 + ((x >>> 8) % 0x4000)) // 2^-7 to about 2^8, both signs below
    if (x & 0x80000000) out[i] |= 0x8000
  }
  return out
}
const randomBytes = (length, seed) => {
  const out = Buffer.alloc(length)
  let x = seed
  for (let i = 0; i < length; ++i) { x = (x * 1103515245 + 12345) >>> 0; out[i] = x >>> 24 }
  return out
}

// Lengths that meet every block and tail of a wide form: around 8, 16, 32, 64.
const lengths = [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65]

const seeds = {
  spatial: {
    'empty': input({ a: bytes(), b: bytes() }),
    'order-4096-1-1': input({ mode: words, a: u16(0x6c00, 0x3c00, 0x3c00), b: u16(0, 0, 0) }),
    'order-1-1-4096': input({ mode: words, a: u16(0x3c00, 0x3c00, 0x6c00), b: u16(0, 0, 0) }),
    'fma-tie-f32': input({ a: f32bits(0x3f800800, 0x3f800800), b: f32bits(0x3f800800, 0x3f800800) }),
    'fma-tie-f64': input({ a: f64(1 + 2 ** -27), b: f64(1 + 2 ** -27) }),
    'orthogonal': input({ mode: words, a: u16(0x3c00, 0), b: u16(0, 0x3c00) }),
    'opposite': input({ mode: words, a: u16(0x3c00, 0), b: u16(0xbc00, 0) }),
    'zero-vector': input({ a: f32(0, 0, 0, 0), b: f32(1, 2, 3, 4) }),
    'negative-zero-dot': input({ a: f32(-0, 1), b: f32(1, -0) }),
    'nan-last-f32': input({ a: f32(...new Array(16).fill(1), NaN), b: f32(...new Array(17).fill(2)) }),
    'nan-first-f32': input({ a: f32(NaN, ...new Array(16).fill(1)), b: f32(...new Array(17).fill(2)) }),
    'inf-f32': input({ a: f32(Infinity, 1, -Infinity), b: f32(1, Infinity, 1) }),
    'overflow-f32': input({ a: f32(3e38, 3e38, -3e38), b: f32(-3e38, 3e38, 3e38) }),
    'large-norms-f64': input({ a: f64(1e25, 1e-25), b: f64(1e25, 1e-25) }),
    'cancellation': input({ mode: words, a: u16(0x7bff, 0x3c00, 0xfbff, 0x3c00), b: u16(0, 0, 0, 0) }),
    'not-clamped-3-3': input({ mode: words, a: u16(0x4200, 0x4200), b: u16(0x4200, 0x4200) }),
    'misaligned-65': input({ mode: words, offsetA: 1, offsetB: 3, a: u16(...wordRun(65, 1)), b: u16(...wordRun(65, 2)) }),
    'cyclic-4095': input({ mode: words | cyclic, offsetA: 5, offsetB: 2, count: 4095,
      a: u16(...wordRun(37, 3)), b: u16(...wordRun(37, 4)) }),
    'cyclic-one-large-then-small': input({ mode: words | cyclic, count: 1000, a: u16(0x6c00, 0x3c00, 0x3c00, 0x3c00), b: u16(0, 0, 0, 0) }),
  },
  int8: {
    'empty': input({ a: bytes(), b: bytes() }),
    'sign-extension': input({ a: bytes(0x7f, 0x80), b: bytes(0x80, 0x7f) }),
    'every-byte': input({ a: Buffer.from(Array.from({ length: 256 }, (_, i) => i)), b: Buffer.from(Array.from({ length: 256 }, (_, i) => 255 - i)) }),
    'orthogonal': input({ a: bytes(1, 0), b: bytes(0, 1) }),
    'parallel': input({ a: bytes(2, 0), b: bytes(3, 0) }),
    'ones-1-1-1': input({ a: bytes(1, 1, 1), b: bytes(1, 1, 1) }),
    'misaligned-65': input({ offsetA: 7, offsetB: 1, a: randomBytes(65, 5), b: randomBytes(65, 6) }),
    'sqeuclidean-33025-no-wrap': input({ mode: long, count: 33025, a: bytes(0x7f), b: bytes(0x80) }),
    'sqeuclidean-33026-wraps': input({ mode: long, count: 33026, a: bytes(0x7f), b: bytes(0x80) }),
    'cosine-131071-no-wrap': input({ mode: long, count: 131071, a: bytes(0x80), b: bytes(0x80) }),
    'cosine-131072-wraps': input({ mode: long, count: 131072, a: bytes(0x80), b: bytes(0x80) }),
    'dot-wraps-to-zero': input({ mode: long, count: 262144, a: bytes(0x80), b: bytes(0x80) }),
    'cyclic-4095': input({ mode: cyclic, offsetA: 3, offsetB: 60, count: 4095, a: randomBytes(29, 7), b: randomBytes(29, 8) }),
  },
  binary: {
    'empty': input({ a: bytes(), b: bytes() }),
    'zeros': input({ a: bytes(0, 0, 0), b: bytes(0, 0, 0) }),
    'half-byte': input({ a: bytes(0xf0), b: bytes(0x0f) }),
    'jaccard-tie-1-3': input({ a: bytes(0x0c), b: bytes(0x0a) }),
    'equal': input({ a: bytes(0x5a, 0xff), b: bytes(0x5a, 0xff) }),
    'misaligned-65': input({ offsetA: 33, offsetB: 1, a: randomBytes(65, 9), b: randomBytes(65, 10) }),
    'ones-4095': input({ mode: cyclic, offsetA: 1, count: 4095, a: bytes(0xff), b: bytes(0x00) }),
    'long-all-set': input({ mode: long, offsetB: 63, count: 262143, a: bytes(0xff, 0xff), b: bytes(0xff, 0x00) }),
  },
  divergence: {
    'empty': input({ a: bytes(), b: bytes() }),
    'zeros': input({ a: f32(0, 0), b: f32(0, 0) }),
    'equal': input({ mode: unsignedWords, a: u16(...wordRun(17, 11)), b: u16(...wordRun(17, 11)) }),
    'distributions-65': input({ mode: unsignedWords, offsetA: 2, offsetB: 9, a: u16(...wordRun(65, 12)), b: u16(...wordRun(65, 13)) }),
    'ratio-overflows-f32': input({ a: f32(1e32), b: f32(0) }),
    'ratio-overflows-f64': input({ a: f64(1e32), b: f64(0) }),
    'ratio-underflows': input({ a: f32(0), b: f32(3e38) }),
    'mean-overflows': input({ a: f32(2e38), b: f32(2e38) }),
    'sum-beyond-binary32': input({ a: f64(6e38, 6e38, 6e38, 6e38), b: f64(2e38, 2e38, 2e38, 2e38) }),
    'negative': input({ a: f32(-1, 0.5), b: f32(0.5, 0.5) }),
    'minus-epsilon-f64': input({ a: f64(1), b: f64(-1e-7) }),
    'nan-and-inf': input({ a: f32(NaN, Infinity, 1), b: f32(1, Infinity, -Infinity) }),
    'cyclic-4095': input({ mode: unsignedWords | cyclic, offsetA: 1, offsetB: 14, count: 4095,
      a: u16(...wordRun(31, 14)), b: u16(...wordRun(31, 15)) }),
  },
  f16: {
    'empty': input({ a: bytes(), b: bytes() }),
    'exponent-31': input({ a: u16(0x7c00, 0xfc00, 0x7e00, 0x7fff), b: u16(0, 0x7c00, 0x7c00, 0x7fff) }),
    'subnormals': input({ a: u16(0x0001, 0x8001, 0x8002, 0x03ff, 0x0400), b: u16(0x3c00, 0x3c00, 0x3c00, 0x0001, 0x8000) }),
    'one-two-three': input({ a: u16(0x3c00, 0x4000, 0x4200), b: u16(0x4400, 0x4500, 0x4600) }),
    'order-4096-1-1': input({ a: u16(0x6c00, 0x3c00, 0x3c00), b: u16(0, 0, 0) }),
    'cosine-exponent-31': input({ a: u16(0x7c00, 0x0000), b: u16(0x3c00, 0x3c00) }),
    'divergence-finite-31': input({ a: u16(0x7e00, 0x7bff), b: u16(0x3c00, 0x0000) }),
    'misaligned-65': input({ offsetA: 1, offsetB: 30, a: u16(...wordRun(65, 16)), b: u16(...wordRun(65, 17)) }),
    'every-word-cyclic': input({ mode: cyclic, count: 4095, a: randomBytes(1024, 18), b: randomBytes(1024, 19) }),
  },
}

// Straight runs of every length in the list, for each family.
for (const n of lengths) {
  seeds.spatial[`length-${n}`] = input({ mode: words, offsetA: n % 16, a: u16(...wordRun(n, 20 + n)), b: u16(...wordRun(n, 40 + n)) })
  seeds.int8[`length-${n}`] = input({ offsetB: n % 64, a: randomBytes(n, 20 + n), b: randomBytes(n, 40 + n) })
  seeds.binary[`length-${n}`] = input({ offsetA: n % 64, a: randomBytes(n, 60 + n), b: randomBytes(n, 80 + n) })
  seeds.divergence[`length-${n}`] = input({ mode: unsignedWords, offsetB: n % 16, a: u16(...wordRun(n, 60 + n)), b: u16(...wordRun(n, 80 + n)) })
  seeds.f16[`length-${n}`] = input({ offsetA: n % 32, a: randomBytes(2 * n, 100 + n), b: randomBytes(2 * n, 120 + n) })
}

const root = path.join(__dirname, 'corpus')
for (const [family, files] of Object.entries(seeds)) {
  const dir = path.join(root, family)
  fs.rmSync(dir, { recursive: true, force: true })
  fs.mkdirSync(dir, { recursive: true })
  for (const [name, data] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), data)
}
console.log(`wrote ${Object.values(seeds).reduce((n, files) => n + Object.keys(files).length, 0)} seeds under ${root}`)
