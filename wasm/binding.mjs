// The JavaScript side of the WebAssembly build: the seven functions over an
// instance of kelvara.wasm (wasm/module.cpp), with the addon's argument
// checks, in the addon's order, and its four messages; and vectors kept in
// the module's memory, which the functions read where they lie.
//
// A kernel reads only the module's own memory, so an argument that is not a
// view of it is copied in first, into scratch room that the binding keeps
// and enlarges as needed: that copy is what the fallback costs beyond the
// kernel. A view of the module's memory (allocate() below) is passed by its
// offset and copied never.
//
// This file is an ES module without Node built-ins, so that browsers and
// worker runtimes load it as it is; scripts/wasm.js writes a CommonJS copy,
// binding.cjs, for require('kelvara') where no native binary loads. It ends
// with its one export statement, which that copy replaces.

const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
// The metric kinds' letter codes, in the order of names.
const kinds = [101, 105, 99, 98, 106, 107, 115]

const wrongCount = 'Wrong number of arguments'
const mismatch = 'Both arguments must be typed arrays of matching types and dimensionality'
const onlyThree = 'Only `float32`, `int8` and `uint8` arrays are supported in JavaScript bindings'
const unsupported = 'Unsupported datatype'

// The typed arrays with kernels: datatype code, element size, column of
// the kernel table below and constructor (taken now, like the intrinsics
// below, so that nothing a program later puts on the global object or a
// prototype is ever called). Looked up by the array's own type name, which
// no property of the array can fake.
const float32 = { code: 2, size: 4, column: 0, Type: Float32Array }
const int8 = { code: 4, size: 1, column: 1, Type: Int8Array }
const uint8 = { code: 5, size: 1, column: 2, Type: Uint8Array }
function datatypeOf(name) {
  switch (name) {
  case 'Float32Array': return float32
  case 'Int8Array': return int8
  case 'Uint8Array': return uint8
  }
  return undefined
}

// The intrinsic getters of %TypedArray%.prototype, taken once: the answers
// the engine itself gives for any typed array of any realm, whatever its
// object or prototype chain says. The type name is undefined for everything
// that is not a typed array (DataView, ArrayBuffer, plain objects, numbers).
const TypedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype)
const uncurry = (f) => Function.prototype.call.bind(f)
const intrinsic = (key) => uncurry(Object.getOwnPropertyDescriptor(TypedArrayPrototype, key).get)
const typeName = intrinsic(Symbol.toStringTag)
const lengthOf = intrinsic('length')
const bufferOf = intrinsic('buffer')
const byteOffsetOf = intrinsic('byteOffset')
const copyInto = uncurry(TypedArrayPrototype.set)
const copyWithin = uncurry(TypedArrayPrototype.copyWithin)
const fill = uncurry(TypedArrayPrototype.fill)
const freeze = Object.freeze
const defineProperty = Object.defineProperty

// A base class whose constructor returns the object it is given, so that a
// subclass's constructor adds its private fields to that object.
class Passthrough {
  constructor(object) {
    return object
  }
}

