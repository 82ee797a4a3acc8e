'use strict'

// The same inputs give the same bits on Windows as on Linux: cases.js runs
// under Linux Node.js with the Linux build and under Windows Node.js (Wine)
// with the Windows build, each loading its own copy of the package, and the
// two outputs are compared line by line, exactly.
const test = require('node:test')
const assert = require('node:assert/strict')
const path = require('node:path')
const { runChild } = require('../javascript/bounded.js')
const { files, runWindows, stagePackage, missingPieces } = require('./wine.js')

const skip = missingPieces().length ? `run \`npm run test:windows\` first (missing: ${missingPieces().join(', ')})` : false

test('Linux and Windows give the same bits for every case', { skip }, (t) => {
  // The Linux side also loads a copy of the package, with a Linux build of
  // the very sources the Windows file was built from (not a prebuilt binary
  // that the package may carry, nor an older build/Release).
  const linuxStage = stagePackage('bits-linux', files.linuxAddon, ['windows'])
  const linux = runChild(process.execPath, [path.join(linuxStage, 'test', 'windows', 'cases.js')],
    { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 120_000, what: 'the Linux run of the cases' })
  assert.equal(linux.status, 0, `Linux run failed:\n${linux.stderr}`)

  const windowsStage = stagePackage('bits-windows', files.addon, ['windows'])
  const windows = runWindows(files.nodeExe, [path.join(windowsStage, 'test', 'windows', 'cases.js')],
    { cwd: windowsStage })
  assert.equal(windows.status, 0, `Windows run failed:\n${windows.output}`)

  const linuxLines = linux.stdout.trimEnd().split('\n')
  const windowsLines = windows.output.trimEnd().split(/\r?\n/)
  assert.ok(linuxLines.length > 1000, `only ${linuxLines.length} cases`)
  assert.equal(windowsLines.length, linuxLines.length, 'both sides ran the same cases')

  // The divergences included: their logarithm is the project's own,
  // correctly rounded, not the C library's (glibc here, the MinGW runtime
  // there), so they too must agree to the bit.
  const differing = []
  linuxLines.forEach((line, i) => {
    if (windowsLines[i] !== line) differing.push(`Linux   ${line}\n  Windows ${windowsLines[i]}`)
  })
  t.diagnostic(`${linuxLines.length} cases compared`)
  assert.equal(differing.length, 0, `${differing.length} results differ:\n  ${differing.slice(0, 20).join('\n  ')}`)
})
