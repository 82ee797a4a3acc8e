'use strict'

// Where `npm run test:wasm` (scripts/wasm.js) puts what the tests in this
// folder use: the module as shipped (also copied into wasm/), the C++ test
// programs built for WebAssembly, and a native build of the same sources
// (build/, npm test's own, which the Windows and arm64 suites compare with
// too: its addons in build/Release/).
const path = require('node:path')

const root = path.join(__dirname, '..', '..')
const buildRoot = path.join(root, 'build-wasm')
const dirs = {
  module: path.join(buildRoot, 'module'),
  // The test programs are built beside the module (scripts/wasm.js).
  tests: path.join(buildRoot, 'module'),
  native: path.join(root, 'build'),
  stages: path.join(buildRoot, 'stage'),
}
const files = {
  wasm: path.join(root, 'wasm', 'kelvara.wasm'),
  formsTest: path.join(dirs.tests, 'test', 'wasm', 'kelvara_wasm_forms_test.wasm'),
  batchTest: path.join(dirs.tests, 'test', 'wasm', 'kelvara_wasm_batch_test.wasm'),
  wasmFingerprint: path.join(dirs.tests, 'test', 'wasm', 'kelvara_log_fingerprint.wasm'),
  nativeFingerprint: path.join(dirs.native, 'test', 'wasm', 'kelvara_log_fingerprint'),
  nativeAddon: path.join(dirs.native, 'Release', 'kelvara.node'),
  wasiRun: path.join(__dirname, 'wasi-run.js'),
  // Preloaded into a Node process, makes every native addon fail to load.
  noNative: path.join(__dirname, 'no-native.js'),
}

module.exports = { root, dirs, files }
