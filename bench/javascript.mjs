// The JavaScript benchmark: kelvara's seven functions against the floor of
// any Node-API binding (bench/floor.node, which fetches two typed arrays as
// kelvara does and returns a fixed number), against plain JavaScript loops
// (double accumulation, and Math.fround on every step, which gives kelvara's
// binary32 bits) and against the npm packages people use for these metrics:
// ml-distance, compute-cosine-similarity and hamming-distance. Every
// alternative gets the same inputs, in one run, at every dimension: binary32
// vectors, Int8Array vectors for sqeuclidean and cosine, bytes for the bit
// counts. It also times the conversion of a Float64Array to the Float32Array
// that kelvara takes.
//
// Prints a compact summary of the verdicts and writes javascript.json,
// javascript.md (the whole table) and javascript.svg (the chart) to the
// results directory: build/bench-results/ by default, which git ignores;
// bench/results/, the committed figures the README quotes, only with
// --refresh. Times are medians of mitata's samples, the lower of two passes;
// quote ratios from one run only, since the machine may be shared.
//
//   node bench/javascript.mjs [--quick] [--refresh | --out DIR] [--build DIR] [--redraw]
// npm run bench runs it after the C++ benchmarks. kelvara is loaded as a user
// loads it, require('kelvara'); --build DIR loads DIR/kelvara.node (and
// DIR/bench/floor.node) instead, to time a build kept elsewhere. --redraw
// draws the table and the chart again from the results directory's
// javascript.json, without measuring.
import { measure, do_not_optimize } from 'mitata'
import { distance as mlDistance, similarity as mlSimilarity } from 'ml-distance'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { axisTime, escapeXml } from './svg.mjs'

const require = createRequire(import.meta.url)
const here = path.dirname(fileURLToPath(import.meta.url))
const root = path.join(here, '..')
const option = (name) => {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : undefined
}
const buildDir = option('--build')
const refresh = process.argv.includes('--refresh')
const resultsDir = refresh ? path.join(here, 'results')
  : path.resolve(option('--out') ?? path.join(root, 'build', 'bench-results'))
const prebuilt = path.join(root, 'prebuilds', `${process.platform}-${process.arch}`, 'kelvara.node')
if (!buildDir && fs.existsSync(prebuilt))
  console.warn(`note: require('kelvara') loads the prebuilt ${path.relative(root, prebuilt)}, not build/Release`)
const kelvara = buildDir ? require(path.resolve(buildDir, 'kelvara.node')) : require('kelvara')
const cosineSimilarity = require('compute-cosine-similarity')
const hammingDistance = require('hamming-distance')

const quick = process.argv.includes('--quick')
const dims = [16, 128, 384, 768, 1536, 4096, 65536]
const minCpuTime = (quick ? 40 : 200) * 1e6 // nanoseconds of samples per case

// --- the floor addon ---------------------------------------------------------

function findFloor() {
  const candidates = buildDir ? [path.join(buildDir, 'bench', 'floor.node')]
    : ['build/bench/floor.node', 'build/Release/floor.node', 'build/bench/Release/floor.node']
  for (const c of candidates) {
    const p = path.resolve(root, c)
    if (fs.existsSync(p)) return require(p)
  }
  throw new Error(`bench/floor.node is not built: looked for ${candidates.join(', ')} ` +
    '(npm run bench builds it with -DKELVARA_BUILD_BENCH=ON)')
}
// Loaded by main(): --redraw needs no build.
let floor

// --- inputs --------------------------------------------------------------------

