'use strict'

// The entry kelvara/wasm and kelvara/wasm/init: the seven functions (the
// JavaScript suite holds their results and messages on the fallback, which
// shares their code; here the ES module's own copy of it), every kind of
// source that init takes, vectors kept in the module's memory, and what
// the entry may not use: Node built-ins.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { Worker } = require('node:worker_threads')
const { root, files } = require('./files.js')

const skip = fs.existsSync(files.wasm) ? false : `run \`npm run build:wasm\` first (missing ${files.wasm})`
const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
const f32 = (...values) => new Float32Array(values)
const fromBits = (bits) => new Float32Array(new Uint32Array([bits]).buffer)[0]
const throwsExactly = (fn, message) => assert.throws(fn, (error) => error.constructor === Error && error.message === message)

test('kelvara/wasm: the seven functions and allocate, named and on the default export', { skip }, async () => {
  const wasm = await import('kelvara/wasm')
  assert.deepEqual(Object.keys(wasm).sort(), [...names, 'allocate', 'default'].sort())
  for (const name of [...names, 'allocate']) assert.equal(wasm.default[name], wasm[name], name)
  assert.equal(wasm.cosine(f32(1, 1), f32(1, 2)), fromBits(0x3d523180))
  assert.equal(wasm.cosine(f32(1, 2), f32(1, 1)), fromBits(0x3d523190))
  assert.equal(wasm.sqeuclidean(f32(1, 1, 4096), f32(0, 0, 0)), 16777218)
  assert.equal(wasm.sqeuclidean(new Int8Array([127]), new Int8Array([-128])), 65025)
  assert.equal(wasm.hamming(new Uint8Array([0xff, 0x0f]), new Uint8Array(2)), 12)
  // The four messages, in their order.
  throwsExactly(() => wasm.cosine(f32(1)), 'Wrong number of arguments')
  throwsExactly(() => wasm.cosine(f32(1), [1]), 'Both arguments must be typed arrays of matching types and dimensionality')
  throwsExactly(() => wasm.cosine(new Float64Array(1), new Float64Array(1)),
    'Only `float32`, `int8` and `uint8` arrays are supported in JavaScript bindings')
  throwsExactly(() => wasm.hamming(f32(1), f32(1)), 'Unsupported datatype')
})

test('the CommonJS copy of the binding is the ES module\'s text', { skip }, () => {
  const source = fs.readFileSync(path.join(root, 'wasm', 'binding.mjs'), 'utf8')
  const copy = fs.readFileSync(path.join(root, 'wasm', 'binding.cjs'), 'utf8')
  assert.equal(copy.replace(/^'use strict'\n\n\/\/ Written by[^\n]*\n/, '').replace(/^module\.exports = \{ (.*) \}$/m, 'export { $1 }'),
    source, 'wasm/binding.cjs is stale: run `npm run build:wasm`')
})

test('kelvara/wasm/init instantiates from bytes, a Module, a Response and a promise of one', { skip }, async () => {
  const { instantiate } = await import('kelvara/wasm/init')
  const bytes = fs.readFileSync(files.wasm)
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length)
  const sources = {
    'a Uint8Array': new Uint8Array(buffer),
    'an ArrayBuffer': buffer,
    'a WebAssembly.Module': new WebAssembly.Module(bytes),
    'a Response served as application/wasm': new Response(bytes, { headers: { 'Content-Type': 'application/wasm' } }),
    'a Response of another type': new Response(bytes, { headers: { 'Content-Type': 'application/octet-stream' } }),
    'a promise of a Response': Promise.resolve(new Response(bytes, { headers: { 'Content-Type': 'application/wasm' } })),
  }
  for (const [what, source] of Object.entries(sources)) {
    const k = await instantiate(source)
    assert.deepEqual(Object.keys(k), [...names, 'allocate'], what)
    assert.equal(k.cosine(f32(1, 1), f32(1, 2)), fromBits(0x3d523180), what)
  }
  await assert.rejects(instantiate(42), TypeError)
  await assert.rejects(instantiate(new Response('no', { status: 404 })), /HTTP 404/)
  // Each instance has a memory of its own.
  const one = await instantiate(bytes)
  const two = await instantiate(bytes)
  assert.notEqual(one.allocate(Float32Array, 1).array.buffer, two.allocate(Float32Array, 1).array.buffer)
})

