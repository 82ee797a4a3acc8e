'use strict'

// The worst values a JavaScript program can hand the seven functions. Each
// must get a number or the right one of the four messages, and never a crash
// or a read outside the arrays. The binding sees only what Node-API reports
// for a typed array (its internal type, element count and data), never a
// JavaScript property, so no getter, trap or override is ever run, and a
// lying `length` changes nothing. Run under `npm run test:sanitize`, every
// typed array's memory off the V8 heap sits between AddressSanitizer's red
// zones, so a read one byte outside it stops the run.
const test = require('node:test')
const assert = require('node:assert/strict')
const { MessageChannel } = require('node:worker_threads')
const { deadline, startWorker, awaitChangeAsync, runChild } = require('./bounded.js')
const vm = require('node:vm')
const k = require('kelvara')

const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
const wrongCount = 'Wrong number of arguments'
const mismatch = 'Both arguments must be typed arrays of matching types and dimensionality'
const onlyThree = 'Only `float32`, `int8` and `uint8` arrays are supported in JavaScript bindings'
const unsupported = 'Unsupported datatype'

// Which functions have a kernel for which element type.
const served = {
  Float32Array: ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon'],
  Int8Array: ['sqeuclidean', 'inner', 'cosine'],
  Uint8Array: ['hamming', 'jaccard'],
}

// What a call gives: { value } or { message } of a thrown Error (any other
// throw fails the test, as does an Error with a code).
function outcome(call) {
  try {
    return { value: call() }
  } catch (error) {
    assert.equal(error.constructor, Error, `threw ${error}`)
    assert.equal(error.code, undefined)
    return { message: error.message }
  }
}

// Every function on (a, b) must give what it gives on (plainA, plainB), the
// ordinary typed arrays of the same type and contents: the same number (NaN
// included) or the same message.
function sameAsPlain(what, a, b, plainA, plainB) {
  for (const name of names) {
    const got = outcome(() => k[name](a, b))
    const expected = outcome(() => k[name](plainA, plainB))
    assert.deepEqual(got, expected, `${name}: ${what}`)
  }
}

// Every function on (a, b) throws this message.
function allThrow(what, a, b, message) {
  for (const name of names) assert.deepEqual(outcome(() => k[name](a, b)), { message }, `${name}: ${what}`)
}

const f32 = (...values) => new Float32Array(values)

// A handler whose every trap records that it ran, then throws.
function trappingHandler(log) {
  const handler = {}
  for (const trap of ['get', 'set', 'has', 'getPrototypeOf', 'setPrototypeOf', 'ownKeys', 'getOwnPropertyDescriptor',
    'defineProperty', 'deleteProperty', 'isExtensible', 'preventExtensions', 'apply', 'construct']) {
    handler[trap] = () => { log.push(trap); throw new Error(`trap ${trap} ran`) }
  }
  return handler
}

test('a Proxy around a typed array is not a typed array, and none of its traps runs', () => {
  const a = f32(1, 2, 3)
  const log = []
  const hostile = new Proxy(a, trappingHandler(log))
  const transparent = new Proxy(a, {})
  const { proxy: revoked, revoke } = Proxy.revocable(a, {})
  revoke()
  for (const proxy of [hostile, transparent, revoked]) {
    allThrow('a Proxy and its target', proxy, a, mismatch)
    allThrow('its target and a Proxy', a, proxy, mismatch)
    allThrow('a Proxy twice', proxy, proxy, mismatch)
    // The count is checked before any argument is looked at.
    for (const name of names) {
      assert.deepEqual(outcome(() => k[name](proxy)), { message: wrongCount })
      assert.deepEqual(outcome(() => k[name](a, a, proxy)), { message: wrongCount })
    }
  }
  assert.deepEqual(log, [])
})

