'use strict'

// The batch kernels' tests (test/kernels/batch_test.cpp, built for
// WebAssembly by `npm run test:wasm` over test/wasm/gtest_subset), run under
// Node's WASI: the SIMD128 batch form, the portable one and the entry points
// against the pairwise kernels, bit for bit, over the native tests' cases.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const { spawnSync } = require('node:child_process')
const { files } = require('./files.js')

const skip = fs.existsSync(files.batchTest) ? false : `run \`npm run test:wasm\` first (missing ${files.batchTest})`

test('the SIMD128 batch form gives the pairwise kernels\' bits on the native batch tests\' cases', { skip, timeout: 200_000 }, (t) => {
  const run = spawnSync(process.execPath, ['--no-warnings', files.wasiRun, files.batchTest],
    { encoding: 'utf8', timeout: 150_000, maxBuffer: 64 << 20 })
  assert.equal(run.error, undefined, `kelvara_wasm_batch_test.wasm did not finish within 150 s: ${run.error?.message}`)
  const lines = run.stdout.trim().split('\n')
  const summary = lines.pop()
  t.diagnostic(summary)
  assert.equal(run.status, 0, `${lines.filter((l) => !l.startsWith('[ RUN')).slice(0, 60).join('\n')}\n${run.stderr}`)
  assert.match(summary, /^\d+ tests, 0 failures$/)
  // Every form that the module runs took part: the entry points, portable and SIMD128.
  for (const form of ['public', 'portable', 'simd128'])
    assert.ok(lines.some((l) => l.endsWith(`/${form}`)), `no test ran the ${form} form`)
})
