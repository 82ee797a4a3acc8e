'use strict'

const test = require('node:test')
const assert = require('node:assert/strict')
const kelvara = require('kelvara')

const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
const wrongCount = 'Wrong number of arguments'
const mismatch = 'Both arguments must be typed arrays of matching types and dimensionality'
const onlyThree = 'Only `float32`, `int8` and `uint8` arrays are supported in JavaScript bindings'
const unsupported = 'Unsupported datatype'

// Which functions have a kernel for which typed array.
const supported = {
  Float32Array: ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon'],
  Int8Array: ['sqeuclidean', 'inner', 'cosine'],
  Uint8Array: ['hamming', 'jaccard'],
}

function throwsExactly(fn, message) {
  assert.throws(fn, (error) => {
    assert.equal(error.constructor, Error)
    assert.equal(error.message, message)
    assert.equal(error.code, undefined)
    return true
  })
}

const f32 = (...values) => new Float32Array(values)
const fromBits = (bits) => new Float32Array(new Uint32Array([bits]).buffer)[0]

test('the exports carry the seven functions, fixed and hidden from enumeration', () => {
  assert.deepEqual(Object.getOwnPropertyNames(kelvara), names)
  assert.deepEqual(Object.keys(kelvara), [])
  for (const name of names) {
    const property = Object.getOwnPropertyDescriptor(kelvara, name)
    assert.equal(typeof property.value, 'function', name)
    assert.equal(property.writable, false, name)
    assert.equal(property.enumerable, false, name)
    assert.equal(property.configurable, false, name)
    // The functions themselves carry no name and declare no parameters.
    assert.equal(property.value.name, '', name)
    assert.equal(property.value.length, 0, name)
    const original = kelvara[name]
    assert.throws(() => { 'use strict'; kelvara[name] = () => 0 }, TypeError)
    assert.equal(kelvara[name], original)
  }
})

test('the ESM entry names the same functions', async () => {
  const esm = await import('kelvara')
  for (const name of names) assert.equal(esm[name], kelvara[name], name)
  assert.equal(esm.default, kelvara)
})

test('the argument count is checked first: "Wrong number of arguments"', () => {
  const a = f32(1, 2)
  for (const name of names) {
    const fn = kelvara[name]
    throwsExactly(() => fn(), wrongCount)
    throwsExactly(() => fn(a), wrongCount)
    throwsExactly(() => fn(a, a, a), wrongCount)
    throwsExactly(() => fn(1, 'x', {}), wrongCount) // before the arguments are looked at
    throwsExactly(() => fn(undefined), wrongCount)
  }
})

test('non-typed-array arguments, and arrays of different types or lengths, share one message', () => {
  const a = f32(1, 2, 3)
  const others = [[1, 2, 3], new ArrayBuffer(12), new DataView(new ArrayBuffer(12)), 3, undefined, null, 'abc',
    { length: 3 }, Buffer.from([1, 2, 3]).buffer, Symbol('s'), 10n, () => 0]
  for (const name of names) {
    const fn = kelvara[name]
    for (const other of others) {
      throwsExactly(() => fn(a, other), mismatch)
      throwsExactly(() => fn(other, a), mismatch)
      throwsExactly(() => fn(other, other), mismatch)
    }
    // A type mismatch is found before the types are compared with the supported ones.
    throwsExactly(() => fn(f32(1, 2, 3), new Int8Array(3)), mismatch)
    throwsExactly(() => fn(new Float64Array(3), new Float32Array(3)), mismatch)
    throwsExactly(() => fn(new Uint8Array(3), new Uint8ClampedArray(3)), mismatch)
    throwsExactly(() => fn(f32(1, 2, 3), f32(1, 2, 3, 4)), mismatch)
    throwsExactly(() => fn(new Float64Array(2), new Float64Array(3)), mismatch)
  }
})

test('typed arrays without a binding: "Only `float32`, `int8` and `uint8` ..."', () => {
  const types = [Float64Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
    BigInt64Array, BigUint64Array]
  for (const name of names)
    for (const Type of types) {
      throwsExactly(() => kelvara[name](new Type(4), new Type(4)), onlyThree)
      throwsExactly(() => kelvara[name](new Type(0), new Type(0)), onlyThree)
    }
})

test('pairs without a kernel: "Unsupported datatype"; the rest give numbers', () => {
  for (const [typeName, withKernel] of Object.entries(supported)) {
    const Type = globalThis[typeName]
    for (const name of names) {
      for (const length of [0, 3]) {
        const call = () => kelvara[name](new Type(length), new Type(length))
        if (withKernel.includes(name)) assert.equal(typeof call(), 'number', `${name}(${typeName})`)
        else throwsExactly(call, unsupported)
      }
    }
  }
})

