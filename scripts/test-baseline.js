'use strict'

// `npm run test:baseline`: the default build must run on every x86-64
// processor, whatever it lacks. Two checks:
//
// 1. The disassembly of the kernel library: every function outside the
//    kelvara::avx2 and kelvara::avx512 namespaces (the forms compiled for
//    wider targets, reached only after the run-time check) must be plain
//    x86-64: no VEX or EVEX encoding (C4, C5 or 62 after the legacy and REX
//    prefixes), no mask-register or BMI instruction, and none of the legacy
//    encodings beyond SSE2 (POPCNT, LZCNT, SSSE3, SSE4). The wider functions
//    must contain such instructions, which shows that the check sees them.
//    And no fused multiply-add anywhere but the one exact subtraction that
//    scripts/test-flags.js allows (allowedX86Fusion).
// 2. The C++ kernel tests under qemu-user with `-cpu qemu64`, a processor
//    that reports baseline x86-64 only: the kernels must choose their
//    baseline forms (the tests are told to expect it) and pass as natively.
//    (qemu's `-cpu max` would report AVX2 too, but qemu 7.2's emulation of
//    some AVX2 floating-point instructions does not give the processor's
//    bits, so the AVX2 forms are tested natively, each level forced, by
//    test/kernels/dispatch_test.cpp.)
const { spawn, spawnSync } = require('node:child_process')
const { step } = require('./step.js')
const { x86Fusions } = require('./test-flags.js')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const root = path.join(__dirname, '..')
const jobs = String(Math.max(2, os.availableParallelism?.() ?? 2))
let failed = false

function run(title, command, args, options = {}) {
  console.log(`\n== ${title}`)
  const { ok, why } = step(command, args, { cwd: root, ...options })
  if (!ok) {
    console.error(`${title}: FAILED (${why})`)
    failed = true
  }
  return ok
}

function find(dir, name) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name)
    if (entry.isFile() && entry.name === name) return p
    if (entry.isDirectory() && entry.name !== 'CMakeFiles') {
      const q = find(p, name)
      if (q) return q
    }
  }
  return null
}

if (process.arch !== 'x64') {
  console.log(`test:baseline: nothing to check on ${process.arch}; the wider forms exist for x86-64 only`)
  process.exit(0)
}

