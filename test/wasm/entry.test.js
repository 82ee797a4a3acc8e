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
const util = require('node:util')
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

// What a call gives: { value } or { message } of the Error it throws.
function outcome(call) {
  try {
    return { value: call() }
  } catch (error) {
    return { message: error.message, type: error.constructor.name }
  }
}

test('on vectors from allocate() and on views of the memory, the same numbers and messages as on ordinary copies', { skip }, async () => {
  const { instantiate } = await import('kelvara/wasm/init')
  const bytes = fs.readFileSync(files.wasm)
  const k = await instantiate(bytes)
  const other = await instantiate(bytes)
  const values = {
    Float32Array: [0.5, -2, 3.25, 1e-3, 7, 0, 2.5, -0.75],
    Int8Array: [-128, 127, 3, -7, 0, 64, -1, 5],
    Uint8Array: [0xff, 0x0f, 0xa5, 0, 1, 0x80, 0x3c, 0x11],
  }
  // A vector of the memory holding `count` of the type's values, from `shift` on.
  const vector = (instance, Type, count, shift = 0) => {
    const v = instance.allocate(Type, count)
    for (let i = 0; i < count; ++i) v.array[i] = values[Type.name][(i + shift) % 8]
    return v
  }
  const kept = []
  const keep = (v) => { kept.push(v); return v }
  // Each case: what it is and a function making its two arguments, called
  // anew for every function so that each call sees the arguments as made.
  const cases = []
  for (const Type of [Float32Array, Int8Array, Uint8Array]) {
    const name = Type.name
    const x = keep(vector(k, Type, 8))
    const y = keep(vector(k, Type, 8, 3))
    cases.push([`two ${name} vectors`, () => [x.array, y.array]])
    cases.push([`a ${name} vector twice`, () => [x.array, x.array]])
    cases.push([`a ${name} vector and an ordinary array`, () => [x.array, new Type(values[name])]])
    cases.push([`an ordinary ${name} and a vector`, () => [new Type(values[name]), y.array]])
    cases.push([`subarrays of ${name} vectors`, () => [x.array.subarray(1, 6), y.array.subarray(2, 7)]])
    cases.push([`a ${name} vector of another instance`, () => [x.array, keep(vector(other, Type, 8, 1)).array]])
    cases.push([`${name} vectors of lengths 8 and 7`, () => [x.array, keep(vector(k, Type, 7)).array]])
    cases.push([`empty ${name} vectors`, () => [keep(vector(k, Type, 0)).array, keep(vector(k, Type, 0)).array]])
  }
  const fv = keep(vector(k, Float32Array, 8))
  const f = fv.array
  const s = keep(vector(k, Int8Array, 8)).array
  cases.push(['a Float32Array vector and an Int8Array vector', () => [f, s]])
  cases.push(['a vector and a Proxy of a vector', () => [f, new Proxy(f, {})]])
  cases.push(['a vector and a number', () => [f, 8]])
  cases.push(['a vector and null', () => [f, null]])
  cases.push(['null and a vector', () => [null, f]])
  // Own accessors on a vector's view, and a view dressed as another type.
  const dressed = keep(vector(k, Float32Array, 8, 2)).array
  for (const key of ['length', 'byteOffset', 'buffer']) Object.defineProperty(dressed, key, { get() { throw new Error('ran') } })
  Object.setPrototypeOf(dressed, Int8Array.prototype)
  cases.push(['a dressed Float32Array vector and a vector', () => [dressed, f]])
  cases.push(['a dressed Float32Array vector and an Int8Array vector', () => [dressed, s]])

  // The same arguments as ordinary typed arrays of the same types and contents.
  const TypedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype)
  const tag = (x) => Object.getOwnPropertyDescriptor(TypedArrayPrototype, Symbol.toStringTag).get.call(x)
  const plain = (x) => {
    const type = typeof x === 'object' && x !== null && !util.types.isProxy(x) ? tag(x) : undefined
    return type ? new globalThis[type](Array.from({ length: TypedArrayPrototype.__lookupGetter__('length').call(x) }, (_, i) => x[i])) : x
  }
  for (const [what, make] of cases) {
    for (const name of names) {
      const [a, b] = make()
      const expected = outcome(() => k[name](plain(a), plain(b)))
      assert.deepEqual(outcome(() => k[name](...make())), expected, `${name}: ${what}`)
      // The count is checked first, vectors or not.
      assert.deepEqual(outcome(() => k[name](a)), { message: 'Wrong number of arguments', type: 'Error' }, `${name}: ${what}, one`)
      assert.deepEqual(outcome(() => k[name](a, b, a)), { message: 'Wrong number of arguments', type: 'Error' }, `${name}: ${what}, three`)
    }
  }

  // Once the memory has grown, a view taken before is detached and has no
  // elements, as any detached view; vector.array gives a new one.
  const x = keep(vector(k, Float32Array, 8))
  const old = x.array
  keep(k.allocate(Uint8Array, 32 << 20))
  assert.equal(old.length, 0)
  assert.equal(f.length, 0)
  for (const name of names) {
    assert.deepEqual(outcome(() => k[name](old, fv.array)), outcome(() => k[name](new Float32Array(0), new Float32Array(8))), name)
    assert.deepEqual(outcome(() => k[name](old, f)), outcome(() => k[name](new Float32Array(0), new Float32Array(0))), name)
    assert.deepEqual(outcome(() => k[name](x.array, fv.array)), outcome(() => k[name](plain(x.array), plain(fv.array))), name)
  }
  for (const v of kept) v.free()
})

test('a view of the memory that lies over the scratch room is read as it was when the call began', { skip }, async () => {
  // The scratch room takes the copies of ordinary arrays; a view of the
  // whole buffer reaches it too. At every offset, either way round, the
  // call must see the view's elements as they were before it copied the
  // other argument in.
  const { instantiate } = await import('kelvara/wasm/init')
  const k = await instantiate(fs.readFileSync(files.wasm))
  const n = 16
  const first = Float32Array.from({ length: n }, (_, i) => i + 1)
  const before = Float32Array.from({ length: n }, (_, i) => 100 - i)
  const v = k.allocate(Float32Array, 4)
  const whole = new Float32Array(v.array.buffer)
  const wrong = []
  for (let at = 0; at + n <= whole.length && wrong.length < 4; at += 4) {
    for (const swapped of [false, true]) {
      k.sqeuclidean(before, before) // the scratch room now holds `before`
      const view = whole.subarray(at, at + n)
      const copy = view.slice()
      const got = swapped ? k.sqeuclidean(view, first) : k.sqeuclidean(first, view)
      const expected = swapped ? k.sqeuclidean(copy, first) : k.sqeuclidean(first, copy)
      if (!Object.is(got, expected)) wrong.push(`at element ${at}${swapped ? ', swapped' : ''}: ${got}, not ${expected}`)
    }
  }
  assert.deepEqual(wrong, [])
  v.free()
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
