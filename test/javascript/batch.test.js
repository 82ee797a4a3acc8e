'use strict'

// kelvara/batch against the pairwise kernels, for all twenty of them: every
// form (flat, rows, caller output, collection built in pieces, promises) and
// thread count must give, distance by distance, the bits that the pairwise
// kernel gives for the two vectors. The references: the package's own
// pairwise functions for Float32Array, Int8Array and Uint8Array; for binary16
// the binary32 function on the decoded words (each binary16 kernel performs
// its binary32 twin's steps on them); for binary64 a plain JavaScript form of
// the kernels' steps (binary64 is JavaScript's own number, Math.fround
// narrows), except the binary64 divergences, whose binary32 logarithm
// JavaScript does not have: those are held to a tolerance and to agreement
// between every form. NaN results must be the one pattern 0x7FC00000.
const test = require('node:test')
const assert = require('node:assert/strict')
const kelvara = require('kelvara')
// Where the package runs as WebAssembly (the suite run against the
// fallback), kelvara/batch runs as WebAssembly too, and every test here holds
// for it as for the native half: its promise forms compute at the call and
// settle after it, so an abort before they settle still rejects them.
const batch = require('kelvara/batch')
const { cdist, cdistAsync, search, searchAsync, merge, Collection } = batch

const fround = Math.fround
const canonicalNaN = 0x7fc00000

const { generator } = require('./random.js')

// --- the element types and their references -------------------------------------------

// binary16 word to binary32 as the kernels decode it: exponent field 31 is
// an ordinary exponent (no infinity, no NaN).
function f16ToF32(word) {
  const sign = word & 0x8000 ? -1 : 1
  const exponent = (word >>> 10) & 31
  const mantissa = word & 1023
  return sign * (exponent === 0 ? mantissa * 2 ** -24 : (1024 + mantissa) * 2 ** (exponent - 25))
}

const sqrt32 = (x) => fround(Math.sqrt(fround(x)))

const f64Reference = {
  sqeuclidean(a, b) {
    let s = 0
    for (let i = 0; i < a.length; ++i) s += (a[i] - b[i]) * (a[i] - b[i])
    return fround(s)
  },
  inner(a, b) {
    let s = 0
    for (let i = 0; i < a.length; ++i) s += a[i] * b[i]
    return fround(1 - s)
  },
  cosine(a, b) {
    if (a.length === 0) return 1
    let ab = 0, aa = 0, bb = 0
    for (let i = 0; i < a.length; ++i) {
      ab += a[i] * b[i]
      aa += a[i] * a[i]
      bb += b[i] * b[i]
    }
    if (ab === 0) return 1
    const ra = fround(1 / sqrt32(aa))
    const p = ra * ab
    const rb = fround(1 / sqrt32(bb))
    return fround(1 - p * rb)
  },
  // Math.log in place of the binary32 logarithm: near, not exact.
  kullbackleibler(a, b) {
    const e = 1e-7
    let s = 0
    for (let i = 0; i < a.length; ++i) s += fround(Math.log(fround((a[i] + e) / (b[i] + e)))) * a[i]
    return fround(s)
  },
  jensenshannon(a, b) {
    const e = 1e-7
    let s = 0
    for (let i = 0; i < a.length; ++i) {
      const m = (a[i] + b[i]) * 0.5 + e
      s += fround(Math.log(fround((a[i] + e) / m))) * a[i]
      s += fround(Math.log(fround((b[i] + e) / m))) * b[i]
    }
    return fround(fround(s) * 0.5)
  },
}

