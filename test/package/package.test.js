'use strict'

// What a user gets is the release tarball, not this repository. These tests
// make it as a release does (`node scripts/pack.js`, which `npm run
// build:package` runs), install it into empty projects as a user would and use
// it there:
// - the tarball: its files, its package.json (no install-time script, no
//   dependency), the Linux binary's needs, and that packing without the
//   release step is refused;
// - installed with nothing but node, npm and sh on PATH: npm runs no script
//   (its output, the lockfile, and a script shell that records every script
//   npm starts) and adds no package but kelvara; require and import load the
//   prebuilt binary; TypeScript accepts every overload and rejects wrong calls;
// - on a platform without a prebuilt binary (its prebuilds/ entry removed):
//   require gives the WebAssembly build, and kelvara/implementation the
//   message that names the build command; that command fails
//   with one message without the tools, and builds from the shipped sources
//   alone with them;
// - a clone: `npm install` builds build/Release/kelvara.node.
// Every child process is waited for with a timeout, and a test that runs out
// of it says what it waited for.
const { describe, test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { runChild } = require('../javascript/bounded.js')
const tools = require('../../scripts/build-tools.js')
const { checkLinuxBinary, newestGlibc } = require('../../scripts/prebuild.js')

const root = path.join(__dirname, '..', '..')
const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'))
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-package-'))
after(() => fs.rmSync(work, { recursive: true, force: true }))

// The value the README shows, as the binary32 kernel computes it.
const knownCosine = 0.05131673812866211
const prebuilt = tools.prebuiltPlatforms
// The lifecycle scripts that npm runs when it installs a package.
const installScripts = ['preinstall', 'install', 'postinstall', 'prepare']

// Whether the tarball carries the Linux arm64 binary, which arm64 Node.js under qemu can load.
const withArm64 = prebuilt.includes('linux-arm64')
const npmCli = tools.findNpmCli()

// An environment for a user's machine: PATH holds node, npm and the shell
// that npm runs scripts with, and nothing else; nothing names a compiler.
// npm starts every script through `recorder`, which writes the package and
// the event to scriptLog before it runs the script with sh.
const bare = path.join(work, 'bin')
fs.mkdirSync(bare)
fs.symlinkSync(process.execPath, path.join(bare, 'node'))
fs.symlinkSync(npmCli, path.join(bare, 'npm'))
fs.symlinkSync('/bin/sh', path.join(bare, 'sh'))
const scriptLog = path.join(work, 'scripts-run.log')
const recorder = path.join(work, 'recording-shell')
fs.writeFileSync(recorder, `#!/bin/sh\necho "$npm_package_name $npm_lifecycle_event" >> '${scriptLog}'\nexec /bin/sh "$@"\n`,
  { mode: 0o755 })
function userEnv({ tools: withTools = false } = {}) {
  const env = {}
  for (const [key, value] of Object.entries(process.env)) {
    // npm's own variables of the `npm run` that started this test, and
    // compiler settings, stay out: the user's npm starts afresh.
    if (/^(npm_|INIT_CWD$|CC$|CXX$|CMAKE_|NODE_OPTIONS$)/i.test(key)) continue
    env[key] = value
  }
  env.PATH = withTools ? `${bare}${path.delimiter}${process.env.PATH}` : bare
  env.npm_config_update_notifier = 'false'
  env.npm_config_fund = 'false'
  env.npm_config_audit = 'false'
  env.npm_config_script_shell = recorder
  // What npm fetches here (cmake-js for a build from source, a clone's
  // devDependencies) is in the cache after this repository's npm install.
  env.npm_config_prefer_offline = 'true'
  return env
}
function scriptsRun() {
  return fs.existsSync(scriptLog) ? fs.readFileSync(scriptLog, 'utf8').split('\n').filter(Boolean) : []
}

// Runs a child process to its end or for at most `seconds`, and fails naming
// `what` if it did not end by then.
function run(what, command, args, { cwd, env, seconds }) {
  const result = runChild(command, args, { cwd, env, encoding: 'utf8', timeout: seconds * 1000, what })
  return { status: result.status, output: `${result.stdout}${result.stderr}`, stdout: result.stdout }
}

function npm(args, cwd, options, seconds = 300) {
  return run(`npm ${args.join(' ')}`, process.execPath, [npmCli, ...args], { cwd, env: userEnv(options), seconds })
}

function node(args, cwd, options, seconds = 60) {
  return run(`node ${args.join(' ').slice(0, 60)}`, process.execPath, args, { cwd, env: userEnv(options), seconds })
}

function project(name) {
  const dir = path.join(work, name)
  fs.mkdirSync(dir)
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }))
  return dir
}