test('a subclass that lies about its length is read for its real length', () => {
  let getterRan = 0
  class Liar extends Float32Array {
    get length() { ++getterRan; return 1e9 }
    get byteLength() { ++getterRan; return 4e9 }
    get byteOffset() { ++getterRan; return 1 << 20 }
  }
  const values = [0.5, 2, 3, 0.25]
  const liar = new Liar(values)
  const plain = new Float32Array(values)
  const other = f32(1, 0.5, 4, 2)
  sameAsPlain('a lying subclass first', liar, other, plain, other)
  sameAsPlain('a lying subclass second', other, liar, other, plain)
  sameAsPlain('a lying subclass twice', liar, liar, plain, plain)
  // Its real length differs from the other array's, whatever it claims.
  allThrow('a lying subclass against a longer array', liar, f32(1, 2, 3, 4, 5), mismatch)
  // A subclass of Uint8Array, and Node's own Buffer, are Uint8Array inside.
  class Bits extends Uint8Array { get length() { ++getterRan; return 0 } }
  sameAsPlain('a Uint8Array subclass', new Bits([0xf0, 0x0c]), new Uint8Array([0x0f, 0x0a]),
    new Uint8Array([0xf0, 0x0c]), new Uint8Array([0x0f, 0x0a]))
  // Buffer.from of a short string sits at an offset inside a shared pool.
  const pooled = Buffer.from([0xff, 0x01])
  assert.ok(pooled.byteOffset > 0 || pooled.buffer.byteLength === 2)
  assert.equal(k.hamming(pooled, Buffer.from([0x00, 0x00])), 9)
  assert.equal(getterRan, 0)
})

test('an object whose prototype is Float32Array.prototype is not a typed array', () => {
  const impostor = Object.create(Float32Array.prototype)
  const withLength = Object.create(Float32Array.prototype, {
    length: { value: 3 }, byteLength: { value: 12 }, byteOffset: { value: 0 }, buffer: { value: new ArrayBuffer(12) },
  })
  for (const fake of [impostor, withLength, Object.create(Uint8Array.prototype), Object.create(Int8Array.prototype)]) {
    allThrow('an impostor first', fake, f32(1, 2, 3), mismatch)
    allThrow('an impostor second', new Uint8Array(3), fake, mismatch)
    allThrow('an impostor twice', fake, fake, mismatch)
  }
  // The converse: a real Float32Array dressed as another type is still one.
  const dressed = Object.setPrototypeOf(f32(1, 2, 3), Int8Array.prototype)
  sameAsPlain('a Float32Array with Int8Array.prototype', dressed, f32(3, 2, 1), f32(1, 2, 3), f32(3, 2, 1))
  allThrow('it against a real Int8Array', dressed, new Int8Array(3), mismatch)
  const constructed = Reflect.construct(Float32Array, [[1, 2, 3]], Uint8Array)
  sameAsPlain('a Float32Array built with new.target Uint8Array', constructed, f32(0, 1, 2), f32(1, 2, 3), f32(0, 1, 2))
  // Typed arrays of another realm are typed arrays.
  const foreign = vm.runInNewContext('[new Float32Array([1, 2, 3]), new Uint8Array([255, 0])]')
  sameAsPlain('typed arrays of another realm', foreign[0], f32(1, 1, 1), f32(1, 2, 3), f32(1, 1, 1))
  assert.equal(k.hamming(foreign[1], new Uint8Array([0, 0])), 8)
})