// A small seeded generator, so every run times the same inputs.
function random(seed) {
  let s = seed >>> 0
  return () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

// The int8 values as an Array that V8 holds as doubles, like the Arrays of
// the binary32 vectors: a package's function that sees both kinds of Array
// would run slower for both, which no program using one kind pays.
function doubles(values) {
  const array = Array.from(values)
  array.push(0.5)
  array.pop()
  return array
}

function inputs(n) {
  const next = random(n * 7 + 1)
  const normal = () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next())
  const va = new Float32Array(n).map(normal)
  const vb = new Float32Array(n).map(normal)
  // Distributions: positive values, normalised to sum 1.
  const da = new Float32Array(n).map(() => 2 ** -10 + next())
  const db = new Float32Array(n).map(() => 2 ** -10 + next())
  const sa = da.reduce((s, x) => s + x, 0)
  const sb = db.reduce((s, x) => s + x, 0)
  da.forEach((x, i) => { da[i] = x / sa })
  db.forEach((x, i) => { db[i] = x / sb })
  const ua = new Uint8Array(n).map(() => Math.floor(next() * 256))
  const ub = new Uint8Array(n).map(() => Math.floor(next() * 256))
  // Quantised vectors: uniform signed bytes.
  const ia = new Int8Array(n).map(() => Math.floor(next() * 256) - 128)
  const ib = new Int8Array(n).map(() => Math.floor(next() * 256) - 128)
  return {
    va, vb, da, db, ua, ub, ia, ib,
    // What a program holding binary64 values converts from.
    wide: Float64Array.from(va),
    // What the packages take: arrays of numbers, and Buffers.
    arrays: { va: Array.from(va), vb: Array.from(vb), da: Array.from(da), db: Array.from(db), ia: doubles(ia), ib: doubles(ib) },
    buffers: { ua: Buffer.from(ua.buffer, ua.byteOffset, n), ub: Buffer.from(ub.buffer, ub.byteOffset, n) },
  }
}

// --- the plain JavaScript loops ------------------------------------------------

const f = Math.fround
const eps = 1e-7 // the binary64 value nearest 10^-7, as kelvara adds it

const popcount = new Uint8Array(256).map((_, i) => {
  let c = 0
  for (let v = i; v; v >>= 1) c += v & 1
  return c
})

const js = {
  sqeuclidean(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) { const d = a[i] - b[i]; s += d * d }
    return s
  },
  sqeuclidean_fround(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) { const d = f(a[i] - b[i]); s = f(s + f(d * d)) }
    return s
  },
  inner(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) s += a[i] * b[i]
    return 1 - s
  },
  inner_fround(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) s = f(s + f(a[i] * b[i]))
    return f(1 - s)
  },
  cosine(a, b) {
    let ab = 0, aa = 0, bb = 0
    for (let i = 0; i < a.length; i++) { ab += a[i] * b[i]; aa += a[i] * a[i]; bb += b[i] * b[i] }
    return ab === 0 ? 1 : 1 - ab / Math.sqrt(aa * bb)
  },
  cosine_fround(a, b) {
    let ab = 0, aa = 0, bb = 0
    for (let i = 0; i < a.length; i++) {
      ab = f(ab + f(a[i] * b[i])); aa = f(aa + f(a[i] * a[i])); bb = f(bb + f(b[i] * b[i]))
    }
    if (a.length === 0 || ab === 0) return 1
    return f(1 - f(f(f(1 / f(Math.sqrt(aa))) * ab) * f(1 / f(Math.sqrt(bb)))))
  },
  // Int8Array: loops of their own, with the same code as the binary32 ones,
  // so that each loop sees one type of array (one that sees two runs slower
  // for both). The sums are integers, exact in doubles; the finish in
  // binary32 steps gives kelvara's bits wherever its 32-bit sums do not wrap.
  sqeuclidean_i8(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) { const d = a[i] - b[i]; s += d * d }
    return s
  },
  cosine_i8(a, b) {
    let ab = 0, aa = 0, bb = 0
    for (let i = 0; i < a.length; i++) { ab += a[i] * b[i]; aa += a[i] * a[i]; bb += b[i] * b[i] }
    return ab === 0 ? 1 : 1 - ab / Math.sqrt(aa * bb)
  },
  cosine_i8_fround(a, b) {
    let ab = 0, aa = 0, bb = 0
    for (let i = 0; i < a.length; i++) { ab += a[i] * b[i]; aa += a[i] * a[i]; bb += b[i] * b[i] }
    if (a.length === 0 || ab === 0) return 1
    return f(1 - f(f(f(1 / f(Math.sqrt(f(aa)))) * f(ab)) * f(1 / f(Math.sqrt(f(bb))))))
  },
  hamming(a, b) {
    let d = 0
    for (let i = 0; i < a.length; i++) d += popcount[a[i] ^ b[i]]
    return d
  },
  jaccard(a, b) {
    let both = 0, either = 0
    for (let i = 0; i < a.length; i++) { both += popcount[a[i] & b[i]]; either += popcount[a[i] | b[i]] }
    return either === 0 ? 0 : 1 - both / either
  },
  kullbackleibler(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) s += a[i] * Math.log((a[i] + eps) / (b[i] + eps))
    return s
  },
  kullbackleibler_fround(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) s = f(s + f(f(Math.log(f((a[i] + eps) / (b[i] + eps)))) * a[i]))
    return s
  },
  jensenshannon(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) {
      const m = (a[i] + b[i]) * 0.5 + eps
      s += a[i] * Math.log((a[i] + eps) / m) + b[i] * Math.log((b[i] + eps) / m)
    }
    return s * 0.5
  },
  jensenshannon_fround(a, b) {
    let s = 0
    for (let i = 0; i < a.length; i++) {
      const m = f(f(a[i] + b[i]) * 0.5) + eps
      s = f(s + f(f(Math.log(f((a[i] + eps) / m))) * a[i]))
      s = f(s + f(f(Math.log(f((b[i] + eps) / m))) * b[i]))
    }
    return f(s * 0.5)
  },
}

