'use strict'

// `npm run bench`: build the benchmarks (CMake through cmake-js, with
// KELVARA_BUILD_BENCH), run every Google Benchmark program in build/bench,
// report the kernels against their floors, then run the JavaScript benchmark,
// then the kelvara/batch benchmark (bench/batch.mjs), which also reports the
// batch goals from its own figures and the C++ batch program's, and print a
// compact summary: the kernels table, the JavaScript verdicts, the batch
// goals.
//
//   node bench/run.js [--quick] [--refresh] [--batch] [--cpu N]
//
//   --quick    shorter measurements and one repetition, for a look (not for
//              quoting)
//   --refresh  write the results to bench/results/, the committed figures
//              that the README and docs/performance.md quote; without it they
//              go to build/bench-results/, which git ignores, so a run leaves
//              the working tree clean
//   --batch    the batch benchmarks alone (the C++ program kelvara_batch_bench
//              and bench/batch.mjs); with --refresh it rewrites only the batch
//              results, leaving the pairwise figures as they were
//   --cpu N    run the Google Benchmark programs pinned to logical CPU N
//              (taskset), which steadies them on a shared machine; not the
//              batch program, whose all-core read bound needs every CPU the
//              run may use (pin the whole run with taskset for that)
//
// Results: kernels.json, logarithm.json and batch_cpp.json (Google
// Benchmark's own JSON), kernels.md (the kernels against their floors),
// javascript.json, javascript.md and javascript.svg, batch.json, batch.md
// and batch.svg. Google Benchmark's console output, some 2,000 lines, is kept
// out of the terminal in build/bench-results/kernels.log, logarithm.log and
// batch_cpp.log, with or without --refresh. Ratios are only meaningful
// within one run.
const { spawnSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const root = path.join(__dirname, '..')
const argv = process.argv.slice(2)
const quick = argv.includes('--quick')
const refresh = argv.includes('--refresh')
const batchOnly = argv.includes('--batch')
const cpuAt = argv.indexOf('--cpu')
const cpu = cpuAt >= 0 ? argv[cpuAt + 1] : undefined
const known = new Set(['--quick', '--refresh', '--batch', '--cpu', cpu])
const unknown = argv.filter((a) => !known.has(a))
if (unknown.length || (cpuAt >= 0 && !/^\d+$/.test(cpu ?? ''))) {
  console.error(`bench: unknown or incomplete options: ${argv.join(' ')}\n` +
    'usage: npm run bench -- [--quick] [--refresh] [--batch] [--cpu N]')
  process.exit(2)
}
if (quick && refresh) {
  console.error('bench: --quick measures too briefly for the committed figures; refresh them with a full run (npm run bench -- --refresh)')
  process.exit(2)
}
const scratch = path.join(root, 'build', 'bench-results')
const results = refresh ? path.join(__dirname, 'results') : scratch
const shown = path.relative(process.cwd(), results) || '.'
const jobs = String(Math.min(8, Math.max(2, os.availableParallelism?.() ?? 2)))
const started = Date.now()

function run(title, command, args, options = {}) {
  console.log(`\n== ${title}`)
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options })
  if (r.error) console.error(`${title}: could not start ${command}: ${r.error.message}`)
  if (r.status !== 0) {
    console.error(`${title}: FAILED`)
    process.exit(1)
  }
}

const minutes = (ms) => {
  const s = Math.round(ms / 1000)
  return s < 60 ? `${s} s` : `${Math.floor(s / 60)} min ${s % 60} s`
}

