'use strict'

// The suites that show kelvara reads nothing it should not, does nothing
// undefined and leaks nothing, each in a build directory of its own so that
// none disturbs build/, which `npm test` uses:
//
//   node scripts/robustness.js sanitize    npm run test:sanitize
//     The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
//     (build-sanitize/, every finding fatal, leaks too), then the JavaScript
//     suite in the stock node against the addon built the same way. The
//     addon's ASan runtime has to be the first library in the process, so it
//     is preloaded (LD_PRELOAD); the host's own leaks are not ours to report
//     (detect_leaks=0); everything else stops the run (halt_on_error=1).
//     The suite runs in a copy of the package as it ships (package.json's
//     "files", without prebuilds/) plus test/javascript/, with the sanitized
//     addon at build/Release/kelvara.node (and the batch addon beside it),
//     the place the package entry falls back to: the tests load it through
//     the entry, by name, as anywhere else. scripts/sanitize-preload.js,
//     preloaded into every thread and child process, fails the load of any
//     other kelvara.node or kelvara_batch.node.
//   node scripts/robustness.js fuzz [seconds] [family...]    npm run test:fuzz
//     Builds test/fuzz with clang's libFuzzer (build-fuzz/), runs every seed
//     once, then each target for `seconds` (10 by default), as many at once
//     as there are processors. New inputs go to build-fuzz/corpus/<family>,
//     inputs that fail to build-fuzz/artifacts/.
//   node scripts/robustness.js valgrind    npm run test:valgrind
//     The C++ kernel test program of build/ under valgrind's memcheck (its
//     logs in build-valgrind/):
//     no invalid read or write, no use of an undefined value, no leak; its
//     tests split into GoogleTest shards, one memcheck per processor. The
//     exhaustive logarithm checker is a program of its own and is not run:
//     under memcheck it would take hours.
const { spawn, spawnSync } = require('node:child_process')
const { step, testConcurrency } = require('./step.js')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const root = path.join(__dirname, '..')
const jobs = Math.max(2, os.availableParallelism?.() ?? os.cpus().length)

function fail(message) {
  console.error(`\n${message}`)
  process.exit(1)
}

// Runs a command with its output shown; stops the suite if it fails.
function run(title, command, args, options = {}) {
  console.log(`\n== ${title}`)
  const { ok, why } = step(command, args, { cwd: root, ...options })
  if (!ok) fail(`${title}: FAILED (${why})`)
}

function cmakeBuild(title, source, build, definitions, targets = []) {
  run(`configure ${title}`, 'cmake', ['-S', source, '-B', build, ...definitions.map((d) => `-D${d}`)])
  run(`build ${title}`, 'cmake', ['--build', build, '--parallel', String(jobs),
    ...targets.flatMap((t) => ['--target', t])])
}

// --- sanitize -----------------------------------------------------------------

// The ASan runtime of the compiler that built the directory: GCC's libasan or
// Clang's libclang_rt.asan, as that compiler names it.
function asanRuntime(build) {
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8')
  const compiler = /^CMAKE_CXX_COMPILER:[A-Z]+=(.+)$/m.exec(cache)?.[1]
  if (!compiler) fail(`no CMAKE_CXX_COMPILER in ${build}/CMakeCache.txt`)
  // Clang also finds GCC's libasan on its search path, so ask by kind.
  const clang = /clang/i.test(spawnSync(compiler, ['--version'], { encoding: 'utf8' }).stdout ?? '')
  const name = clang ? `libclang_rt.asan-${os.machine?.() ?? 'x86_64'}.so` : 'libasan.so'
  const found = spawnSync(compiler, [`-print-file-name=${name}`], { encoding: 'utf8' }).stdout?.trim()
  if (found && path.isAbsolute(found) && fs.existsSync(found)) return fs.realpathSync(found)
  fail(`cannot find ${name}, the AddressSanitizer runtime of ${compiler}`)
}

