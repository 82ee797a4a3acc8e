'use strict'

// kelvara/wasm/batch, the ES module, against the native kelvara/batch: on a
// table of types, metrics and shapes every result is the native one byte for
// byte (distances, NaN patterns, indices, a collection's size and bytes), and
// every bad argument gets the native error, class and message. The native
// side is kelvara/batch's own front over the kelvara_batch.node of
// build/Release/ (built from the same sources; `npm run test:wasm` builds it).
// The fallback of require('kelvara/batch'), which shares the front and the
// backend, runs test/javascript/batch.test.js in suite.test.js.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { constants: bufferConstants } = require('node:buffer')
const { Worker } = require('node:worker_threads')
const { spawnSync } = require('node:child_process')
const { root, dirs } = require('./files.js')
const { stagePackage } = require('./stage.js')

const batchWasm = path.join(root, 'wasm', 'kelvara_batch.wasm')
const nativeAddon = path.join(dirs.native, 'Release', 'kelvara_batch.node')
const skip = !fs.existsSync(batchWasm) ? `run \`npm run build:wasm\` first (missing ${batchWasm})`
  : !fs.existsSync(nativeAddon) ? `run \`npm run test:wasm\` first (missing ${nativeAddon})` : false

function nativeBatch() {
  const { createBatch } = require('../../batch-front.js')
  return createBatch(require(nativeAddon), { mostBytes: bufferConstants.MAX_LENGTH })
}

const { generator } = require('../javascript/random.js')

const floatMetrics = ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon']
const types = {
  float64: { array: Float64Array, metrics: floatMetrics },
  float32: { array: Float32Array, metrics: floatMetrics },
  float16: { array: Uint16Array, metrics: floatMetrics },
  int8: { array: Int8Array, metrics: ['sqeuclidean', 'inner', 'cosine'] },
  bits: { array: Uint8Array, metrics: ['hamming', 'jaccard'] },
}

// Values that round, cancel, overflow and are special, in every type.
function values(type, count, next) {
  const out = new types[type].array(count)
  const special = [0, -0, 1e-40, 5e-324, 3e38, -3e38, Infinity, NaN, 1e30, -1e-30]
  for (let i = 0; i < count; ++i) {
    const r = next()
    if (type === 'int8' || type === 'bits' || type === 'float16') out[i] = Math.floor(r * 2 ** (8 * out.BYTES_PER_ELEMENT))
    else out[i] = r < 0.05 ? special[Math.floor(next() * special.length)] : (next() - 0.25) * 2 ** (Math.floor(next() * 20) - 10)
  }
  return out
}

// [m, n, d]: empty sides, single queries (the one-to-many forms), tile tails
// and a vector tile and more.
const shapes = [[0, 5, 3], [2, 0, 4], [1, 17, 7], [3, 33, 16], [5, 100, 33], [17, 40, 65], [2, 2049, 8], [1, 300, 384], [9, 20, 768]]

const bytesOf = (array) => Buffer.from(array.buffer, array.byteOffset, array.byteLength)
function same(got, want, context) {
  assert.equal(got.constructor, want.constructor, `${context}: array class`)
  assert.ok(bytesOf(got).equals(bytesOf(want)), `${context}: bytes differ`)
}
function sameSearch(got, want, context) {
  assert.equal(got.k, want.k, `${context}: k`)
  same(got.distances, want.distances, `${context} distances`)
  same(got.indices, want.indices, `${context} indices`)
}