const types = {
  float64: { array: Float64Array, metrics: ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon'] },
  float32: { array: Float32Array, metrics: ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon'] },
  float16: { array: Uint16Array, metrics: ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon'] },
  int8: { array: Int8Array, metrics: ['sqeuclidean', 'inner', 'cosine'] },
  bits: { array: Uint8Array, metrics: ['hamming', 'jaccard'] },
}
const divergences = ['kullbackleibler', 'jensenshannon']

// The pairwise result for one pair, and whether it is exact.
function pairwise(type, metric, a, b) {
  if (type === 'float64') return { value: f64Reference[metric](a, b), exact: !divergences.includes(metric) }
  if (type === 'float16') return { value: kelvara[metric](Float32Array.from(a, f16ToF32), Float32Array.from(b, f16ToF32)), exact: true }
  return { value: kelvara[metric](a, b), exact: true }
}

// Values that round, cancel, overflow and are special, in every type.
function values(type, metric, n, next) {
  const positive = divergences.includes(metric)
  const out = new types[type].array(n)
  for (let i = 0; i < n; ++i) {
    const r = next()
    if (type === 'int8') out[i] = Math.floor(r * 256) - 128
    else if (type === 'bits') out[i] = Math.floor(r * 256)
    else if (type === 'float16') out[i] = positive ? Math.floor(r * 0x7c00) : Math.floor(r * 65536)
    else {
      const special = [0, -0, 1e-40, 5e-324, 3e38, -3e38, Infinity, NaN, 1e30, -1e-30]
      let x = r < 0.04 ? special[Math.floor(next() * special.length)] : (next() - 0.25) * 2 ** (Math.floor(next() * 20) - 10)
      if (positive) x = Math.abs(x) || next()
      if (r > 0.995) x = NaN
      out[i] = x
    }
  }
  return out
}

function rows(type, metric, count, dimension, next) {
  return Array.from({ length: count }, () => values(type, metric, dimension, next))
}

// The same rows as one flat array at an element offset into a larger buffer.
function flatAt(type, list, dimension, offset) {
  const Array_ = types[type].array
  const buffer = new Array_(offset + list.length * dimension + 3).fill(type === 'bits' || type === 'int8' ? 0x5a : 7)
  list.forEach((row, r) => buffer.set(row, offset + r * dimension))
  return buffer.subarray(offset, offset + list.length * dimension)
}

const bits32 = (x) => new Uint32Array(new Float32Array([x]).buffer)[0]

// Checks a batch result against the references; context names the case.
function checkMatrix(got, expected, context) {
  assert.equal(got.length, expected.values.length, `${context}: length`)
  const raw = new Uint32Array(got.buffer, got.byteOffset, got.length)
  for (let i = 0; i < got.length; ++i) {
    const want = expected.values[i]
    if (Number.isNaN(want) || Number.isNaN(got[i])) {
      assert.ok(Number.isNaN(want) && raw[i] === canonicalNaN,
        `${context}: distance ${i} is ${got[i]} (0x${raw[i].toString(16)}), expected ${want} as 0x7fc00000`)
    } else if (expected.exact) {
      assert.ok(Object.is(got[i], want), `${context}: distance ${i} is ${got[i]}, expected ${want}`)
    } else {
      // The binary64 divergences: the logarithm differs from Math.log in the
      // last bits of a binary32 value, one per term.
      const tolerance = 1e-5 * (1 + Math.abs(want)) * Math.max(1, expected.dimension)
      assert.ok(Math.abs(got[i] - want) <= tolerance || got[i] === want, `${context}: distance ${i} is ${got[i]}, near ${want} expected`)
    }
  }
}

function expectedMatrix(type, metric, A, B, dimension) {
  const out = new Float64Array(A.length * B.length)
  let exact = true
  A.forEach((a, i) => B.forEach((b, j) => {
    const r = pairwise(type, metric, a, b)
    out[i * B.length + j] = r.value
    exact &&= r.exact
  }))
  return { values: out, exact, dimension }
}

// The k nearest from a matrix of distances, by the documented order.
function expectedSearch(matrix, m, n, k) {
  const distances = new Float32Array(m * k).fill(NaN)
  const indices = new Float64Array(m * k).fill(-1)
  for (let q = 0; q < m; ++q) {
    const order = Array.from({ length: n }, (_, j) => j)
    const d = (j) => matrix[q * n + j]
    order.sort((x, y) => {
      const nx = Number.isNaN(d(x)), ny = Number.isNaN(d(y))
      if (nx || ny) return nx === ny ? x - y : nx ? 1 : -1
      return d(x) < d(y) ? -1 : d(x) > d(y) ? 1 : x - y
    })
    for (let s = 0; s < Math.min(k, n); ++s) {
      distances[q * k + s] = d(order[s])
      indices[q * k + s] = order[s]
    }
  }
  return { distances, indices }
}

function checkSearch(got, matrix, m, n, k, offset, context) {
  const want = expectedSearch(matrix, m, n, k)
  assert.equal(got.k, k, `${context}: k`)
  assert.equal(got.indices.length, m * k, `${context}: indices length`)
  for (let s = 0; s < m * k; ++s) {
    const index = want.indices[s] < 0 ? -1 : want.indices[s] + offset
    assert.equal(got.indices[s], index, `${context}: slot ${s} index`)
    assert.ok(Object.is(got.distances[s], want.distances[s]) || (Number.isNaN(got.distances[s]) && Number.isNaN(want.distances[s])),
      `${context}: slot ${s} distance ${got.distances[s]}, expected ${want.distances[s]}`)
  }
  const raw = new Uint32Array(got.distances.buffer, got.distances.byteOffset, got.distances.length)
  for (let s = 0; s < raw.length; ++s) if (Number.isNaN(got.distances[s])) assert.equal(raw[s], canonicalNaN, `${context}: slot ${s} NaN bits`)
}

// Shapes that meet every tile edge and tail: m and n from 0 to 41 and past a
// tile, d from 0 to 70 and the embedding sizes. Zipped, not multiplied.
const ms = [0, 1, 2, 3, 5, 7, 16, 17, 31, 40, 41, 65]
const ns = [0, 1, 2, 3, 15, 16, 17, 32, 33, 40, 41, 100, 2049]
const ds = [0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70, 128, 384, 768]
function shapes(count, next) {
  const list = []
  for (let c = 0; c < count; ++c) {
    const d = ds[c % ds.length]
    const m = ms[(c * 5) % ms.length], n = ns[(c * 7) % ns.length]
    // Keep the big ones apart so the suite stays quick.
    if (n === 2049 && d > 70) list.push([1 + (c % 2), n, 16])
    else if (d >= 384) list.push([Math.min(m, 5), Math.min(n, 33), d])
    else list.push([m, n, d])
  }
  return list
}

const kernels = Object.entries(types).flatMap(([type, t]) => t.metrics.map((metric) => [type, metric]))
test('the batch entry reaches all twenty kernels', () => {
  assert.equal(kernels.length, 20)
})

for (const [type, metric] of kernels) {
  test(`${metric} on ${type}: every form and thread count gives the pairwise bits`, { timeout: 120_000 }, async () => {
    const next = generator(type.length * 1000 + metric.length * 7 + metric.charCodeAt(0))
    // The type named, as it must be for Uint16Array and for rows that may be none at all.
    const typeOption = { type }
    let c = 0
    for (const [m, n, d] of shapes(24, next)) {
      ++c
      const A = rows(type, metric, m, d, next)
      const B = rows(type, metric, n, d, next)
      const expected = expectedMatrix(type, metric, A, B, d)
      const context = `${metric}/${type} m ${m} n ${n} d ${d}`
      const threads = [1, 2, 3, 8][c % 4]
      // Rows as arrays of typed arrays: always possible, d = 0 included.
      checkMatrix(cdist(A, B, metric, typeOption), expected, `${context} rows`)
      if (d > 0) {
        const fa = flatAt(type, A, d, c % 5), fb = flatAt(type, B, d, (c * 3) % 7)
        checkMatrix(cdist(fa, fb, metric, { dimension: d, ...typeOption }), expected, `${context} flat at offsets`)
        const out = new Float32Array(m * n).fill(-1)
        assert.equal(cdist(fa, fb, metric, { dimension: d, out, threads, ...typeOption }), out)
        checkMatrix(out, expected, `${context} out, ${threads} threads`)
        checkMatrix(await cdistAsync(fa, fb, metric, { dimension: d, threads, ...typeOption }), expected,
          `${context} async, ${threads} threads`)
        // A collection filled in pieces of random sizes, so that appends
        // re-pack partial blocks.
        const collection = new Collection({ dimension: d, type, metric })
        for (let j = 0; j < n;) {
          const piece = Math.min(n - j, 1 + Math.floor(next() * 20))
          collection.add(B.slice(j, j + piece))
          j += piece
        }
        assert.equal(collection.size, n)
        checkMatrix(collection.distances(fa, { threads }), expected, `${context} collection, ${threads} threads`)
        checkMatrix(await collection.distancesAsync(A, { threads: 9 - threads }), expected, `${context} collection async`)
        // Search: every k up to beyond n, through each path.
        const matrix = Float32Array.from(expected.values)
        if (!expected.exact) {
          // The search must rank exactly what cdist returns.
          matrix.set(cdist(fa, fb, metric, { dimension: d, ...typeOption }))
        }
        for (const k of [1, 3, n + 2]) {
          const offset = c % 3 === 0 ? 1000 : 0
          checkSearch(search(fa, fb, metric, k, { dimension: d, threads, offset, ...typeOption }), matrix, m, n, k, offset,
            `${context} search k ${k}`)
          checkSearch(collection.search(A, k, { threads, offset }), matrix, m, n, k, offset, `${context} collection search k ${k}`)
          checkSearch(await searchAsync(A, fb, metric, k, { dimension: d, threads: 9 - threads, offset, ...typeOption }), matrix,
            m, n, k, offset, `${context} async search k ${k}`)
        }
        checkSearch(await collection.searchAsync(fa, 4, { threads }), matrix, m, n, 4, 0, `${context} collection async search`)
      }
    }
  })
}

test('cancellation: reordering or fusing any sum shows in the bits', () => {
  // Worked binary32 values where a sum taken in another order or with a
  // fused multiply-add differs: the batch forms must agree with the
  // sequential sum, in a batch of 40 queries against 40 vectors.
  const a = new Float32Array([4096, 1, 1]), b = new Float32Array([0, 0, 0])
  const A = Array.from({ length: 40 }, (_, i) => (i % 2 ? a : new Float32Array([1, 1, 4096])))
  const B = Array.from({ length: 40 }, () => b)
  const d = cdist(A, B, 'sqeuclidean', { threads: 4 })
  for (let i = 0; i < 40; ++i) for (let j = 0; j < 40; ++j) assert.equal(d[i * 40 + j], i % 2 ? 16777216 : 16777218)
  const inner = cdist([new Float32Array([4096, 1, 1])], [new Float64Array([4096, 1, 1])].map(() => new Float32Array([4096, 1, 1])), 'inner')
  assert.equal(inner[0], -16777215)
  const inner64 = cdist([new Float64Array([4096, 1, 1])], [new Float64Array([4096, 1, 1])], 'inner')
  assert.equal(inner64[0], -16777216)
})

test('search: ties go to the lower index, NaN after every number, -0 equal to +0, k beyond n padded', () => {
  // Distances 1 - ab with unit queries: vectors chosen to tie, to be NaN, and
  // to be infinite.
  const vectors = [[2], [NaN], [0], [-Infinity], [0], [Infinity], [2], [NaN], [1]].map((v) => new Float32Array(v))
  const q = new Float32Array([1])
  // inner: 1 - v: -1, NaN, 1, +inf, 1, -inf, -1, NaN, 0
  const r = search(q, vectors, 'inner', 12)
  assert.deepEqual([...r.indices], [5, 0, 6, 8, 2, 4, 3, 1, 7, -1, -1, -1])
  assert.deepEqual([...r.distances].map(String), ['-Infinity', '-1', '-1', '0', '1', '1', 'Infinity', 'NaN', 'NaN', 'NaN', 'NaN', 'NaN'])
  // -0 and +0: sqeuclidean gives +0 only, so compare through inner of 1 - 1.
  const zeros = search(new Float32Array([1]), [new Float32Array([1]), new Float32Array([1])], 'inner', 2)
  assert.deepEqual([...zeros.indices], [0, 1])
  // Empty collection: all slots empty.
  const none = search(new Float32Array([1, 2]), [], 'sqeuclidean', 2, { dimension: 2 })
  assert.deepEqual([...none.indices], [-1, -1])
  assert.ok(none.distances.every(Number.isNaN))
})

test('merge of the searches over parts gives exactly the single search, for every split and k', () => {
  const next = generator(99)
  const n = 300, d = 8, m = 5
  // Few distinct values, so that ties are everywhere.
  const vectors = Int8Array.from({ length: n * d }, () => Math.floor(next() * 3) - 1)
  const queries = Int8Array.from({ length: m * d }, () => Math.floor(next() * 3) - 1)
  for (const k of [1, 7, 50, 299, 301]) {
    const whole = search(queries, vectors, 'sqeuclidean', k, { dimension: d })
    for (const cuts of [[0, n], [0, 1, n], [0, 100, 200, n], [0, 17, 18, 150, 299, n]]) {
      const parts = []
      for (let p = 0; p + 1 < cuts.length; ++p) {
        const slice = vectors.subarray(cuts[p] * d, cuts[p + 1] * d)
        // Half the parts carry their offset into the search, half into the merge.
        if (p % 2) parts.push(search(queries, slice, 'sqeuclidean', k, { dimension: d, offset: cuts[p] }))
        else parts.push({ ...search(queries, slice, 'sqeuclidean', Math.max(1, k - p), { dimension: d }), offset: cuts[p] })
      }
      // A part searched with a smaller k than the merge can still give the
      // same answer only when it is no longer than that k: here the even
      // parts use k - p, so compare only where that is enough.
      const enough = parts.every((part, p) => part.k >= k || cuts[p + 1] - cuts[p] <= part.k)
      const merged = merge(parts, k)
      if (enough) {
        assert.deepEqual([...merged.indices], [...whole.indices], `k ${k} cuts ${cuts}`)
        assert.deepEqual([...merged.distances], [...whole.distances], `k ${k} cuts ${cuts}`)
      }
      const full = merge(parts.map((part, p) => (p % 2 ? part : { ...search(queries, vectors.subarray(cuts[p] * d, cuts[p + 1] * d), 'sqeuclidean', k, { dimension: d }), offset: cuts[p] })), k)
      assert.deepEqual([...full.indices], [...whole.indices], `k ${k} cuts ${cuts}, full parts`)
    }
  }
})

test('the collection: appends keep earlier vectors, memory stays within 1.05 times the raw bytes', () => {
  for (const [type, d, metric] of [['float32', 768, 'inner'], ['int8', 65, 'cosine'], ['bits', 64, 'hamming'], ['float64', 64, 'sqeuclidean']]) {
    const next = generator(d)
    const c = new Collection({ dimension: d, type, metric })
    const all = []
    for (let piece = 0; piece < 40; ++piece) {
      const more = rows(type, metric, 1 + (piece % 7) * 13, d, next)
      all.push(...more)
      assert.equal(c.add(more), all.length)
    }
    const raw = all.length * d * types[type].array.BYTES_PER_ELEMENT
    assert.ok(c.byteLength <= 1.05 * raw, `${type} d ${d}: ${c.byteLength} bytes for ${raw} raw`)
    checkMatrix(c.distances(all[3]), expectedMatrix(type, metric, [all[3]], all, d), `${type} after appends`)
    assert.equal(c.type, type)
    assert.equal(c.dimension, d)
    assert.equal(c.metric, metric)
  }
  // Another metric per call, and an exact capacity.
  const c = new Collection({ dimension: 2, metric: 'cosine', capacity: 1000 })
  c.add(new Float32Array([1, 0, 0, 1, 1, 1]))
  assert.deepEqual([...c.distances(new Float32Array([1, 0]), { metric: 'sqeuclidean' })], [0, 2, 1])
})

// --- bad input ----------------------------------------------------------------------

const f = (...v) => new Float32Array(v)
const badCalls = [
  // [what, call, error class, message part]
  ['dimension zero', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 0 }), RangeError, 'options.dimension must be an integer >= 1, got 0'],
  ['dimension not a number', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: '2' }), TypeError, 'options.dimension must be a number'],
  ['dimension not dividing queries', () => cdist(f(1, 2, 3), f(1, 2), 'inner', { dimension: 2 }), RangeError, 'queries has 3 elements'],
  ['dimension not dividing vectors', () => cdist(f(1, 2), f(1, 2, 3), 'inner', { dimension: 2 }), RangeError, 'vectors has 3 elements'],
  ['dimension missing for flat input', () => cdist(f(1, 2), f(1, 2), 'inner'), TypeError, 'options.dimension is needed'],
  ['rows of different lengths', () => cdist([f(1, 2)], [f(1, 2), f(1)], 'inner'), RangeError, 'vectors[1] has 1 elements'],
  ['rows against a dimension', () => cdist([f(1, 2)], [f(1, 2)], 'inner', { dimension: 3 }), RangeError, 'queries[0] has 2 elements'],
  ['mixed row types', () => cdist([f(1, 2)], [f(1, 2), new Int8Array(2)], 'inner'), TypeError, 'vectors[1] is a Int8Array'],
  ['mixed input types', () => cdist(f(1, 2), new Int8Array(2), 'inner', { dimension: 2 }), TypeError, 'vectors is a Int8Array'],
  ['a plain array of numbers', () => cdist([1, 2], f(1, 2), 'inner', { dimension: 2 }), TypeError, 'queries[0] is number 1'],
  ['a DataView', () => cdist(new DataView(new ArrayBuffer(8)), f(1, 2), 'inner', { dimension: 2 }), TypeError, 'queries must be a typed array or an array of typed-array rows, got object'],
  ['Uint16Array without a type', () => cdist(new Uint16Array(2), new Uint16Array(2), 'inner', { dimension: 2 }), TypeError, "pass { type: 'float16' }"],
  ['an unknown type', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, type: 'float8' }), TypeError, 'options.type must be one of'],
  ['a type that is not the arrays\'', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, type: 'float64' }), TypeError, 'queries is a Float32Array, but the type is float64'],
  ['an unknown metric', () => cdist(f(1, 2), f(1, 2), 'euclidean', { dimension: 2 }), TypeError, 'metric must be one of'],
  ['a metric without a kernel for the type', () => cdist(f(1, 2), f(1, 2), 'hamming', { dimension: 2 }), TypeError, 'metric "hamming" has no kernel for float32'],
  ['a divergence on int8', () => cdist(new Int8Array(2), new Int8Array(2), 'kullbackleibler', { dimension: 2 }), TypeError, 'has no kernel for int8'],
  ['out of the wrong type', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, out: new Float64Array(1) }), TypeError, 'options.out must be a Float32Array'],
  ['out of the wrong size', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, out: new Float32Array(2) }), RangeError, 'options.out has 2 elements; the result has 1'],
  ['threads zero', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, threads: 0 }), RangeError, 'options.threads must be an integer from 1 to 256'],
  ['threads too many', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, threads: 257 }), RangeError, 'options.threads'],
  ['threads fractional', () => cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, threads: 1.5 }), RangeError, 'options.threads'],
  ['an unknown option', () => cdist(f(1, 2), f(1, 2), 'inner', { dimensions: 2 }), TypeError, 'options.dimensions is not an option'],
  ['a result too large', () => cdist(new Int8Array(70000), new Int8Array(70000), 'inner', { dimension: 1 }), RangeError, 'the result, distances of 70000 x 70000 (19600000000 bytes), is larger'],
  ['k zero', () => search(f(1, 2), f(1, 2), 'inner', 0, { dimension: 2 }), RangeError, 'k must be an integer >= 1, got 0'],
  ['k fractional', () => search(f(1, 2), f(1, 2), 'inner', 2.5, { dimension: 2 }), RangeError, 'k must be an integer'],
  ['k not a number', () => search(f(1, 2), f(1, 2), 'inner', '3', { dimension: 2 }), TypeError, 'k must be a number'],
  ['k making the result too large', () => search(f(1, 2), f(1, 2), 'inner', 2 ** 40, { dimension: 2 }), RangeError, 'the result, indices of 1 x 1099511627776'],
  ['a negative offset', () => search(f(1, 2), f(1, 2), 'inner', 1, { dimension: 2, offset: -1 }), RangeError, 'options.offset must be an integer >= 0'],
  ['an offset past the safe integers', () => search(f(1, 2), f(1, 2, 3, 4), 'inner', 1, { dimension: 2, offset: Number.MAX_SAFE_INTEGER }), RangeError, 'past Number.MAX_SAFE_INTEGER'],
  ['merge of nothing', () => merge([]), RangeError, 'parts must hold at least one'],
  ['merge of a non-array', () => merge({}), TypeError, 'parts must be an array'],
  ['merge of parts for different queries', () => merge([search(f(1), f(1), 'inner', 1, { dimension: 1 }), search(f(1, 2), f(1), 'inner', 1, { dimension: 1 })]), RangeError, 'parts[1] holds results for 2 queries'],
  ['merge of a part with bad indices', () => merge([{ distances: f(1), indices: new Float64Array([0.5]), k: 1 }]), RangeError, 'not a search result'],
  ['merge of a part with the wrong arrays', () => merge([{ distances: new Float64Array(1), indices: new Float64Array(1), k: 1 }]), TypeError, 'parts[0].distances must be a Float32Array'],
  ['collection without a dimension', () => new Collection({ metric: 'inner' }), TypeError, 'options.dimension must be a number'],
  ['collection with a metric not of its type', () => new Collection({ dimension: 2, type: 'bits', metric: 'cosine' }), TypeError, 'has no kernel for bits'],
  ['collection rows of another length', () => new Collection({ dimension: 2, metric: 'inner' }).add([f(1, 2, 3)]), RangeError, "vectors[0] has 3 elements, but the collection's vectors have 2"],
  ['collection rows of another type', () => new Collection({ dimension: 2, metric: 'inner' }).add(new Int8Array(2)), TypeError, 'vectors is a Int8Array'],
  ['collection search k', () => new Collection({ dimension: 2, metric: 'inner' }).search(f(1, 2), -1), RangeError, 'Collection.search: k must be'],
]

