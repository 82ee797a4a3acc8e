'use strict'

// Which build require('kelvara') runs, and the fallback as a user meets it:
// a copy of the package with no native binary at all (no prebuilt binary,
// nothing built, as after an install on a platform without one and without
// build tools) loads the WebAssembly build, says so in kelvara/implementation,
// and keeps the addon's exports object shape; a copy without the WebAssembly
// build either throws the loader's message and says what else is missing.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const { root, files } = require('./files.js')
const { stagePackage } = require('./stage.js')

const skip = fs.existsSync(files.wasm) ? false : `run \`npm run build:wasm\` first (missing ${files.wasm})`

// Runs `script` with node in `cwd`, resolving 'kelvara' from there, and
// returns its JSON output.
function inPackage(cwd, script, args = []) {
  const run = spawnSync(process.execPath, [...args, '-e', script], { cwd, encoding: 'utf8', timeout: 60_000 })
  assert.equal(run.error, undefined, `node did not finish within 60 s: ${run.error?.message}`)
  assert.equal(run.status, 0, run.stderr)
  return JSON.parse(run.stdout)
}

const describe = `
  const k = require('kelvara')
  const which = require('kelvara/implementation')
  import('kelvara').then((esm) => console.log(JSON.stringify({
    which, names: Object.getOwnPropertyNames(k), keys: Object.keys(k), esmSame: esm.default === k && esm.cosine === k.cosine,
    cosine: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
  })))`

test('with the native addon: implementation "native"', { skip }, () => {
  const got = inPackage(root, describe)
  assert.deepEqual(got.which, { implementation: 'native', reason: null })
})

test('with no native binary: the WebAssembly build, the same exports, and why', { skip }, () => {
  const stage = stagePackage('no-binary')
  const got = inPackage(stage, describe)
  assert.equal(got.which.implementation, 'webassembly')
  assert.match(got.which.reason, /^kelvara: no binary that loads on /)
  assert.match(got.which.reason, /build[/\\]Release[/\\]kelvara\.node: not there/)
  assert.deepEqual(got.names, ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon'])
  assert.deepEqual(got.keys, [])
  assert.equal(got.esmSame, true)
  assert.equal(got.cosine, 0.05131673812866211)
})

test('a native binary that does not load is passed over for the WebAssembly build', { skip }, () => {
  const stage = stagePackage('broken-binary')
  fs.mkdirSync(path.join(stage, 'build', 'Release'), { recursive: true })
  fs.writeFileSync(path.join(stage, 'build', 'Release', 'kelvara.node'), 'not a shared library')
  const got = inPackage(stage, describe)
  assert.equal(got.which.implementation, 'webassembly')
  assert.match(got.which.reason, /kelvara\.node: does not load: /)
})

test('with neither: the loader\'s message, which names the missing WebAssembly build too', { skip }, () => {
  const stage = stagePackage('neither', { leaveOut: [path.join('wasm', 'kelvara.wasm')] })
  const run = spawnSync(process.execPath, ['-e', "require('kelvara')"], { cwd: stage, encoding: 'utf8', timeout: 60_000 })
  assert.notEqual(run.status, 0)
  assert.match(run.stderr, /kelvara: no binary that loads on /)
  assert.match(run.stderr, /The WebAssembly build is missing too: .*kelvara\.wasm: ENOENT/)
})
