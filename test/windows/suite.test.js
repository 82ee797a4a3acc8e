'use strict'

// The project's whole JavaScript suite (test/javascript/) run by Windows
// Node.js under Wine against the Windows build, once as node.exe and once as
// the renamed host.exe, where only host_binding_hook lets the addon load.
// The suite's own worker tests load it in Workers too. The runner's child
// processes are started from the same executable, so every test file runs
// under that host's name.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { files, hosts, runWindows, stagePackage, missingPieces } = require('./wine.js')

const skip = missingPieces().length ? `run \`npm run test:windows\` first (missing: ${missingPieces().join(', ')})` : false

for (const host of hosts) {
  test(`the JavaScript suite passes in Windows Node.js as ${host.name}`, { skip }, (t) => {
    const stage = stagePackage(`suite-${path.basename(host.file, '.exe')}`, files.addon, ['javascript'])
    const testFiles = fs.readdirSync(path.join(stage, 'test', 'javascript')).filter((f) => f.endsWith('.test.js'))
    assert.ok(testFiles.length > 0, 'test/javascript holds test files')
    const { status, output } = runWindows(host.file, ['--test', '--test-reporter=spec', 'test/javascript/'], { cwd: stage })
    const count = (label) => Number((output.match(new RegExp(`^ℹ ${label} (\\d+)\\r?$`, 'm')) || [])[1])
    const summary = `exit ${status}; tests ${count('tests')}, pass ${count('pass')}, fail ${count('fail')}`
    t.diagnostic(`${host.name}: ${testFiles.length} files; ${summary}`)
    assert.ok(status === 0 && count('fail') === 0 && count('pass') > 0 && count('cancelled') === 0,
      `${host.name}: ${summary}\n${output}`)
  })
}
