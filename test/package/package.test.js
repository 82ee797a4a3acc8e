'use strict'

// What a user gets is the packed tarball, not this repository. These tests
// pack it, install it into empty projects as a user would and use it there:
// with the prebuilt binary and no compiler, CMake or Python on PATH; without
// a prebuilt binary and without build tools (one clear error at install and
// at require); without a prebuilt binary but with the tools (a build from the
// shipped sources alone); and from TypeScript against index.d.ts.
//
// The tarball is packed from a staging copy of the package's files, so the
// prebuilt binaries never land in prebuilds/ of the working tree, where the
// package entry would load them in place of the build that other tests run.
const { describe, test, before, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const tools = require('../../scripts/build-tools.js')
const { checkLinuxBinary, newestGlibc } = require('../../scripts/prebuild.js')

const root = path.join(__dirname, '..', '..')
const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'))
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-package-'))
after(() => fs.rmSync(work, { recursive: true, force: true }))

// The value the README shows, as the binary32 kernel computes it.
const knownCosine = 0.05131673812866211

// Whether the Windows cross-build is set up; then the tarball must carry its binary too.
const withWindows = Boolean(manifest.scripts?.['build:windows'])
const prebuilt = ['linux-x64', ...(withWindows ? ['win32-x64'] : [])]

const npmCli = fs.realpathSync(process.env.npm_execpath || tools.findOnPath(['npm']))

// An environment for a user's machine: PATH holds node, npm and the shell
// that npm runs scripts with, and nothing else; nothing names a compiler.
const bare = path.join(work, 'bin')
fs.mkdirSync(bare)
fs.symlinkSync(process.execPath, path.join(bare, 'node'))
fs.symlinkSync(npmCli, path.join(bare, 'npm'))
fs.symlinkSync('/bin/sh', path.join(bare, 'sh'))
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
  return env
}

function npm(args, cwd, options) {
  const result = spawnSync(process.execPath, [npmCli, ...args], {
    cwd, env: userEnv(options), encoding: 'utf8', timeout: 300_000,
  })
  return { status: result.status, output: `${result.stdout}${result.stderr}`, stdout: result.stdout }
}

function node(args, cwd, options) {
  const result = spawnSync(process.execPath, args, { cwd, env: userEnv(options), encoding: 'utf8', timeout: 60_000 })
  return { status: result.status, output: `${result.stdout}${result.stderr}`, stdout: result.stdout }
}

function project(name) {
  const dir = path.join(work, name)
  fs.mkdirSync(dir)
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', private: true }))
  return dir
}

// Packs `dir` into work/<name>.tgz and returns its path and file list.
function pack(dir, name) {
  const result = npm(['pack', '--json', '--pack-destination', work], dir, { tools: true })
  assert.equal(result.status, 0, `npm pack failed:\n${result.output}`)
  const [info] = JSON.parse(result.stdout)
  const file = path.join(work, `${name}.tgz`)
  fs.renameSync(path.join(work, info.filename), file)
  return { file, files: info.files.map((entry) => entry.path).sort() }
}

let sourceOnly
let withPrebuilds
before(() => {
  // Stage the files that `npm pack` would take from the working tree.
  const listed = npm(['pack', '--dry-run', '--json'], root, { tools: true })
  assert.equal(listed.status, 0, `npm pack --dry-run failed:\n${listed.output}`)
  const stage = path.join(work, 'stage')
  for (const { path: file } of JSON.parse(listed.stdout)[0].files) {
    if (file.startsWith('prebuilds/')) continue
    fs.mkdirSync(path.join(stage, path.dirname(file)), { recursive: true })
    fs.copyFileSync(path.join(root, file), path.join(stage, file))
  }
  // .gitignore keeps prebuilds/ out of git; it must not keep it out of the tarball.
  fs.copyFileSync(path.join(root, '.gitignore'), path.join(stage, '.gitignore'))
  sourceOnly = pack(stage, 'source-only')

  const built = spawnSync(process.execPath, [path.join(root, 'scripts', 'prebuild.js'),
    '--only', prebuilt.join(','), '--out', path.join(stage, 'prebuilds')], { cwd: root, encoding: 'utf8' })
  assert.equal(built.status, 0, `the prebuild failed:\n${built.stdout}${built.stderr}`)
  withPrebuilds = pack(stage, 'with-prebuilds')
})

