'use strict'

// Preloaded by `npm run test:sanitize` into every Node.js thread and child
// process of the JavaScript suite (NODE_OPTIONS=--require, which Workers and
// spawned node processes inherit). The suite runs in a copy of the package
// whose only kelvara.node is the sanitized build; this guard makes sure of it
// at the one call every loader of a native addon ends in, process.dlopen, and
// fails the load of any other kelvara.node, so that no test can pass against
// an unsanitized binary found somewhere else.
const fs = require('node:fs')
const path = require('node:path')

const sanitized = process.env.KELVARA_SANITIZED_ADDON
if (!sanitized || !fs.existsSync(sanitized)) {
  throw new Error(`sanitize-preload.js: KELVARA_SANITIZED_ADDON names no file (${sanitized})`)
}
const expected = { 'kelvara.node': fs.realpathSync(sanitized) }
// The batch addon, where the suite has one (kelvara/batch).
const sanitizedBatch = process.env.KELVARA_SANITIZED_BATCH_ADDON
if (sanitizedBatch) {
  if (!fs.existsSync(sanitizedBatch)) throw new Error(`sanitize-preload.js: KELVARA_SANITIZED_BATCH_ADDON names no file (${sanitizedBatch})`)
  expected['kelvara_batch.node'] = fs.realpathSync(sanitizedBatch)
}

const dlopen = process.dlopen
process.dlopen = function dlopenSanitizedOnly(module, filename, ...rest) {
  const name = path.basename(filename)
  if (name in expected && fs.realpathSync(filename) !== expected[name]) {
    throw new Error(`test:sanitize: ${filename} is not the sanitized addon ${expected[name]}`)
  }
  return dlopen.call(this, module, filename, ...rest)
}
