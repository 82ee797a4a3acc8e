// Types of kelvara/wasm: the seven functions of the package entry (index.d.ts
// documents each), in WebAssembly, and vectors kept in the module's memory.
import type kelvara from '../index.js'

export type VectorType = Float32ArrayConstructor | Int8ArrayConstructor | Uint8ArrayConstructor

/** A vector in the module's memory, read by the seven functions in place. */
export interface Vector<T extends Float32Array | Int8Array | Uint8Array> {
  /**
   * A typed array over the vector, taken afresh whenever the memory has grown
   * since (an allocation may grow it, which detaches older views). Throws
   * once the vector is freed.
   */
  readonly array: T
  readonly length: number
  /** Returns the room to the module; the vector is not freed otherwise. */
  free(): void
}

/** Allocates a zeroed vector of `length` elements in the module's memory. */
export function allocate(type: Float32ArrayConstructor, length: number): Vector<Float32Array>
export function allocate(type: Int8ArrayConstructor, length: number): Vector<Int8Array>
export function allocate(type: Uint8ArrayConstructor, length: number): Vector<Uint8Array>

export const sqeuclidean: typeof kelvara.sqeuclidean
export const inner: typeof kelvara.inner
export const cosine: typeof kelvara.cosine
export const hamming: typeof kelvara.hamming
export const jaccard: typeof kelvara.jaccard
export const kullbackleibler: typeof kelvara.kullbackleibler
export const jensenshannon: typeof kelvara.jensenshannon

export interface Kelvara {
  readonly sqeuclidean: typeof kelvara.sqeuclidean
  readonly inner: typeof kelvara.inner
  readonly cosine: typeof kelvara.cosine
  readonly hamming: typeof kelvara.hamming
  readonly jaccard: typeof kelvara.jaccard
  readonly kullbackleibler: typeof kelvara.kullbackleibler
  readonly jensenshannon: typeof kelvara.jensenshannon
  readonly allocate: typeof allocate
}

declare const wasm: Kelvara
export default wasm
