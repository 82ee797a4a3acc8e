'use strict'

// require('kelvara') where no native binary loads: the WebAssembly build,
// compiled synchronously (Node allows that off the browser's main thread),
// with an exports object like the addon's: the seven functions and nothing
// else. index.js calls load() on its failure path; kelvara/implementation
// reads reason to say which build runs.
const fs = require('node:fs')
const path = require('node:path')

const file = path.join(__dirname, 'kelvara.wasm')
let serving = false
// Why the native build did not load: made by the loader's function on the
// first read, then kept.
let why = null
let reason = null

// `noBinary` makes the loader's message saying why no native binary loaded;
// it is called only if the WebAssembly build is missing too, or once reason
// is read.
function load(noBinary) {
  let bytes
  try {
    bytes = fs.readFileSync(file)
  } catch (error) {
    throw new Error(`${noBinary()}\nThe WebAssembly build is missing too: ${file}: ${error.code || error.message}` +
      ' (in a clone of the repository: `npm run build:wasm`).')
  }
  const { createBinding } = require('./binding.cjs')
  const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), {})
  const { functions } = createBinding(instance)
  // The addon's functions have no name and declare no parameters; so do these.
  for (const name of Object.getOwnPropertyNames(functions)) {
    Object.defineProperty(functions[name], 'name', { value: '' })
    Object.defineProperty(functions[name], 'length', { value: 0 })
  }
  serving = true
  why = noBinary
  return functions
}

// The same for kelvara/batch, whose loader (batch.js) records here that the
// WebAssembly module serves it, with its own message's function.
let batchWhy = null
let batchReason = null
let batchServing = false
function servingBatch(noBinary) {
  batchServing = true
  batchWhy = noBinary
}

module.exports = {
  load,
  servingBatch,
  get batchServing() { return batchServing },
  get batchReason() {
    if (batchWhy !== null) {
      batchReason = batchWhy()
      batchWhy = null
    }
    return batchReason
  },
  // Whether the WebAssembly build serves require('kelvara').
  get serving() { return serving },
  // Why the native build did not load, once the WebAssembly build serves; null otherwise.
  get reason() {
    if (why !== null) {
      reason = why()
      why = null
    }
    return reason
  },
}