test('bad input: a TypeError or RangeError that names the argument, and nothing written', () => {
  for (const [what, call, type, part] of badCalls) {
    assert.throws(call, (error) => {
      assert.equal(error.constructor, type, `${what}: ${error.constructor.name}: ${error.message}`)
      assert.ok(error.message.includes(part), `${what}: the message "${error.message}" should say "${part}"`)
      return true
    }, what)
  }
  // An output array stays as it was when the call fails.
  const out = new Float32Array([5, 6])
  assert.throws(() => cdist(f(1, 2), [f(1, 2), f(1)], 'inner', { out }), RangeError)
  assert.throws(() => cdist(f(1, 2), f(3, 4, 5, 6), 'hamming', { dimension: 2, out }), TypeError)
  assert.deepEqual([...out], [5, 6])
})

test('bad input to the promise forms rejects, it does not throw', { timeout: 30_000 }, async () => {
  const out = new Float32Array([5])
  const rejected = [
    [() => cdistAsync(f(1, 2), f(1, 2), 'inner', { dimension: 0 }), RangeError],
    [() => cdistAsync(f(1, 2), f(1, 2), 'inner', { dimension: 2, signal: {} }), TypeError],
    [() => cdistAsync(f(1, 2), f(1, 2), 'jaccard', { dimension: 2, out }), TypeError],
    [() => searchAsync(f(1, 2), f(1, 2), 'inner', 0, { dimension: 2 }), RangeError],
    [() => searchAsync(f(1, 2), f(1, 2), 'inner', 1, { dimension: 2, threads: 1000 }), RangeError],
    [() => new Collection({ dimension: 2, metric: 'inner' }).searchAsync(f(1), 1), RangeError],
    [() => new Collection({ dimension: 2, metric: 'inner' }).distancesAsync(f(1, 2), { out: new Float32Array(3) }), RangeError],
  ]
  for (const [call, type] of rejected) {
    let promise
    assert.doesNotThrow(() => { promise = call() })
    await assert.rejects(promise, type)
  }
  assert.deepEqual([...out], [5])
})

