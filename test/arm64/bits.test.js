'use strict'

// The same inputs give the same bits on arm64 as on x86-64: the case file of
// the Windows comparison (test/windows/cases.js) runs under x86-64 Node.js
// with the x86-64 build and under arm64 Node.js (qemu) with the arm64 build,
// each loading its own copy of the package, and the two outputs are compared
// line by line, exactly. NaN results are among them; JavaScript sees no NaN's
// sign or payload, the C++ tests under qemu check those (0x7FC00000 only).
const test = require('node:test')
const assert = require('node:assert/strict')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const { files, runArm64Node, stagePackage, missingPieces } = require('./qemu.js')

const skip = missingPieces().length ? `run \`npm run test:arm64\` first (missing: ${missingPieces().join(', ')})` : false

test('x86-64 and arm64 give the same bits for every case', { skip, timeout: 20 * 60 * 1000 }, (t) => {
  const x64Stage = stagePackage('bits-x64', files.linuxAddon, ['windows'])
  const x64 = spawnSync(process.execPath, [path.join(x64Stage, 'test', 'windows', 'cases.js')],
    { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 5 * 60 * 1000 })
  assert.equal(x64.status, 0, `x86-64 run failed:\n${x64.stderr}${x64.error ? x64.error.message : ''}`)

  const arm64Stage = stagePackage('bits-arm64', files.addon, ['windows'])
  const arm64 = runArm64Node([path.join(arm64Stage, 'test', 'windows', 'cases.js')], { cwd: arm64Stage, timeout: 15 * 60 * 1000 })
  assert.equal(arm64.status, 0, `arm64 run failed:\n${arm64.output}`)

  const x64Lines = x64.stdout.trimEnd().split('\n')
  const arm64Lines = arm64.stdout.trimEnd().split('\n')
  assert.ok(x64Lines.length > 1000, `only ${x64Lines.length} cases`)
  assert.equal(arm64Lines.length, x64Lines.length, 'both sides ran the same cases')
  const differing = []
  x64Lines.forEach((line, i) => {
    if (arm64Lines[i] !== line) differing.push(`x86-64 ${line}\n  arm64  ${arm64Lines[i]}`)
  })
  t.diagnostic(`${x64Lines.length} cases compared`)
  assert.equal(differing.length, 0, `${differing.length} results differ:\n  ${differing.slice(0, 20).join('\n  ')}`)
})
