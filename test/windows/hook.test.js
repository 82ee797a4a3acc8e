'use strict'

// host_binding_hook, for real: Windows Node.js under Wine loads the addon,
// first in a Worker and then in the main thread, as node.exe and as a copy
// of node.exe named host.exe. The addon's Node-API imports name "node.exe";
// under host.exe only the hook can bind them, so the same sources built
// without the hook must fail to load there, and load under node.exe.
//
// The hook's name test is shown on copies of the built file whose delayed
// imports name the library differently (the name is patched in place):
// letters in another case still name the host, a prefix of the name or one
// other letter do not.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { readPe, readDelayImports } = require('../../scripts/check-pe.js')
const { files, runWindows, missingPieces } = require('./wine.js')

const skip = missingPieces().length ? `run \`npm run test:windows\` first (missing: ${missingPieces().join(', ')})` : false
const probe = path.join(__dirname, 'probe.js')
// cosine of (1, 1) and (1, 2), as the Linux build gives it.
const cosine = 0.05131673812866211

function runProbe(host, addon) {
  const { status, output } = runWindows(host, [probe, addon])
  const line = output.split('\n').find((l) => l.startsWith('{'))
  assert.ok(line, `the probe printed no result (exit ${status}):\n${output}`)
  return JSON.parse(line)
}

// A copy of the built addon whose delayed imports name `name` (at most as
// long as "node.exe") instead of "node.exe".
function withImportName(name) {
  const buffer = fs.readFileSync(files.addon)
  const pe = readPe(buffer)
  const [descriptor] = readDelayImports(pe).descriptors
  assert.equal(descriptor.dll, 'node.exe')
  assert.ok(name.length <= descriptor.dll.length)
  buffer.fill(0, pe.offset(descriptor.nameRva), pe.offset(descriptor.nameRva) + descriptor.dll.length)
  buffer.write(name, pe.offset(descriptor.nameRva), 'latin1')
  const file = path.join(files.buildDir, 'import-name', name, 'kelvara.node')
  fs.mkdirSync(path.dirname(file), { recursive: true })
  fs.writeFileSync(file, buffer)
  assert.equal(readDelayImports(readPe(fs.readFileSync(file))).descriptors[0].dll, name)
  return file
}

function assertLoads(result, what) {
  for (const where of ['worker', 'main']) {
    assert.equal(result[where].loaded, true, `${what}, ${where}: ${JSON.stringify(result[where])}`)
    assert.equal(result[where].value, cosine, `${what}, ${where}`)
  }
}

function assertFailsToLoad(result, what) {
  for (const where of ['worker', 'main']) {
    assert.equal(result[where].loaded, false, `${what}, ${where} loaded it`)
    assert.equal(result[where].code, 'ERR_DLOPEN_FAILED', `${what}, ${where}: ${JSON.stringify(result[where])}`)
  }
}

test('with the hook the addon loads under node.exe and under a renamed host, in a Worker and the main thread',
  { skip }, () => {
    const asNode = runProbe(files.nodeExe, files.addon)
    assert.equal(asNode.host, 'node.exe')
    assertLoads(asNode, 'node.exe')
    const renamed = runProbe(files.renamedHost, files.addon)
    assert.equal(renamed.host, 'host.exe')
    assertLoads(renamed, 'host.exe')
  })

test('without the hook the addon loads under node.exe but not under the renamed host', { skip }, () => {
  assertLoads(runProbe(files.nodeExe, files.addonWithoutHook), 'no hook, node.exe')
  assertFailsToLoad(runProbe(files.renamedHost, files.addonWithoutHook), 'no hook, host.exe')
})

test('the hook takes the whole library name, ASCII letters in either case', { skip }, () => {
  const cases = [
    ['NODE.EXE', true],
    ['Node.eXe', true],
    ['node.ex', false], // a prefix of the host's name
    ['nodd.exe', false],
  ]
  for (const [name, loads] of cases) {
    const result = runProbe(files.renamedHost, withImportName(name))
    if (loads) assertLoads(result, `imports named ${name}`)
    else assertFailsToLoad(result, `imports named ${name}`)
  }
})
