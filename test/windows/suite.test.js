'use strict'

// The project's JavaScript suite (test/javascript/) run by Windows Node.js
// under Wine against the Windows build: all of it as node.exe, and as the
// renamed host.exe, where only host_binding_hook lets the addon load, the
// files that load the addon in every way a process can (the main thread,
// Workers, a second load after a Worker's exit) and call every function.
// The rest of the suite tests the kernels and the batch addon, which do not
// depend on the host's name; KELVARA_WINDOWS_FULL=1 runs all of it under
// host.exe too. The runner's child processes are started from the same
// executable, so every test file runs under that host's name.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { files, hosts, runWindows, stagePackage, missingPieces } = require('./wine.js')
const { testConcurrency } = require('../../scripts/step.js')

const hostFiles = ['binding.test.js', 'kernels.test.js', 'workers.test.js']
const fullUnderEveryHost = process.env.KELVARA_WINDOWS_FULL === '1'

const skip = missingPieces().length ? `run \`npm run test:windows\` first (missing: ${missingPieces().join(', ')})` : false

for (const host of hosts) {
  test(`the JavaScript suite passes in Windows Node.js as ${host.name}`, { skip }, (t) => {
    const stage = stagePackage(`suite-${path.basename(host.file, '.exe')}`, files.addon, ['javascript'])
    const everyFile = fs.readdirSync(path.join(stage, 'test', 'javascript')).filter((f) => f.endsWith('.test.js'))
    const whole = host === hosts[0] || fullUnderEveryHost
    const testFiles = whole ? everyFile : hostFiles
    for (const file of testFiles) assert.ok(everyFile.includes(file), `test/javascript holds ${file}`)
    if (!whole) t.diagnostic(`${host.name}: ${testFiles.join(', ')} (KELVARA_WINDOWS_FULL=1 runs every file)`)
    const targets = whole ? ['test/javascript/'] : testFiles.map((f) => `test/javascript/${f}`)
    const { status, output } = runWindows(host.file, ['--test', testConcurrency(), '--test-reporter=spec', ...targets], { cwd: stage })
    const count = (label) => Number((output.match(new RegExp(`^ℹ ${label} (\\d+)\\r?$`, 'm')) || [])[1])
    const summary = `exit ${status}; tests ${count('tests')}, pass ${count('pass')}, fail ${count('fail')}`
    t.diagnostic(`${host.name}: ${testFiles.length} files; ${summary}`)
    assert.ok(status === 0 && count('fail') === 0 && count('pass') > 0 && count('cancelled') === 0,
      `${host.name}: ${summary}\n${output}`)
  })
}
