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
  assert.deepEqual(got.which, { implementation: 'native', reason: null, batch: 'native', batchReason: null })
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

test('the reason is made on its first read, with the loader\'s whole text', { skip }, () => {
  // Looking for the build tools takes longer than compiling the module, so
  // the fallback leaves it to the first read of reason; the text is the one
  // the loader has always given, line by line.
  const stage = stagePackage('lazy-reason')
  const got = inPackage(stage, `
    const loaded = () => Object.keys(require.cache).some((file) => file.endsWith('build-tools.js'))
    require('kelvara')
    const which = require('kelvara/implementation')
    const before = { implementation: which.implementation, toolsLoaded: loaded() }
    const reason = which.reason
    const tools = require(require.resolve('kelvara/package.json').replace('package.json', 'scripts/build-tools.js'))
    const root = require('node:path').dirname(require.resolve('kelvara/package.json'))
    console.log(JSON.stringify({ before, toolsLoaded: loaded(), reason, again: which.reason === reason, root,
      platform: tools.platform, platforms: tools.prebuiltPlatforms, command: tools.buildCommand(),
      needs: tools.buildNeeds, missing: tools.missingBuildTools() }))`)
  assert.deepEqual(got.before, { implementation: 'webassembly', toolsLoaded: false })
  assert.equal(got.toolsLoaded, true)
  assert.equal(got.again, true)
  const list = new Intl.ListFormat('en', { type: 'conjunction' }).format(got.platforms)
  const shipped = got.platforms.includes(got.platform) ? '' : ` (prebuilt binaries ship for ${list} only)`
  assert.equal(got.reason, [
    `kelvara: no binary that loads on ${got.platform}${shipped}. Looked for:`,
    `  ${path.join(got.root, 'prebuilds', got.platform, 'kelvara.node')}: not there`,
    `  ${path.join(got.root, 'build', 'Release', 'kelvara.node')}: not there`,
    `Build it from source with \`${got.command}\` (in a clone of the repository: \`npm run build\`).`,
    `That needs ${got.needs}.`,
    ...(got.missing.length ? [`Missing here: ${got.missing.join('; ')}.`] : []),
  ].join('\n'))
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