// --build DIR: check a build made elsewhere instead of building build/.
const given = process.argv.indexOf('--build')
const build = given > 0 ? path.resolve(process.argv[given + 1]) : path.join(root, 'build')
// Configured again, so that the option reaches a build directory configured
// without it before (cmake-js compile would only build it).
const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
if (given < 0 && !(run('configure with the tests', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_TESTS=ON']) &&
  run('build the kernel library and its tests', process.execPath, [cmakeJs, 'build', '--parallel', jobs]))) process.exit(1)

const library = find(build, 'libkelvara.a')
const tests = find(build, 'kelvara_kernel_tests')
if (!library || !tests) {
  console.error(`test:baseline: build/ has no ${library ? 'kelvara_kernel_tests' : 'libkelvara.a'}`)
  process.exit(1)
}

// --- 1. the disassembly ------------------------------------------------------

// A function template's name starts with its return type ("void kelvara::avx2::...").
const wide = /^(?:[\w:<>, *&]+ )?kelvara::(avx2|avx512)::/
// Mnemonics that need more than SSE2, in their legacy encodings.
const beyondSse2 = new Set([
  'popcnt', 'lzcnt', 'tzcnt', 'movbe', 'crc32', 'andn', 'bextr', 'blsi', 'blsmsk', 'blsr', 'bzhi', 'mulx', 'pdep',
  'pext', 'rorx', 'sarx', 'shlx', 'shrx', 'adcx', 'adox',
  // SSE3, SSSE3
  'addsubps', 'addsubpd', 'haddps', 'haddpd', 'hsubps', 'hsubpd', 'lddqu', 'movddup', 'movshdup', 'movsldup', 'fisttp',
  'pshufb', 'phaddw', 'phaddd', 'phaddsw', 'phsubw', 'phsubd', 'phsubsw', 'pmaddubsw', 'pmulhrsw', 'psignb', 'psignw',
  'psignd', 'pabsb', 'pabsw', 'pabsd', 'palignr',
  // SSE4.1, SSE4.2, SSE4a
  'blendps', 'blendpd', 'blendvps', 'blendvpd', 'pblendvb', 'pblendw', 'dpps', 'dppd', 'extractps', 'insertps',
  'movntdqa', 'mpsadbw', 'packusdw', 'pcmpeqq', 'pcmpgtq', 'pextrb', 'pextrd', 'pextrq', 'pinsrb', 'pinsrd', 'pinsrq',
  'phminposuw', 'pmaxsb', 'pmaxsd', 'pmaxud', 'pmaxuw', 'pminsb', 'pminsd', 'pminud', 'pminuw', 'pmovsxbw',
  'pmovsxbd', 'pmovsxbq', 'pmovsxwd', 'pmovsxwq', 'pmovsxdq', 'pmovzxbw', 'pmovzxbd', 'pmovzxbq', 'pmovzxwd',
  'pmovzxwq', 'pmovzxdq', 'pmuldq', 'pmulld', 'ptest', 'roundps', 'roundpd', 'roundss', 'roundsd', 'pcmpestri',
  'pcmpestrm', 'pcmpistri', 'pcmpistrm', 'extrq', 'insertq', 'movntss', 'movntsd',
])
const legacyPrefix = new Set(['66', '67', 'f2', 'f3', '2e', '36', '3e', '26', '64', '65', 'f0'])

function encodingProblem(bytes, mnemonic) {
  let i = 0
  while (i < bytes.length && legacyPrefix.has(bytes[i])) i++
  if (i < bytes.length && /^4[0-9a-f]$/.test(bytes[i])) i++ // REX
  const opcode = bytes[i]
  if (opcode === 'c4' || opcode === 'c5') return 'VEX'
  if (opcode === '62') return 'EVEX'
  if (/^v/.test(mnemonic) || /^k(mov|and|or|xor|not|test|shift|add|unpck)/.test(mnemonic)) return 'AVX'
  if (beyondSse2.has(mnemonic)) return 'beyond SSE2'
  return null
}

function checkDisassembly() {
  console.log(`\n== the disassembly of ${path.relative(root, library)}`)
  const r = spawnSync('objdump', ['-d', '-C', '-w', library], { encoding: 'utf8', maxBuffer: 1 << 30 })
  if (r.status !== 0) {
    console.error(`objdump failed: ${r.stderr || r.error?.message}`)
    failed = true
    return
  }
  let fn = null
  const baselineFunctions = new Set(), wideFunctions = new Set(), wideWithWideCode = new Set()
  const problems = []
  for (const line of r.stdout.split('\n')) {
    const header = /^[0-9a-f]+ <(.+)>:$/.exec(line)
    if (header) {
      fn = header[1]
      ;(wide.test(fn) ? wideFunctions : baselineFunctions).add(fn)
      continue
    }
    const insn = /^\s+[0-9a-f]+:\t((?:[0-9a-f]{2} )+)\s*\t(\S+)/.exec(line)
    if (!insn || fn === null) continue
    const problem = encodingProblem(insn[1].trim().split(' '), insn[2])
    if (!problem) continue
    if (wide.test(fn)) wideWithWideCode.add(fn)
    else problems.push(`${fn}: ${problem}: ${line.trim()}`)
  }
  console.log(`${baselineFunctions.size} baseline functions checked, ${wideFunctions.size} in the wider namespaces ` +
    `(${wideWithWideCode.size} of them with wider instructions)`)
  if (problems.length) {
    console.error(`baseline code uses instructions that baseline x86-64 lacks:\n  ${problems.slice(0, 20).join('\n  ')}`)
    failed = true
  }
  if (wideFunctions.size > 0 && wideWithWideCode.size === 0) {
    console.error('no wider instruction found in the wider forms: the check does not see what it should')
    failed = true
  }
  if (!problems.length) console.log('the baseline code is plain x86-64')
  const fusions = x86Fusions(r.stdout)
  console.log(`${fusions.allowed} fused instructions, each the AVX-512 batch forms' exact subtraction; ` +
    `${fusions.problems.length} elsewhere`)
  if (fusions.problems.length) {
    console.error(`fused instructions in the kernel library:\n  ${fusions.problems.slice(0, 20).join('\n  ')}`)
    failed = true
  }
}

checkDisassembly()

// --- 2. the tests where the processor reports less ----------------------------

// The test program in GoogleTest's shards, one qemu per processor: qemu
// runs a program's thread on one processor, and the program's tests are
// independent of each other. Each shard is bounded; one that fails or
// passes its deadline fails the suite, its output shown.
function runShards() {
  const shards = Math.max(1, Math.min(Number(jobs), 8))
  const deadline = 30 * 60
  console.log(`\n== the C++ kernel tests under qemu-x86_64 -cpu qemu64 (expecting the baseline forms), in ${shards} shards at once`)
  const runShard = (index) => new Promise((resolve) => {
    let output = ''
    const child = spawn('qemu-x86_64', ['-cpu', 'qemu64', tests, '--gtest_brief=1'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, KELVARA_EXPECT_ISA_LEVEL: 'baseline', GTEST_TOTAL_SHARDS: String(shards), GTEST_SHARD_INDEX: String(index) },
    })
    child.stdout.on('data', (chunk) => { output += chunk })
    child.stderr.on('data', (chunk) => { output += chunk })
    const overdue = setTimeout(() => {
      output += `\nshard ${index}: still running after ${deadline} s; killed\n`
      child.kill('SIGKILL')
    }, deadline * 1000)
    child.on('error', (error) => { output += `\ncould not start qemu-x86_64: ${error.message}\n` })
    child.on('close', (code, signal) => {
      clearTimeout(overdue)
      const ran = /\[==========\] (\d+ tests? from \d+ test suites? ran\. \(\d+ ms total\))/.exec(output)?.[1] ?? 'no summary'
      // With --gtest_brief the output is short: the failures, the skips, the
      // summary and the level the kernels chose.
      if (code === 0) console.log(`shard ${index}: ${ran}\n${output.trimEnd()}`)
      else console.log(`shard ${index}: FAILED (exit ${code ?? signal}); its output:\n${output}`)
      resolve(code === 0)
    })
  })
  return Promise.all(Array.from({ length: shards }, (_, i) => runShard(i))).then((passed) => {
    if (passed.includes(false)) failed = true
  })
}

function finish() {
  if (failed) {
    console.error('\ntest:baseline: FAILED (see above)')
    process.exit(1)
  }
  console.log('\ntest:baseline: the baseline build runs on baseline x86-64, and the run-time choice falls back')
}

const qemu = spawnSync('qemu-x86_64', ['-version'], { encoding: 'utf8' })
if (qemu.error) {
  console.error('\ntest:baseline: qemu-x86_64 is not installed (Debian: apt-get install qemu-user)')
  failed = true
  finish()
} else {
  runShards().then(finish)
}