// --- what is timed ---------------------------------------------------------------

// Each case: [implementation, kind, (inputs) => () => value]. kind is
// 'kelvara', 'floor', 'js' or 'npm'; the floor is the same call for every
// function of an array type.
const metrics = {
  sqeuclidean: [
    ['kelvara', 'kelvara', (x) => () => kelvara.sqeuclidean(x.va, x.vb)],
    ['floor addon', 'floor', (x) => () => floor(x.va, x.vb)],
    ['JS loop', 'js', (x) => () => js.sqeuclidean(x.va, x.vb)],
    ['JS loop, Math.fround', 'js', (x) => () => js.sqeuclidean_fround(x.va, x.vb)],
    ['ml-distance squaredEuclidean', 'npm', (x) => () => mlDistance.squaredEuclidean(x.arrays.va, x.arrays.vb)],
  ],
  inner: [
    ['kelvara', 'kelvara', (x) => () => kelvara.inner(x.va, x.vb)],
    ['floor addon', 'floor', (x) => () => floor(x.va, x.vb)],
    ['JS loop', 'js', (x) => () => js.inner(x.va, x.vb)],
    ['JS loop, Math.fround', 'js', (x) => () => js.inner_fround(x.va, x.vb)],
    ['ml-distance innerProduct', 'npm', (x) => () => mlDistance.innerProduct(x.arrays.va, x.arrays.vb)],
  ],
  cosine: [
    ['kelvara', 'kelvara', (x) => () => kelvara.cosine(x.va, x.vb)],
    ['floor addon', 'floor', (x) => () => floor(x.va, x.vb)],
    ['JS loop', 'js', (x) => () => js.cosine(x.va, x.vb)],
    ['JS loop, Math.fround', 'js', (x) => () => js.cosine_fround(x.va, x.vb)],
    ['compute-cosine-similarity', 'npm', (x) => () => cosineSimilarity(x.arrays.va, x.arrays.vb)],
    ['ml-distance similarity.cosine', 'npm', (x) => () => mlSimilarity.cosine(x.arrays.va, x.arrays.vb)],
  ],
  'sqeuclidean int8': [
    ['kelvara', 'kelvara', (x) => () => kelvara.sqeuclidean(x.ia, x.ib)],
    ['floor addon', 'floor', (x) => () => floor(x.ia, x.ib)],
    ['JS loop', 'js', (x) => () => js.sqeuclidean_i8(x.ia, x.ib)],
    ['ml-distance squaredEuclidean', 'npm', (x) => () => mlDistance.squaredEuclidean(x.arrays.ia, x.arrays.ib)],
  ],
  'cosine int8': [
    ['kelvara', 'kelvara', (x) => () => kelvara.cosine(x.ia, x.ib)],
    ['floor addon', 'floor', (x) => () => floor(x.ia, x.ib)],
    ['JS loop', 'js', (x) => () => js.cosine_i8(x.ia, x.ib)],
    ['JS loop, Math.fround', 'js', (x) => () => js.cosine_i8_fround(x.ia, x.ib)],
    ['compute-cosine-similarity', 'npm', (x) => () => cosineSimilarity(x.arrays.ia, x.arrays.ib)],
    ['ml-distance similarity.cosine', 'npm', (x) => () => mlSimilarity.cosine(x.arrays.ia, x.arrays.ib)],
  ],
  hamming: [
    ['kelvara', 'kelvara', (x) => () => kelvara.hamming(x.ua, x.ub)],
    ['floor addon', 'floor', (x) => () => floor(x.ua, x.ub)],
    ['JS loop', 'js', (x) => () => js.hamming(x.ua, x.ub)],
    ['hamming-distance', 'npm', (x) => () => hammingDistance(x.buffers.ua, x.buffers.ub)],
  ],
  jaccard: [
    ['kelvara', 'kelvara', (x) => () => kelvara.jaccard(x.ua, x.ub)],
    ['floor addon', 'floor', (x) => () => floor(x.ua, x.ub)],
    ['JS loop', 'js', (x) => () => js.jaccard(x.ua, x.ub)],
  ],
  kullbackleibler: [
    ['kelvara', 'kelvara', (x) => () => kelvara.kullbackleibler(x.da, x.db)],
    ['floor addon', 'floor', (x) => () => floor(x.da, x.db)],
    ['JS loop', 'js', (x) => () => js.kullbackleibler(x.da, x.db)],
    ['JS loop, Math.fround', 'js', (x) => () => js.kullbackleibler_fround(x.da, x.db)],
    ['ml-distance kullbackLeibler', 'npm', (x) => () => mlDistance.kullbackLeibler(x.arrays.da, x.arrays.db)],
  ],
  jensenshannon: [
    ['kelvara', 'kelvara', (x) => () => kelvara.jensenshannon(x.da, x.db)],
    ['floor addon', 'floor', (x) => () => floor(x.da, x.db)],
    ['JS loop', 'js', (x) => () => js.jensenshannon(x.da, x.db)],
    ['JS loop, Math.fround', 'js', (x) => () => js.jensenshannon_fround(x.da, x.db)],
    ['ml-distance jensenShannon', 'npm', (x) => () => mlDistance.jensenShannon(x.arrays.da, x.arrays.db)],
  ],
}

