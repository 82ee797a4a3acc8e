'use strict'

// What the WebAssembly build guarantees of NaN results: which results are
// NaN is the native build's (bits.test.js compares them on the shared case
// file), and every NaN result leaves the module as the one pattern
// 0x7FC00000, whatever NaN the arithmetic made (WebAssembly leaves the sign
// and payload of those open). A JavaScript number cannot show a NaN's bits,
// so this test reads them where they are still a binary32 word: from the
// module's kelvara_distance_bits, on inputs that make NaN in each kernel by
// each route (a NaN element of either sign and any payload, ∞ - ∞, 0 · ∞,
// a wrapped negative norm, the logarithm of a negative ratio), for all
// twenty kernels, the binary64 and binary16 ones included, which the
// module's lookup serves though no typed array reaches them.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const { files } = require('./files.js')

const skip = fs.existsSync(files.wasm) ? false : `run \`npm run build:wasm\` first (missing ${files.wasm})`
const canonical = 0x7fc00000

function instance() {
  const { exports } = new WebAssembly.Instance(new WebAssembly.Module(fs.readFileSync(files.wasm)), {})
  exports._initialize()
  return exports
}

// Elements of each datatype from numbers, or from raw bit patterns given as
// { bits } (binary32 words for f32, 64-bit words as BigInt for f64, binary16
// words for f16).
const kinds = { e: 101, i: 105, c: 99, b: 98, j: 106, k: 107, s: 115 }
const types = {
  f64: { code: 1, size: 8, write: (view, i, x) => (typeof x === 'bigint' ? view.setBigUint64(8 * i, x, true) : view.setFloat64(8 * i, x, true)) },
  f32: { code: 2, size: 4, write: (view, i, x) => (typeof x === 'object' ? view.setUint32(4 * i, x.bits, true) : view.setFloat32(4 * i, x, true)) },
  f16: { code: 3, size: 2, write: (view, i, x) => view.setUint16(2 * i, x, true) },
  i8: { code: 4, size: 1, write: (view, i, x) => view.setInt8(i, x) },
}

const negativeNaN = { bits: 0xffc00000 }
const payloadNaN = { bits: 0x7f812345 }
const signalling = { bits: 0xff800001 }
const cases = [
  // binary32: NaN elements of every sign and payload, and NaN made by arithmetic.
  ...['e', 'i', 'c', 'k', 's'].flatMap((kind) => [
    [kind, 'f32', [negativeNaN, 1], [1, 1]],
    [kind, 'f32', [1, 2], [3, payloadNaN]],
    [kind, 'f32', [signalling], [signalling]],
  ]),
  ['e', 'f32', [Infinity, 1], [Infinity, 1]], // ∞ - ∞
  ['i', 'f32', [Infinity, -Infinity], [1, 1]], // ∞ + -∞
  ['c', 'f32', [Infinity, 0], [Infinity, 1]], // ∞/∞ in the finish
  ['k', 'f32', [-1, 1], [1, 1]], // ln of a negative ratio
  ['s', 'f32', [-1, 0.5], [0.25, 0.5]],
  ['k', 'f32', [Infinity], [Infinity]],
  // binary64, through the lookup alone.
  ...['e', 'i', 'c', 'k', 's'].map((kind) => [kind, 'f64', [0xfff8000000000001n, 1], [1, 2]]),
  ['e', 'f64', [Infinity], [Infinity]],
  ['k', 'f64', [-1], [1]],
  // binary16: no word decodes to NaN; the divergences' negative ratios do.
  ['k', 'f16', [0xbc00], [0x3c00]],
  ['s', 'f16', [0x8002], [0x3c00]],
  // int8: squared norms that wrap negative have a NaN root.
  ['c', 'i8', new Array(131072).fill(-128), new Array(131072).fill(-128)],
  ['i', 'i8', new Array(131072).fill(-128), new Array(131072).fill(-128)],
]

test('every NaN result of every kernel leaves the module as 0x7FC00000', { skip }, () => {
  const k = instance()
  const largest = Math.max(...cases.map(([, type, a]) => a.length * types[type].size))
  const pa = k.kelvara_allocate(largest)
  const pb = k.kelvara_allocate(largest)
  for (const [kind, type, a, b] of cases) {
    const at = (p) => new DataView(k.memory.buffer, p)
    a.forEach((x, i) => types[type].write(at(pa), i, x))
    b.forEach((x, i) => types[type].write(at(pb), i, x))
    const bits = k.kelvara_distance_bits(kinds[kind], types[type].code, pa, pb, a.length) >>> 0
    assert.equal(bits.toString(16), canonical.toString(16), `${kind} ${type} [${a.slice(0, 4)}] [${b.slice(0, 4)}]`)
  }
})

test('results that are not NaN leave the module with their own bits', { skip }, () => {
  const k = instance()
  const p = k.kelvara_allocate(16)
  const f32 = new Float32Array(k.memory.buffer, p, 4)
  const check = (a, b, expected) => {
    f32.set([...a, ...b])
    const bits = k.kelvara_distance_bits(kinds.c, types.f32.code, p, p + 4 * a.length, a.length) >>> 0
    assert.equal(bits.toString(16), expected.toString(16))
  }
  check([1, 1], [1, 2], 0x3d523180)
  check([1, 2], [1, 1], 0x3d523190)
  check([3, 3], [3, 3], 0xb4000000) // -2^-23: the sign of a negative result stays
  check([1, 0], [0, 1], 0x3f800000)
})
