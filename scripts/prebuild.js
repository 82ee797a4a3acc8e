'use strict'

// `npm run build:prebuilds`: builds the binaries that ship inside the package,
// so that users on these platforms install without a compiler (or any script):
//   prebuilds/linux-x64/kelvara.node  natively, through cmake-js, in build-linux-x64/
//                                     (and kelvara_batch.node beside it, for kelvara/batch)
//   prebuilds/linux-arm64/kelvara.node by the arm64 cross-build (`npm run build:arm64`,
//                                     which leaves build-arm64/kelvara.node and
//                                     kelvara_batch.node)
//   prebuilds/win32-x64/kelvara.node  by the Windows cross-build (`npm run build:windows`,
//                                     which leaves build-windows/kelvara.node and
//                                     kelvara_batch.node)
// The release step, `npm run build:package` (scripts/pack.js), runs it into a
// staging copy of the package before it packs, for every platform that
// scripts/build-tools.js lists, and packs nothing if any fails. Run alone it
// writes prebuilds/ in the working tree (kept out of git by .gitignore);
// while that is there, the package entry loads it before build/Release, so
// delete it when going back to development.
//
//   node scripts/prebuild.js [--only linux-x64,linux-arm64,win32-x64] [--out DIR]
//
// Each binary is checked before it is copied: the Linux one may need only the
// C library, at symbol versions no newer than `newestGlibc` (the README lists
// them), and must hold no GNU "unique" symbol; every binary must load and
// compute a known value where it can be run. Exits non-zero, naming the
// platform, when any binary could not be built or failed a check.
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const tools = require('./build-tools.js')

const root = path.join(__dirname, '..')

// The newest C library symbol version the Linux binary may need (glibc 2.17
// is that of RHEL 7). The binary needs none today; the README promises this
// bound and lists every version that the binary needs, so raise it only
// together with the README.
const newestGlibc = [2, 17]
// The shared libraries the Linux binary may name: the C library, nothing of
// C++ (libstdc++ and libgcc are linked in statically).
const allowedNeeded = new Set(['libc.so.6', 'libm.so.6', 'ld-linux-x86-64.so.2', 'ld-linux-aarch64.so.1'])

// The binutils that read a Linux binary of the file's architecture: the
// host's for x86-64, the cross toolchain's for arm64 (ELF machine 183).
function objdumpFor(file) {
  const header = fs.readFileSync(file).subarray(0, 20)
  return header.readUInt16LE(18) === 183 ? 'aarch64-linux-gnu-objdump' : 'objdump'
}

function run(command, args, options = {}) {
  // Bounded, like every step a script starts: a stuck build fails, naming it.
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8', timeout: 30 * 60_000, killSignal: 'SIGKILL', ...options })
  if (result.error?.code === 'ETIMEDOUT') return { ok: false, output: `timed out after 30 min waiting for ${command} ${args.join(' ')}` }
  if (result.error) return { ok: false, output: `could not start ${command}: ${result.error.message}` }
  return { ok: result.status === 0, output: `${result.stdout || ''}${result.stderr || ''}` }
}

// What is wrong with a Linux kelvara.node for shipping, as a list of
// sentences (empty when nothing is), and the GLIBC versions it needs.
function checkLinuxBinary(file) {
  const problems = []
  const objdump = objdumpFor(file)
  const dynamic = run(objdump, ['-p', file])
  const symbols = run(objdump, ['-T', file])
  const table = run('readelf', ['-Ws', file])
  if (!dynamic.ok || !symbols.ok || !table.ok) {
    return { problems: [`objdump/readelf (binutils) could not read ${file}`], glibc: [] }
  }
  for (const [, library] of dynamic.output.matchAll(/^\s*NEEDED\s+(\S+)/gm)) {
    if (!allowedNeeded.has(library)) problems.push(`it needs ${library}, which users may not have`)
  }
  const glibc = [...new Set([...symbols.output.matchAll(/\bGLIBC_(\d+)\.(\d+)(?:\.(\d+))?/g)].map((m) => m[0]))]
    .sort((a, b) => compareVersions(a, b))
  for (const version of glibc) {
    if (compareVersions(version, `GLIBC_${newestGlibc.join('.')}`) > 0) {
      const users = symbols.output.split('\n').filter((line) => line.includes(`(${version})`))
        .map((line) => line.trim().split(/\s+/).pop())
      problems.push(`it needs ${version} (for ${users.join(', ')}), newer than GLIBC_${newestGlibc.join('.')}`)
    }
  }
  const unique = table.output.split('\n').filter((line) => /\bUNIQUE\b/.test(line))
  if (unique.length) {
    problems.push(`it holds GNU unique symbols, which would keep Node from unloading and reloading it: ` +
      unique.map((line) => line.trim().split(/\s+/).pop()).join(', '))
  }
  return { problems, glibc }
}