// Configured again, so that the option reaches a build directory that
// `npm test` or `npm install` configured before (cmake-js compile would only
// build it).
const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
run('configure with the benchmarks', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_BENCH=ON'])
run('build the addon, the benchmarks and the floor addon', process.execPath, [cmakeJs, 'build', '--parallel', jobs])

console.log(`\nResults go to ${shown}/${refresh ? ' (--refresh: the committed figures)' : ' (npm run bench -- --refresh writes bench/results/)'}.`)
fs.mkdirSync(results, { recursive: true })
const benchDir = path.join(root, 'build', 'bench')
const programs = fs.readdirSync(benchDir).filter((f) => /^kelvara_.*_bench$/.test(f)).sort()
  .filter((f) => !batchOnly || f === 'kelvara_batch_bench')
const minTime = quick ? '0.02' : '0.1'
const repetitions = quick ? 1 : 3
// The C++ batch program's results are batch_cpp.json: batch.json is the
// JavaScript batch benchmark's.
const resultName = (program) => {
  const name = program.replace(/^kelvara_/, '').replace(/_bench$/, '')
  return name === 'batch' ? 'batch_cpp' : name
}
for (const program of programs) {
  const name = resultName(program)
  const pin = cpu === undefined || name === 'batch_cpp' ? [] : ['taskset', '-c', cpu]
  const file = path.join(benchDir, program)
  const listed = spawnSync(file, ['--benchmark_list_tests=true'], { encoding: 'utf8' })
  const count = listed.status === 0 ? listed.stdout.split('\n').filter(Boolean).length : '?'
  // The console output is no result to commit: it stays in build/ even with --refresh.
  fs.mkdirSync(scratch, { recursive: true })
  const log = path.join(scratch, `${name}.log`)
  console.log(`\n== Google Benchmark: ${program}, ${count} benchmarks, ${repetitions} repetition${repetitions > 1 ? 's' : ''} each` +
    `${pin.length ? `, on CPU ${cpu}` : ''}; console output to ${path.relative(process.cwd(), log)}`)
  const out = fs.openSync(log, 'w')
  const t0 = Date.now()
  const json = path.join(results, `${name}.json`)
  // Three repetitions, reported as their median (and mean and spread): one
  // burst of load elsewhere on a shared machine then moves a median little.
  const args = (file, reps) => [
    `--benchmark_min_time=${minTime}`,
    `--benchmark_repetitions=${reps}`,
    '--benchmark_report_aggregates_only=true',
    `--benchmark_out=${file}`,
    '--benchmark_out_format=json',
  ]
  // The batch program's int8, bits and divergence rows are goals as ratios
  // of two rows (the batch form and its pairwise loop), on small data: they
  // run as a second pass, their repetitions in random order among each
  // other, so that the machine's load moves both sides of a ratio alike.
  // (The other rows stay in order: some hold hundreds of megabytes, made
  // once per shape.)
  const paired = name === 'batch_cpp' ? 'm2m_(int|div)/' : undefined
  const passes = paired === undefined ? [{ file: json, extra: [], reps: repetitions }] : [
    { file: json, extra: [`--benchmark_filter=-${paired}`], reps: repetitions },
    { file: `${json}.paired`, extra: [`--benchmark_filter=${paired}`, '--benchmark_enable_random_interleaving=true'],
      reps: quick ? 1 : 7 },
  ]
  // --quick shortens the batch program's shapes too (it reads the variable).
  const env = quick ? { ...process.env, KELVARA_BENCH_QUICK: '1' } : process.env
  for (const pass of passes) {
    const r = spawnSync(pin[0] ?? file, [...pin.slice(1), ...(pin.length ? [file] : []), ...args(pass.file, pass.reps), ...pass.extra],
      { cwd: root, env, stdio: ['ignore', out, out] })
    if (r.error || r.status !== 0) {
      fs.closeSync(out)
      console.error(`${program}: FAILED (${r.error?.message ?? `exit status ${r.status}`}); the end of its output:\n` +
        fs.readFileSync(log, 'utf8').split('\n').slice(-20).join('\n'))
      process.exit(1)
    }
  }
  fs.closeSync(out)
  if (passes.length > 1) {
    // One JSON, as one run would write it: the second pass's rows after the first's.
    const first = JSON.parse(fs.readFileSync(json, 'utf8'))
    const second = JSON.parse(fs.readFileSync(passes[1].file, 'utf8'))
    first.benchmarks.push(...second.benchmarks)
    fs.writeFileSync(json, JSON.stringify(first, null, 2) + '\n')
    fs.rmSync(passes[1].file)
  }
  console.log(`   done in ${minutes(Date.now() - t0)}`)
}

// --- the kernels against their floors, from kernels.json -----------------------

function kernelsReport() {
  const report = JSON.parse(fs.readFileSync(path.join(results, 'kernels.json'), 'utf8'))
  // The median of the repetitions where there are several, else the one run.
  const time = new Map()
  for (const b of report.benchmarks) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue
    time.set(b.run_name ?? b.name, b.real_time)
  }
  const at = (name, n) => {
    const t = time.get(`${name}/${n}`)
    if (t === undefined) throw new Error(`kernels.json has no ${name}/${n}`)
    return t
  }
  const n = 4096
  const lines = []
  const row = (...cells) => lines.push(`| ${cells.join(' | ')} |`)
  const ns = (t) => `${t < 100 ? t.toFixed(1) : Math.round(t)} ns`

  lines.push(`Kernels at n = ${n}, one run (${report.context.date}, ${report.context.num_cpus} CPUs, ` +
    `level ${report.context.kelvara_isa_level ?? '?'}), medians of ${quick ? 1 : 3} repetitions:`, '')
  row('kernel', 'time', 'reference', 'its time', 'ratio')
  row('---', '---:', '---', '---:', '---:')
  for (const type of ['f64', 'f32', 'f16']) {
    const floor = type === 'f64' ? 'floor/add_f64' : 'floor/add_f32'
    for (const metric of ['sqeuclidean', 'inner', 'cosine']) {
      const k = at(`kernel/${metric}_${type}`, n), f = at(floor, n)
      row(`${metric}_${type}`, ns(k), `${n} dependent additions (${floor})`, ns(f), `${(k / f).toFixed(2)}x the floor`)
    }
  }
  for (const [kernel, plain] of [['sqeuclidean_i8', 'sqeuclidean_i8'], ['inner_i8', 'cosine_i8'],
    ['cosine_i8', 'cosine_i8'], ['hamming_b8', 'hamming_b8'], ['jaccard_b8', 'jaccard_b8']]) {
    const k = at(`kernel/${kernel}`, n), p = at(`plain/${plain}`, n)
    row(kernel, ns(k), `plain scalar loop (plain/${plain})`, ns(p), `${(p / k).toFixed(1)}x faster`)
  }
  for (const type of ['f64', 'f32', 'f16']) {
    for (const metric of ['kullbackleibler', 'jensenshannon']) {
      const k = at(`kernel/${metric}_${type}`, n), p = at(`plain/${metric}_${type}`, n)
      row(`${metric}_${type}`, ns(k), 'plain loop calling logf', ns(p), `${(p / k).toFixed(2)}x faster`)
    }
  }
  const table = lines.join('\n') + '\n'
  fs.writeFileSync(path.join(results, 'kernels.md'), table)
  console.log(`\n${table}`)

  // Debian's libbenchmark is built without NDEBUG, so every program says
  // "***WARNING*** Library was built as DEBUG. Timings may be affected." (in
  // the .log). What is timed is the loop `for (auto _ : state)`, whose every
  // step is inline code of the benchmark program itself, built optimised with
  // NDEBUG; the library's own code runs only between batches of iterations, to
  // start and stop the timers. So the warning does not touch these figures.
  if (report.context.library_build_type === 'debug') {
    console.log('Google Benchmark warns "Library was built as DEBUG" (Debian builds libbenchmark without NDEBUG):\n' +
      'the timed loops are inline code of our optimised programs and the library runs only between batches,\n' +
      'so the figures are unaffected.')
  }
}

if (!batchOnly) {
  kernelsReport()
  run('JavaScript benchmark', process.execPath, [path.join(__dirname, 'javascript.mjs'),
    ...(quick ? ['--quick'] : []), ...(refresh ? ['--refresh'] : ['--out', results])])
}
// The batch benchmark reads the C++ batch program's JSON for its goals and
// its table, and prints the goals last.
run('kelvara/batch benchmark', process.execPath, [path.join(__dirname, 'batch.mjs'),
  ...(quick ? ['--quick'] : []), '--out', results, '--cpp', path.join(results, 'batch_cpp.json')])
console.log(`\nnpm run bench${quick ? ' --quick' : ''}${batchOnly ? ' --batch' : ''}: ${minutes(Date.now() - started)} in all; results in ${shown}/` +
  `${refresh ? '' : ' (nothing committed changed)'}.`)