test('empty arrays run the kernel with a count of zero', () => {
  const cases = [
    ['sqeuclidean', Float32Array, 0], ['inner', Float32Array, 1], ['cosine', Float32Array, 1],
    ['kullbackleibler', Float32Array, 0], ['jensenshannon', Float32Array, 0],
    ['sqeuclidean', Int8Array, 0], ['inner', Int8Array, 1], ['cosine', Int8Array, 1],
    ['hamming', Uint8Array, 0], ['jaccard', Uint8Array, 0],
  ]
  for (const [name, Type, expected] of cases) {
    assert.equal(kelvara[name](new Type(0), new Type(0)), expected, `${name}(${Type.name})`)
    assert.equal(kelvara[name](new Type(new ArrayBuffer(8), 8), new Type(0)), expected, `${name} at the end of a buffer`)
  }
  assert.ok(Object.is(kelvara.sqeuclidean(f32(), f32()), 0))
})

test('the number returned is the binary32 result widened exactly', () => {
  // The binary32 value nearest 0.1, not 0.1 itself.
  assert.equal(kelvara.sqeuclidean(f32(0.1), f32(0)), Math.fround(Math.fround(0.1) * Math.fround(0.1)))
  assert.equal(kelvara.inner(f32(0.9), f32(1)), 0.10000002384185791)
  assert.equal(kelvara.cosine(f32(1, 1), f32(1, 2)), fromBits(0x3d523180))
  assert.equal(kelvara.cosine(f32(1, 2), f32(1, 1)), fromBits(0x3d523190))
  assert.equal(kelvara.sqeuclidean(f32(4096, 1, 1), f32(0, 0, 0)), 16777216)
  assert.equal(kelvara.sqeuclidean(f32(1, 1, 4096), f32(0, 0, 0)), 16777218)
  assert.equal(kelvara.inner(f32(1, 2, 3), f32(4, 5, 6)), -31)
  assert.equal(kelvara.cosine(f32(3, 3), f32(3, 3)), -(2 ** -23))
  for (const [name, a, b] of [['sqeuclidean', f32(1.5, -2), f32(0.25, 7)], ['inner', f32(0.3, 0.7), f32(0.6, 0.2)],
    ['cosine', f32(0.3, 0.7), f32(0.6, 0.2)]]) {
    const value = kelvara[name](a, b)
    assert.equal(Math.fround(value), value, `${name} returns a binary32 value`)
  }
})

test('infinities and NaN come back as such', () => {
  assert.equal(kelvara.sqeuclidean(f32(3e38), f32(-3e38)), Infinity)
  assert.equal(kelvara.inner(f32(3e38, 3e38), f32(3e38, 3e38)), -Infinity)
  assert.ok(Number.isNaN(kelvara.sqeuclidean(f32(NaN), f32(0))))
  assert.ok(Number.isNaN(kelvara.cosine(f32(1, NaN), f32(1, 1))))
  assert.ok(Number.isNaN(kelvara.inner(f32(Infinity, -Infinity), f32(1, 1))))
})

test('views at a byte offset are read from their own first element for their own length', () => {
  const buffer = new ArrayBuffer(64)
  const whole = new Float32Array(buffer)
  whole.fill(1000)
  whole.set([1, 2, 3], 5)
  whole.set([4, 5, 6], 9)
  const a = new Float32Array(buffer, 20, 3)
  const b = new Float32Array(buffer, 36, 3)
  assert.equal(kelvara.inner(a, b), -31)
  assert.equal(kelvara.sqeuclidean(a, b), 27)
  const bytes = new Uint8Array(16).fill(0xff)
  bytes[3] = 0x0f
  assert.equal(kelvara.hamming(bytes.subarray(3, 4), new Uint8Array(1)), 4)
  const signed = new Int8Array([100, 100, 1, 2, 100])
  assert.equal(kelvara.sqeuclidean(signed.subarray(2, 4), new Int8Array([0, 0])), 5)
})

test('the same array may be passed twice', () => {
  const a = f32(3, 4)
  assert.equal(kelvara.sqeuclidean(a, a), 0)
  assert.equal(kelvara.inner(a, a), -24)
  assert.equal(kelvara.kullbackleibler(a, a), 0)
  const bits = new Uint8Array([0x0c, 0xa0])
  assert.equal(kelvara.jaccard(bits, bits), 0)
})

test('"inner" and "cosine" give the same number for Int8Array', () => {
  const pairs = [[[2, 0], [3, 0]], [[1, 1], [1, 2]], [[-128, 127, 5], [127, -128, -7]], [[0, 0], [1, 1]]]
  for (const [a, b] of pairs) {
    const x = new Int8Array(a)
    const y = new Int8Array(b)
    assert.equal(kelvara.inner(x, y), kelvara.cosine(x, y))
  }
  assert.equal(kelvara.inner(new Int8Array([2, 0]), new Int8Array([3, 0])), 0)
})
