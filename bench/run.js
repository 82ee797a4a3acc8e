'use strict'

// `npm run bench`: build the benchmarks (CMake through cmake-js, with
// KELVARA_BUILD_BENCH), run every Google Benchmark program in build/bench,
// report the kernels against their floors, then run the JavaScript benchmark.
// Results go to bench/results/: kernels.json (Google Benchmark's own JSON),
// kernels.md (the ratios below), javascript.json, javascript.md,
// javascript.svg, and batch.json and batch.md (bench/batch.mjs). Ratios are
// only meaningful within one run.
//
//   node bench/run.js [--quick]     --quick: shorter measurements, for a look
const { spawnSync } = require('node:child_process')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')

const root = path.join(__dirname, '..')
const results = path.join(__dirname, 'results')
const quick = process.argv.includes('--quick')
const jobs = String(Math.max(2, os.availableParallelism?.() ?? 2))

function run(title, command, args, options = {}) {
  console.log(`\n== ${title}`)
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options })
  if (r.error) console.error(`${title}: could not start ${command}: ${r.error.message}`)
  if (r.status !== 0) {
    console.error(`${title}: FAILED`)
    process.exit(1)
  }
}

// Configured again, so that the option reaches a build directory that
// `npm test` or `npm install` configured before (cmake-js compile would only
// build it).
const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
run('configure with the benchmarks', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_BENCH=ON'])
run('build the addon, the benchmarks and the floor addon', process.execPath, [cmakeJs, 'build', '--parallel', jobs])

fs.mkdirSync(results, { recursive: true })
const benchDir = path.join(root, 'build', 'bench')
const programs = fs.readdirSync(benchDir).filter((f) => /^kelvara_.*_bench$/.test(f)).sort()
const minTime = quick ? '0.02' : '0.1'
for (const program of programs) {
  const name = program.replace(/^kelvara_/, '').replace(/_bench$/, '')
  // Three repetitions, reported as their median (and mean and spread): one
  // burst of load elsewhere on a shared machine then moves a median little.
  run(`Google Benchmark: ${program}`, path.join(benchDir, program), [
    `--benchmark_min_time=${minTime}`,
    `--benchmark_repetitions=${quick ? 1 : 3}`,
    '--benchmark_report_aggregates_only=true',
    `--benchmark_out=${path.join(results, `${name}.json`)}`,
    '--benchmark_out_format=json',
  ])
}

// --- the kernels against their floors, from kernels.json -----------------------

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

run('JavaScript benchmark', process.execPath, [path.join(__dirname, 'javascript.mjs'), ...(quick ? ['--quick'] : [])])
run('kelvara/batch benchmark', process.execPath, [path.join(__dirname, 'batch.mjs'), ...(quick ? ['--quick'] : [])])
