'use strict'

// require('kelvara') where no native binary loads: the WebAssembly build,
// compiled synchronously (Node allows that off the browser's main thread),
// with an exports object like the addon's: the seven functions and nothing
// else. index.js calls load() on its failure path; kelvara/implementation
// reads reason to say which build runs.
const fs = require('node:fs')
const path = require('node:path')

const file = path.join(__dirname, 'kelvara.wasm')

// What an entry served by the WebAssembly build records: that it is, and
// why its native build did not load, a message made by the loader's
// function on the first read, then kept.
function record() {
  let serving = false, why = null, reason = null
  return {
    serve(noBinary) {
      serving = true
      why = noBinary
    },
    get serving() { return serving },
    get reason() {
      if (why !== null) {
        reason = why()
        why = null
      }
      return reason
    },
  }
}
const pairwise = record(), batch = record()

// The module in `wasmFile`, compiled synchronously; where it is missing,
// an error with the loader's message (`noBinary()`) and why.
function instantiate(wasmFile, noBinary) {
  let bytes
  try {
    bytes = fs.readFileSync(wasmFile)
  } catch (error) {
    throw new Error(`${noBinary()}\nThe WebAssembly build is missing too: ${wasmFile}: ${error.code || error.message}` +
      ' (in a clone of the repository: `npm run build:wasm`).')
  }
  return new WebAssembly.Instance(new WebAssembly.Module(bytes), {})
}

// `noBinary` makes the loader's message saying why no native binary loaded;
// it is called only if the WebAssembly build is missing too, or once reason
// is read.
function load(noBinary) {
  const { createBinding } = require('./binding.cjs')
  const { functions } = createBinding(instantiate(file, noBinary))
  // The addon's functions have no name and declare no parameters; so do these.
  for (const name of Object.getOwnPropertyNames(functions)) {
    Object.defineProperty(functions[name], 'name', { value: '' })
    Object.defineProperty(functions[name], 'length', { value: 0 })
  }
  pairwise.serve(noBinary)
  return functions
}

module.exports = {
  load,
  instantiate,
  // kelvara/batch's loader (batch.js) records here that the WebAssembly
  // module serves it, with its own message's function.
  servingBatch: (noBinary) => batch.serve(noBinary),
  get batchServing() { return batch.serving },
  get batchReason() { return batch.reason },
  // Whether the WebAssembly build serves require('kelvara').
  get serving() { return pairwise.serving },
  // Why the native build did not load, once the WebAssembly build serves; null otherwise.
  get reason() { return pairwise.reason },
}
