'use strict'

// The backend of the batch forms over an instance of kelvara_batch.wasm
// (wasm/batch_module.cpp), with the native half's interface
// (javascript/batch.cpp lists it), so that batch-front.js runs over either:
//   cdist(kind, type, a, m, b, n, dimension, out, threads)
//   search(kind, type, a, m, b, n, dimension, k, offset, distances, indices, threads)
//   cdistAsync(...) / searchAsync(...): the same, as promises
//   merge(distances[], indices[], ks[], offsets[], m, k, distances, indices)
//   collectionCreate(type, dimension, capacity) / collectionAdd / collectionInfo
// The front has checked every argument's meaning; this file checks what the
// module's memory depends on. A kernel reads only the module's memory, so
// each call copies its inputs in, computes, and copies the results out into
// the caller's arrays; a collection's packed vectors live in the module's
// memory for good and are copied never.
//
// Everything runs on the calling thread: `threads` is taken and changes
// nothing (every count gives the same bits natively too). The promise forms
// compute at the call, on the calling thread, and resolve with the result:
// the inputs are read at the call, as the native half copies them at the
// call, and the front still rejects a promise whose signal aborts before it
// settles.
//
// No Node built-ins and no require(): scripts/wasm.js writes
// wasm/batch-binding.mjs from this file for kelvara/wasm/batch, its one
// module.exports statement turned into an export statement.

// The element sizes of the datatype codes 1 to 5 (float64 to bits).
const elementSizes = [0, 8, 4, 2, 1, 1]
// A WebAssembly memory holds at most 4 GiB; a call's operands and results
// must fit in it beside each other.
const memoryBytes = 2 ** 32
const ok = 0, noKernel = 1, noMemory = 2, badIndex = 3