function createBinding(instance) {
  const exports = instance.exports
  const memory = exports.memory
  const runKernel = exports.kelvara_run
  const allocateBytes = exports.kelvara_allocate
  const freeBytes = exports.kelvara_free
  if (typeof exports._initialize === 'function') exports._initialize()

  // The kernel of each (kind, datatype) pair, asked of the module's lookup
  // once (0 where there is none, for which a call throws "Unsupported
  // datatype"): nothing in the module changes what the lookup finds, and a
  // lookup on every call would cost a tenth of a call at 16 elements.
  const kernels = kinds.flatMap((kind) => [float32, int8, uint8].map((t) => exports.kelvara_kernel(kind, t.code)))

  // Scratch room for the two vectors of a call that are not in the module's
  // memory, and the memory's buffer with views of it. Only the module's
  // allocator grows the memory, so they are taken anew after each of its
  // calls, never on a call of the seven functions.
  let scratch = 0
  let scratchBytes = 0
  let heap = null
  let views = null
  function refresh() {
    heap = memory.buffer
    views = { Float32Array: new Float32Array(heap), Int8Array: new Int8Array(heap), Uint8Array: new Uint8Array(heap) }
    slotRoom = -1
  }
  // Views of exactly the two scratch slots of the last copy, made once the
  // same datatype, length and room come twice in a row, so that a loop over
  // ordinary arrays of one length gets them and one over ever other lengths
  // makes none. A copy into one of them reads the argument's length anew
  // and throws rather than overrun the slot when another thread has grown
  // the argument since it was measured; a copy into the whole memory needs
  // a second reading of the length first.
  let slotType = null
  let slotLength = 0
  let slotRoom = -1
  let slotA = null
  let slotB = null
  refresh()
  function allocateRoom(bytes) {
    const p = allocateBytes(bytes)
    refresh()
    return p
  }
  function scratchFor(bytes) {
    const needed = 2 * (Math.ceil(bytes / 16) * 16)
    if (needed > scratchBytes) {
      const size = Math.max(needed, 2 * 1024, 2 * scratchBytes)
      if (scratch !== 0) freeBytes(scratch)
      scratch = 0
      scratchBytes = 0
      const p = allocateRoom(size)
      if (p === 0) throw new RangeError(`kelvara: the WebAssembly memory cannot hold two vectors of ${bytes} bytes`)
      scratch = p
      scratchBytes = size
    }
    return scratch
  }

  // The vectors' views. Each view that allocate() makes carries private
  // fields: the buffer it was made over, its byte offset, its length and
  // its datatype. Nothing outside this class can read, add or forge them,
  // and a Proxy does not forward them. Such a view has a fixed length over
  // a buffer that never changes size, so while that buffer is still the
  // memory's it holds exactly those elements there, and a call on two of
  // them needs none of the engine's getters, which cost more than a short
  // kernel. Once the memory has grown, the old buffer is detached and its
  // views take the general path, as any other argument does.
  class Placed extends Passthrough {
    #heap
    #pointer
    #length
    #type

    constructor(view, pointer, length, type) {
      super(view)
      this.#heap = heap
      this.#pointer = pointer
      this.#length = length
      this.#type = type
    }

    // The four checks in the addon's order, and the kernel's result.
    static run(column, count, a, b) {
      if (count !== 2) throw new Error(wrongCount)
      if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || !(#heap in a) ||
          !(#heap in b) || a.#heap !== heap || b.#heap !== heap)
        return general(column, a, b)
      const type = a.#type
      const n = a.#length
      if (type !== b.#type || n !== b.#length) throw new Error(mismatch)
      const kernel = kernels[3 * column + type.column]
      if (kernel === 0) throw new Error(unsupported)
      return runKernel(kernel, a.#pointer, b.#pointer, n)
    }
  }
  const run = Placed.run

  // The n elements that the call has measured, exactly: more would overrun
  // the scratch room if another thread has grown the view's shared buffer
  // since (nothing else can change a length during a call).
  function firstElements(x, n, type) {
    return lengthOf(x) === n ? x : new type.Type(bufferOf(x), byteOffsetOf(x), n)
  }

  // Any other two arguments: the engine's answers for each, in the addon's
  // order; a view of the memory is read where it lies, anything else is
  // copied into the scratch room first.
  function general(column, a, b) {
    const nameA = typeName(a)
    const nameB = typeName(b)
    // Each length is read once, as the addon reads it: a growable
    // SharedArrayBuffer may grow under a view between two reads.
    const n = nameA === undefined ? 0 : lengthOf(a)
    if (nameA === undefined || nameB === undefined || nameA !== nameB || n !== lengthOf(b)) throw new Error(mismatch)
    const type = datatypeOf(nameA)
    if (type === undefined) throw new Error(onlyThree)
    const kernel = kernels[3 * column + type.column]
    if (kernel === 0) throw new Error(unsupported)

    const bytes = n * type.size
    let pa = 0
    let pb = 0
    if (n !== 0) {
      // Offsets of views of the memory are taken before any scratch room is
      // made: growing the memory keeps its contents but detaches the views.
      const inA = bufferOf(a) === heap
      const inB = bufferOf(b) === heap
      if (inA) pa = byteOffsetOf(a)
      if (inB) pb = byteOffsetOf(b)
      if (!inA || !inB) {
        const room = scratchFor(bytes)
        const slot = Math.ceil(bytes / 16) * 16
        // A view of the memory may lie over the scratch room (a view of the
        // whole buffer, or one kept from a vector freed since): the copy of
        // the other argument would overwrite it before the kernel reads it.
        // Its elements then go into their slot first, by offset, within
        // the memory (the view itself may have been detached just now).
        if (inA && pa < room + 2 * slot && room < pa + bytes) {
          copyWithin(views.Uint8Array, room, pa, pa + bytes)
          pa = room
        }
        if (inB && pb < room + 2 * slot && room < pb + bytes) {
          copyWithin(views.Uint8Array, room + slot, pb, pb + bytes)
          pb = room + slot
        }
        const copyA = !inA
        const copyB = !inB && a !== b
        if (copyA) pa = room
        if (!inB) pb = a === b ? pa : room + slot
        if (slotType === type && slotLength === n && slotRoom === room) {
          if (slotA === null) {
            slotA = new type.Type(heap, room, n)
            slotB = new type.Type(heap, room + slot, n)
          }
          try {
            if (copyA) copyInto(slotA, a)
            if (copyB) copyInto(slotB, b)
          } catch {
            if (copyA) copyInto(slotA, firstElements(a, n, type))
            if (copyB) copyInto(slotB, firstElements(b, n, type))
          }
        } else {
          const view = views[nameA]
          if (copyA) copyInto(view, firstElements(a, n, type), pa / type.size)
          if (copyB) copyInto(view, firstElements(b, n, type), pb / type.size)
          slotType = type
          slotLength = n
          slotRoom = room
          slotA = null
          slotB = null
        }
      }
    }
    return runKernel(kernel, pa, pb, n)
  }

  // The seven functions on an object of their own, as the addon defines
  // them: read-only, not enumerable, not configurable, in this order.
  const functions = {}
  const table = [
    function sqeuclidean(a, b) { return run(0, arguments.length, a, b) },
    function inner(a, b) { return run(1, arguments.length, a, b) },
    function cosine(a, b) { return run(2, arguments.length, a, b) },
    function hamming(a, b) { return run(3, arguments.length, a, b) },
    function jaccard(a, b) { return run(4, arguments.length, a, b) },
    function kullbackleibler(a, b) { return run(5, arguments.length, a, b) },
    function jensenshannon(a, b) { return run(6, arguments.length, a, b) },
  ]
  names.forEach((name, i) => defineProperty(functions, name, { value: table[i], writable: false, enumerable: false, configurable: false }))

  // A vector of `length` elements of `Type` in the module's memory, zeroed.
  // Its `array` is a typed array over it, taken afresh whenever the memory
  // has grown since (which detaches older views: take `array` where it is
  // used rather than keeping it across allocations). The seven functions
  // read such an array in place. free() returns the room; the vector is not
  // freed by the garbage collector, since a view taken from it may outlive it.
  function allocate(Type, length) {
    const type = datatypeOf(typeof Type === 'function' ? Type.name : undefined)
    if (type === undefined || globalThis[Type.name] !== Type)
      throw new TypeError('kelvara: allocate(Type, length) takes Float32Array, Int8Array or Uint8Array')
    if (!Number.isSafeInteger(length) || length < 0)
      throw new RangeError('kelvara: allocate(Type, length) takes a length that is a non-negative integer')
    const bytes = length * type.size
    const p = bytes <= 0xFFFFFFF0 ? allocateRoom(bytes) : 0
    if (p === 0) throw new RangeError(`kelvara: the WebAssembly memory cannot hold ${bytes} more bytes`)
    fill(views.Uint8Array, 0, p, p + bytes)
    let pointer = p
    let array = null
    const vector = {
      get array() {
        if (pointer === 0) throw new Error('kelvara: this vector has been freed')
        if (array === null || bufferOf(array) !== heap) {
          array = new type.Type(heap, pointer, length)
          new Placed(array, pointer, length, type)
        }
        return array
      },
      get length() { return length },
      free() {
        if (pointer === 0) return
        freeBytes(pointer)
        pointer = 0
        array = null
      },
    }
    return freeze(vector)
  }

  return freeze({ functions, allocate })
}

export { createBinding }