test('vectors in the module\'s memory are read in place, and outlive the growth of the memory', { skip }, async () => {
  const { instantiate } = await import('kelvara/wasm/init')
  const k = await instantiate(fs.readFileSync(files.wasm))
  const n = 1 << 20
  const x = k.allocate(Float32Array, n)
  const y = k.allocate(Float32Array, n)
  assert.equal(x.length, n)
  assert.ok(x.array.every((v) => v === 0), 'a new vector is zeroed')
  for (let i = 0; i < n; ++i) {
    x.array[i] = (i % 97) / 31
    y.array[i] = 1 - (i % 89) / 41
  }
  const plainX = x.array.slice()
  const plainY = y.array.slice()
  const expected = names.slice(0, 3).concat(names.slice(5)).map((name) => k[name](plainX, plainY))
  // In place: no scratch room is made, so the memory does not grow.
  const size = x.array.buffer.byteLength
  assert.deepEqual(names.slice(0, 3).concat(names.slice(5)).map((name) => k[name](x.array, y.array)), expected)
  assert.equal(x.array.buffer.byteLength, size, 'a call on vectors in the memory grew it')
  // A vector in the memory against a plain array, either way round.
  assert.equal(k.cosine(x.array, plainY), k.cosine(plainX, plainY))
  assert.equal(k.cosine(plainX, y.array), k.cosine(plainX, plainY))
  // A large allocation grows the memory: the old view is detached, the
  // vector's array is a new view of the same elements.
  const old = x.array
  const big = k.allocate(Uint8Array, 64 << 20)
  assert.equal(old.length, 0, 'the memory grew, so the old view is detached')
  assert.deepEqual(x.array, plainX)
  assert.equal(k.cosine(x.array, y.array), expected[2])
  // Views at an offset into a vector, and int8 and bit vectors.
  const s = k.allocate(Int8Array, 5)
  s.array.set([100, 100, 1, 2, 100])
  assert.equal(k.sqeuclidean(s.array.subarray(2, 4), new Int8Array([0, 0])), 5)
  const bits = big.array.subarray(3, 7).fill(0xf0)
  assert.equal(k.hamming(bits, new Uint8Array(4)), 16)
  // Freed: the room goes back, the vector says so.
  big.free()
  big.free()
  assert.throws(() => big.array, /freed/)
  // What allocate refuses.
  for (const Type of [Float64Array, Uint8ClampedArray, Array, undefined, class extends Float32Array {}])
    assert.throws(() => k.allocate(Type, 4), TypeError)
  for (const length of [-1, 1.5, NaN, '4', 2 ** 53])
    assert.throws(() => k.allocate(Float32Array, length), RangeError)
  assert.throws(() => k.allocate(Float32Array, 2 ** 31), RangeError, 'more than the memory can hold')
  assert.equal(k.cosine(x.array, y.array), expected[2], 'a refused allocation leaves the vectors as they were')
})

test('kelvara/wasm runs in a Worker', { skip, timeout: 60_000 }, async () => {
  const worker = new Worker(`
    import('kelvara/wasm').then((k) => require('node:worker_threads').parentPort.postMessage(
      k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2]))))`, { eval: true })
  try {
    const value = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the Worker sent nothing within 30 s')), 30_000)
      worker.on('message', (m) => { clearTimeout(timer); resolve(m) })
      worker.on('error', (e) => { clearTimeout(timer); reject(e) })
    })
    assert.equal(value, fromBits(0x3d523180))
  } finally {
    await worker.terminate()
  }
})

test('the entry uses no Node built-ins and no CommonJS', { skip }, () => {
  for (const file of ['index.mjs', 'init.mjs', 'binding.mjs', 'kelvara.wasm.mjs']) {
    // The code without its comments, which show how a user imports the entry.
    const source = fs.readFileSync(path.join(root, 'wasm', file), 'utf8').replace(/^\s*\/\/.*$/gm, '')
    const imports = [...source.matchAll(/\bimport\b[^'"]*['"]([^'"]+)['"]/g)].map((m) => m[1])
    for (const specifier of imports) assert.match(specifier, /^\.\/[\w.]+\.mjs$/, `${file} imports ${specifier}`)
    for (const word of [/\brequire\(/, /\bprocess\./, /\bBuffer\b/, /__dirname/, /node:/])
      assert.doesNotMatch(source, word, `${file} uses ${word}`)
  }
})