test('kelvara/wasm/batch gives the native kelvara/batch results, byte for byte', { skip, timeout: 120_000 }, async () => {
  const wasm = await import('kelvara/wasm/batch')
  const native = nativeBatch()
  let seed = 1
  for (const [type, { metrics }] of Object.entries(types)) {
    for (const metric of metrics) {
      for (const [m, n, d] of shapes) {
        const next = generator(seed++)
        const context = `${metric}/${type} m ${m} n ${n} d ${d}`
        const queries = values(type, m * d, next)
        const vectors = values(type, n * d, next)
        const rows = Array.from({ length: n }, (_, j) => vectors.subarray(j * d, (j + 1) * d))
        const options = { dimension: d, type }
        same(wasm.cdist(queries, vectors, metric, options), native.cdist(queries, vectors, metric, options), `${context} cdist`)
        same(wasm.cdist(queries, rows, metric, { ...options, threads: 3 }), native.cdist(queries, rows, metric, options), `${context} cdist rows`)
        const offset = seed % 2 ? 0 : 1000
        for (const k of [1, 5, n + 2]) {
          sameSearch(wasm.search(queries, vectors, metric, k, { ...options, offset }),
            native.search(queries, vectors, metric, k, { ...options, offset }), `${context} search k ${k}`)
        }
        // A collection filled in pieces, so that appends re-pack partial blocks.
        const cw = new wasm.Collection({ dimension: d, type, metric })
        const cn = new native.Collection({ dimension: d, type, metric })
        for (let j = 0; j < n;) {
          const piece = Math.min(n - j, 1 + Math.floor(next() * 40))
          assert.equal(cw.add(rows.slice(j, j + piece)), cn.add(rows.slice(j, j + piece)))
          j += piece
        }
        assert.equal(cw.byteLength, cn.byteLength, `${context} collection bytes`)
        same(cw.distances(queries), cn.distances(queries), `${context} collection distances`)
        sameSearch(cw.search(queries, 4, { offset }), cn.search(queries, 4, { offset }), `${context} collection search`)
        // Parts merged: the single search's result, as natively.
        if (m > 0 && n > 1) {
          const cut = Math.floor(n / 3)
          const parts = [
            wasm.search(queries, vectors.subarray(0, cut * d), metric, 3, options),
            { ...wasm.search(queries, vectors.subarray(cut * d), metric, 3, options), offset: cut },
          ]
          sameSearch(wasm.merge(parts), native.merge(parts), `${context} merge`)
          sameSearch(wasm.merge(parts), native.search(queries, vectors, metric, 3, options), `${context} merge against search`)
        }
      }
    }
  }
})

const f = (...v) => new Float32Array(v)
// Calls of both entries' synchronous forms with bad arguments, by what they pass.
const badCalls = [
  ['dimension zero', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: 0 })],
  ['dimension not a number', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: '2' })],
  ['dimension not dividing', (b) => b.cdist(f(1, 2, 3), f(1, 2), 'inner', { dimension: 2 })],
  ['dimension missing', (b) => b.cdist(f(1, 2), f(1, 2), 'inner')],
  ['rows of different lengths', (b) => b.cdist([f(1, 2)], [f(1, 2), f(1)], 'inner')],
  ['mixed row types', (b) => b.cdist([f(1, 2)], [f(1, 2), new Int8Array(2)], 'inner')],
  ['a DataView', (b) => b.cdist(new DataView(new ArrayBuffer(8)), f(1, 2), 'inner', { dimension: 2 })],
  ['Uint16Array without a type', (b) => b.cdist(new Uint16Array(2), new Uint16Array(2), 'inner', { dimension: 2 })],
  ['a type that is not the arrays\'', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, type: 'float64' })],
  ['a metric without a kernel', (b) => b.cdist(f(1, 2), f(1, 2), 'hamming', { dimension: 2 })],
  ['out of the wrong size', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, out: new Float32Array(2) })],
  ['threads too many', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, threads: 257 })],
  ['an unknown option', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimensions: 2 })],
  ['the promise forms\' signal', (b) => b.cdist(f(1, 2), f(1, 2), 'inner', { dimension: 2, signal: AbortSignal.abort() })],
  ['a result too large', (b) => b.cdist(new Int8Array(70000), new Int8Array(70000), 'inner', { dimension: 1 })],
  ['k zero', (b) => b.search(f(1, 2), f(1, 2), 'inner', 0, { dimension: 2 })],
  ['k too large', (b) => b.search(f(1, 2), f(1, 2), 'inner', 2 ** 40, { dimension: 2 })],
  ['an offset past the safe integers', (b) => b.search(f(1, 2), f(1, 2, 3, 4), 'inner', 1, { dimension: 2, offset: Number.MAX_SAFE_INTEGER })],
  ['merge of nothing', (b) => b.merge([])],
  ['merge of bad indices', (b) => b.merge([{ distances: f(1), indices: new Float64Array([0.5]), k: 1 }])],
  ['merge of an empty slot before a full one', (b) => b.merge([{ distances: f(1, 1), indices: new Float64Array([-1, 0]), k: 2 }])],
  ['merge of the wrong arrays', (b) => b.merge([{ distances: new Float64Array(1), indices: new Float64Array(1), k: 1 }])],
  ['collection without a dimension', (b) => new b.Collection({ metric: 'inner' })],
  ['collection capacity too large', (b) => new b.Collection({ dimension: 2 ** 20, metric: 'inner', capacity: 2 ** 33 })],
  ['collection rows of another length', (b) => new b.Collection({ dimension: 2, metric: 'inner' }).add([f(1, 2, 3)])],
  ['collection search k', (b) => new b.Collection({ dimension: 2, metric: 'inner' }).search(f(1, 2), -1)],
]

