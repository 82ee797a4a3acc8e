// kelvara/wasm/init: the WebAssembly build, instantiated from a source of
// the caller's choosing, for pages and workers that fetch kelvara.wasm
// themselves (streaming compilation, their own cache) rather than carry it
// inside the JavaScript of kelvara/wasm. No Node built-ins.
//
//   import { instantiate } from 'kelvara/wasm/init'
//   const kelvara = await instantiate(fetch(new URL('kelvara/wasm/kelvara.wasm', import.meta.url)))
//   kelvara.cosine(a, b)
//
// `source` is a Response or a promise of one (compiled as it streams in when
// it is served as application/wasm), a URL or a string to fetch, the bytes
// of kelvara.wasm (an ArrayBuffer or a view), or a compiled
// WebAssembly.Module. The result has the seven functions, as the addon's
// exports object has them, and allocate() for vectors in the module's memory.
import { createBinding } from './binding.mjs'

async function compile(source) {
  if (source instanceof WebAssembly.Module) return source
  if (typeof source === 'string' || source instanceof URL) source = fetch(source)
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return WebAssembly.compile(source)
  const response = await source
  if (typeof Response !== 'undefined' && response instanceof Response) {
    if (!response.ok) throw new Error(`kelvara: fetching ${response.url} gave HTTP ${response.status}`)
    const type = response.headers.get('Content-Type') || ''
    if (typeof WebAssembly.compileStreaming === 'function' && type.split(';')[0].trim() === 'application/wasm')
      return WebAssembly.compileStreaming(response)
    return WebAssembly.compile(await response.arrayBuffer())
  }
  throw new TypeError('kelvara: instantiate() takes a Response, a URL, the bytes of kelvara.wasm or a WebAssembly.Module')
}

// The module imports nothing, so it is instantiated with an empty import object.
async function instantiate(source) {
  const instance = await WebAssembly.instantiate(await compile(source), {})
  const { functions, allocate } = createBinding(instance)
  return Object.freeze({ ...Object.fromEntries(Object.getOwnPropertyNames(functions).map((name) => [name, functions[name]])), allocate })
}

export { instantiate }
