// Types of kelvara/wasm/init.
import type { Kelvara } from './index.d.mts'

/**
 * Instantiates kelvara.wasm from a Response (or a promise of one: compiled as
 * it streams in when served as application/wasm), a URL or string to fetch,
 * the module's bytes, or a compiled WebAssembly.Module.
 */
export function instantiate(
  source: Response | PromiseLike<Response> | URL | string | BufferSource | WebAssembly.Module,
): Promise<Kelvara>
