'use strict'

// kelvara/batch: many vectors per call. All-pairs distances, exact k-nearest
// search, the merge of searches over parts, and a prepared collection, each
// synchronous and as a promise that runs on other threads. Every distance has
// exactly the bits of the pairwise kernel for its two vectors. docs/batch.md
// is the full description; batch-front.js checks every argument (the errors
// name it) and hands flat, checked arrays to the native half,
// kelvara_batch.node, which this file loads from the same places as the
// package entry loads kelvara.node: prebuilds/<platform>-<arch>/, then
// build/Release/. Where none loads, the WebAssembly module
// wasm/kelvara_batch.wasm computes instead, on the calling thread: the same
// results and errors, the promise forms computed at the call (docs/wasm.md).
const fs = require('node:fs')
const path = require('node:path')
const { constants: bufferConstants } = require('node:buffer')

const platform = `${process.platform}-${process.arch}`
const places = [
  path.join(__dirname, 'prebuilds', platform, 'kelvara_batch.node'),
  path.join(__dirname, 'build', 'Release', 'kelvara_batch.node'),
]

function load() {
  const failures = []
  for (const file of places) {
    if (!fs.existsSync(file)) {
      failures.push(`  ${file}: not there`)
      continue
    }
    try {
      return require(file)
    } catch (error) {
      failures.push(`  ${file}: does not load: ${error.message.split('\n')[0]}`)
    }
  }
  // The message is made only if the WebAssembly build is missing too.
  return webAssembly(() => [
    `kelvara/batch: no kelvara_batch.node that loads on ${platform}. Looked for:`,
    ...failures,
    `Build it from source with \`${require('./scripts/build-tools.js').buildCommand()}\`` +
      ' (in a clone of the repository: `npm run build`).',
  ].join('\n'))
}

// Where no native binary loads: the WebAssembly module, compiled
// synchronously, with a backend of the native half's interface; its promise
// forms compute at the call and settle after it. Should the module be
// missing too, the error says why neither serves.
function webAssembly(noBinary) {
  const fallback = require('./wasm/fallback.cjs')
  const { createBatchBackend } = require('./wasm/batch-binding.cjs')
  const backend = createBatchBackend(fallback.instantiate(path.join(__dirname, 'wasm', 'kelvara_batch.wasm'), noBinary))
  fallback.servingBatch(noBinary)
  return backend
}

const { createBatch } = require('./batch-front.js')

module.exports = createBatch(load(), { mostBytes: bufferConstants.MAX_LENGTH })