test('getters and conversions that throw are never run', () => {
  const thrower = () => { throw new Error('must not run') }
  const hostileObjects = [
    { get length() { thrower() }, get buffer() { thrower() } },
    { valueOf: thrower, toString: thrower, [Symbol.toPrimitive]: thrower },
    Object.defineProperty(function () {}, 'length', { get: thrower }),
  ]
  for (const hostile of hostileObjects) {
    allThrow('a hostile object', hostile, f32(1), mismatch)
    allThrow('a hostile object second', new Int8Array(1), hostile, mismatch)
  }
  // A typed array with throwing own accessors, and then with the shared
  // prototype's accessors replaced by throwing ones: still read as it is.
  const a = f32(1, 2, 3)
  for (const key of ['length', 'byteLength', 'byteOffset', 'buffer']) Object.defineProperty(a, key, { get: thrower })
  sameAsPlain('throwing own accessors', a, f32(3, 2, 1), f32(1, 2, 3), f32(3, 2, 1))
  const typedArrayPrototype = Object.getPrototypeOf(Float32Array.prototype)
  const keys = ['length', 'byteLength', 'byteOffset', 'buffer', Symbol.toStringTag]
  const saved = keys.map((key) => Object.getOwnPropertyDescriptor(typedArrayPrototype, key))
  let results
  try {
    for (const key of keys) Object.defineProperty(typedArrayPrototype, key, { get: thrower, configurable: true })
    results = names.map((name) => outcome(() => k[name](new Uint8Array([0xff, 3]), new Uint8Array([0, 1]))))
  } finally {
    keys.forEach((key, i) => Object.defineProperty(typedArrayPrototype, key, saved[i]))
  }
  assert.deepEqual(results, names.map((name) => outcome(() => k[name](new Uint8Array([0xff, 3]), new Uint8Array([0, 1])))))
  assert.deepEqual(results[names.indexOf('hamming')], { value: 9 })
})

// Detaches an ArrayBuffer in each of the ways a program can.
const detachers = {
  'structuredClone with transfer': (buffer) => structuredClone(buffer, { transfer: [buffer] }),
  'postMessage with transfer': (buffer) => {
    const { port1, port2 } = new MessageChannel()
    port1.postMessage(buffer, [buffer])
    port1.close()
    port2.close()
  },
}

test('a view of a detached buffer has no elements', () => {
  for (const [how, detach] of Object.entries(detachers)) {
    for (const Type of [Float32Array, Int8Array, Uint8Array, Float64Array]) {
      const buffer = new ArrayBuffer(1024)
      const view = new Type(buffer, 8, 16)
      new Type(buffer).fill(1)
      detach(buffer)
      assert.equal(buffer.byteLength, 0, how)
      assert.equal(view.length, 0, how)
      const empty = new Type(0)
      // Against an empty array: the kernel runs with n = 0 (or the type is
      // refused); against one of the old length: the lengths differ.
      sameAsPlain(`${Type.name}, detached by ${how}`, view, empty, new Type(0), new Type(0))
      sameAsPlain(`${Type.name}, detached by ${how}, twice`, view, view, new Type(0), new Type(0))
      allThrow(`${Type.name}, detached by ${how}, against 16 elements`, view, new Type(16), mismatch)
    }
  }
})

// Length-tracking and fixed-length views of a resizable ArrayBuffer, after it
// shrinks beneath them and after it grows back. Run as a function in this
// process when resizable buffers exist without a flag, else in a child node
// started with the flag that enables them; it returns what it checked.
function resizableCases(k, assert) {
  const results = []
  const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
  const outcome = (call) => {
    try { return { value: call() } } catch (error) { return { message: error.message, type: error.constructor.name } }
  }
  const same = (what, a, b, plainA, plainB) => {
    for (const name of names) {
      const got = outcome(() => k[name](a, b))
      assert.deepEqual(got, outcome(() => k[name](plainA, plainB)), `${name}: ${what}`)
      results.push([what, name, got])
    }
  }
  const megabyte = 1 << 20
  for (const Type of [Float32Array, Int8Array, Uint8Array]) {
    const size = Type.BYTES_PER_ELEMENT
    const buffer = new ArrayBuffer(megabyte, { maxByteLength: 4 * megabyte })
    const tracking = new Type(buffer, 64)
    const fixed = new Type(buffer, 64, 1024)
    const whole = new Type(buffer)
    for (let i = 0; i < whole.length; ++i) whole[i] = (i % 7) + 1
    // A copy of the first n elements of a view, as an ordinary typed array.
    const plain = (view, n) => new Type(Array.from({ length: n }, (_, i) => view[i]))
    const other = (n) => new Type(Array.from({ length: n }, (_, i) => (i % 3) + 1))

    // Shrunk to 3 elements past the views' offset: the tracking view has 3,
    // the fixed one is out of bounds and has none.
    buffer.resize(64 + 3 * size)
    assert.equal(tracking.length, 3)
    assert.equal(fixed.length, 0)
    same(`${Type.name} tracking, shrunk to 3`, tracking, other(3), plain(tracking, 3), other(3))
    same(`${Type.name} fixed, out of bounds`, fixed, new Type(0), new Type(0), new Type(0))
    // Shrunk below the views' offset: both have none.
    buffer.resize(16)
    assert.equal(tracking.length, 0)
    same(`${Type.name} tracking, below its offset`, tracking, new Type(0), new Type(0), new Type(0))
    same(`${Type.name} tracking, below its offset, twice`, tracking, tracking, new Type(0), new Type(0))
    // Shrunk to nothing, then grown to more than at first: the new bytes are
    // zeros and the tracking view covers all of them.
    buffer.resize(0)
    buffer.resize(2 * megabyte)
    const n = (2 * megabyte - 64) / size
    assert.equal(tracking.length, n)
    assert.equal(fixed.length, 1024)
    same(`${Type.name} tracking, grown`, tracking, other(n), new Type(n), other(n))
    same(`${Type.name} fixed, back in bounds`, fixed, other(1024), new Type(1024), other(1024))
  }
  return results.length
}