function compareVersions(a, b) {
  const pa = a.replace(/^GLIBC_/, '').split('.').map(Number)
  const pb = b.replace(/^GLIBC_/, '').split('.').map(Number)
  for (let i = 0; i < Math.max(pa.length, pb.length); ++i) {
    const d = (pa[i] || 0) - (pb[i] || 0)
    if (d) return d
  }
  return 0
}

// Loads the binary in a fresh Node and computes one known value.
function smokeTest(file) {
  const script = `const k = require(${JSON.stringify(file)});
    const d = k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2]));
    if (d !== 0.05131673812866211) { console.error('cosine gave ' + d); process.exit(1) }`
  return run(process.execPath, ['-e', script])
}

function buildLinux() {
  if (tools.platform !== 'linux-x64') return { error: `it is built natively, and this is ${tools.platform}` }
  const cmakeJs = tools.findCmakeJs()
  if (!cmakeJs) return { error: 'cmake-js is not installed (npm install)' }
  const jobs = String(require('node:os').availableParallelism?.() ?? 2)
  const built = run(process.execPath, [cmakeJs, 'compile', '--out', 'build-linux-x64', '--parallel', jobs],
    { stdio: 'inherit' })
  const file = path.join(root, 'build-linux-x64', 'Release', 'kelvara.node')
  if (!built.ok || !fs.existsSync(file)) return { error: 'the build failed (see the output above)' }
  const { problems, glibc } = checkLinuxBinary(file)
  if (problems.length) return { error: problems.join('; ') }
  const smoke = smokeTest(file)
  if (!smoke.ok) return { error: `it does not load or compute: ${smoke.output.trim()}` }
  // The batch addon (kelvara/batch), held to the same rules.
  const batch = path.join(root, 'build-linux-x64', 'Release', 'kelvara_batch.node')
  if (!fs.existsSync(batch)) return { error: 'the build left no kelvara_batch.node' }
  const batchCheck = checkLinuxBinary(batch)
  if (batchCheck.problems.length) return { error: `kelvara_batch.node: ${batchCheck.problems.join('; ')}` }
  const batchSmoke = smokeTestBatch(batch)
  if (!batchSmoke.ok) return { error: `kelvara_batch.node does not load or compute: ${batchSmoke.output.trim()}` }
  const needs = [...new Set([...glibc, ...batchCheck.glibc])].sort(compareVersions)
  return { file, extra: [batch], note: `needs ${needs.length ? needs.join(', ') : 'no versioned C library symbol'}` }
}

// Loads the batch binary in a fresh Node and computes one known value
// through its native functions (kind 'c', binary32, one pair).
function smokeTestBatch(file) {
  const script = `const b = require(${JSON.stringify(file)});
    const out = new Float32Array(1);
    b.cdist(0x63, 2, new Float32Array([1, 1]), 1, new Float32Array([1, 2]), 1, 2, out, 1);
    if (out[0] !== 0.05131673812866211) { console.error('cosine gave ' + out[0]); process.exit(1) }`
  return run(process.execPath, ['-e', script])
}