// The packages an install left in a project, as its lockfile records them.
function lockedPackages(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'package-lock.json'), 'utf8')).packages
}

let tarball
let files
const unpacked = path.join(work, 'unpacked')
before(() => {
  // The release step itself: it stages the package, builds every prebuilt
  // binary into the stage and packs it.
  const packed = run('node scripts/pack.js (build the prebuilt binaries and pack)', process.execPath,
    [path.join(root, 'scripts', 'pack.js'), '--out', path.join(work, 'release')],
    { cwd: root, env: process.env, seconds: 1800 })
  assert.equal(packed.status, 0, `the release step failed:\n${packed.output}`)
  tarball = packed.stdout.trim().split('\n').pop()
  assert.ok(fs.existsSync(tarball), `the release step printed no tarball:\n${packed.output}`)
  const listed = run('tar -tzf', 'tar', ['-tzf', tarball], { cwd: work, seconds: 60 })
  assert.equal(listed.status, 0, listed.output)
  files = listed.stdout.split('\n').filter((line) => line && !line.endsWith('/'))
    .map((line) => line.replace(/^package\//, '')).sort()
  fs.mkdirSync(unpacked)
  const extracted = run('tar -xzf', 'tar', ['-xzf', tarball, '-C', unpacked], { cwd: work, seconds: 60 })
  assert.equal(extracted.status, 0, extracted.output)
})

describe('the release tarball', () => {
  test('ships the prebuilt binaries, what a build from source needs, the entry, the types, README and LICENSE, and nothing else', () => {
    const shipped = [
      /^package\.json$/, /^README\.md$/, /^LICENSE$/, /^(index|batch)\.(js|mjs|d\.ts)$/, /^batch-front\.js$/,
      /^CMakeLists\.txt$/, /^cmake\/(Platform\/)?[\w.-]+\.cmake(\.in)?$/, /^kernels\/\w+\.(h|cpp|inc)$/,
      /^javascript\/[\w.]+$/, /^scripts\/(build-from-source|build-tools)\.js$/,
      new RegExp(`^prebuilds/(${prebuilt.join('|')})/kelvara(_batch)?\\.node$`),
      // The WebAssembly build: the module, its JavaScript and its source.
      /^implementation\.(js|d\.ts)$/, /^wasm\/(binding\.(mjs|cjs)|fallback\.cjs|(index|init)\.(mjs|d\.mts)|kelvara\.wasm(\.mjs)?|module\.cpp)$/,
      /^wasm\/(batch\.(mjs|d\.mts)|batch-front\.mjs|batch-binding\.(cjs|mjs)|kelvara_batch\.wasm(\.mjs)?|batch_module\.cpp)$/,
    ]
    for (const file of files) {
      assert.ok(shipped.some((pattern) => pattern.test(file)), `${file} should not be in the package`)
    }
    const required = ['package.json', 'README.md', 'LICENSE', 'index.js', 'index.mjs', 'index.d.ts', 'CMakeLists.txt',
      'kernels/kelvara.h', 'javascript/lib.cpp', 'scripts/build-from-source.js', 'scripts/build-tools.js',
      'implementation.js', 'wasm/kelvara.wasm', 'wasm/kelvara.wasm.mjs', 'wasm/binding.cjs', 'wasm/index.mjs',
      'batch-front.js', 'wasm/kelvara_batch.wasm', 'wasm/batch.mjs', 'wasm/batch-front.mjs', 'wasm/batch-binding.cjs',
      'wasm/batch-binding.mjs',
      ...prebuilt.map((platform) => `prebuilds/${platform}/kelvara.node`)]
    for (const file of required) assert.ok(files.includes(file), `${file} is missing from the package`)
    // The sources that CMakeLists.txt builds are all there.
    const cmake = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8')
    for (const [source] of cmake.matchAll(/\b(kernels|javascript)\/\w+\.cpp\b/g)) {
      assert.ok(files.includes(source), `${source} is built but not shipped`)
    }
  })

  test('its package.json is the repository\'s less the clone\'s scripts: no install-time script, no dependency', () => {
    const packed = JSON.parse(fs.readFileSync(path.join(unpacked, 'package', 'package.json'), 'utf8'))
    for (const name of installScripts) assert.equal(packed.scripts?.[name], undefined, `the tarball has a ${name} script`)
    assert.equal(packed.scripts?.prepack, undefined)
    // npm would add an install script of its own for a binding.gyp.
    assert.equal(packed.gypfile, false)
    assert.ok(!files.includes('binding.gyp'))
    for (const field of ['dependencies', 'optionalDependencies', 'peerDependencies', 'bundleDependencies']) {
      assert.equal(packed[field], undefined, `the tarball declares ${field}`)
    }
    assert.ok(packed.devDependencies['cmake-js'], 'the build command takes the version of cmake-js from devDependencies')
    const { prepare, prepack, ...otherScripts } = manifest.scripts
    assert.ok(prepare && prepack)
    assert.deepEqual(packed, { ...manifest, scripts: otherScripts })
  })

  test('names one public repository for its source, home page and issues', () => {
    assert.deepEqual(manifest.repository, { type: 'git', url: 'git+https://github.com/kelvara/kelvara.git' })
    assert.equal(manifest.homepage, 'https://github.com/kelvara/kelvara#readme')
    assert.deepEqual(manifest.bugs, { url: 'https://github.com/kelvara/kelvara/issues' })
  })

  test('declares its entry points the way Node and TypeScript resolve them', () => {
    assert.equal(manifest.main, 'index.js')
    assert.equal(manifest.types, 'index.d.ts')
    assert.equal(Object.keys(manifest.exports['.'])[0], 'types', 'the "types" condition must come first')
    assert.deepEqual(manifest.exports['.'], { types: './index.d.ts', import: './index.mjs', require: './index.js' })
    assert.equal(manifest.exports['./package.json'], './package.json')
    assert.ok(manifest.binary?.napi_versions?.length, 'cmake-js needs binary.napi_versions to build a Node-API addon')
    assert.ok(manifest.engines?.node)
    assert.equal(manifest.license, 'MIT')
  })

  test('the Linux binaries need only the C library, no newer than the README says, and hold no GNU unique symbol', () => {
    for (const platform of prebuilt.filter((p) => p.startsWith('linux-'))) {
      const file = path.join(unpacked, 'package', 'prebuilds', platform, 'kelvara.node')
      const { problems, glibc } = checkLinuxBinary(file)
      assert.deepEqual(problems, [], platform)
      const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8')
      assert.ok(readme.includes(`glibc ${newestGlibc.join('.')}`), `the README should name glibc ${newestGlibc.join('.')}`)
      for (const version of glibc) assert.ok(readme.includes(version), `the README should list ${version} (${platform})`)
    }
  })

  test('npm pack and npm publish in the repository refuse to pack without the release step; a dry run lists the files', () => {
    const refused = path.join(work, 'refused')
    fs.mkdirSync(refused)
    for (const command of [['pack', '--pack-destination', refused], ['publish', '--registry', 'http://127.0.0.1:9']]) {
      const result = npm(command, root, { tools: true })
      assert.notEqual(result.status, 0, `npm ${command[0]} should have been refused:\n${result.output}`)
      assert.match(result.output, /the release tarball comes from `npm run build:package`/)
    }
    assert.deepEqual(fs.readdirSync(refused), [])
    const dry = npm(['pack', '--dry-run', '--json', '--pack-destination', refused], root, { tools: true })
    assert.equal(dry.status, 0, dry.output)
    assert.deepEqual(fs.readdirSync(refused), [])
  })
})

describe('installed from the tarball, on a machine with no compiler, CMake or Python on PATH', () => {
  let user
  before(() => {
    for (const tool of ['cmake', 'c++', 'g++', 'gcc', 'cc', 'clang++', 'clang', 'make', 'ninja', 'python3', 'python']) {
      assert.equal(tools.findOnPath([tool], userEnv().PATH), null)
    }
    user = project('user')
  })

  test('the checks below see a dependency\'s install script where there is one', () => {
    // A package with a postinstall script: npm warns about it, the lockfile
    // marks it, and the recording shell sees it run.
    const fixture = path.join(work, 'fixture')
    fs.mkdirSync(fixture)
    fs.writeFileSync(path.join(fixture, 'package.json'),
      JSON.stringify({ name: 'with-install-script', version: '1.0.0', scripts: { postinstall: 'echo ran' } }))
    const packed = npm(['pack', '--ignore-scripts', '--pack-destination', work], fixture)
    assert.equal(packed.status, 0, packed.output)
    const control = project('control')
    const earlier = scriptsRun().length
    const result = npm(['install', path.join(work, 'with-install-script-1.0.0.tgz')], control)
    assert.equal(result.status, 0, result.output)
    assert.match(result.output, /install scripts/)
    assert.equal(lockedPackages(control)['node_modules/with-install-script'].hasInstallScript, true)
    assert.deepEqual(scriptsRun().slice(earlier), ['with-install-script postinstall'])
  })

  test('npm install runs no script, warns of none and adds no package but kelvara', () => {
    const earlier = scriptsRun().length
    const result = npm(['install', tarball, '--foreground-scripts'], user)
    assert.equal(result.status, 0, `npm install failed:\n${result.output}`)
    assert.match(result.output, /^added 1 package\b/m)
    assert.doesNotMatch(result.output, /install scripts|allowScripts|kelvara@[\d.]+ (pre|post)?install/i)
    assert.deepEqual(scriptsRun().slice(earlier), [], 'npm ran scripts')
    const locked = lockedPackages(user)
    assert.deepEqual(Object.keys(locked).sort(), ['', 'node_modules/kelvara'])
    assert.equal(locked['node_modules/kelvara'].hasInstallScript, undefined)
    assert.deepEqual(fs.readdirSync(path.join(user, 'node_modules')).sort(), ['.package-lock.json', 'kelvara'])
    assert.equal(fs.existsSync(path.join(user, 'node_modules', 'kelvara', 'build')), false, 'the install built something')
  })

  test('require and import load the prebuilt binary and compute', () => {
    const cjs = node(['-e', `
      const k = require('kelvara')
      const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'))
      console.log(JSON.stringify({
        cosine: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
        hamming: k.hamming(new Uint8Array([0xff, 0x00]), new Uint8Array([0x0f, 0x00])),
        version: require('kelvara/package.json').version,
        loaded: loaded.map((file) => require('node:path').relative(process.cwd(), file)),
      }))`], user)
    assert.equal(cjs.status, 0, cjs.output)
    assert.deepEqual(JSON.parse(cjs.stdout), {
      cosine: knownCosine, hamming: 4, version: manifest.version,
      loaded: [path.join('node_modules', 'kelvara', 'prebuilds', tools.platform, 'kelvara.node')],
    })

    const esm = node(['--input-type=module', '-e', `
      import { cosine } from 'kelvara'
      import kelvara from 'kelvara'
      import { createRequire } from 'node:module'
      console.log(JSON.stringify({
        cosine: cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
        sameObject: kelvara === createRequire(import.meta.url)('kelvara'),
        sameFunction: kelvara.cosine === cosine,
      }))`], user)
    assert.equal(esm.status, 0, esm.output)
    assert.deepEqual(JSON.parse(esm.stdout), { cosine: knownCosine, sameObject: true, sameFunction: true })
  })

  // The same installed package in Node.js for arm64 under qemu, where
  // `npm run test:arm64` has fetched it: require loads the arm64 binary.
  const arm64 = require('../arm64/qemu.js')
  const arm64Missing = withArm64 ? arm64.missingPieces().filter((piece) => !piece.endsWith('.node')) : ['build:arm64']
  test('arm64 Node.js under qemu loads the prebuilt arm64 binary and computes',
    { skip: arm64Missing.length ? `needs ${arm64Missing.join(', ')} (run \`npm run test:arm64\` first)` : false, timeout: 300_000 }, () => {
      const ran = arm64.runArm64Node(['-e', `
        const k = require('kelvara')
        const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'))
        console.log(JSON.stringify({
          arch: process.arch,
          cosine: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
          hamming: k.hamming(new Uint8Array([0xff, 0x00]), new Uint8Array([0x0f, 0x00])),
          loaded: loaded.map((file) => require('node:path').relative(process.cwd(), file)),
        }))`], { cwd: user, timeout: 240_000 })
      assert.equal(ran.status, 0, ran.output)
      assert.deepEqual(JSON.parse(ran.stdout), {
        arch: 'arm64', cosine: knownCosine, hamming: 4,
        loaded: [path.join('node_modules', 'kelvara', 'prebuilds', 'linux-arm64', 'kelvara.node')],
      })
    })

  test('kelvara/batch loads its prebuilt binary, computes, and type-checks against batch.d.ts', () => {
    const cjs = node(['-e', `
      const { cdist, search } = require('kelvara/batch')
      const d = cdist(new Float32Array([1, 1]), [new Float32Array([1, 2])], 'cosine')
      const found = search(new Float32Array([1, 1]), new Float32Array([1, 2, 1, 1]), 'cosine', 3, { dimension: 2 })
      const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'))
      console.log(JSON.stringify({ cosine: d[0], indices: [...found.indices],
        loaded: loaded.map((file) => require('node:path').relative(process.cwd(), file)) }))`], user)
    assert.equal(cjs.status, 0, cjs.output)
    assert.deepEqual(JSON.parse(cjs.stdout), {
      cosine: knownCosine, indices: [1, 0, -1],
      loaded: [path.join('node_modules', 'kelvara', 'prebuilds', 'linux-x64', 'kelvara_batch.node')],
    })
    const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc')
    fs.writeFileSync(path.join(user, 'batch.mts'), `
import { cdist, search, merge, Collection, type SearchResult } from 'kelvara/batch'
const d: Float32Array = cdist(new Float32Array(4), [new Float32Array(2)], 'inner', { dimension: 2, threads: 2 })
const r: SearchResult = search(new Uint16Array(4), new Uint16Array(8), 'cosine', 2, { dimension: 2, type: 'float16' })
const c = new Collection({ dimension: 2, metric: 'hamming', type: 'bits' })
const n: number = c.add([new Uint8Array(2)])
const p: Promise<SearchResult> = c.searchAsync(new Uint8Array(2), 1, { signal: AbortSignal.timeout(1000) })
const m: SearchResult = merge([r, { ...r, offset: 4 }], 2)
// @ts-expect-error: a metric that is no metric
cdist(new Float32Array(2), new Float32Array(2), 'euclidean', { dimension: 2 })
// @ts-expect-error: not an option
search(new Float32Array(2), new Float32Array(2), 'inner', 1, { dimensions: 2 })
export { d, n, p, m }
`)
    const checked = node([tsc, '--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
      '--noEmit', 'batch.mts'], user)
    assert.equal(checked.status, 0, `tsc rejected batch.mts:\n${checked.output}`)
  })

  test('kelvara/wasm/batch imports from the package, gives kelvara/batch\'s bits, and type-checks against batch.d.mts', () => {
    const esm = node(['--input-type=module', '-e', `
      import { search, Collection } from 'kelvara/wasm/batch'
      import { createRequire } from 'node:module'
      const native = createRequire(import.meta.url)('kelvara/batch')
      const q = new Float32Array([1, 1, 0.5, -2]), v = Float32Array.from({ length: 64 }, (_, i) => Math.sin(i))
      const a = search(q, v, 'cosine', 5, { dimension: 2 }), b = native.search(q, v, 'cosine', 5, { dimension: 2 })
      const c = new Collection({ dimension: 2, metric: 'cosine' })
      c.add(v)
      console.log(JSON.stringify({ same: Buffer.from(a.distances.buffer).equals(Buffer.from(b.distances.buffer)) &&
        a.indices.join() === b.indices.join() && c.search(q, 5).indices.join() === b.indices.join() }))`], user)
    assert.equal(esm.status, 0, esm.output)
    assert.deepEqual(JSON.parse(esm.stdout), { same: true })
    const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc')
    fs.writeFileSync(path.join(user, 'wasm-batch.mts'), `
import batch, { cdist, search, merge, Collection, type SearchResult } from 'kelvara/wasm/batch'
const d: Float32Array = cdist(new Float32Array(4), [new Float32Array(2)], 'inner', { dimension: 2, threads: 2 })
const r: SearchResult = search(new Uint16Array(4), new Uint16Array(8), 'cosine', 2, { dimension: 2, type: 'float16' })
const c = new batch.Collection({ dimension: 2, metric: 'hamming', type: 'bits' })
const n: number = c.add([new Uint8Array(2)])
const m: SearchResult = merge([r, { ...r, offset: 4 }], 2)
// @ts-expect-error: the promise forms are kelvara/batch's only
new Collection({ dimension: 2, metric: 'inner' }).searchAsync(new Float32Array(2), 1)
export { d, n, m }
`)
    const checked = node([tsc, '--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext',
      '--noEmit', 'wasm-batch.mts'], user)
    assert.equal(checked.status, 0, `tsc rejected wasm-batch.mts:\n${checked.output}`)
  })

  describe('TypeScript, checked against index.d.ts by tsc', () => {
    const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc')
    const options = ['--strict', '--target', 'es2022', '--module', 'nodenext', '--moduleResolution', 'nodenext']
    before(() => assert.ok(fs.existsSync(tsc), 'typescript is a devDependency: run npm install'))

    test('a program that uses every overload type-checks, compiles and runs', () => {
      fs.writeFileSync(path.join(user, 'every.mts'), `
import kelvara, { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon } from 'kelvara'

const f = new Float32Array([0.5, 1, 2]), g = new Float32Array([1, 0.25, 2])
const i = new Int8Array([-128, 5, 127]), j = new Int8Array([3, -7, 127])
const u = new Uint8Array([0xf0, 0x0f]), v = new Uint8Array([0xff, 0x01])
const results: number[] = [
  sqeuclidean(f, g), sqeuclidean(i, j), inner(f, g), inner(i, j), cosine(f, g), cosine(i, j),
  hamming(u, v), jaccard(u, v), kullbackleibler(f, g), jensenshannon(f, g),
  kelvara.cosine(f.subarray(1), g.subarray(1)),
]
// A value of the union type passed as both arguments, and a function generic
// over the accepted types, type-check against the generic overloads.
const either: Float32Array | Int8Array = results.length > 0 ? i : f
function nearest<T extends Float32Array | Int8Array>(query: T, vectors: readonly T[]): number[] {
  return vectors.map((vector) => cosine(query, vector))
}
results.push(sqeuclidean(either, either), inner(either, either), cosine(either, either),
  ...nearest(f, [g, f]), ...nearest(i, [j]))
console.log(JSON.stringify(results))
`)
      fs.writeFileSync(path.join(user, 'every.cts'), `
import kelvara = require('kelvara')
const distance: number = kelvara.hamming(new Uint8Array(4), new Uint8Array(4))
export { distance }
`)
      const checked = node([tsc, ...options, '--outDir', 'out', 'every.mts', 'every.cts'], user)
      assert.equal(checked.status, 0, `tsc rejected correct calls:\n${checked.output}`)
      const bundler = node([tsc, '--strict', '--target', 'es2022', '--noEmit',
        '--module', 'esnext', '--moduleResolution', 'bundler', 'every.mts'], user)
      assert.equal(bundler.status, 0, `tsc (bundler resolution) rejected correct calls:\n${bundler.output}`)
      const ran = node([path.join('out', 'every.mjs')], user)
      assert.equal(ran.status, 0, ran.output)
      const results = JSON.parse(ran.stdout)
      assert.equal(results.length, 17)
      for (const value of results) assert.equal(typeof value, 'number')
    })

    test('every wrong call fails to type-check, on its own line', () => {
      const wrong = [
        'cosine(new Float64Array(2), new Float64Array(2))',
        'cosine(new Float32Array(2), new Int8Array(2))',
        'sqeuclidean(new Int8Array(2), new Float32Array(2))',
        'jaccard(new Uint8ClampedArray(2), new Uint8ClampedArray(2))',
        'hamming(new Float32Array(2), new Float32Array(2))',
        'kullbackleibler(new Int8Array(2), new Int8Array(2))',
        'jensenshannon(new Uint8Array(2), new Uint8Array(2))',
        'inner([1, 2], [3, 4])',
        'cosine(new Float32Array(2))',
        'const text: string = cosine(new Float32Array(2), new Float32Array(2))',
        // The union type is accepted as both arguments, never mixed with
        // another type, nor where one of its members has no kernel.
        'cosine(either, new Uint8Array(2))',
        'kullbackleibler(either, either)',
        'hamming(either, either)',
        'const mixed = <A extends Float32Array | Int8Array, B extends Float32Array | Int8Array>(a: A, b: B) => cosine(a, b)',
      ]
      const header = [
        "import { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon } from 'kelvara'",
        'declare const either: Float32Array | Int8Array',
      ]
      fs.writeFileSync(path.join(user, 'wrong.mts'), [...header, ...wrong, 'export {}', ''].join('\n'))
      const checked = node([tsc, ...options, '--noEmit', 'wrong.mts'], user)
      assert.notEqual(checked.status, 0)
      const lines = new Set([...checked.stdout.matchAll(/^wrong\.mts\((\d+),\d+\): error/gm)].map((m) => Number(m[1])))
      // The header must check (the import resolves); line k + header.length + 1 is wrong[k].
      assert.deepEqual([...lines].sort((a, b) => a - b), wrong.map((_, k) => k + header.length + 1), checked.stdout)
    })
  })
})

describe('on a platform without a prebuilt binary', () => {
  // Installed as anywhere, then without the binary for this platform: what a
  // user on a platform the package has no binary for gets.
  let user
  let command
  before(() => {
    user = project('elsewhere')
    const installed = npm(['install', tarball], user)
    assert.equal(installed.status, 0, installed.output)
    fs.rmSync(path.join(user, 'node_modules', 'kelvara', 'prebuilds', tools.platform), { recursive: true })
  })

  test('require gives the WebAssembly build, and kelvara/implementation gives the message naming the platform, the places looked, the build command and the missing tools', () => {
    const result = node(['-e', `
      const k = require('kelvara')
      const { implementation, reason } = require('kelvara/implementation')
      console.log(JSON.stringify({ implementation, message: reason,
        cosine: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])) }))`], user)
    assert.equal(result.status, 0, result.output)
    const { implementation, message, cosine } = JSON.parse(result.stdout)
    assert.equal(implementation, 'webassembly')
    assert.equal(cosine, knownCosine)
    assert.match(message, new RegExp(`^kelvara: no binary that loads on ${tools.platform}\\.`))
    const installed = fs.realpathSync(path.join(user, 'node_modules', 'kelvara'))
    assert.ok(message.includes(`${path.join(installed, 'prebuilds', tools.platform, 'kelvara.node')}: not there`), message)
    assert.ok(message.includes(`${path.join(installed, 'build', 'Release', 'kelvara.node')}: not there`), message)
    const named = /Build it from source with `([^`]+)`/.exec(message)
    assert.ok(named, message)
    command = named[1]
    assert.equal(command, `node ${path.join(installed, 'scripts', 'build-from-source.js')}`)
    assert.match(message, /That needs CMake 3\.20 or later, a C\+\+20 compiler .*, make or ninja, and the npm package cmake-js/)
    assert.match(message, /Missing here: CMake 3\.20 or later \(no cmake on PATH\); a C\+\+20 compiler \(no c\+\+, g\+\+ or clang\+\+ on PATH\)/)
  })

  test('without the build tools, that command fails with one message naming the platform and the missing tools', () => {
    const result = node(command.split(' ').slice(1), user)
    assert.notEqual(result.status, 0, 'the build should fail')
    assert.match(result.output, new RegExp(`kelvara: building from source on ${tools.platform} needs tools that are missing here`))
    assert.match(result.output, /CMake 3\.20 or later \(no cmake on PATH\)/)
    assert.match(result.output, /a C\+\+20 compiler \(no c\+\+, g\+\+ or clang\+\+ on PATH\)/)
    assert.doesNotMatch(result.output, /^\s+at .*:\d+:\d+\)?$/m, 'no stack trace')
  })

  test('with the build tools, that command builds the addon from the shipped sources alone, and require loads it', () => {
    const built = node(command.split(' ').slice(1), user, { tools: true }, 600)
    assert.equal(built.status, 0, `the build from source failed:\n${built.output}`)
    // cmake-js is not installed here: the command fetched it.
    assert.match(built.output, /with CMake \(cmake-js@\^8\.0\.0, fetched with npm exec\)/)
    assert.match(built.output, /kelvara: built build[/\\]Release[/\\]kelvara\.node from source/)
    assert.deepEqual(fs.readdirSync(path.join(user, 'node_modules')).sort(), ['.package-lock.json', 'kelvara'])
    const result = node(['-p', `const k = require('kelvara');
      JSON.stringify([k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
        Object.keys(require.cache).filter((file) => file.endsWith('.node'))])`], user)
    assert.equal(result.status, 0, result.output)
    const installed = fs.realpathSync(path.join(user, 'node_modules', 'kelvara'))
    assert.deepEqual(JSON.parse(result.stdout), [knownCosine, [path.join(installed, 'build', 'Release', 'kelvara.node')]])
  })
})

describe('a clone of the repository', () => {
  test('npm install builds build/Release/kelvara.node (the prepare script), and the package entry loads it', () => {
    // The repository's files as git has them (untracked ones too, not the
    // ignored), with the build tools on PATH.
    const clone = path.join(work, 'clone')
    const listed = run('git ls-files', 'git', ['ls-files', '-z', '--cached', '--others', '--exclude-standard'],
      { cwd: root, seconds: 60 })
    assert.equal(listed.status, 0, listed.output)
    for (const file of listed.stdout.split('\0').filter(Boolean)) {
      if (!fs.existsSync(path.join(root, file))) continue // deleted in the working tree
      fs.mkdirSync(path.join(clone, path.dirname(file)), { recursive: true })
      fs.copyFileSync(path.join(root, file), path.join(clone, file))
    }
    const earlier = scriptsRun().length
    const installed = npm(['install', '--no-audit', '--no-fund'], clone, { tools: true }, 900)
    assert.equal(installed.status, 0, `npm install in a clone failed:\n${installed.output}`)
    assert.match(installed.output, /kelvara: built build[/\\]Release[/\\]kelvara\.node from source for /)
    assert.ok(scriptsRun().slice(earlier).includes('kelvara prepare'), scriptsRun().slice(earlier).join('\n'))
    const result = node(['-p', `const k = require('./');
      JSON.stringify([k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])),
        Object.keys(require.cache).filter((file) => file.endsWith('.node'))])`], clone)
    assert.equal(result.status, 0, result.output)
    assert.deepEqual(JSON.parse(result.stdout), [knownCosine, [path.join(clone, 'build', 'Release', 'kelvara.node')]])
  })
})