describe('the tarball', () => {
  test('ships the prebuilt binaries, what a build from source needs, the entry, the types, README and LICENSE, and nothing else', () => {
    const shipped = [
      /^package\.json$/, /^README\.md$/, /^LICENSE$/, /^(index|batch)\.(js|mjs|d\.ts)$/,
      /^CMakeLists\.txt$/, /^cmake\/[\w.-]+\.cmake(\.in)?$/, /^kernels\/\w+\.(h|cpp)$/,
      /^javascript\/[\w.]+$/, /^scripts\/(install|build-tools)\.js$/, /^prebuilds\/(linux|win32)-x64\/kelvara(_batch)?\.node$/,
    ]
    for (const file of withPrebuilds.files) {
      assert.ok(shipped.some((pattern) => pattern.test(file)), `${file} should not be in the package`)
    }
    const required = ['package.json', 'README.md', 'LICENSE', 'index.js', 'index.mjs', 'index.d.ts', 'CMakeLists.txt',
      'kernels/kelvara.h', 'javascript/lib.cpp', 'scripts/install.js', 'scripts/build-tools.js',
      ...prebuilt.map((platform) => `prebuilds/${platform}/kelvara.node`)]
    for (const file of required) assert.ok(withPrebuilds.files.includes(file), `${file} is missing from the package`)
    // The sources that CMakeLists.txt builds are all there.
    const cmake = fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8')
    for (const [source] of cmake.matchAll(/\b(kernels|javascript)\/\w+\.cpp\b/g)) {
      assert.ok(withPrebuilds.files.includes(source), `${source} is built but not shipped`)
    }
    assert.deepEqual(sourceOnly.files, withPrebuilds.files.filter((file) => !file.startsWith('prebuilds/')))
  })

  test('declares its entry points the way Node and TypeScript resolve them', () => {
    assert.equal(manifest.main, 'index.js')
    assert.equal(manifest.types, 'index.d.ts')
    assert.equal(Object.keys(manifest.exports['.'])[0], 'types', 'the "types" condition must come first')
    assert.deepEqual(manifest.exports['.'], { types: './index.d.ts', import: './index.mjs', require: './index.js' })
    assert.equal(manifest.exports['./package.json'], './package.json')
    assert.equal(manifest.gypfile, false)
    assert.ok(manifest.binary?.napi_versions?.length, 'cmake-js needs binary.napi_versions to build a Node-API addon')
    assert.ok(manifest.engines?.node)
    assert.equal(manifest.license, 'MIT')
  })

  test('the Linux binary needs only the C library, no newer than the README says, and holds no GNU unique symbol', () => {
    const file = path.join(work, 'stage', 'prebuilds', 'linux-x64', 'kelvara.node')
    const { problems, glibc } = checkLinuxBinary(file)
    assert.deepEqual(problems, [])
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8')
    assert.ok(readme.includes(`glibc ${newestGlibc.join('.')}`), `the README should name glibc ${newestGlibc.join('.')}`)
    for (const version of glibc) assert.ok(readme.includes(version), `the README should list ${version}`)
  })
})

describe('installed with its prebuilt binary, on a machine with no compiler, CMake or Python on PATH', () => {
  let user
  before(() => {
    for (const tool of ['cmake', 'c++', 'g++', 'gcc', 'cc', 'clang++', 'clang', 'make', 'ninja', 'python3', 'python']) {
      assert.equal(tools.findOnPath([tool], userEnv().PATH), null)
    }
    user = project('user')
  })

  test('npm install uses the prebuilt binary and compiles nothing', () => {
    const result = npm(['install', withPrebuilds.file, '--foreground-scripts'], user)
    assert.equal(result.status, 0, `npm install failed:\n${result.output}`)
    assert.match(result.output, /kelvara: using the prebuilt binary prebuilds\/linux-x64\/kelvara\.node; nothing to build\./)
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
      loaded: [path.join('node_modules', 'kelvara', 'prebuilds', 'linux-x64', 'kelvara.node')],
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
      assert.equal(results.length, 11)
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
      ]
      const header = "import { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon } from 'kelvara'"
      fs.writeFileSync(path.join(user, 'wrong.mts'), [header, ...wrong, 'export {}', ''].join('\n'))
      const checked = node([tsc, ...options, '--noEmit', 'wrong.mts'], user)
      assert.notEqual(checked.status, 0)
      const lines = new Set([...checked.stdout.matchAll(/^wrong\.mts\((\d+),\d+\): error/gm)].map((m) => Number(m[1])))
      // Line 1 is the import, which must resolve; line k + 2 is wrong[k].
      assert.deepEqual([...lines].sort((a, b) => a - b), wrong.map((_, k) => k + 2), checked.stdout)
    })
  })
})

describe('installed on a platform without a prebuilt binary', () => {
  test('with no build tools, npm install fails with one message naming the platform and the missing tools', () => {
    const result = npm(['install', sourceOnly.file], project('no-tools'))
    assert.notEqual(result.status, 0, 'the install should fail')
    assert.match(result.output, new RegExp(`kelvara: no prebuilt binary for ${tools.platform} in this package`))
    assert.match(result.output, /CMake 3\.20 or later \(no cmake on PATH\)/)
    assert.match(result.output, /a C\+\+20 compiler \(no c\+\+, g\+\+ or clang\+\+ on PATH\)/)
    assert.doesNotMatch(result.output, /^\s+at .*:\d+:\d+\)?$/m, 'no stack trace')
  })

  let user
  test('installed without its install step, require throws an Error naming the platform and how to build', () => {
    user = project('no-scripts')
    const installed = npm(['install', sourceOnly.file, '--ignore-scripts'], user)
    assert.equal(installed.status, 0, installed.output)
    const result = node(['-e', `
      try { require('kelvara'); console.log('loaded') }
      catch (error) { console.log(JSON.stringify({ type: error.constructor.name, message: error.message })) }`], user)
    assert.equal(result.status, 0, result.output)
    const { type, message } = JSON.parse(result.stdout)
    assert.equal(type, 'Error')
    assert.match(message, new RegExp(`^kelvara: no binary that loads on ${tools.platform}\\.`))
    assert.match(message, /prebuilds[/\\]linux-x64[/\\]kelvara\.node: not there/)
    assert.match(message, /build[/\\]Release[/\\]kelvara\.node: not there/)
    assert.match(message, /npm rebuild kelvara/)
    assert.match(message, /Missing here: CMake 3\.20 or later \(no cmake on PATH\)/)
  })

  test('with the build tools, npm rebuild builds the addon from the shipped sources alone', () => {
    const rebuilt = npm(['rebuild', 'kelvara', '--foreground-scripts'], user, { tools: true })
    assert.equal(rebuilt.status, 0, `the build from source failed:\n${rebuilt.output}`)
    assert.match(rebuilt.output, /kelvara: built build[/\\]Release[/\\]kelvara\.node from source/)
    const result = node(['-p', "require('kelvara').cosine(new Float32Array([1, 1]), new Float32Array([1, 2]))"], user)
    assert.equal(result.status, 0, result.output)
    assert.equal(Number(result.stdout), knownCosine)
  })
})
