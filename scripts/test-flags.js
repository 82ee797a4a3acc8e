'use strict'

// `npm run test:flags`: the kernel sources keep their bits under flags that
// are not ours. Whoever compiles kernels/*.cpp into their own build brings
// their own flags; the sources themselves must keep every product rounded
// before it is added (kernels/exact.h), with fast-math refused.
//
// For each flag set below, kernels/*.cpp are compiled exactly so, without
// the project's -ffp-contract=off, into a program with test/flags/check.cpp,
// which is compiled with the project's flags and holds every kernel and
// every form to the exact references (test/flags/check.cpp says how). The
// x86-64 sets run natively; the aarch64 sets are cross-compiled with
// Debian's g++-aarch64-linux-gnu and run under qemu-aarch64. Where a set
// contracts (FMA from -march, -ffp-contract=fast, GCC's default on
// aarch64), the straightforward loops compiled with it must come out wrong
// somewhere, or the check would prove nothing.
//
// Then the disassembly of the objects: on aarch64 not one fused instruction
// (fmadd, fmsub, fnmadd, fnmsub, fmla, fmls) anywhere in the kernel library;
// on x86-64 none but the AVX-512 batch forms' exact subtraction (see
// allowedX86Fusion).
//
//   node scripts/test-flags.js [--only x64|arm64]
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { spawn, spawnSync } = require('node:child_process')

const root = path.join(__dirname, '..')
const jobs = Math.max(2, Math.min(8, os.availableParallelism?.() ?? 2))
const work = path.join(root, 'build-flags')
const qemu = ['qemu-aarch64', '-L', '/usr/aarch64-linux-gnu']

// [compiler, flags, whether the flags contract products into fused operations]
const flagSets = {
  x64: [
    ['g++', ['-O2'], false],
    ['g++', ['-O3', '-march=native'], true],
    ['g++', ['-O2', '-march=x86-64-v3', '-ffp-contract=fast'], true],
    ['g++', ['-O3', '-march=x86-64-v4', '-ffp-contract=fast'], true],
    ['clang++', ['-O2', '-march=x86-64-v3', '-ffp-contract=fast'], true],
    ['clang++', ['-O3', '-march=native', '-ffp-contract=fast'], true],
  ],
  arm64: [
    // GCC's default: contraction on, FMA in every aarch64.
    ['aarch64-linux-gnu-g++', ['-O2'], true],
    ['aarch64-linux-gnu-g++', ['-O3'], true],
    ['aarch64-linux-gnu-g++', ['-O3', '-ffp-contract=fast', '-march=armv8.2-a+dotprod'], true],
    ['aarch64-linux-gnu-g++', ['-O2', '-mcpu=neoverse-n1'], true],
    // A processor with SVE beside DotProd: the dot-product functions must not
    // take the file's later code down to plain Armv8.2 (kernels/dispatch.h).
    ['aarch64-linux-gnu-g++', ['-O3', '-mcpu=neoverse-v1'], true],
    // Clang fuses in its code generator under -ffp-contract=fast, past any pragma.
    ['clang++', ['--target=aarch64-linux-gnu', '-O3', '-ffp-contract=fast'], true],
  ],
}
// The program around the kernels, always with the project's flags.
const ownFlags = ['-O2', '-ffp-contract=off', '-fno-fast-math']
const fusedArm64 = /^(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)$/

function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => dir && fs.existsSync(path.join(dir, name)))
}

// Runs the compilations in parallel, at most `jobs` at a time; resolves to
// the failures' messages.
async function compileAll(commands) {
  const failures = []
  let next = 0
  async function worker() {
    while (next < commands.length) {
      const [command, args] = commands[next++]
      const result = await new Promise((resolve) => {
        const child = spawn(command, args, { cwd: root, stdio: ['ignore', 'ignore', 'pipe'] })
        let stderr = ''
        child.stderr.on('data', (chunk) => { stderr += chunk })
        const timer = setTimeout(() => child.kill('SIGKILL'), 300_000)
        child.on('error', (error) => { clearTimeout(timer); resolve({ status: -1, stderr: error.message }) })
        child.on('close', (status, signal) => { clearTimeout(timer); resolve({ status, signal, stderr }) })
      })
      if (result.status !== 0)
        failures.push(`${command} ${args.join(' ')}: ${result.signal ? `killed (${result.signal}) after 300 s` : `exit ${result.status}`}\n${result.stderr}`)
    }
  }
  await Promise.all(Array.from({ length: jobs }, worker))
  return failures
}

function kernelSources() {
  return fs.readdirSync(path.join(root, 'kernels')).filter((f) => f.endsWith('.cpp')).map((f) => path.join('kernels', f))
}

