'use strict'

// The C++ test of the SIMD128 forms (forms_test.cpp, built for WebAssembly
// by `npm run test:wasm`), run under Node's WASI.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const { spawnSync } = require('node:child_process')
const { files } = require('./files.js')

const skip = fs.existsSync(files.formsTest) ? false : `run \`npm run test:wasm\` first (missing ${files.formsTest})`

test('the SIMD128 forms give the baseline forms\' and the references\' bits', { skip, timeout: 300_000 }, (t) => {
  const run = spawnSync(process.execPath, ['--no-warnings', files.wasiRun, files.formsTest],
    { encoding: 'utf8', timeout: 240_000 })
  assert.equal(run.error, undefined, `forms_test.wasm did not finish within 4 minutes: ${run.error?.message}`)
  const summary = run.stdout.trim().split('\n').pop()
  t.diagnostic(summary)
  assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`)
  assert.match(summary, /^\d+ checks, 0 failures$/)
})
