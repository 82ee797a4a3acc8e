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
const expected = fs.realpathSync(sanitized)

const dlopen = process.dlopen
process.dlopen = function dlopenSanitizedOnly(module, filename, ...rest) {
  if (path.basename(filename) === 'kelvara.node' && fs.realpathSync(filename) !== expected) {
    throw new Error(`test:sanitize: ${filename} is not the sanitized addon ${expected}`)
  }
  return dlopen.call(this, module, filename, ...rest)
}