// Builds and runs one flag set; returns { ok, lines }.
async function runSet(arch, [compiler, flags, contracts], index) {
  const name = `${compiler} ${flags.join(' ')}`
  const dir = path.join(work, `${arch}-${index}`)
  fs.rmSync(dir, { recursive: true, force: true })
  fs.mkdirSync(dir, { recursive: true })
  const object = (source) => path.join(dir, `${path.basename(source, '.cpp')}.o`)
  const commands = []
  for (const source of [...kernelSources(), 'test/flags/plain.cpp'])
    commands.push([compiler, ['-std=c++20', ...flags, '-I.', '-c', source, '-o', object(source)]])
  commands.push([compiler, ['-std=c++20', ...flags.filter((flag) => flag.startsWith('--target=')), ...ownFlags, '-Wall', '-Wextra', '-I.', '-c', 'test/flags/check.cpp',
    '-o', object('test/flags/check.cpp')]])
  const failures = await compileAll(commands)
  if (failures.length) return { ok: false, lines: [`${name}: does not compile:`, ...failures] }
  const program = path.join(dir, 'check')
  const objects = fs.readdirSync(dir).filter((f) => f.endsWith('.o')).map((f) => path.join(dir, f))
  const target = flags.filter((flag) => flag.startsWith('--target='))
  const linked = spawnSync(compiler, [...target, ...objects, '-o', program], { cwd: root, encoding: 'utf8' })
  if (linked.status !== 0) return { ok: false, lines: [`${name}: does not link:\n${linked.stderr}`] }
  const args = contracts ? ['--expect-plain-fused'] : []
  const [command, ...prefix] = arch === 'arm64' ? [...qemu, program] : [program]
  const ran = spawnSync(command, [...prefix, ...args], { encoding: 'utf8', timeout: 600_000, maxBuffer: 16 << 20 })
  const output = `${ran.stdout || ''}${ran.stderr || ''}`.trimEnd().split('\n')
  const verdict = ran.status === 0 ? 'passed' : ran.error ? `could not run: ${ran.error.message}` : `FAILED (exit ${ran.status ?? ran.signal})`
  // The summary line always; every kernel's line when something failed.
  const lines = [`${arch} ${name}: ${verdict}`, ...(ran.status === 0 ? output.slice(-1) : output).map((l) => `  ${l}`)]
  // The disassembly: no fused instruction in the kernels but what the
  // architecture's rule allows, and some in the plain loops built alike
  // where the flags contract, which shows that the scan sees them.
  const { objdump, scan, allowance } = disassembly[arch]
  const listing = (files) => spawnSync(objdump, ['-d', '--no-show-raw-insn', '-C', '-w', ...files],
    { encoding: 'utf8', maxBuffer: 1 << 30 })
  const dump = listing(kernelSources().map(object))
  if (dump.status !== 0) return { ok: false, lines: [...lines, `  objdump failed: ${dump.stderr}`] }
  const { allowed, problems } = scan(dump.stdout)
  lines.push(`  disassembly of the kernels: ${problems.length} fused instructions` +
    `${allowance ? ` outside ${allowance} (${allowed} of those)` : ''}${problems.length ? ':' : ''}`,
    ...problems.slice(0, 20).map((l) => `    ${l}`))
  if (problems.length) return { ok: false, lines }
  if (arch === 'arm64') {
    const dot = dotProductCheck(compiler, flags, dump.stdout)
    lines.push(...dot.lines)
    if (!dot.ok) return { ok: false, lines }
  }
  const seen = scan(listing([object('test/flags/plain.cpp')]).stdout || '').problems.length
  lines.push(`  disassembly of the plain loops built alike: ${seen} fused instructions`)
  if (contracts && seen === 0) return { ok: false, lines: [...lines, '  expected some: the scan sees nothing'] }
  return { ok: ran.status === 0, lines }
}

// x86-64's fused instructions (FMA3's vfmadd/vfmsub/vfnmadd/vfnmsub with
// their operand orders, vfmaddsub, vfmsubadd; FMA4's too).
const fusedX86 = /^vf(n?m(add|sub)|maddsub|msubadd)\w*$/
// The one place the library computes with a fused instruction on purpose:
// the squared differences of the AVX-512 batch forms take every other
// subtraction y - x as vfmsub(y, 1, x), the same single rounding of y - x
// (y·1 is exact), on the multiply-add unit. Any other fused instruction, or
// this one elsewhere, would be a product fused into a sum.
function allowedX86Fusion(where, mnemonic) {
  return /^vfmsub(132|213|231)ps$/.test(mnemonic) && where.includes('kelvara::avx512::batch::') && where.includes('sq32<')
}

// The fused instructions of an objdump listing (-d -C, with or without the
// raw bytes): how many allow(function, mnemonic) accepts, and every other
// one with its function.
function fusions(listing, fusedMnemonic, allow = () => false) {
  let where = '?', allowed = 0
  const problems = []
  for (const line of listing.split('\n')) {
    const label = /^[0-9a-f]+ <(.*)>:$/.exec(line)
    if (label) {
      where = label[1]
      continue
    }
    const insn = /^\s+[0-9a-f]+:\t(?:(?:[0-9a-f]{2} )+\s*\t)?(\S+)/.exec(line)
    if (!insn || !fusedMnemonic.test(insn[1])) continue
    if (allow(where, insn[1])) allowed++
    else problems.push(`${where}: ${line.trim()}`)
  }
  return { allowed, problems }
}

const x86Fusions = (listing) => fusions(listing, fusedX86, allowedX86Fusion)