test('kelvara/wasm/batch throws the native errors, class and message', { skip }, async () => {
  const wasm = await import('kelvara/wasm/batch')
  const native = nativeBatch()
  const outcome = (call, b) => {
    try {
      call(b)
      return 'no error'
    } catch (error) {
      return `${error.constructor.name}: ${error.message}`
    }
  }
  for (const [what, call] of badCalls) {
    const want = outcome(call, native)
    assert.notEqual(want, 'no error', `${what}: the native entry took it`)
    assert.equal(outcome(call, wasm), want, what)
  }
  // What only a WebAssembly memory of 4 GiB refuses: a RangeError that says so.
  assert.throws(() => new wasm.Collection({ dimension: 1024, metric: 'inner', capacity: 2 ** 21 }),
    { name: 'RangeError', message: 'kelvara_batch.collectionCreate: too large' })
  // A failed call writes nothing to the caller's output.
  const out = f(5, 6)
  assert.throws(() => wasm.cdist(f(1, 2), [f(1, 2), f(1)], 'inner', { out }), RangeError)
  assert.deepEqual([...out], [5, 6])
})

test('kelvara/wasm/batch: the synchronous forms only, on the module and its default export', { skip }, async () => {
  const wasm = await import('kelvara/wasm/batch')
  assert.deepEqual(Object.keys(wasm).sort(), ['Collection', 'cdist', 'default', 'merge', 'search'])
  for (const name of ['Collection', 'cdist', 'merge', 'search']) assert.equal(wasm.default[name], wasm[name], name)
  const c = new wasm.Collection({ dimension: 2, metric: 'cosine', capacity: 10 })
  assert.equal('searchAsync' in c, false)
  assert.equal('distancesAsync' in c, false)
  assert.equal(c.add(f(1, 0, 0, 1)), 2)
  assert.deepEqual([...c.distances(f(1, 0), { metric: 'sqeuclidean' })], [0, 2])
})

test('kelvara/wasm/batch runs in a Worker', { skip, timeout: 60_000 }, async () => {
  const worker = new Worker(`
    import('kelvara/wasm/batch').then((b) => require('node:worker_threads').parentPort.postMessage(
      [...b.search(new Float32Array([1, 0]), new Float32Array([0, 1, 1, 0, 1, 1]), 'cosine', 2, { dimension: 2 }).indices]))`,
  { eval: true })
  try {
    const value = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the Worker sent nothing within 30 s')), 30_000)
      worker.on('message', (m) => { clearTimeout(timer); resolve(m) })
      worker.on('error', (e) => { clearTimeout(timer); reject(e) })
    })
    assert.deepEqual(value, [1, 2])
  } finally {
    await worker.terminate()
  }
})