// A fresh copy of the package as npm would pack it, without prebuilt
// binaries, and its JavaScript tests.
function packageCopy(copy) {
  fs.rmSync(copy, { recursive: true, force: true })
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'))
  const entries = ['package.json', ...(manifest.files ?? []), 'test/javascript/']
  for (const entry of entries) {
    const relative = entry.replace(/\/+$/, '')
    if (relative === 'prebuilds') continue
    const from = path.join(root, relative)
    if (!fs.existsSync(from)) fail(`package.json lists ${entry}, which is not there`)
    fs.cpSync(from, path.join(copy, relative), { recursive: true })
  }
  return copy
}

function sanitize() {
  if (process.platform !== 'linux') fail('test:sanitize runs on Linux')
  const build = path.join(root, 'build-sanitize')
  cmakeBuild('with ASan and UBSan', root, build,
    ['KELVARA_SANITIZE=ON', 'KELVARA_BUILD_TESTS=ON', 'CMAKE_BUILD_TYPE=Release'])
  const fatal = {
    UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
  }
  run('C++ tests under ASan and UBSan (the exhaustive logarithm checker excluded)', 'ctest',
    ['--test-dir', build, '--output-on-failure', '--no-tests=error', '-LE', 'exhaustive', '-j', String(jobs)],
    { env: { ...process.env, ...fatal, ASAN_OPTIONS: 'halt_on_error=1:detect_leaks=1:check_initialization_order=1' } })

  const built = path.join(build, 'kelvara.node')
  if (!fs.existsSync(built)) fail(`the sanitized addon is not at ${built}`)
  const copy = packageCopy(path.join(build, 'package'))
  const addon = path.join(copy, 'build', 'Release', 'kelvara.node')
  fs.mkdirSync(path.dirname(addon), { recursive: true })
  fs.copyFileSync(built, addon)
  // The batch addon (kelvara/batch) beside it, sanitized the same way: its
  // promise forms run on other threads while the tests transfer, resize and
  // overwrite the callers' buffers.
  const builtBatch = path.join(build, 'kelvara_batch.node')
  if (!fs.existsSync(builtBatch)) fail(`the sanitized batch addon is not at ${builtBatch}`)
  const batchAddon = path.join(copy, 'build', 'Release', 'kelvara_batch.node')
  fs.copyFileSync(builtBatch, batchAddon)
  const runtime = asanRuntime(build)
  const preload = path.join(__dirname, 'sanitize-preload.js')
  const env = {
    ...process.env,
    ...fatal,
    LD_PRELOAD: [runtime, process.env.LD_PRELOAD].filter(Boolean).join(' '),
    ASAN_OPTIONS: 'detect_leaks=0:halt_on_error=1',
    KELVARA_SANITIZED_ADDON: addon,
    KELVARA_SANITIZED_BATCH_ADDON: batchAddon,
    NODE_OPTIONS: [`--require=${preload}`, process.env.NODE_OPTIONS].filter(Boolean).join(' '),
  }
  // Before the suite: the package entry, in this setting, maps the sanitized
  // addon and no other kelvara.node, in the main thread and in a Worker.
  console.log(`\n== the package in ${path.relative(root, copy)} loads its sanitized addon, with ${runtime} preloaded`)
  const probe = spawnSync(process.execPath, ['-e', `
    const { Worker } = require('node:worker_threads')
    const k = require('kelvara')
    const mapped = () => require('node:fs').readFileSync('/proc/self/maps', 'utf8').split('\\n')
      .filter((l) => /kelvara\\.node$|asan/.test(l)).map((l) => l.slice(l.indexOf('/')))
    new Worker('require("kelvara").cosine(new Float32Array(2), new Float32Array(2))', { eval: true })
      .on('exit', () => console.log(JSON.stringify({ value: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])), maps: [...new Set(mapped())] })))
  `], { cwd: copy, env, encoding: 'utf8', timeout: 120_000, killSignal: 'SIGKILL' })
  if (probe.error?.code === 'ETIMEDOUT') fail('timed out after 120 s waiting for the probe of the sanitized package')
  if (probe.status !== 0) fail(`the probe failed:\n${probe.stderr}`)
  const { value, maps } = JSON.parse(probe.stdout)
  const addons = maps.filter((file) => file.endsWith('kelvara.node'))
  if (addons.length !== 1 || addons[0] !== addon) fail(`the probe mapped ${addons.join(', ') || 'no kelvara.node'}`)
  if (!maps.includes(runtime)) fail(`the probe did not map ${runtime}`)
  if (value !== 0.05131673812866211) fail(`the probe computed ${value}`)
  console.log(`   mapped: ${maps.join(', ')}`)
  run('JavaScript tests against the sanitized addon', process.execPath,
    ['--test', testConcurrency(), '--test-timeout=900000', 'test/javascript/'], { cwd: copy, env: { ...env, KELVARA_TEST_TIME_SCALE: '3' } })
  console.log('\ntest:sanitize: clean')
}