// The Math.fround loops of the spatial metrics take kelvara's steps, so they
// must give its bits: a cheap check that the comparison is like for like.
function checkFroundLoops(x) {
  for (const m of ['sqeuclidean', 'inner', 'cosine']) {
    const k = kelvara[m](x.va, x.vb)
    const j = js[`${m}_fround`](x.va, x.vb)
    if (!Object.is(k, j)) throw new Error(`${m}: the Math.fround loop gives ${j}, kelvara ${k}`)
  }
  const pairs = [
    ['sqeuclidean int8', kelvara.sqeuclidean(x.ia, x.ib), f(js.sqeuclidean_i8(x.ia, x.ib))],
    ['cosine int8', kelvara.cosine(x.ia, x.ib), js.cosine_i8_fround(x.ia, x.ib)],
  ]
  for (const [m, k, j] of pairs)
    if (!Object.is(k, j)) throw new Error(`${m}: the JavaScript loop gives ${j}, kelvara ${k}`)
}

// What a program whose vectors are Float64Array or plain arrays pays to call
// kelvara: the conversion to Float32Array, timed beside the call itself.
const conversions = [
  ['Float32Array.from(Float64Array)', (x) => () => Float32Array.from(x.wide)],
  ['new Float32Array(Float64Array)', (x) => () => new Float32Array(x.wide)],
  ['Float32Array.from(Array)', (x) => () => Float32Array.from(x.arrays.va)],
]