test('views of a resizable ArrayBuffer after it shrinks and grows', () => {
  let native = false
  try { native = new ArrayBuffer(1, { maxByteLength: 2 }).resizable === true } catch {}
  if (native) {
    assert.ok(resizableCases(k, assert) > 0)
    return
  }
  const script = `const assert = require('node:assert/strict');` +
    `const k = require(${JSON.stringify(require.resolve('kelvara'))});` +
    `console.log(JSON.stringify((${resizableCases})(k, assert)))`
  const child = runChild(process.execPath, ['--harmony-rab-gsab', '-e', script],
    { encoding: 'utf8', timeout: 120_000, what: 'a child Node.js with --harmony-rab-gsab' })
  assert.equal(child.status, 0, `the child with --harmony-rab-gsab failed:\n${child.stderr}`)
  assert.ok(Number(child.stdout) > 0)
})

// A worker that writes the shared arrays it is given over and over, until
// told to stop: every element of a sweep gets the same value, alternately the
// low and the high value of its type, so a kernel that reads an element twice
// or outside the array would show it in a result outside the possible range.
// A growable SharedArrayBuffer, where there is one, is grown meanwhile. It
// says it runs only once its first sweep is whole, so no call can see the
// arrays before every element holds one of the two values; and it stops on
// its own if nobody tells it to within its deadline.
const writerBody = `
const { workerData: { control, float, signed, bits, growable, deadline } } = require('node:worker_threads')
const flags = new Int32Array(control)
const f = new Float32Array(float), s = new Int8Array(signed), u = new Uint8Array(bits)
const g = growable ? new Float32Array(growable) : null
const end = Date.now() + deadline
for (let sweep = 0; Atomics.load(flags, 1) === 0; ++sweep) {
  if (Date.now() > end) throw new Error('the writer was never told to stop')
  const high = (sweep & 1) === 1
  f.fill(high ? 2 : 1)
  s.fill(high ? -2 : 1)
  u.fill(high ? 0xff : 0x0f)
  if (g) {
    g.fill(high ? 2 : 1)
    if (growable.byteLength + 4096 <= growable.maxByteLength) growable.grow(growable.byteLength + 4096)
  }
  Atomics.add(flags, 2, 1)
  if (sweep === 0) {
    Atomics.store(flags, 0, 1)
    Atomics.notify(flags, 0)
  }
}
`

