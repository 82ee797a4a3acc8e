// Types of kelvara/wasm/batch: the synchronous forms of kelvara/batch
// (batch.d.ts documents each), in WebAssembly, on the calling thread.
// `threads` is taken, checked and changes nothing.
import type * as batch from '../batch.js'

export type {
  CdistOptions, CollectionCallOptions, CollectionOptions, Metric, SearchOptions, SearchPart, SearchResult, Vectors,
  VectorType,
} from '../batch.js'

export const cdist: typeof batch.cdist
export const search: typeof batch.search
export const merge: typeof batch.merge

/** kelvara/batch's Collection without its promise forms; its vectors live in the module's memory. */
export type Collection = Omit<batch.Collection, 'distancesAsync' | 'searchAsync'>
export const Collection: new (options: batch.CollectionOptions) => Collection

export interface Batch {
  readonly cdist: typeof cdist
  readonly search: typeof search
  readonly merge: typeof merge
  readonly Collection: typeof Collection
}

declare const wasmBatch: Batch
export default wasmBatch
