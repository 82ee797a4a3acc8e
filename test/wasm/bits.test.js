'use strict'

// The same inputs give the same bits in WebAssembly as natively: the shared
// case file of the Windows comparison (test/windows/cases.js: all seven
// functions on seeded random inputs of many lengths, several distributions,
// views at several byte offsets) runs once with the native addon built from
// these sources and once in a process where no native addon loads, so that
// require('kelvara') is the WebAssembly build; the outputs are compared line
// by line. NaN results are compared by NaN-ness: the addon's NaN keeps
// whatever sign and payload the processor gave it, the WebAssembly build's
// is always 0x7FC00000 (nan.test.js holds that pattern to the bit).
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const { files } = require('./files.js')
const { stagePackage } = require('./stage.js')

const missing = [files.nativeAddon, files.wasm].filter((f) => !fs.existsSync(f))
const skip = missing.length ? `run \`npm run test:wasm\` first (missing ${missing.join(', ')})` : false

// A line's value as the bits of the returned number, NaNs as one word.
const isNaNHex = (hex) => (BigInt(`0x${hex}`) & 0x7fffffffffffffffn) > 0x7ff0000000000000n
function normalised(line) {
  const hex = line.slice(line.lastIndexOf(' ') + 1)
  return isNaNHex(hex) ? `${line.slice(0, line.lastIndexOf(' '))} nan` : line
}

function runCases(stage, preload) {
  const run = spawnSync(process.execPath, [...(preload ? ['--require', files.noNative] : []),
    path.join(stage, 'test', 'windows', 'cases.js')], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 300_000 })
  assert.equal(run.error, undefined, `cases.js did not finish within 5 minutes: ${run.error?.message}`)
  assert.equal(run.status, 0, `cases.js failed:\n${run.stderr}`)
  return run.stdout.trimEnd().split('\n')
}

test('WebAssembly and native give the same bits for every case of the shared case file', { skip, timeout: 600_000 }, (t) => {
  const stage = stagePackage('bits', { addon: files.nativeAddon, testDirs: ['windows'] })
  const probe = (preload) => spawnSync(process.execPath, [...(preload ? ['--require', files.noNative] : []), '-p',
    "require('kelvara/implementation').implementation"], { cwd: stage, encoding: 'utf8', timeout: 60_000 }).stdout.trim()
  assert.equal(probe(false), 'native')
  assert.equal(probe(true), 'webassembly')

  const native = runCases(stage, false)
  const wasm = runCases(stage, true)
  assert.ok(native.length > 1000, `only ${native.length} cases`)
  assert.equal(wasm.length, native.length, 'both sides ran the same cases')
  const differing = []
  let nans = 0
  let nanPatterns = 0
  native.forEach((line, i) => {
    if (normalised(wasm[i]) !== normalised(line)) differing.push(`native ${line}\n  wasm   ${wasm[i]}`)
    else if (line.endsWith(' nan') || isNaNHex(line.slice(line.lastIndexOf(' ') + 1))) {
      ++nans
      if (wasm[i] !== line) ++nanPatterns
    }
  })
  t.diagnostic(`${native.length} cases compared, ${nans} of them NaN (${nanPatterns} with another NaN pattern natively)`)
  assert.equal(differing.length, 0, `${differing.length} results differ:\n  ${differing.slice(0, 20).join('\n  ')}`)
})