test('a SharedArrayBuffer written by another Worker during the calls', { timeout: deadline(120_000) }, async () => {
  const n = 1 << 16
  const control = new SharedArrayBuffer(12)
  const flags = new Int32Array(control)
  const float = new SharedArrayBuffer(4 * n)
  const signed = new SharedArrayBuffer(n)
  const bits = new SharedArrayBuffer(n)
  let growable = null
  try { growable = new SharedArrayBuffer(4 * 1024, { maxByteLength: 4 * n }) } catch {}
  if (growable && growable.growable !== true) growable = null
  const writer = startWorker(writerBody, {
    workerData: { control, float, signed, bits, growable, deadline: deadline(100_000) },
    timeout: 110_000,
    what: 'the writer Worker',
  })
  let sweeps
  try {
    await awaitChangeAsync(flags, 0, 0, 30_000, 'the writer Worker to finish its first sweep',
      writer.exited.then(() => { throw new Error('the writer Worker exited before its first sweep') }))

    const f = new Float32Array(float)
    const s = new Int8Array(signed)
    const u = new Uint8Array(bits)
    const zeros = new Float32Array(n)
    const ones = new Float32Array(n).fill(1)
    const zeroBytes = new Int8Array(n)
    const noBits = new Uint8Array(n)
    const tracking = growable ? new Float32Array(growable) : null
    const within = (x, low, high, what) => assert.ok(x >= low && x <= high, `${what}: ${x} outside [${low}, ${high}]`)
    const sweepsBefore = Atomics.load(flags, 2)
    for (let round = 0; round < 200; ++round) {
      // Elements are 1 or 2 (binary32), 1 or -2 (int8), 0x0f or 0xff (bits):
      // every sum below is exact, so each result lies in its range.
      within(k.sqeuclidean(f, zeros), n, 4 * n, 'sqeuclidean(f32)')
      within(k.inner(f, ones), 1 - 2 * n, 1 - n, 'inner(f32)')
      within(k.cosine(f, ones), -1e-3, 1, 'cosine(f32)')
      within(k.kullbackleibler(f, ones), 0, 2 * n, 'kullbackleibler(f32)')
      within(k.jensenshannon(f, ones), 0, n, 'jensenshannon(f32)')
      within(k.sqeuclidean(s, zeroBytes), n, 4 * n, 'sqeuclidean(i8)')
      within(k.inner(s, zeroBytes), 1, 1, 'inner(i8) against zeros')
      within(k.hamming(u, noBits), 4 * n, 8 * n, 'hamming')
      // The same array in both places is read twice, and may change between
      // the two reads of an element: any distance, but a number in range.
      within(k.cosine(s, s), -1e-3, 2 + 1e-3, 'cosine(i8) of an array with itself')
      within(k.jaccard(u, u), 0, 1, 'jaccard of an array with itself')
      if (tracking) {
        // Its length is read once per argument, and the other thread may grow
        // it in between: a number, or the lengths differ.
        const got = outcome(() => k.sqeuclidean(tracking, tracking))
        assert.ok(typeof got.value === 'number' || got.message === mismatch, JSON.stringify(got))
        // Against an ordinary array of the length it had a moment ago, the
        // same length twice in a row where the writer has not grown it
        // since: a number in range (its elements are 0, 1 or 2), or the
        // lengths differ.
        const zerosOfItsLength = new Float32Array(tracking.length)
        for (let twice = 0; twice < 2; ++twice) {
          const against = outcome(() => k.sqeuclidean(tracking, zerosOfItsLength))
          if (against.message !== mismatch) within(against.value, 0, 4 * zerosOfItsLength.length, 'sqeuclidean(growing f32)')
        }
      }
    }
    sweeps = Atomics.load(flags, 2) - sweepsBefore
  } finally {
    // Whatever happened above, the writer stops and its thread ends.
    Atomics.store(flags, 1, 1)
    await writer.exited.catch(() => {})
    await writer.stop()
  }
  await writer.exited
  // The writer really ran alongside; otherwise the test showed nothing.
  assert.ok(sweeps > 0, 'the writer made no sweep during the calls')
})

