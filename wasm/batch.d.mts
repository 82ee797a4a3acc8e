// Types of kelvara/wasm/batch: the synchronous forms of kelvara/batch
// (batch.d.ts documents each), in WebAssembly, on the calling thread.
// `threads` is taken, checked and changes nothing.
import type {
  CdistOptions, Metric, SearchOptions, SearchPart, SearchResult, Vectors, VectorType, CollectionOptions,
  CollectionCallOptions,
} from '../batch.js'

export type {
  CdistOptions, Metric, SearchOptions, SearchPart, SearchResult, Vectors, VectorType, CollectionOptions,
  CollectionCallOptions,
}

export function cdist(queries: Vectors, vectors: Vectors, metric: Metric, options?: CdistOptions): Float32Array
export function search(queries: Vectors, vectors: Vectors, metric: Metric, k: number, options?: SearchOptions): SearchResult
export function merge(parts: readonly SearchPart[], k?: number): SearchResult

/** kelvara/batch's Collection without its promise forms; its vectors live in the module's memory. */
export class Collection {
  constructor(options: CollectionOptions)
  readonly type: VectorType
  readonly dimension: number
  readonly metric: Metric
  readonly size: number
  readonly byteLength: number
  add(vectors: Vectors): number
  distances(queries: Vectors, options?: CollectionCallOptions & { out?: Float32Array }): Float32Array
  search(queries: Vectors, k: number, options?: CollectionCallOptions & { offset?: number }): SearchResult
}

export interface Batch {
  readonly cdist: typeof cdist
  readonly search: typeof search
  readonly merge: typeof merge
  readonly Collection: typeof Collection
}

declare const batch: Batch
export default batch