// --- fuzz ---------------------------------------------------------------------

const families = ['spatial', 'int8', 'binary', 'divergence', 'f16', 'batch']

function fuzz(args) {
  const seconds = args.length && /^\d+$/.test(args[0]) ? Number(args.shift()) : 10
  const chosen = args.length ? args : families
  for (const family of chosen) if (!families.includes(family)) fail(`no fuzz target "${family}" (${families.join(', ')})`)
  const build = path.join(root, 'build-fuzz')
  cmakeBuild('the fuzzers (clang, libFuzzer, ASan, UBSan)', path.join(root, 'test', 'fuzz'), build,
    ['CMAKE_CXX_COMPILER=clang++', 'CMAKE_BUILD_TYPE=Release'])
  run('every seed once', 'ctest', ['--test-dir', build, '--output-on-failure', '--no-tests=error', '-j', String(jobs)])

  console.log(`\n== each target for ${seconds} s, ${Math.min(jobs, chosen.length)} at a time`)
  fs.mkdirSync(path.join(build, 'artifacts'), { recursive: true })
  const queue = [...chosen]
  const failed = []
  const runOne = () => {
    const family = queue.shift()
    if (!family) return Promise.resolve()
    const corpus = path.join(build, 'corpus', family)
    fs.mkdirSync(corpus, { recursive: true })
    const log = path.join(build, `fuzz_${family}.log`)
    // New inputs are written to the first directory only: the committed seeds
    // in the second stay as they are.
    const child = spawn(path.join(build, `fuzz_${family}`), [
      `-max_total_time=${seconds}`, '-timeout=60', '-print_final_stats=1',
      `-artifact_prefix=${path.join(build, 'artifacts', `${family}-`)}`,
      corpus, path.join(root, 'test', 'fuzz', 'corpus', family),
    ], { cwd: build, stdio: ['ignore', 'ignore', fs.openSync(log, 'w')], env: { ...process.env, UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1' } })
    // libFuzzer stops itself after max_total_time; this ends one that does not.
    const overdue = setTimeout(() => {
      console.log(`fuzz_${family}: still running ${seconds + 120} s after its start; killing it`)
      child.kill('SIGKILL')
    }, (seconds + 120) * 1000)
    return new Promise((resolve) => child.on('close', (code, signal) => {
      clearTimeout(overdue)
      const text = fs.readFileSync(log, 'utf8')
      const forms = text.split('\n').filter((line) => /^\w+_(f64|f32|f16|i8|b8): /.test(line))
      const runs = /stat::number_of_executed_units:\s*(\d+)/.exec(text)?.[1] ?? '?'
      if (code === 0) {
        console.log(`fuzz_${family}: ${runs} inputs, no failure. Forms held against the reference:`)
        for (const line of forms) console.log(`   ${line}`)
      } else {
        failed.push(family)
        console.log(`fuzz_${family}: FAILED (exit ${code ?? signal}); its log, ${log}, ends:`)
        console.log(text.split('\n').slice(-60).join('\n'))
      }
      resolve()
    })).then(runOne)
  }
  Promise.all(Array.from({ length: Math.min(jobs, chosen.length) }, runOne)).then(() => {
    if (failed.length) fail(`test:fuzz: ${failed.join(', ')} failed; the inputs are in ${path.join(build, 'artifacts')}`)
    console.log('\ntest:fuzz: no target failed')
  })
}

// --- valgrind -----------------------------------------------------------------

async function valgrind() {
  // The test program of npm test's own build (build/): the code as shipped,
  // and after npm test nothing to compile. Configured again with the tests,
  // so that a build/ made without them gets them (as test:baseline does).
  // It has no line numbers: a report names the functions; for lines, build
  // with -g and run valgrind on that program as below.
  const build = path.join(root, 'build-valgrind')
  fs.mkdirSync(build, { recursive: true })
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
  run('configure build/ with the C++ tests', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_TESTS=ON'])
  run('build the C++ tests in build/', process.execPath, [cmakeJs, 'build', '--parallel', String(jobs)])
  // Memcheck runs a program on one thread, twenty to fifty times slower:
  // the tests are split into GoogleTest's shards, one memcheck per processor.
  const shards = Math.min(jobs, 8)
  const program = path.join(root, 'build', 'test', 'kernels', 'kelvara_kernel_tests')
  if (!fs.existsSync(program)) fail(`test:valgrind: no ${path.relative(root, program)} after the build`)
  const deadline = 30 * 60
  console.log(`\n== the C++ kernel tests under valgrind memcheck, in ${shards} shards at once`)
  const runShard = (index) => new Promise((resolve) => {
    const log = path.join(build, `memcheck-${index}.log`)
    const child = spawn('valgrind', [
      '--tool=memcheck', '--error-exitcode=99', '--leak-check=full',
      '--show-leak-kinds=definite,indirect,possible', '--errors-for-leak-kinds=definite,indirect,possible',
      program,
    ], {
      cwd: root, stdio: ['ignore', fs.openSync(log, 'w'), fs.openSync(log, 'a')],
      env: { ...process.env, GTEST_TOTAL_SHARDS: String(shards), GTEST_SHARD_INDEX: String(index), KELVARA_TEST_EMULATED: '1' },
    })
    const overdue = setTimeout(() => {
      console.log(`memcheck shard ${index}: still running after ${deadline} s; killing it`)
      child.kill('SIGKILL')
    }, deadline * 1000)
    child.on('error', (error) => console.log(`memcheck shard ${index}: could not start valgrind: ${error.message}`))
    child.on('close', (code, signal) => {
      clearTimeout(overdue)
      const text = fs.readFileSync(log, 'utf8')
      const ran = /\[==========\] (\d+ tests? from \d+ test suites? ran\. \(\d+ ms total\))/.exec(text)?.[1] ?? 'no summary'
      const errors = /ERROR SUMMARY: (\d+) errors?/.exec(text)?.[1] ?? '?'
      if (code === 0) console.log(`memcheck shard ${index}: ${ran}; ${errors} errors`)
      else console.log(`memcheck shard ${index}: FAILED (exit ${code ?? signal}); its log, ${log}, ends:\n` +
        text.split('\n').slice(-80).join('\n'))
      resolve(code === 0)
    })
  })
  const passed = await Promise.all(Array.from({ length: shards }, (_, i) => runShard(i)))
  if (passed.includes(false)) fail('test:valgrind: memcheck failed in a shard (its log is shown above)')
  console.log('\ntest:valgrind: clean')
}

const [command, ...rest] = process.argv.slice(2)
if (command === 'sanitize') sanitize()
else if (command === 'fuzz') fuzz(rest)
else if (command === 'valgrind') valgrind()
else fail('usage: node scripts/robustness.js sanitize | fuzz [seconds] [family...] | valgrind')