async function timeOne(fn) {
  const stats = await measure(() => do_not_optimize(fn()), { min_cpu_time: minCpuTime })
  return stats.p50
}

// --- the report ------------------------------------------------------------------

function machine() {
  const cpus = os.cpus()
  return {
    cpu: cpus[0]?.model?.trim() ?? 'unknown',
    logicalCores: cpus.length,
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
    os: `${os.type()} ${os.release()} ${os.arch()}`,
    node: process.version,
    date: new Date().toISOString(),
  }
}

function formatTime(ns) {
  if (ns < 1000) return `${ns.toFixed(ns < 100 ? 1 : 0)} ns`
  if (ns < 1e6) return `${(ns / 1000).toFixed(ns < 1e4 ? 2 : 1)} µs`
  return `${(ns / 1e6).toFixed(2)} ms`
}

function table(results) {
  const lines = []
  const header = ['function', 'implementation', ...dims.map(String)]
  lines.push(`| ${header.join(' | ')} |`)
  lines.push(`|${header.map((_, i) => (i < 2 ? '---' : '---:')).join('|')}|`)
  for (const r of results) {
    const name = r.kind === 'kelvara' ? `**${r.impl}**` : r.impl
    lines.push(`| ${r.metric} | ${name} | ${dims.map((d) => formatTime(r.ns[d])).join(' | ')} |`)
  }
  return lines.join('\n')
}

// The goals, as ratios within this one run: at n = 16 a call costs at most
// 1.10 times the floor addon's; from n = 384 on kelvara is faster than every
// alternative. Below 384 a JavaScript loop, which pays no call, may win: those
// ratios are reported without a goal (ok: null).
const callGoal = 1.10
const goalFrom = 384

function verdicts(results) {
  const out = []
  const by = (metric, kind) => results.filter((r) => r.metric === metric && r.kind === kind)
  for (const metric of [...new Set(results.map((r) => r.metric))]) {
    const k = by(metric, 'kelvara')[0]
    const fl = by(metric, 'floor')[0]
    const callRatio = k.ns[16] / fl.ns[16]
    out.push({ metric, n: 16, what: 'n = 16, kelvara / floor addon', against: 'floor addon', ratio: callRatio, ok: callRatio <= callGoal })
    const others = results.filter((r) => r.metric === metric && (r.kind === 'js' || r.kind === 'npm'))
    for (const d of dims) {
      const fastest = others.reduce((a, b) => (a.ns[d] < b.ns[d] ? a : b))
      const ratio = fastest.ns[d] / k.ns[d]
      out.push({ metric, n: d, what: `n = ${d}, fastest alternative (${fastest.impl}) / kelvara`, against: fastest.impl,
        ratio, ok: d >= goalFrom ? ratio > 1 : null })
    }
  }
  return out
}

const mark = (ok) => (ok === null ? ' ' : ok ? '+' : '!')