// --- promise forms: cancellation and memory ---------------------------------------------

// Work long enough to be cancelled on its way (several seconds through the
// pairwise form of the kernels, much less through the fast forms: the tests
// wait for the rejection, not for a time).
function longInputs() {
  const next = generator(5)
  const d = 256
  return { d, queries: Float32Array.from({ length: 64 * d }, next), vectors: Float32Array.from({ length: 100_000 * d }, next) }
}

test('an AbortSignal: aborted before the call, and during the work; the caller output is left alone', { timeout: 60_000 }, async () => {
  const { d, queries, vectors } = longInputs()
  const reason = new Error('stop')
  await assert.rejects(cdistAsync(queries, vectors, 'inner', { dimension: d, signal: AbortSignal.abort(reason) }), (e) => e === reason)
  const out = new Float32Array(64 * 100_000).fill(3)
  const controller = new AbortController()
  const work = cdistAsync(queries, vectors, 'inner', { dimension: d, out, threads: 2, signal: controller.signal })
  // Aborted before the event loop turns, so certainly before the work can
  // settle, while its threads have started.
  controller.abort()
  await assert.rejects(work, { name: 'AbortError' })
  assert.ok(out.every((x) => x === 3), 'nothing written to out after the abort')
  const c = new Collection({ dimension: d, metric: 'inner' })
  c.add(vectors)
  const searching = new AbortController()
  const found = c.searchAsync(queries, 10, { signal: searching.signal })
  searching.abort(reason)
  await assert.rejects(found, (e) => e === reason)
  // A signal that aborts after the work finished changes nothing.
  const late = new AbortController()
  const result = await searchAsync(queries.subarray(0, d), vectors.subarray(0, 100 * d), 'inner', 3, { dimension: d, signal: late.signal })
  late.abort()
  assert.equal(result.indices.length, 3)
})

