'use strict'

// Preloaded (node --require, or NODE_OPTIONS) into a process and its
// workers: every native addon fails to load, as on a platform without a
// binary that loads, so require('kelvara') takes its WebAssembly fallback.
// That is how the project's JavaScript suite and the shared case file run
// against the WebAssembly build: unchanged, through the package entry.
const Module = require('node:module')

Module._extensions['.node'] = function refuse(module, filename) {
  throw new Error(`native addons are switched off in this process (test/wasm/no-native.js): ${filename}`)
}