// The verdicts as one line per function: the call against the floor, then
// the fastest alternative against kelvara at every dimension.
function summary(v) {
  const metricNames = [...new Set(v.map((x) => x.metric))]
  const width = Math.max(...metricNames.map((m) => m.length))
  const cell = (x) => `${mark(x.ok)}${x.ratio.toFixed(2)}`.padStart(8)
  const lines = [
    `Verdicts of this run. "call": kelvara's time at n = 16 over the floor addon's (goal: at most ${callGoal.toFixed(2)}).`,
    `Each n: the fastest alternative's time over kelvara's (above 1: kelvara is faster; goal from n = ${goalFrom} on: above 1).`,
    `Marks: + goal met, ! goal missed, none: no goal (below n = ${goalFrom} a JavaScript loop, which pays no call, may win).`,
    '',
    `${'function'.padEnd(width)} ${'call'.padStart(8)}${dims.map((d) => String(d).padStart(8)).join('')}  fastest alternative from n = ${goalFrom}`,
  ]
  for (const metric of metricNames) {
    const rows = v.filter((x) => x.metric === metric)
    const call = rows.find((x) => x.against === 'floor addon')
    const ns = rows.filter((x) => x !== call)
    const fastest = [...new Set(ns.filter((x) => x.n >= goalFrom).map((x) => x.against))].join(', ')
    lines.push(`${metric.padEnd(width)} ${cell(call)}${ns.map(cell).join('')}  ${fastest}`)
  }
  const missed = v.filter((x) => x.ok === false).length
  lines.push('', missed ? `${missed} of ${v.filter((x) => x.ok !== null).length} goals missed in this run.`
    : `All ${v.filter((x) => x.ok !== null).length} goals met in this run.`)
  return lines.join('\n')
}

// The conversions against kelvara's cosine of two Float32Array of the same n.
function conversionTable(converted, results) {
  const call = results.find((r) => r.metric === 'cosine' && r.kind === 'kelvara')
  const header = ['conversion of one vector', ...dims.map(String)]
  const lines = [`| ${header.join(' | ')} |`, `|${header.map((_, i) => (i < 1 ? '---' : '---:')).join('|')}|`]
  for (const c of converted)
    lines.push(`| ${c.impl} | ${dims.map((d) => formatTime(c.ns[d])).join(' | ')} |`)
  lines.push(`| kelvara's cosine of two Float32Array, for comparison | ${dims.map((d) => formatTime(call.ns[d])).join(' | ')} |`)
  return lines.join('\n')
}

function markdown(saved) {
  const parts = [table(saved.results), '', '```', summary(verdicts(saved.results)), '```']
  if (saved.conversions?.length) parts.push('', conversionTable(saved.conversions, saved.results))
  return parts.join('\n') + '\n'
}

// --- the chart ---------------------------------------------------------------------

// One colour per implementation, the npm packages by package.
const colours = {
  kelvara: '#c0392b',
  'floor addon': '#7f7f7f',
  'JS loop': '#1f77b4',
  'JS loop, Math.fround': '#17becf',
  'ml-distance': '#2ca02c',
  'compute-cosine-similarity': '#9467bd',
  'hamming-distance': '#8c564b',
}
const legendOf = (r) => (r.kind === 'npm' ? r.impl.split(' ')[0] : r.impl)
const legendText = {
  kelvara: 'kelvara',
  'floor addon': 'floor addon: a Node-API call that takes two typed arrays as kelvara does and computes nothing (the cost of the call alone)',
  'JS loop': 'JavaScript loop, sums in doubles',
  'JS loop, Math.fround': 'JavaScript loop with Math.fround on every step (kelvara\'s bits)',
}

// A series slower than kelvara by more than this at every dimension is left
// off its panel and named in a note instead, so that the others keep a
// readable scale (hamming-distance against kelvara's hamming, for one).
const offScale = 50

