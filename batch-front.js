'use strict'

// The front of the batch forms: every argument check of kelvara/batch and
// the functions built on them, over a backend that computes. batch.js runs
// it over the native half, kelvara_batch.node, or, where that does not load,
// over the WebAssembly module (wasm/batch-binding.cjs); kelvara/wasm/batch
// runs it over the WebAssembly module. Both backends take the same flat,
// checked arrays with the same positional arguments (javascript/batch.cpp
// lists them), so the errors, the options and the results are the same
// whichever computes: the backend checks memory again, never meaning.
//
// No Node built-ins and no require(), so that one text serves CommonJS and
// browsers alike: scripts/wasm.js writes wasm/batch-front.mjs from this file,
// its one module.exports statement turned into an export statement.

// --- types, metrics and the brand checks ------------------------------------------

const floatMetrics = ['sqeuclidean', 'inner', 'cosine', 'kullbackleibler', 'jensenshannon']
const types = {
  float64: { code: 1, array: Float64Array, metrics: floatMetrics },
  float32: { code: 2, array: Float32Array, metrics: floatMetrics },
  float16: { code: 3, array: Uint16Array, metrics: floatMetrics },
  int8: { code: 4, array: Int8Array, metrics: ['sqeuclidean', 'inner', 'cosine'] },
  bits: { code: 5, array: Uint8Array, metrics: ['hamming', 'jaccard'] },
}
// The type each typed array stands for by itself. A Uint16Array is not
// self-describing (binary16 words or plain integers?), so it needs
// { type: 'float16' }.
const typeOfArray = { Float64Array: 'float64', Float32Array: 'float32', Int8Array: 'int8', Uint8Array: 'bits' }
const metricCodes = {
  sqeuclidean: 0x65, inner: 0x69, cosine: 0x63, hamming: 0x62, jaccard: 0x6a, kullbackleibler: 0x6b, jensenshannon: 0x73,
}

// The name of a typed array's class, read through %TypedArray%.prototype's
// own getter: undefined for anything else, whatever its prototype or
// Symbol.toStringTag claims.
const typedArrayName = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get
const arrayName = (value) => typedArrayName.call(value)

const mostThreads = 256

function describe(value) {
  const name = arrayName(value)
  if (name) return `a ${name}`
  if (value === null) return 'null'
  if (Array.isArray(value)) return 'an array'
  return typeof value === 'string' ? `the string ${JSON.stringify(value)}` : `${typeof value} ${String(value)}`
}

function checkOptions(options, allowed, where) {
  if (options === undefined) return {}
  if (options === null || typeof options !== 'object') throw new TypeError(`${where}: options must be an object, got ${describe(options)}`)
  for (const key of Object.keys(options)) {
    if (!allowed.includes(key)) throw new TypeError(`${where}: options.${key} is not an option (there are ${allowed.join(', ')})`)
  }
  return options
}

