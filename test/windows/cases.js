'use strict'

// One body of cases for the Linux-against-Windows comparison (bits.test.js):
// all seven functions on seeded random inputs of many lengths, several
// distributions and views at several byte offsets, printed one result a line
// as the bit pattern of the returned number. Run unchanged by Linux Node.js
// and by Windows Node.js under Wine; the two outputs must be the same text.
//
//   node test/windows/cases.js
const kelvara = require('kelvara')

const lengths = [...Array.from({ length: 34 }, (_, n) => n), 47, 63, 64, 65, 100, 127, 128, 129, 255, 256, 257,
  511, 512, 513, 1000, 1023, 1024, 1025, 4099, 65537]

// A small seeded generator (mulberry32), seeded per case from its name, so
// that each case's input is fixed whatever cases come before it.
function generator(name) {
  let seed = 2166136261
  for (const c of name) seed = Math.imul(seed ^ c.charCodeAt(0), 16777619)
  return () => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

const bitsOf = new Float32Array(1)
const wordOf = new Uint32Array(bitsOf.buffer)
function fromBits(word) {
  wordOf[0] = word
  return bitsOf[0]
}

// Element generators for binary32, each taking the generator.
const f32Kinds = {
  // Mixed signs, one magnitude.
  uniform: (r) => 2 * r() - 1,
  // Magnitudes from 2^-60 to 2^60: sums that round at every step.
  wide: (r) => (r() < 0.5 ? -1 : 1) * (1 + r()) * 2 ** Math.floor(120 * r() - 60),
  // Any bit pattern: subnormals, infinities, NaNs and signed zeros among them.
  anybits: (r) => fromBits((r() * 4294967296) >>> 0),
  // Non-negative weights with zeros, as the divergences expect.
  weights: (r) => (r() < 0.15 ? 0 : r() * 2 ** Math.floor(-20 * r())),
  // Weights whose partner in b differs from them by a few parts in 2^24 or
  // less, so the divergences take logarithms of ratios close to 1.
  nearby: { element: (r) => r(), partner: (r, x) => x * (1 + (r() - 0.5) * 2 ** -(12 + Math.floor(14 * r()))) },
}
const f32Functions = ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon']

const i8Kinds = {
  anybyte: (r) => Math.floor(256 * r()) - 128,
  extremes: (r) => (r() < 0.5 ? -128 : 127),
  small: (r) => Math.floor(7 * r()) - 3,
}
const i8Functions = ['sqeuclidean', 'inner', 'cosine']

const u8Kinds = {
  anybyte: (r) => Math.floor(256 * r()),
  sparse: (r) => (r() < 0.9 ? 0 : 1 << Math.floor(8 * r())),
  full: () => 0xff,
}
const u8Functions = ['hamming', 'jaccard']

// A view of `n` elements starting `offset` elements into a larger buffer,
// so the kernels also read from addresses of every alignment.
function view(Type, n, offset, element, r) {
  const whole = new Type(n + offset + 3)
  const a = new Type(whole.buffer, offset * Type.BYTES_PER_ELEMENT, n)
  for (let i = 0; i < n; ++i) a[i] = element(r, i)
  return a
}

const out = new DataView(new ArrayBuffer(8))
function hex(value) {
  out.setFloat64(0, value)
  return out.getBigUint64(0).toString(16).padStart(16, '0')
}

const lines = []
function run(Type, kinds, functions) {
  for (const [kind, generate] of Object.entries(kinds)) {
    // A kind is an element generator, or one for a and one for b given a's element.
    const element = generate.element ?? generate
    for (const n of lengths) {
      const name = `${Type.name} ${kind} n=${n}`
      const r = generator(name)
      const offsetA = Math.floor(4 * r())
      const offsetB = Math.floor(4 * r())
      const a = view(Type, n, offsetA, element, r)
      const b = view(Type, n, offsetB, generate.partner ? (g, i) => generate.partner(g, a[i]) : element, r)
      for (const fn of functions)
        lines.push(`${fn} ${name} at ${offsetA},${offsetB}: ${hex(kelvara[fn](a, b))}`)
    }
  }
}
run(Float32Array, f32Kinds, f32Functions)
run(Int8Array, i8Kinds, i8Functions)
run(Uint8Array, u8Kinds, u8Functions)
process.stdout.write(lines.join('\n') + '\n')