test('buffers transferred, resized and overwritten while the work runs do not change the result', { timeout: 60_000 }, async () => {
  const next = generator(17)
  const d = 64, m = 9, n = 3000
  const queries = Float32Array.from({ length: m * d }, next)
  const vectors = Float32Array.from({ length: n * d }, next)
  const expected = cdist(queries, vectors, 'sqeuclidean', { dimension: d })
  const expectedSearch = search(queries, vectors, 'sqeuclidean', 5, { dimension: d })
  for (let round = 0; round < 4; ++round) {
    // Inputs over a plain, a resizable and a transferred buffer.
    const resizable = new ArrayBuffer(queries.byteLength, { maxByteLength: queries.byteLength * 2 })
    const q = new Float32Array(resizable)
    q.set(queries)
    const v = new Float32Array(vectors)
    const out = new Float32Array(m * n)
    const work = cdistAsync(q, v, 'sqeuclidean', { dimension: d, threads: 1 + round, out })
    const found = searchAsync(q, v, 'sqeuclidean', 5, { dimension: d, threads: 1 + round })
    // The buffers leave: one is transferred away and overwritten there, the
    // other shrinks to nothing; then the garbage collector may free them.
    const moved = new Float32Array(structuredClone(v.buffer, { transfer: [v.buffer] }))
    moved.fill(Number.NaN)
    resizable.resize(0)
    assert.equal(v.length, 0)
    assert.equal(q.length, 0)
    const [distances, result] = await Promise.all([work, found])
    assert.equal(distances, out)
    assert.deepEqual(distances, expected)
    assert.deepEqual(result.indices, expectedSearch.indices)
  }
  // The output array detached while the work runs: the promise rejects and
  // nothing is written anywhere.
  const out = new Float32Array(m * n)
  const work = cdistAsync(queries, vectors, 'sqeuclidean', { dimension: d, out })
  structuredClone(out.buffer, { transfer: [out.buffer] })
  await assert.rejects(work, { name: 'TypeError', message: /options\.out was detached or resized while the work ran/ })
})