function wholeNumber(value, name, least, most = Number.MAX_SAFE_INTEGER) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, got ${describe(value)}`)
  if (!Number.isSafeInteger(value) || value < least || value > most) {
    const range = most === Number.MAX_SAFE_INTEGER ? `an integer >= ${least}` : `an integer from ${least} to ${most}`
    throw new RangeError(`${name} must be ${range}, got ${value}`)
  }
  return value
}

function typeInfo(name, where) {
  if (typeof name !== 'string' || !Object.hasOwn(types, name)) {
    throw new TypeError(`${where}: options.type must be one of ${Object.keys(types).join(', ')}, got ${describe(name)}`)
  }
  return types[name]
}

// The type of a call: options.type, or what the inputs' classes say.
function chooseType(options, values, where) {
  if (options.type !== undefined) return { name: options.type, ...typeInfo(options.type, where) }
  for (const value of values) {
    const first = Array.isArray(value) ? value[0] : value
    const name = arrayName(first)
    if (name === 'Uint16Array') {
      throw new TypeError(`${where}: a Uint16Array does not say what it holds; for binary16 words pass { type: 'float16' }`)
    }
    if (typeOfArray[name]) return { name: typeOfArray[name], ...types[typeOfArray[name]] }
  }
  throw new TypeError(`${where}: the inputs are not Float64Array, Float32Array, Int8Array or Uint8Array` +
    ' vectors (or rows of them); for another type pass options.type')
}

function checkMetric(metric, type, where) {
  if (typeof metric !== 'string' || !Object.hasOwn(metricCodes, metric)) {
    throw new TypeError(`${where}: metric must be one of ${Object.keys(metricCodes).join(', ')}, got ${describe(metric)}`)
  }
  if (!type.metrics.includes(metric)) {
    throw new TypeError(`${where}: metric "${metric}" has no kernel for ${type.name} vectors ` +
      `(${type.name} has ${type.metrics.join(', ')})`)
  }
  return metricCodes[metric]
}

function checkDimension(value, where) {
  return wholeNumber(value, `${where}: options.dimension`, 1)
}

// The dimension that rows say, or undefined: the length of the first row of
// a non-empty array of rows.
function rowsDimension(value) {
  return Array.isArray(value) && value.length > 0 && arrayName(value[0]) ? value[0].length : undefined
}

// A checked input as the native side takes it: one flat typed array of
// `count` rows. Rows are copied into one new array.
function operand(value, name, type, dimension, where) {
  const expected = type.array.name
  if (Array.isArray(value)) {
    const rows = value.length
    const flat = new type.array(rows * dimension)
    for (let r = 0; r < rows; ++r) {
      const row = value[r]
      const rowName = arrayName(row)
      if (rowName !== expected) {
        throw new TypeError(`${where}: ${name}[${r}] is ${describe(row)}; every row must be a ${expected} (${type.name})`)
      }
      if (row.length !== dimension) {
        throw new RangeError(`${where}: ${name}[${r}] has ${row.length} elements, but the vectors have ${dimension}`)
      }
      flat.set(row, r * dimension)
    }
    return { data: flat, count: rows }
  }
  const valueName = arrayName(value)
  if (valueName === undefined) {
    throw new TypeError(`${where}: ${name} must be a typed array or an array of typed-array rows, got ${describe(value)}`)
  }
  if (valueName !== expected) throw new TypeError(`${where}: ${name} is ${describe(value)}, but the type is ${type.name} (${expected})`)
  if (dimension === 0 || value.length % dimension !== 0) {
    throw new RangeError(`${where}: ${name} has ${value.length} elements, not a whole number of vectors of ${dimension}`)
  }
  return { data: value, count: value.length / dimension }
}

// Queries and vectors of one call: their type, dimension and flat forms.
function operands(queries, vectors, options, where) {
  const type = chooseType(options, [queries, vectors], where)
  let dimension = options.dimension !== undefined ? checkDimension(options.dimension, where) : undefined
  for (const [value, name] of [[queries, 'queries'], [vectors, 'vectors']]) {
    const d = rowsDimension(value)
    if (d === undefined) continue
    if (dimension === undefined) dimension = d
    else if (d !== dimension) {
      throw new RangeError(`${where}: ${name}[0] has ${d} elements, but the vectors have ${dimension}` +
        (options.dimension !== undefined ? ' (options.dimension)' : ''))
    }
  }
  if (dimension === undefined) {
    if (Array.isArray(queries) && Array.isArray(vectors)) dimension = 0 // no row at all
    else throw new TypeError(`${where}: options.dimension is needed when the vectors are one flat typed array`)
  }
  return { type, dimension, a: operand(queries, 'queries', type, dimension, where), b: operand(vectors, 'vectors', type, dimension, where) }
}

function checkThreads(options, where) {
  return options.threads === undefined ? 1 : wholeNumber(options.threads, `${where}: options.threads`, 1, mostThreads)
}

function checkOut(out, length, where) {
  if (arrayName(out) !== 'Float32Array') throw new TypeError(`${where}: options.out must be a Float32Array, got ${describe(out)}`)
  if (out.length !== length) throw new RangeError(`${where}: options.out has ${out.length} elements; the result has ${length}`)
  return out
}

function checkK(k, where) {
  return wholeNumber(k, `${where}: k`, 1)
}

function checkOffset(options, n, where) {
  if (options.offset === undefined) return 0
  const offset = wholeNumber(options.offset, `${where}: options.offset`, 0)
  if (n > 0 && offset > Number.MAX_SAFE_INTEGER - (n - 1)) {
    throw new RangeError(`${where}: options.offset ${offset} puts the last index past Number.MAX_SAFE_INTEGER`)
  }
  return offset
}

function checkSignal(signal, where) {
  if (signal === undefined) return undefined
  if (signal === null || typeof signal !== 'object' || typeof signal.aborted !== 'boolean' ||
      typeof signal.addEventListener !== 'function') {
    throw new TypeError(`${where}: options.signal must be an AbortSignal, got ${describe(signal)}`)
  }
  return signal
}

// --- the promise forms ---------------------------------------------------------------

// Starts native work with a cancel word that the signal sets; resolves with
// finish(result), or rejects with the signal's reason once it has aborted.
function runAsync(signal, start, finish) {
  if (signal?.aborted) return Promise.reject(signal.reason)
  const cancel = new Int32Array(new SharedArrayBuffer(4))
  const work = start(cancel)
  if (!signal) return work.then(finish)
  const onAbort = () => Atomics.store(cancel, 0, 1)
  signal.addEventListener('abort', onAbort, { once: true })
  return work.then((result) => {
    if (result === null || signal.aborted) throw signal.reason
    return finish(result)
  }).finally(() => signal.removeEventListener('abort', onAbort))
}

// A promise form rejects, never throws.
function promised(fn) {
  return function (...args) {
    try {
      return fn.apply(this, args)
    } catch (error) {
      return Promise.reject(error)
    }
  }
}

// The caller's output array is written only after the work has finished,
// and only if it still has its length (a detached buffer has none).
function deliver(out, result, where) {
  if (!out) return result
  if (out.length !== result.length) {
    throw new TypeError(`${where}: options.out was detached or resized while the work ran; nothing was written to it`)
  }
  out.set(result)
  return out
}

// --- the functions, over a backend ------------------------------------------------

// The functions of kelvara/batch over `backend`. `mostBytes` is the largest
// result, in bytes, that a call may make (the largest ArrayBuffer); without
// `promises` there are only the synchronous forms (cdist, search, merge, and
// a Collection without distancesAsync and searchAsync).
function createBatch(backend, { mostBytes, promises = true }) {
  function checkSize(rows, columns, element, what, where) {
    const bytes = rows * columns * element
    if (bytes > mostBytes) {
      throw new RangeError(`${where}: the result, ${what} of ${rows} x ${columns} (${bytes} bytes), ` +
        `is larger than the largest ArrayBuffer (${mostBytes} bytes)`)
    }
  }

  // --- all-pairs distances ----------------------------------------------------------------

  const cdistOptions = ['dimension', 'type', 'out', 'threads']

  function cdist(queries, vectors, metric, options) {
    const where = 'cdist'
    options = checkOptions(options, cdistOptions, where)
    const { type, dimension, a, b } = operands(queries, vectors, options, where)
    const kind = checkMetric(metric, type, where)
    const threads = checkThreads(options, where)
    checkSize(a.count, b.count, 4, 'distances', where)
    const out = options.out !== undefined ? checkOut(options.out, a.count * b.count, where) : new Float32Array(a.count * b.count)
    backend.cdist(kind, type.code, a.data, a.count, b.data, b.count, dimension, out, threads)
    return out
  }

  const cdistAsync = promised(function cdistAsync(queries, vectors, metric, options) {
    const where = 'cdistAsync'
    options = checkOptions(options, [...cdistOptions, 'signal'], where)
    const { type, dimension, a, b } = operands(queries, vectors, options, where)
    const kind = checkMetric(metric, type, where)
    const threads = checkThreads(options, where)
    checkSize(a.count, b.count, 4, 'distances', where)
    const out = options.out !== undefined ? checkOut(options.out, a.count * b.count, where) : undefined
    const signal = checkSignal(options.signal, where)
    return runAsync(signal,
      (cancel) => backend.cdistAsync(kind, type.code, a.data, a.count, b.data, b.count, dimension, threads, cancel),
      (result) => deliver(out, result, where))
  })

  // --- k-nearest search -----------------------------------------------------------------

  const searchOptions = ['dimension', 'type', 'offset', 'threads']

  function searchResult(distances, indices, k) {
    return { distances, indices, k }
  }

  function search(queries, vectors, metric, k, options) {
    const where = 'search'
    options = checkOptions(options, searchOptions, where)
    const { type, dimension, a, b } = operands(queries, vectors, options, where)
    const kind = checkMetric(metric, type, where)
    checkK(k, where)
    const offset = checkOffset(options, b.count, where)
    const threads = checkThreads(options, where)
    checkSize(a.count, k, 8, 'indices', where)
    const distances = new Float32Array(a.count * k)
    const indices = new Float64Array(a.count * k)
    backend.search(kind, type.code, a.data, a.count, b.data, b.count, dimension, k, offset, distances, indices, threads)
    return searchResult(distances, indices, k)
  }

  const searchAsync = promised(function searchAsync(queries, vectors, metric, k, options) {
    const where = 'searchAsync'
    options = checkOptions(options, [...searchOptions, 'signal'], where)
    const { type, dimension, a, b } = operands(queries, vectors, options, where)
    const kind = checkMetric(metric, type, where)
    checkK(k, where)
    const offset = checkOffset(options, b.count, where)
    const threads = checkThreads(options, where)
    checkSize(a.count, k, 8, 'indices', where)
    const signal = checkSignal(options.signal, where)
    return runAsync(signal,
      (cancel) => backend.searchAsync(kind, type.code, a.data, a.count, b.data, b.count, dimension, k, offset, threads, cancel),
      ([distances, indices]) => searchResult(distances, indices, k))
  })

  // --- merge -------------------------------------------------------------------------

  function merge(parts, k) {
    const where = 'merge'
    if (!Array.isArray(parts)) throw new TypeError(`${where}: parts must be an array of search results, got ${describe(parts)}`)
    if (parts.length === 0) throw new RangeError(`${where}: parts must hold at least one search result`)
    const ds = [], is = [], ks = [], offsets = []
    let queries
    for (let p = 0; p < parts.length; ++p) {
      const part = parts[p]
      const name = `parts[${p}]`
      if (part === null || typeof part !== 'object') throw new TypeError(`${where}: ${name} must be a search result, got ${describe(part)}`)
      const pk = wholeNumber(part.k, `${where}: ${name}.k`, 1)
      if (arrayName(part.distances) !== 'Float32Array') {
        throw new TypeError(`${where}: ${name}.distances must be a Float32Array, got ${describe(part.distances)}`)
      }
      if (arrayName(part.indices) !== 'Float64Array') {
        throw new TypeError(`${where}: ${name}.indices must be a Float64Array, got ${describe(part.indices)}`)
      }
      if (part.distances.length !== part.indices.length || part.distances.length % pk !== 0) {
        throw new RangeError(`${where}: ${name} has ${part.distances.length} distances and ${part.indices.length} indices, ` +
          `not the same whole number of results of ${pk}`)
      }
      const m = part.distances.length / pk
      if (queries === undefined) queries = m
      else if (m !== queries) throw new RangeError(`${where}: ${name} holds results for ${m} queries, parts[0] for ${queries}`)
      const offset = part.offset === undefined ? 0 : wholeNumber(part.offset, `${where}: ${name}.offset`, 0)
      ds.push(part.distances)
      is.push(part.indices)
      ks.push(pk)
      offsets.push(offset)
    }
    k = k === undefined ? ks[0] : checkK(k, where)
    checkSize(queries, k, 8, 'indices', where)
    const distances = new Float32Array(queries * k)
    const indices = new Float64Array(queries * k)
    backend.merge(ds, is, ks, offsets, queries, k, distances, indices)
    return searchResult(distances, indices, k)
  }

  // --- the prepared collection -----------------------------------------------------------

  class Collection {
    #handle
    #type
    #dimension
    #metric

    constructor(options) {
      const where = 'Collection'
      options = checkOptions(options, ['dimension', 'type', 'metric', 'capacity'], where)
      this.#type = { name: options.type ?? 'float32', ...typeInfo(options.type ?? 'float32', where) }
      this.#dimension = checkDimension(options.dimension, where)
      checkMetric(options.metric, this.#type, where)
      this.#metric = options.metric
      const capacity = options.capacity === undefined ? 0 : wholeNumber(options.capacity, `${where}: options.capacity`, 0)
      if (capacity * this.#dimension * this.#type.array.BYTES_PER_ELEMENT > mostBytes * 4) {
        throw new RangeError(`${where}: options.capacity ${capacity} is more than this collection can hold`)
      }
      this.#handle = backend.collectionCreate(this.#type.code, this.#dimension, capacity)
    }

    get type() { return this.#type.name }
    get dimension() { return this.#dimension }
    get metric() { return this.#metric }
    /** The number of vectors. */
    get size() { return backend.collectionInfo(this.#handle)[0] }
    /** Bytes allocated for the packed vectors. */
    get byteLength() { return backend.collectionInfo(this.#handle)[1] }

    #operand(value, name, where) {
      const d = rowsDimension(value)
      if (d !== undefined && d !== this.#dimension) {
        throw new RangeError(`${where}: ${name}[0] has ${d} elements, but the collection's vectors have ${this.#dimension}`)
      }
      return operand(value, name, this.#type, this.#dimension, where)
    }

    /** Appends vectors (copied); returns the new size. */
    add(vectors) {
      const where = 'Collection.add'
      const b = this.#operand(vectors, 'vectors', where)
      backend.collectionAdd(this.#handle, b.data, b.count)
      return this.size
    }

    #call(queries, options, where, allowed) {
      options = checkOptions(options, allowed, where)
      const metric = options.metric ?? this.#metric
      const kind = checkMetric(metric, this.#type, where)
      const a = this.#operand(queries, 'queries', where)
      return { options, kind, a, threads: checkThreads(options, where), n: this.size }
    }

    distances(queries, options) {
      const where = 'Collection.distances'
      const { options: o, kind, a, threads, n } = this.#call(queries, options, where, ['metric', 'out', 'threads'])
      checkSize(a.count, n, 4, 'distances', where)
      const out = o.out !== undefined ? checkOut(o.out, a.count * n, where) : new Float32Array(a.count * n)
      backend.cdist(kind, this.#type.code, a.data, a.count, this.#handle, n, this.#dimension, out, threads)
      return out
    }

    search(queries, k, options) {
      const where = 'Collection.search'
      const { options: o, kind, a, threads, n } = this.#call(queries, options, where, ['metric', 'offset', 'threads'])
      checkK(k, where)
      const offset = checkOffset(o, n, where)
      checkSize(a.count, k, 8, 'indices', where)
      const distances = new Float32Array(a.count * k)
      const indices = new Float64Array(a.count * k)
      backend.search(kind, this.#type.code, a.data, a.count, this.#handle, n, this.#dimension, k, offset, distances, indices, threads)
      return searchResult(distances, indices, k)
    }

    // The promise forms read the collection's own memory, and a copy of the
    // queries unless they are over a SharedArrayBuffer.
    distancesAsync(queries, options) {
      const where = 'Collection.distancesAsync'
      try {
        const { options: o, kind, a, threads, n } = this.#call(queries, options, where, ['metric', 'out', 'threads', 'signal'])
        checkSize(a.count, n, 4, 'distances', where)
        const out = o.out !== undefined ? checkOut(o.out, a.count * n, where) : undefined
        const signal = checkSignal(o.signal, where)
        return runAsync(signal,
          (cancel) => backend.cdistAsync(kind, this.#type.code, a.data, a.count, this.#handle, n, this.#dimension, threads, cancel),
          (result) => deliver(out, result, where))
      } catch (error) {
        return Promise.reject(error)
      }
    }

    searchAsync(queries, k, options) {
      const where = 'Collection.searchAsync'
      try {
        const { options: o, kind, a, threads, n } = this.#call(queries, options, where, ['metric', 'offset', 'threads', 'signal'])
        checkK(k, where)
        const offset = checkOffset(o, n, where)
        checkSize(a.count, k, 8, 'indices', where)
        const signal = checkSignal(o.signal, where)
        return runAsync(signal,
          (cancel) => backend.searchAsync(kind, this.#type.code, a.data, a.count, this.#handle, n, this.#dimension, k, offset,
            threads, cancel),
          ([distances, indices]) => searchResult(distances, indices, k))
      } catch (error) {
        return Promise.reject(error)
      }
    }
  }

  if (!promises) {
    delete Collection.prototype.distancesAsync
    delete Collection.prototype.searchAsync
    return { cdist, search, merge, Collection }
  }
  return { cdist, cdistAsync, search, searchAsync, merge, Collection }
}

module.exports = { createBatch }