test('views of more than 2^28 elements: the whole count reaches the kernel', (t) => {
  // 2^28 + 64 bytes: beyond it the bit counts of "hamming" and "jaccard" wrap
  // modulo 2^32, and every sum of the signed 8-bit kernels has long wrapped.
  const n = 2 ** 28 + 64
  let ones, zeros
  try {
    ones = new ArrayBuffer(n + 64)
    zeros = new ArrayBuffer(n + 64)
  } catch (error) {
    // Only a machine without 512 MiB to spare gets here; say so, do not pass.
    t.skip(`cannot allocate two buffers of ${n + 64} bytes: ${error.message}`)
    return
  }
  const wrap32 = (x) => Number(BigInt.asIntN(32, BigInt(x)))
  const fround = Math.fround

  // Views at a byte offset of 64, n bytes long, reaching the end of the buffer.
  const set = new Uint8Array(ones, 64, n).fill(0xff)
  const clear = new Uint8Array(zeros, 64, n)
  // 8n set bits: 2^31 + 512, which wraps to -2^31 + 512.
  assert.equal(k.hamming(set, clear), fround(wrap32(8 * n)))
  // No bit in common; the union count wrapped negative but is not zero.
  assert.equal(k.jaccard(set, clear), 1)
  assert.equal(k.jaccard(set, set), 0)
  assert.equal(k.hamming(set, set), 0)

  // The same bytes as signed elements: 0xff is -1, and 0x7f against -1.
  const minusOnes = new Int8Array(ones, 64, n)
  const sevens = new Int8Array(zeros, 64, n).fill(0x7f)
  assert.equal(k.sqeuclidean(minusOnes, sevens), fround(wrap32(n * 128 * 128)))
  // cosine of -1s against 127s: ab = -127n, aa = n, bb = 16129n, each wrapped,
  // then the binary32 finish step by step.
  const ab = fround(wrap32(-127 * n))
  const ra = fround(1 / fround(Math.sqrt(fround(wrap32(n)))))
  const rb = fround(1 / fround(Math.sqrt(fround(wrap32(16129 * n)))))
  const expected = fround(1 - fround(fround(ra * ab) * rb))
  assert.equal(k.cosine(minusOnes, sevens), expected)
  assert.equal(k.inner(minusOnes, sevens), expected)
  // Float32Array views of the same buffers: 2^26 + 16 elements, all NaN
  // (0xffffffff) against zeros.
  const nan = new Float32Array(ones, 64, n / 4)
  assert.ok(Number.isNaN(k.sqeuclidean(nan, new Float32Array(zeros, 64, n / 4))))
})

test('every function and every argument shape, under one roof', () => {
  // The four messages come in their order whatever the arguments are: the
  // count first, then typed-array-ness, type and length, then the type, then
  // the kernel.
  const shapes = [
    ['no argument', []],
    ['one', [f32(1)]],
    ['three', [f32(1), f32(1), f32(1)]],
    ['ten thousand', Array.from({ length: 10000 }, () => f32(1))],
    ['a Proxy', [new Proxy(f32(1), {}), f32(1)]],
    ['types differ', [f32(1), new Int8Array(1)]],
    ['lengths differ', [f32(1), f32(1, 2)]],
    ['Float64Array', [new Float64Array(1), new Float64Array(1)]],
    ['BigInt64Array', [new BigInt64Array(1), new BigInt64Array(1)]],
    ['Float32Array', [f32(1), f32(1)]],
    ['Int8Array', [new Int8Array(1), new Int8Array(1)]],
    ['Uint8Array', [new Uint8Array(1), new Uint8Array(1)]],
  ]
  for (const name of names) {
    for (const [what, args] of shapes) {
      const got = outcome(() => k[name](...args))
      let expected
      if (args.length !== 2) expected = { message: wrongCount }
      else if (what === 'a Proxy' || what === 'types differ' || what === 'lengths differ') expected = { message: mismatch }
      else if (!served[args[0].constructor.name]) expected = { message: onlyThree }
      else if (!served[args[0].constructor.name].includes(name)) expected = { message: unsupported }
      if (expected) assert.deepEqual(got, expected, `${name}(${what})`)
      else assert.equal(typeof got.value, 'number', `${name}(${what})`)
      // Called with a hostile receiver, the same.
      assert.deepEqual(outcome(() => k[name].call(new Proxy({}, trappingHandler([])), ...args)), got)
    }
  }
})