function buildWindows() {
  const scripts = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).scripts || {}
  if (!scripts['build:windows']) {
    return { error: 'the Windows cross-build is missing: package.json has no "build:windows" script' }
  }
  const npm = process.env.npm_execpath
  const built = npm && npm.endsWith('.js')
    ? run(process.execPath, [npm, 'run', 'build:windows'], { stdio: 'inherit' })
    : run(process.platform === 'win32' ? 'npm.cmd' : 'npm', ['run', 'build:windows'], { stdio: 'inherit' })
  const file = path.join(root, 'build-windows', 'kelvara.node')
  if (!built.ok) return { error: '`npm run build:windows` failed (see the output above)' }
  if (!fs.existsSync(file)) return { error: '`npm run build:windows` left no build-windows/kelvara.node' }
  const head = fs.readFileSync(file).subarray(0, 2).toString('latin1')
  if (head !== 'MZ') return { error: `${file} is not a Windows DLL` }
  if (tools.platform === 'win32-x64') {
    const smoke = smokeTest(file)
    if (!smoke.ok) return { error: `it does not load or compute: ${smoke.output.trim()}` }
  }
  const batch = path.join(root, 'build-windows', 'kelvara_batch.node')
  if (!fs.existsSync(batch)) return { error: '`npm run build:windows` left no build-windows/kelvara_batch.node' }
  if (fs.readFileSync(batch).subarray(0, 2).toString('latin1') !== 'MZ') return { error: `${batch} is not a Windows DLL` }
  return { file, extra: [batch], note: 'cross-built' }
}

// Cross-built like the Windows binary, checked like the x86-64 one, and,
// where qemu and the arm64 Node.js of `npm run test:arm64` are there, loaded
// and run under emulation.
function buildLinuxArm64() {
  const built = run(process.execPath, [path.join(root, 'scripts', 'arm64.js'), 'build'], { stdio: 'inherit' })
  const file = path.join(root, 'build-arm64', 'kelvara.node')
  if (!built.ok || !fs.existsSync(file)) return { error: '`node scripts/arm64.js build` failed (see the output above)' }
  const { problems, glibc } = checkLinuxBinary(file)
  if (problems.length) return { error: problems.join('; ') }
  const qemu = require('../test/arm64/qemu.js')
  let ran = 'not run: no qemu-aarch64 or arm64 Node.js here (`npm run test:arm64` fetches it)'
  if (qemu.missingPieces().filter((piece) => !piece.endsWith('.node')).length === 0) {
    const smoke = qemu.runArm64Node(['-e', `const k = require(${JSON.stringify(file)});
      const d = k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2]));
      if (d !== 0.05131673812866211) { console.error('cosine gave ' + d); process.exit(1) }`], { timeout: 120_000 })
    if (smoke.status !== 0) return { error: `it does not load or compute under qemu: ${smoke.output.trim()}` }
    ran = 'loaded and run under qemu'
  }
  const batch = path.join(root, 'build-arm64', 'kelvara_batch.node')
  if (!fs.existsSync(batch)) return { error: '`npm run build:arm64` left no build-arm64/kelvara_batch.node' }
  const batchProblems = checkLinuxBinary(batch).problems
  if (batchProblems.length) return { error: `kelvara_batch.node: ${batchProblems.join('; ')}` }
  return { file, extra: [batch], note: `cross-built; needs ${glibc.length ? glibc.join(', ') : 'no versioned C library symbol'}; ${ran}` }
}

const builders = { 'linux-x64': buildLinux, 'linux-arm64': buildLinuxArm64, 'win32-x64': buildWindows }

function main(argv) {
  let only = tools.prebuiltPlatforms
  let out = path.join(root, 'prebuilds')
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--only') only = argv[++i].split(',')
    else if (argv[i] === '--out') out = path.resolve(argv[++i])
    else {
      console.error(`prebuild: unknown argument ${argv[i]}; usage: prebuild.js [--only linux-x64,linux-arm64,win32-x64] [--out DIR]`)
      return 2
    }
  }
  const results = []
  for (const target of only) {
    const build = builders[target]
    console.log(`\n== prebuild ${target}`)
    const result = build ? build() : { error: `no way to build it (known: ${Object.keys(builders).join(', ')})` }
    if (result.file) {
      const dest = path.join(out, target, 'kelvara.node')
      fs.mkdirSync(path.dirname(dest), { recursive: true })
      fs.copyFileSync(result.file, dest)
      for (const extra of result.extra ?? []) fs.copyFileSync(extra, path.join(out, target, path.basename(extra)))
      results.push(`  ${target}: ${dest} (${result.note})`)
    } else {
      results.push(`  ${target}: NOT BUILT: ${result.error}`)
    }
  }
  console.log(`\nprebuild:\n${results.join('\n')}`)
  return results.some((line) => line.includes('NOT BUILT')) ? 1 : 0
}

if (require.main === module) process.exitCode = main(process.argv.slice(2))

module.exports = { checkLinuxBinary, newestGlibc }
