'use strict'

// kelvara/implementation: which build require('kelvara') runs in this
// thread. The addon's exports object keeps its seven functions only, so the
// answer lives here:
//   implementation  'native' (kelvara.node) or 'webassembly' (wasm/kelvara.wasm,
//                   where no native binary loads)
//   reason          for 'webassembly', why no native binary loaded; else null
//   batch           the same for require('kelvara/batch'): 'native'
//                   (kelvara_batch.node) or 'webassembly' (wasm/kelvara_batch.wasm);
//                   read, it loads kelvara/batch (and throws its loader's error
//                   if neither build loads)
//   batchReason     for a batch of 'webassembly', why its native binary did
//                   not load; else null
require('./index.js')
const fallback = require('./wasm/fallback.cjs')

// reason is a getter: the message is made on its first read (wasm/fallback.cjs).
module.exports = Object.freeze({
  implementation: fallback.serving ? 'webassembly' : 'native',
  get reason() { return fallback.reason },
  get batch() {
    require('./batch.js')
    return fallback.batchServing ? 'webassembly' : 'native'
  },
  get batchReason() {
    require('./batch.js')
    return fallback.batchReason
  },
})
