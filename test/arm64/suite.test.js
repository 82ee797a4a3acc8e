'use strict'

// The project's whole JavaScript suite (test/javascript/) run by Node.js 20
// for arm64 under qemu against the arm64 build. Each test file runs as its
// own arm64 Node process, as `node --test` would start it: node:test runs a
// file's tests in the process that loads it. (`node --test` itself cannot be
// used inside the emulation: its runner starts each file from
// process.execPath before any preload could route that through qemu.)
const { describe, test } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { files, runArm64NodeAsync, stagePackage, missingPieces } = require('./qemu.js')
const { testFilesAtOnce } = require('../../scripts/step.js')

const skip = missingPieces().length ? `run \`npm run test:arm64\` first (missing: ${missingPieces().join(', ')})` : false
const testFiles = fs.readdirSync(path.join(files.root, 'test', 'javascript')).filter((f) => f.endsWith('.test.js')).sort()

// Three files are left to the native runs unless KELVARA_ARM64_FULL=1 asks
// for the whole suite. Two are stress runs of the host rather than of the
// arm64 code: ten million calls for a flat resident size, and eight workers
// calling at once for 400 rounds; under emulation they take 2.5 and 8.7
// minutes on two processors, and what they stress (the binding, which is the
// same source everywhere, and Node's threads) runs natively, under Wine and
// under the sanitizers. The third, the kelvara/batch suite, runs every form at
// several thread counts over all twenty kernels, minutes under emulation,
// while the arm64 batch kernels themselves are held to the pairwise ones by
// the C++ tests under qemu. Together they made most of CI's time budget,
// however many processors it had.
const stressFiles = new Set(['longrun.test.js', 'threads.test.js', 'batch.test.js'])
const skipStress = process.env.KELVARA_ARM64_FULL !== '1'
  ? 'too long under emulation, left to the native runs (KELVARA_ARM64_FULL=1 runs it)'
  : false

test('test/javascript holds test files', () => assert.ok(testFiles.length > 0))

// The files run as many at once as the other suites run theirs (two on two
// processors): each is one emulated process, most of whose time is qemu's.
let stage
describe('the JavaScript suite under qemu', { concurrency: testFilesAtOnce() }, () => {
  for (const file of testFiles) {
    test(`${file} passes in arm64 Node.js under qemu`, { skip: skip || (stressFiles.has(file) && skipStress), timeout: 20 * 60 * 1000 }, async (t) => {
      stage ??= stagePackage('suite', files.addon, ['javascript'])
      const run = await runArm64NodeAsync(['--test-reporter=spec', path.join('test', 'javascript', file)],
        { cwd: stage, timeout: 15 * 60 * 1000 })
      const count = (label) => Number((run.output.match(new RegExp(`^ℹ ${label} (\\d+)$`, 'm')) || [])[1])
      const summary = `exit ${run.status ?? run.signal}; tests ${count('tests')}, pass ${count('pass')}, fail ${count('fail')}`
      t.diagnostic(`${file}: ${summary}`)
      assert.ok(run.status === 0 && count('fail') === 0 && count('pass') > 0 && count('cancelled') === 0,
        `${file} under qemu: ${summary}\n${run.output}`)
    })
  }
})
