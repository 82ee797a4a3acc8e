'use strict'

// The project's whole JavaScript suite (test/javascript/) against the
// WebAssembly build, unchanged: every file runs in a process where no
// native addon loads (no-native.js, preloaded through NODE_OPTIONS so that
// the runner's child processes and their Workers have it too), so
// require('kelvara') and import 'kelvara' take the fallback, as on a
// platform without a binary. Messages, attributes, bits and threads: the
// same assertions as for the addon.
const test = require('node:test')
const assert = require('node:assert/strict')
const { spawnSync } = require('node:child_process')
const { root, files } = require('./files.js')

test('the JavaScript suite passes on the WebAssembly fallback', { timeout: 12 * 60 * 1000 }, (t) => {
  const env = { ...process.env, NODE_OPTIONS: `${process.env.NODE_OPTIONS || ''} --require ${files.noNative}`.trim() }
  delete env.NODE_TEST_CONTEXT
  const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', 'test/javascript/'],
    { cwd: root, env, encoding: 'utf8', timeout: 10 * 60 * 1000, maxBuffer: 64 << 20 })
  assert.equal(run.error, undefined, `the suite did not finish within 10 minutes: ${run.error?.message}`)
  const output = run.stdout + run.stderr
  const count = (label) => Number((output.match(new RegExp(`^ℹ ${label} (\\d+)$`, 'm')) || [])[1])
  t.diagnostic(`tests ${count('tests')}, pass ${count('pass')}, fail ${count('fail')}`)
  // Each file saw the fallback: the runner would pass vacuously on the addon.
  const probe = spawnSync(process.execPath, ['-p', "require('kelvara/implementation').implementation"],
    { cwd: root, env, encoding: 'utf8', timeout: 60_000 })
  assert.equal(probe.stdout.trim(), 'webassembly', `the preload did not switch the addon off:\n${probe.stderr}`)
  assert.ok(run.status === 0 && count('fail') === 0 && count('pass') > 0 && count('cancelled') === 0,
    `exit ${run.status}\n${output}`)
})