test('the batch entry uses no Node built-ins and no CommonJS, and its ES module copies are current', { skip }, () => {
  for (const file of ['batch.mjs', 'batch-front.mjs', 'batch-binding.mjs', 'kelvara_batch.wasm.mjs']) {
    const source = fs.readFileSync(path.join(root, 'wasm', file), 'utf8').replace(/^\s*\/\/.*$/gm, '')
    const imports = [...source.matchAll(/\bimport\b[^'"]*['"]([^'"]+)['"]/g)].map((m) => m[1])
    for (const specifier of imports) assert.match(specifier, /^\.\/[\w.-]+\.mjs$/, `${file} imports ${specifier}`)
    for (const word of [/\brequire\(/, /\bprocess\./, /\bBuffer\b/, /__dirname/, /node:/, /module\.exports/])
      assert.doesNotMatch(source, word, `${file} uses ${word}`)
  }
  for (const [copy, source] of [['wasm/batch-front.mjs', 'batch-front.js'], ['wasm/batch-binding.mjs', 'wasm/batch-binding.cjs']]) {
    const text = fs.readFileSync(path.join(root, source), 'utf8').replace(/^'use strict'\n\n/, '')
      .replace(/^module\.exports = \{ (.*) \}$/m, 'export { $1 }')
    assert.equal(fs.readFileSync(path.join(root, copy), 'utf8').replace(/^\/\/ Written by[^\n]*\n/, ''), text,
      `${copy} is stale: run \`npm run build:wasm\``)
  }
})

// The fallback as a user meets it: a copy of the package with no native
// binary at all.
test('with no kelvara_batch.node: require and import of kelvara/batch compute in WebAssembly, the native bits', { skip }, () => {
  const stage = stagePackage('batch-no-binary')
  const script = `
    const batch = require('kelvara/batch')
    const q = new Float32Array([1, 1, 0.5, -2]), v = Float32Array.from({ length: 600 }, (_, i) => Math.sin(i))
    const found = batch.search(q, v, 'cosine', 5, { dimension: 2 })
    const which = require('kelvara/implementation')
    import('kelvara/batch').then(async (esm) => console.log(JSON.stringify({
      batch: which.batch, batchReason: which.batchReason, implementation: which.implementation,
      distances: [...new Uint8Array(found.distances.buffer)], indices: [...found.indices],
      esmSame: esm.default === batch, viaPromise: [...(await batch.searchAsync(q, v, 'cosine', 5, { dimension: 2, threads: 4 })).indices],
    })))`
  const run = spawnSync(process.execPath, ['-e', script], { cwd: stage, encoding: 'utf8', timeout: 60_000 })
  assert.equal(run.error, undefined, `node did not finish within 60 s: ${run.error?.message}`)
  assert.equal(run.status, 0, run.stderr)
  const got = JSON.parse(run.stdout)
  const q = new Float32Array([1, 1, 0.5, -2]), v = Float32Array.from({ length: 600 }, (_, i) => Math.sin(i))
  const want = nativeBatch().search(q, v, 'cosine', 5, { dimension: 2 })
  assert.deepEqual(got.distances, [...new Uint8Array(want.distances.buffer)])
  assert.deepEqual(got.indices, [...want.indices])
  assert.deepEqual(got.viaPromise, [...want.indices])
  assert.equal(got.esmSame, true)
  assert.equal(got.implementation, 'webassembly')
  assert.equal(got.batch, 'webassembly')
  assert.match(got.batchReason, /^kelvara\/batch: no kelvara_batch\.node that loads on .*\n.*kelvara_batch\.node: not there/)
})

test('with neither kelvara_batch.node nor kelvara_batch.wasm: the loader\'s message names both', { skip }, () => {
  const stage = stagePackage('batch-neither', { leaveOut: [path.join('wasm', 'kelvara_batch.wasm')] })
  const run = spawnSync(process.execPath, ['-e', "require('kelvara/batch')"], { cwd: stage, encoding: 'utf8', timeout: 60_000 })
  assert.equal(run.error, undefined, `node did not finish within 60 s: ${run.error?.message}`)
  assert.notEqual(run.status, 0)
  assert.match(run.stderr, /kelvara\/batch: no kelvara_batch\.node that loads on /)
  assert.match(run.stderr, /The WebAssembly build is missing too: .*kelvara_batch\.wasm: ENOENT/)
  // The command it names is the one that builds both addons of this copy.
  assert.match(run.stderr, /Build it from source with `node .*scripts[/\\]build-from-source\.js`/)
})