function createBatchBackend(instance) {
  const x = instance.exports
  if (typeof x._initialize === 'function') x._initialize()
  const memory = x.memory

  // The module's allocator may grow the memory, which detaches every view
  // of the old buffer: views are made from memory.buffer where they are used.
  function allocate(bytes, what) {
    const p = bytes <= memoryBytes - 65536 ? x.kelvara_batch_allocate(bytes) >>> 0 : 0
    if (p === 0) throw new RangeError(`kelvara_batch: the WebAssembly memory cannot hold ${what} (${bytes} bytes)`)
    return p
  }

  // Runs body(place) with room for each of `pieces` ([bytes, what]), freed after.
  function withRoom(pieces, body) {
    const places = []
    try {
      for (const [bytes, what] of pieces) places.push(allocate(bytes, what))
      return body(places)
    } finally {
      for (const p of places) x.kelvara_batch_free(p)
    }
  }

  // The first `bytes` bytes of a typed array into the module's memory at p.
  function copyIn(array, bytes, p) {
    if (bytes === 0) return
    new Uint8Array(memory.buffer, p, bytes).set(new Uint8Array(array.buffer, array.byteOffset, bytes))
  }

  function copyOut(p, array) {
    if (array.byteLength === 0) return
    new Uint8Array(array.buffer, array.byteOffset, array.byteLength).set(new Uint8Array(memory.buffer, p, array.byteLength))
  }

  function check(status, where) {
    if (status === ok) return
    if (status === noKernel) throw new TypeError('kelvara_batch: no kernel for this metric and type')
    if (status === badIndex) throw new RangeError(`kelvara_batch.${where}: an index that is not a search result's`)
    throw new RangeError('kelvara_batch: out of memory for the search\'s working space')
  }

  // Collections: a handle (an object of no properties) per packed storage in
  // the module's memory, freed when the handle is collected.
  const collections = new WeakMap()
  const registry = typeof FinalizationRegistry === 'function'
    ? new FinalizationRegistry((pointer) => x.kelvara_batch_collection_free(pointer))
    : null

  // The vectors operand: plain rows copied in, or a collection's packed vectors.
  function vectorsOf(b, n, rowBytes) {
    const c = collections.get(b)
    return c === undefined
      ? { collection: null, n, bytes: n * rowBytes }
      : { collection: c, n: x.kelvara_batch_collection_size(c) >>> 0, bytes: 0 }
  }

  function cdist(kind, type, a, m, b, n, dimension, out) {
    const rowBytes = dimension * elementSizes[type]
    const v = vectorsOf(b, n, rowBytes)
    if (out.length !== m * v.n) throw new RangeError('kelvara_batch.cdist: out of the wrong length')
    withRoom([[m * rowBytes, 'the queries'], [v.bytes, 'the vectors'], [out.byteLength, 'the distances']], ([pa, pb, po]) => {
      copyIn(a, m * rowBytes, pa)
      if (v.collection === null) copyIn(b, v.bytes, pb)
      const pv = v.collection === null ? pb : x.kelvara_batch_collection_packed(v.collection)
      check(x.kelvara_batch_cdist(kind, type, pa, m, pv, v.collection === null ? 0 : 1, v.n, dimension, po), 'cdist')
      copyOut(po, out)
    })
  }

  function search(kind, type, a, m, b, n, dimension, k, offset, distances, indices) {
    const rowBytes = dimension * elementSizes[type]
    const v = vectorsOf(b, n, rowBytes)
    if (m === 0) return
    withRoom([[m * rowBytes, 'the queries'], [v.bytes, 'the vectors'], [distances.byteLength, 'the distances'],
      [indices.byteLength, 'the indices']], ([pa, pb, pd, pi]) => {
      copyIn(a, m * rowBytes, pa)
      if (v.collection === null) copyIn(b, v.bytes, pb)
      const pv = v.collection === null ? pb : x.kelvara_batch_collection_packed(v.collection)
      check(x.kelvara_batch_search(kind, type, pa, m, pv, v.collection === null ? 0 : 1, v.n, dimension, k, offset, pd, pi),
        'search')
      copyOut(pd, distances)
      copyOut(pi, indices)
    })
  }

  function merge(ds, is, ks, offsets, m, k, distances, indices) {
    const parts = ds.length
    const pieces = [[parts * 4, 'the parts'], [parts * 4, 'the parts'], [parts * 4, 'the parts'], [parts * 8, 'the parts'],
      [distances.byteLength, 'the distances'], [indices.byteLength, 'the indices']]
    for (let p = 0; p < parts; ++p) pieces.push([ds[p].byteLength, `parts[${p}]`], [is[p].byteLength, `parts[${p}]`])
    withRoom(pieces, ([pds, pis, pks, poffsets, pd, pi, ...data]) => {
      const words = new Uint32Array(memory.buffer)
      for (let p = 0; p < parts; ++p) {
        copyIn(ds[p], ds[p].byteLength, data[2 * p])
        copyIn(is[p], is[p].byteLength, data[2 * p + 1])
        words[pds / 4 + p] = data[2 * p]
        words[pis / 4 + p] = data[2 * p + 1]
        words[pks / 4 + p] = ks[p]
      }
      new Float64Array(memory.buffer, poffsets, parts).set(offsets)
      check(x.kelvara_batch_merge(parts, pds, pis, pks, poffsets, m, k, pd, pi), 'merge')
      copyOut(pd, distances)
      copyOut(pi, indices)
    })
  }

  // The packed bytes of n vectors, at most (int8 and bits pad each row of a
  // block to 4 bytes): what must fit in the memory before the module is asked.
  function packedBound(type, n, dimension) {
    const row = dimension * elementSizes[type]
    return n * (elementSizes[type] === 1 ? Math.ceil(row / 4) * 4 : row)
  }

  function collectionCreate(type, dimension, capacity) {
    if (packedBound(type, capacity, dimension) + 16 * dimension * elementSizes[type] > memoryBytes - 65536)
      throw new RangeError('kelvara_batch.collectionCreate: too large')
    const pointer = x.kelvara_batch_collection_create(type, dimension, capacity) >>> 0
    if (pointer === 0) throw new RangeError('kelvara_batch.collectionCreate: out of memory')
    const handle = Object.freeze({})
    collections.set(handle, pointer)
    registry?.register(handle, pointer)
    return handle
  }

  function collectionAdd(handle, rows, count) {
    const c = collections.get(handle)
    if (c === undefined) throw new TypeError('kelvara_batch.collectionAdd: not a collection')
    if (count === 0) return
    const dimension = rows.length / count
    const total = (x.kelvara_batch_collection_size(c) >>> 0) + count
    const room = total + Math.floor(total / 1024)
    const rowBytes = dimension * rows.BYTES_PER_ELEMENT
    const bound = room * (rows.BYTES_PER_ELEMENT === 1 ? Math.ceil(rowBytes / 4) * 4 : rowBytes)
    if (bound + rows.byteLength > memoryBytes - 65536) throw new RangeError('kelvara_batch.collectionAdd: out of memory')
    withRoom([[rows.byteLength, 'the vectors']], ([p]) => {
      copyIn(rows, rows.byteLength, p)
      if (x.kelvara_batch_collection_add(c, p, count) !== ok) throw new RangeError('kelvara_batch.collectionAdd: out of memory')
    })
  }

  function collectionInfo(handle) {
    const c = collections.get(handle)
    if (c === undefined) throw new TypeError('kelvara_batch.collectionInfo: not a collection')
    return [x.kelvara_batch_collection_size(c) >>> 0, x.kelvara_batch_collection_bytes(c) >>> 0]
  }

  // The promise forms: the synchronous form at the call, into arrays of the
  // call's own, which the front copies into the caller's `out` when the
  // promise settles.
  function cdistAsync(kind, type, a, m, b, n, dimension) {
    try {
      const rows = collections.has(b) ? x.kelvara_batch_collection_size(collections.get(b)) >>> 0 : n
      const out = new Float32Array(m * rows)
      cdist(kind, type, a, m, b, n, dimension, out)
      return Promise.resolve(out)
    } catch (error) {
      return Promise.reject(error)
    }
  }

  function searchAsync(kind, type, a, m, b, n, dimension, k, offset) {
    try {
      const distances = new Float32Array(m * k)
      const indices = new Float64Array(m * k)
      search(kind, type, a, m, b, n, dimension, k, offset, distances, indices)
      return Promise.resolve([distances, indices])
    } catch (error) {
      return Promise.reject(error)
    }
  }

  return { cdist, search, cdistAsync, searchAsync, merge, collectionCreate, collectionAdd, collectionInfo }
}

module.exports = { createBatchBackend }
