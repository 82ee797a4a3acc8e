// kelvara/wasm/batch: the synchronous forms of kelvara/batch in WebAssembly,
// for Node.js, browsers and worker runtimes: cdist, search, merge and
// Collection (add, distances, search), with kelvara/batch's options, results
// and errors (batch-front.js, the same checks), computed on the calling
// thread by kelvara_batch.wasm. No Node built-ins: the module's bytes come
// inside kelvara_batch.wasm.mjs (written by `npm run build:wasm`), and it is
// instantiated at import, by a top-level await.
//
//   import { search, Collection } from 'kelvara/wasm/batch'
import bytes from './kelvara_batch.wasm.mjs'
import { createBatchBackend } from './batch-binding.mjs'
import { createBatch } from './batch-front.mjs'

// The largest result: the largest ArrayBuffer of Node.js on 64-bit hosts,
// as the native entry says it there, and all of a WebAssembly memory.
const mostBytes = 2 ** 32

const { instance } = await WebAssembly.instantiate(bytes, {})
const batch = Object.freeze(createBatch(createBatchBackend(instance), { mostBytes, promises: false }))

export const { cdist, search, merge, Collection } = batch
export default batch