// Each architecture's disassembler and rule.
const disassembly = {
  x64: { objdump: 'objdump', scan: x86Fusions, allowance: 'the exact subtraction' },
  arm64: { objdump: 'aarch64-linux-gnu-objdump', scan: (listing) => fusions(listing, fusedArm64), allowance: null },
}

// aarch64, where the build does not target DotProd: UDOT and SDOT only in
// the dot-product forms, which run after the run-time check of the
// processor: the object of kernels/int8_dotprod.cpp and the batch
// instance's kelvara::dotprod:: functions in batch_neon.o. Anywhere else
// they would run on processors without them (GCC gives a function's target
// to the rest of its file, hence that file of its own). Where the forms are
// compiled some must be there, which shows that the scan sees them.
function dotProductCheck(compiler, flags, listing) {
  const macros = spawnSync(compiler, [...flags, '-dM', '-E', '-x', 'c++', os.devNull], { encoding: 'utf8', timeout: 60_000 })
  if (macros.status !== 0) return { ok: false, lines: [`  dot-product check: ${compiler} -dM -E failed: ${macros.stderr || macros.error?.message}`] }
  if (/^#define __ARM_FEATURE_DOTPROD /m.test(macros.stdout))
    return { ok: true, lines: ['  dot-product instructions: the whole build targets DotProd, so any function may hold them'] }
  let file = '?', where = '?', inside = 0, forms = false
  const outside = []
  for (const line of listing.split('\n')) {
    const header = /^(\S+):\s+file format /.exec(line)
    if (header) { file = path.basename(header[1]); continue }
    const label = /^[0-9a-f]+ <(.*)>:$/.exec(line)
    if (label) { where = label[1]; forms ||= file === 'int8_dotprod.o'; continue }
    const insn = /^\s+[0-9a-f]+:\t(?:(?:[0-9a-f]{2} )+\s*\t)?(\S+)/.exec(line)
    if (!insn || !/^[su]dot$/.test(insn[1])) continue
    if (file === 'int8_dotprod.o' || (file === 'batch_neon.o' && where.includes('kelvara::dotprod::'))) inside++
    else outside.push(`${file} ${where}: ${line.trim()}`)
  }
  const lines = [`  dot-product instructions: ${inside} in the dot-product forms, ${outside.length} elsewhere${outside.length ? ':' : ''}`,
    ...outside.slice(0, 20).map((l) => `    ${l}`)]
  if (forms && inside === 0) lines.push('  expected some in int8_dotprod.o: the scan sees nothing')
  return { ok: outside.length === 0 && !(forms && inside === 0), lines }
}

async function main(argv) {
  const only = argv[0] === '--only' ? argv[1].split(',') : Object.keys(flagSets)
  // By default the sets that cover each way a build fuses: GCC and Clang
  // with fast contraction on x86-64, and GCC's default and Clang's fast
  // contraction on aarch64. KELVARA_FLAGS_FULL=1 runs every set; the others
  // differ in the instruction sets and optimisation levels, which the
  // differential tests already cover form by form.
  if (process.env.KELVARA_FLAGS_FULL !== '1') {
    const kept = { x64: [2, 5], arm64: [0, 5] }
    for (const arch of Object.keys(flagSets)) {
      const left = flagSets[arch].filter((_, i) => !kept[arch].includes(i))
      for (const [compiler, flags] of left)
        console.log(`test:flags: ${arch} ${compiler} ${flags.join(' ')} is left out (KELVARA_FLAGS_FULL=1 runs it)`)
      flagSets[arch] = flagSets[arch].filter((_, i) => kept[arch].includes(i))
    }
  }
  let failed = false
  const missing = []
  for (const arch of only) {
    const sets = flagSets[arch]
    if (!sets) {
      console.error(`test:flags: unknown architecture ${arch} (known: ${Object.keys(flagSets).join(', ')})`)
      return 2
    }
    if (arch === 'x64' && process.arch !== 'x64') {
      console.log(`== x64: skipped, this machine is ${process.arch}`)
      continue
    }
    for (const tool of arch === 'arm64' ? ['aarch64-linux-gnu-g++', 'aarch64-linux-gnu-objdump', 'clang++', 'qemu-aarch64'] : ['g++', 'clang++'])
      if (!onPath(tool)) missing.push(tool)
    if (missing.length) continue
    for (let i = 0; i < sets.length; ++i) {
      console.log(`\n== ${arch}: ${sets[i][0]} ${sets[i][1].join(' ')}`)
      const { ok, lines } = await runSet(arch, sets[i], i)
      console.log(lines.join('\n'))
      if (!ok) failed = true
    }
  }
  if (missing.length) {
    console.error(`\ntest:flags: missing ${[...new Set(missing)].join(', ')} (Debian: g++ clang g++-aarch64-linux-gnu qemu-user)`)
    return 1
  }
  fs.rmSync(work, { recursive: true, force: true })
  console.log(failed ? '\ntest:flags: FAILED (see above)' : '\ntest:flags: every kernel kept its bits under every flag set')
  return failed ? 1 : 0
}

if (require.main === module) main(process.argv.slice(2)).then((code) => { process.exitCode = code })

module.exports = { x86Fusions }