function chart(results, info) {
  const names = [...new Set(results.map((r) => r.metric))]
  const columns = 3
  const panelW = 400, panelH = 270, left = 78, top = 28, right = 22, bottom = 60
  const rows = Math.ceil(names.length / columns)
  const legend = [...new Set(results.map(legendOf))]
  const legendTop = 56, legendLine = 17
  const legendH = legendLine * legend.length + 8
  const width = columns * panelW, height = legendTop + legendH + rows * panelH + 12
  const out = []
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="Helvetica, Arial, sans-serif" font-size="11">`)
  out.push(`<rect width="${width}" height="${height}" fill="white"/>`)
  out.push(`<text x="12" y="20" font-size="14" font-weight="bold">kelvara against the alternatives: time per call (median; lower is better) against dimension, both axes logarithmic</text>`)
  out.push(`<text x="12" y="38" fill="#555">${escapeXml(`${info.cpu}, ${info.logicalCores} logical cores, ${info.os}, Node.js ${info.node}; ${info.date.slice(0, 10)}; one run, each panel on its own scale`)}</text>`)
  legend.forEach((name, k) => {
    const y = legendTop + k * legendLine + 10
    const dash = name === 'floor addon' ? ' stroke-dasharray="5,3"' : ''
    out.push(`<line x1="12" y1="${y - 4}" x2="40" y2="${y - 4}" stroke="${colours[name]}" stroke-width="${name === 'kelvara' ? 3 : 1.6}"${dash}/>`)
    out.push(`<text x="48" y="${y}"${name === 'kelvara' ? ' font-weight="bold"' : ''}>${escapeXml(legendText[name] ?? `${name} (npm package)`)}</text>`)
  })
  const lx = (d) => (Math.log(d) - Math.log(dims[0])) / (Math.log(dims.at(-1)) - Math.log(dims[0]))
  names.forEach((metric, p) => {
    const series = results.filter((r) => r.metric === metric)
    const k = series.find((r) => r.kind === 'kelvara')
    const shown = series.filter((r) => !dims.every((d) => r.ns[d] > offScale * k.ns[d]))
    const hidden = series.filter((r) => !shown.includes(r))
    const times = shown.flatMap((r) => dims.map((d) => r.ns[d]))
    const yMin = 10 ** Math.floor(Math.log10(Math.min(...times)))
    const yMax = 10 ** Math.ceil(Math.log10(Math.max(...times)))
    const ly = (t) => (Math.log(t) - Math.log(yMin)) / (Math.log(yMax) - Math.log(yMin))
    const ox = (p % columns) * panelW, oy = legendTop + legendH + Math.floor(p / columns) * panelH
    const w = panelW - left - right, h = panelH - top - bottom
    const X = (d) => ox + left + lx(d) * w
    const Y = (t) => oy + top + h - ly(t) * h
    const type = metric.endsWith(' int8') ? 'Int8Array' : metric === 'hamming' || metric === 'jaccard' ? 'Uint8Array, packed bits' : 'Float32Array'
    out.push(`<text x="${ox + left}" y="${oy + 18}" font-size="13"><tspan font-weight="bold">${escapeXml(metric.replace(/ int8$/, ''))}</tspan> (${type})</text>`)
    out.push(`<rect x="${ox + left}" y="${oy + top}" width="${w}" height="${h}" fill="none" stroke="#ccc"/>`)
    for (let t = yMin; t <= yMax; t *= 10) {
      out.push(`<line x1="${ox + left}" y1="${Y(t)}" x2="${ox + left + w}" y2="${Y(t)}" stroke="#eee"/>`)
      out.push(`<text x="${ox + left - 4}" y="${Y(t) + 4}" text-anchor="end" fill="#555">${axisTime(t)}</text>`)
    }
    const cy = oy + top + h / 2, cx = ox + 16
    out.push(`<text x="${cx}" y="${cy}" transform="rotate(-90 ${cx} ${cy})" text-anchor="middle" fill="#555">time per call, lower is better</text>`)
    dims.forEach((d, j) => {
      // Neighbouring labels alternate between two rows, so that they do not overlap.
      const below = oy + top + h + 13 + (j % 2) * 11
      out.push(`<line x1="${X(d)}" y1="${oy + top + h}" x2="${X(d)}" y2="${oy + top + h + 3}" stroke="#999"/>`)
      out.push(`<text x="${X(d)}" y="${below}" text-anchor="middle" fill="#555" font-size="9">${d}</text>`)
    })
    const unit = metric === 'hamming' || metric === 'jaccard' ? 'bytes' : 'elements'
    out.push(`<text x="${ox + left + w / 2}" y="${oy + top + h + 40}" text-anchor="middle" fill="#555">dimension (${unit})</text>`)
    hidden.forEach((r, j) => {
      const lo = Math.min(...dims.map((d) => r.ns[d] / k.ns[d])), hi = Math.max(...dims.map((d) => r.ns[d] / k.ns[d]))
      const note = [`off the scale: ${r.impl}, ${formatTime(r.ns[dims[0]])} to ${formatTime(r.ns[dims.at(-1)])},`,
        `${Math.round(lo)} to ${Math.round(hi).toLocaleString('en-US')} times kelvara's time`]
      note.forEach((line, i) => out.push(`<text x="${ox + left + 4}" y="${oy + top + 12 + 12 * (2 * j + i)}" fill="${colours[legendOf(r)]}" font-size="10">${escapeXml(line)}</text>`))
    })
    // Alternatives first, kelvara last, so that it is drawn on top.
    const ordered = [...shown].sort((a, b) => (a.kind === 'kelvara') - (b.kind === 'kelvara'))
    for (const r of ordered) {
      const pts = dims.map((d) => `${X(d).toFixed(1)},${Y(r.ns[d]).toFixed(1)}`).join(' ')
      const dash = r.kind === 'floor' ? ' stroke-dasharray="5,3"' : ''
      out.push(`<polyline points="${pts}" fill="none" stroke="${colours[legendOf(r)]}" stroke-width="${r.kind === 'kelvara' ? 3 : 1.6}"${dash}><title>${escapeXml(r.impl)}</title></polyline>`)
    }
  })
  out.push('</svg>')
  return out.join('\n') + '\n'
}

