// kelvara/wasm: the seven functions in WebAssembly, for Node.js, browsers
// and worker runtimes, with the native build's results and the addon's
// messages; and allocate() for vectors kept in the module's memory, which
// the functions read without copying. No Node built-ins: the module's bytes
// come inside kelvara.wasm.mjs (written by `npm run build:wasm`), and the
// module is instantiated at import, by a top-level await.
//
//   import { cosine, allocate } from 'kelvara/wasm'
//
// kelvara/wasm/init instantiates it from a source of the caller's choosing
// (a fetch of kelvara/wasm/kelvara.wasm) instead.
import bytes from './kelvara.wasm.mjs'
import { instantiate } from './init.mjs'

const kelvara = await instantiate(bytes)

export const { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon, allocate } = kelvara
export default kelvara