test('SharedArrayBuffer inputs are used in place, and appending to a collection while it is searched is safe', { timeout: 60_000 }, async () => {
  const next = generator(23)
  const d = 32, n = 5000
  const shared = new Float32Array(new SharedArrayBuffer(n * d * 4))
  for (let i = 0; i < shared.length; ++i) shared[i] = next()
  const q = new Float32Array(new SharedArrayBuffer(2 * d * 4))
  q.set(shared.subarray(0, 2 * d))
  const expected = cdist(q, shared, 'cosine', { dimension: d })
  assert.deepEqual(await cdistAsync(q, shared, 'cosine', { dimension: d, threads: 4 }), expected)
  const c = new Collection({ dimension: d, metric: 'cosine' })
  c.add(shared)
  const pending = []
  for (let round = 0; round < 5; ++round) {
    pending.push(c.distancesAsync(q, { threads: 2 }))
    // Appends while the work reads: new vectors, never the ones it reads.
    c.add(shared.subarray(0, 17 * d))
  }
  for (const result of await Promise.all(pending)) assert.deepEqual(result.subarray(0, n), expected.subarray(0, n))
  assert.equal(c.size, n + 5 * 17)
})

test('a Worker ended while its promise form runs takes nothing with it', { timeout: 60_000 }, async () => {
  const { Worker } = require('node:worker_threads')
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads')
    const { cdistAsync } = require('kelvara/batch')
    const d = 256
    const q = new Float32Array(64 * d).fill(0.5), v = new Float32Array(50_000 * d).fill(0.25)
    cdistAsync(q, v, 'inner', { dimension: d, threads: 2 }).then(() => parentPort.postMessage('done'))
    parentPort.postMessage('started')
  `, { eval: true })
  try {
    await new Promise((resolve, reject) => {
      worker.once('message', resolve)
      worker.once('error', reject)
      worker.once('exit', (code) => reject(new Error(`the worker exited (${code}) before it started the work`)))
    })
    await worker.terminate()
  } finally {
    await worker.terminate()
  }
  // The process is still sound: a call after it works.
  assert.deepEqual([...cdist(f(1, 0), f(0, 1), 'inner', { dimension: 2 })], [1])
})

test('the ESM entry names the same functions', async () => {
  const esm = await import('kelvara/batch')
  for (const name of ['cdist', 'cdistAsync', 'search', 'searchAsync', 'merge', 'Collection']) assert.equal(esm[name], batch[name], name)
  assert.equal(esm.default, batch)
})

test('kelvara.node keeps exactly its seven functions', () => {
  assert.deepEqual(Object.getOwnPropertyNames(kelvara),
    ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon'])
})

test('kelvara/implementation says which build serves kelvara/batch', () => {
  const which = require('kelvara/implementation')
  const native = Object.keys(require.cache).some((file) => file.endsWith('kelvara_batch.node'))
  assert.equal(which.batch, native ? 'native' : 'webassembly')
  if (native) assert.equal(which.batchReason, null)
  else assert.match(which.batchReason, /^kelvara\/batch: no kelvara_batch\.node that loads on /)
})