// --- the run -------------------------------------------------------------------------

function write(saved) {
  fs.mkdirSync(resultsDir, { recursive: true })
  fs.writeFileSync(path.join(resultsDir, 'javascript.svg'), chart(saved.results, saved.machine))
  fs.writeFileSync(path.join(resultsDir, 'javascript.md'), markdown(saved))
}

async function main() {
  floor = findFloor().floor
  const info = machine()
  console.log(`kelvara JavaScript benchmark on ${info.cpu} (${info.logicalCores} logical cores), ${info.os}, Node.js ${info.node}`)
  const results = []
  for (const [metric, cases] of Object.entries(metrics))
    for (const [impl, kind] of cases) results.push({ metric, impl, kind, ns: {} })
  const converted = conversions.map(([impl]) => ({ impl, ns: {} }))
  // Two passes over every case at each dimension, keeping the lower median:
  // a burst of load from elsewhere on the machine then spoils one pass of a
  // case, not the ratio between neighbours.
  for (const n of dims) {
    const x = inputs(n)
    checkFroundLoops(x)
    for (let pass = 0; pass < 2; pass++) {
      for (const [metric, cases] of Object.entries(metrics)) {
        for (const [impl, , make] of cases) {
          const r = results.find((q) => q.metric === metric && q.impl === impl)
          const t = await timeOne(make(x))
          r.ns[n] = pass === 0 ? t : Math.min(r.ns[n], t)
        }
      }
      for (const [k, [, make]] of conversions.entries()) {
        const t = await timeOne(make(x))
        converted[k].ns[n] = pass === 0 ? t : Math.min(converted[k].ns[n], t)
      }
    }
    process.stdout.write(`  n = ${n} done\n`)
  }
  const saved = { machine: info, dims, unit: 'ns per call (median)', results, verdicts: verdicts(results), conversions: converted }
  fs.mkdirSync(resultsDir, { recursive: true })
  fs.writeFileSync(path.join(resultsDir, 'javascript.json'), JSON.stringify(saved, null, 1) + '\n')
  write(saved)
  console.log(`\n${summary(saved.verdicts)}\n`)
  const where = path.relative(process.cwd(), resultsDir) || '.'
  console.log(`The whole table, these verdicts and the cost of converting a Float64Array are in ${where}/javascript.md;` +
    ` the chart is ${where}/javascript.svg, the figures ${where}/javascript.json.`)
}

if (process.argv.includes('--redraw')) {
  write(JSON.parse(fs.readFileSync(path.join(resultsDir, 'javascript.json'), 'utf8')))
} else {
  await main()
}
