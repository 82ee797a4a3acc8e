// Types of kelvara/batch: many vectors per call (docs/batch.md). Every
// distance has exactly the bits of the pairwise kernel for its two vectors.
// Where no kelvara_batch.node loads, the WebAssembly fallback computes on the
// calling thread, the promise forms at the call (docs/wasm.md).

/** The element type. A Uint16Array holds binary16 words only with `type: 'float16'`. */
export type VectorType = 'float64' | 'float32' | 'float16' | 'int8' | 'bits'

export type FloatMetric = 'sqeuclidean' | 'inner' | 'cosine' | 'kullbackleibler' | 'jensenshannon'
export type Int8Metric = 'sqeuclidean' | 'inner' | 'cosine'
export type BitsMetric = 'hamming' | 'jaccard'
export type Metric = FloatMetric | BitsMetric

export type VectorArray = Float64Array | Float32Array | Uint16Array | Int8Array | Uint8Array

/**
 * Vectors: one flat typed array of rows one after another (then
 * `options.dimension` says their length), or an array of typed-array rows of
 * one class and one length (copied into one array at the call).
 */
export type Vectors<T extends VectorArray = VectorArray> = T | readonly T[]

export interface TypeOptions {
  /** Elements per vector (bytes for 'bits'); needed for flat input, checked against rows. */
  dimension?: number
  /** Needed for a Uint16Array ('float16'); otherwise told by the array class and checked if given. */
  type?: VectorType
}

export interface ThreadOptions {
  /** Threads to compute on, 1 to 256 (default 1); every count gives the same bits. */
  threads?: number
}

export interface CancelOptions {
  /** Aborting rejects the promise with the signal's reason; a caller's output array is then left as it was. */
  signal?: AbortSignal
}

export interface CdistOptions extends TypeOptions, ThreadOptions {
  /** Where to write the m x n distances (row-major); nothing is allocated for the result then. */
  out?: Float32Array
}

export interface SearchOptions extends TypeOptions, ThreadOptions {
  /** Added to every index (a part of a larger collection starting there); default 0. */
  offset?: number
}

/**
 * For each of m queries, k slots: distances ascending (ties to the lower
 * index, NaN after every number) and the vectors' indices. When fewer than k
 * vectors exist, the remaining slots hold distance NaN and index -1.
 */
export interface SearchResult {
  /** m * k distances, query i's at [i*k, (i+1)*k). */
  distances: Float32Array
  /** m * k vector indices (whole numbers; -1 in an empty slot). */
  indices: Float64Array
  k: number
}

/** A search over a part of a collection, to merge; `offset` is added to its indices. */
export interface SearchPart extends SearchResult {
  offset?: number
}

/** m x n distances of every query to every vector, row-major (query i's at [i*n, (i+1)*n)). */
export function cdist(queries: Vectors, vectors: Vectors, metric: Metric, options?: CdistOptions): Float32Array
/** cdist on other threads. Inputs not over a SharedArrayBuffer are copied at the call. */
export function cdistAsync(queries: Vectors, vectors: Vectors, metric: Metric,
  options?: CdistOptions & CancelOptions): Promise<Float32Array>

/** The k nearest vectors of each query, exactly. */
export function search(queries: Vectors, vectors: Vectors, metric: Metric, k: number, options?: SearchOptions): SearchResult
export function searchAsync(queries: Vectors, vectors: Vectors, metric: Metric, k: number,
  options?: SearchOptions & CancelOptions): Promise<SearchResult>

/**
 * The k best of searches over disjoint parts (each with its offset): exactly
 * the result of one search over the whole. k defaults to parts[0].k.
 */
export function merge(parts: readonly SearchPart[], k?: number): SearchResult

export interface CollectionOptions {
  /** Elements per vector (bytes for 'bits'). */
  dimension: number
  /** Default 'float32'. */
  type?: VectorType
  /** The metric of distances and search unless a call names another. */
  metric: Metric
  /** Vectors to allocate room for at once. */
  capacity?: number
}

export interface CollectionCallOptions extends ThreadOptions {
  metric?: Metric
}

/** Vectors copied into memory of its own, in the layout the one-to-many kernels read fastest. */
export class Collection {
  constructor(options: CollectionOptions)
  readonly type: VectorType
  readonly dimension: number
  readonly metric: Metric
  /** The number of vectors. */
  readonly size: number
  /** Bytes allocated for the vectors. */
  readonly byteLength: number
  /** Appends (copies) vectors; returns the new size. */
  add(vectors: Vectors): number
  /** m x size distances; a query may be one flat vector. */
  distances(queries: Vectors, options?: CollectionCallOptions & { out?: Float32Array }): Float32Array
  search(queries: Vectors, k: number, options?: CollectionCallOptions & { offset?: number }): SearchResult
  distancesAsync(queries: Vectors, options?: CollectionCallOptions & CancelOptions & { out?: Float32Array }): Promise<Float32Array>
  searchAsync(queries: Vectors, k: number, options?: CollectionCallOptions & CancelOptions & { offset?: number }): Promise<SearchResult>
}
