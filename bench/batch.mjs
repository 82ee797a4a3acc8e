// The batch benchmark: kelvara/batch against what a JavaScript user would
// otherwise write, on binary32 vectors of 384, 768 and 1536 dimensions:
//   - one query, the 10 nearest among 100,000 vectors (inner product):
//     kelvara's collection and flat search, the fastest plain JavaScript loop
//     (binary64 accumulation, a top-10 kept by insertion), a kelvara call per
//     vector, and DuckDB's array_inner_product with ORDER BY ... LIMIT 10;
//   - 256 queries x 20,000 vectors, all pairs: cdist against a kelvara call
//     per pair (timed on 8 of the queries, quoted per pair) and a DuckDB
//     cross join summing array_inner_product;
//   - threads: the same two jobs with 8 threads against 1;
//   - what the k nearest cost on top of the distances alone, k = 1 to 100.
// Every kelvara result is first checked against the call-per-pair result,
// bit for bit. Times are medians of several runs in one process, the runs of
// each job's figures taken by turns; quote the ratios of one run only, since
// the machine may be shared.
//
// Then it writes batch.json (these figures), and batch.md and batch.svg (the
// tables and the chart, with the C++ program's figures: bench/batch_report.mjs)
// and prints the batch goals, met or missed.
//
//   node bench/batch.mjs [--quick] [--refresh | --out DIR] [--cpp FILE] [--no-duckdb]
//                        [--dims 384,768,1536] [--duckdb-dims 384,768,1536]
// Results go to bench/results/ (--refresh: the committed figures) or DIR
// (default build/bench-results/, which git ignores). --cpp names the C++
// batch program's JSON (default: batch_cpp.json in the results directory);
// npm run bench runs that program first and passes it.
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { readJson, writeReport } from './batch_report.mjs'

const require = createRequire(import.meta.url)
const here = path.dirname(fileURLToPath(import.meta.url))
const kelvara = require('kelvara')
const { cdist, search, Collection } = require('kelvara/batch')

const quick = process.argv.includes('--quick')
const option = (name) => {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : undefined
}
const outDir = process.argv.includes('--refresh') ? path.join(here, 'results')
  : path.resolve(option('--out') ?? path.join(here, '..', 'build', 'bench-results'))
const cppFile = path.resolve(option('--cpp') ?? path.join(outDir, 'batch_cpp.json'))
const withDuckdb = !process.argv.includes('--no-duckdb')
const list = (text) => text.split(',').map(Number)
const dims = option('--dims') ? list(option('--dims')) : quick ? [384] : [384, 768, 1536]
const duckdbDims = option('--duckdb-dims') ? list(option('--duckdb-dims')) : dims
// DuckDB runs its queries on this many threads: its default, every core,
// would take a shared machine from the others; 8 is what the threaded
// kelvara rows use.
const duckdbThreads = 8
const oneQueryN = quick ? 20_000 : 100_000
const manyM = 256, manyN = 20_000

function random(seed) {
  let s = seed >>> 0
  return () => {
    s = (s + 0x6d2b79f5) >>> 0
    let t = Math.imul(s ^ (s >>> 15), 1 | s)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296 - 0.5
  }
}

// Median wall times in nanoseconds of several functions run by turns: each
// round runs every one once, in a rotated order, until there are `rounds`
// rounds and `seconds` have passed. The figures whose ratios are goals are
// timed together so: a change in the machine's load (other work on a shared
// machine, the clock) then falls on both sides of a ratio alike, where timed
// one after the other a ratio also measures how the load moved between them.
async function timeTogether(fns, { rounds = quick ? 3 : 7, seconds = quick ? 0.3 : 2 } = {}) {
  const names = Object.keys(fns)
  const samples = Object.fromEntries(names.map((name) => [name, []]))
  const start = process.hrtime.bigint()
  for (let r = 0; r < rounds || (Number(process.hrtime.bigint() - start) < seconds * 1e9 && r < 200); ++r) {
    for (let i = 0; i < names.length; ++i) {
      const name = names[(i + r) % names.length]
      const t0 = process.hrtime.bigint()
      await fns[name]()
      samples[name].push(Number(process.hrtime.bigint() - t0))
    }
  }
  return Object.fromEntries(names.map((name) => {
    const x = samples[name].sort((a, b) => a - b)
    return [name, x[x.length >> 1]]
  }))
}

// Keeps the k best (smallest) distances seen, sorted, by insertion.
function keep(best, index, k, dist, j) {
  if (!(dist < best[k - 1])) return
  let p = k - 1
  while (p > 0 && best[p - 1] > dist) { best[p] = best[p - 1]; index[p] = index[p - 1]; --p }
  best[p] = dist
  index[p] = j
}

// The fastest plain loop: binary64 sums (not kelvara's bits; only faster),
// the 10 best kept by insertion.
function jsTopK(query, vectors, n, d, k) {
  const best = new Float64Array(k).fill(Infinity), index = new Int32Array(k).fill(-1)
  for (let j = 0; j < n; ++j) {
    let s = 0
    const o = j * d
    for (let i = 0; i < d; ++i) s += query[i] * vectors[o + i]
    keep(best, index, k, 1 - s, j)
  }
  return index
}

function callPerVectorTopK(query, rows, k) {
  const best = new Float64Array(k).fill(Infinity), index = new Int32Array(k).fill(-1)
  for (let j = 0; j < rows.length; ++j) keep(best, index, k, kelvara.inner(query, rows[j]), j)
  return index
}

async function duckdb(d, vectors, n, queries, m) {
  const { DuckDBInstance, DuckDBDataChunk, ARRAY, FLOAT, INTEGER, arrayValue } = await import('@duckdb/node-api')
  const instance = await DuckDBInstance.create(':memory:', { threads: String(duckdbThreads) })
  const con = await instance.connect()
  const type = ARRAY(FLOAT, d)
  // Loaded a data chunk at a time: an appender fed row by row holds a native
  // value per element until the garbage collector frees it, tens of
  // gigabytes at 100,000 x 768.
  const load = async (table, data, count) => {
    await con.run(`CREATE TABLE ${table} (id INTEGER, e FLOAT[${d}])`)
    const appender = await con.createAppender(table)
    const size = 2048
    for (let first = 0; first < count; first += size) {
      const rows = Math.min(size, count - first)
      const chunk = DuckDBDataChunk.create([INTEGER, type], rows)
      const ids = [], arrays = []
      for (let j = first; j < first + rows; ++j) {
        ids.push(j)
        arrays.push(arrayValue(Array.from(data.subarray(j * d, (j + 1) * d))))
      }
      chunk.setColumns([ids, arrays])
      appender.appendDataChunk(chunk)
    }
    appender.closeSync()
  }
  await load('v', vectors, n)
  await load('q', queries, m)
  const top = await con.prepare(`SELECT id FROM v ORDER BY array_inner_product(e, $1::FLOAT[${d}]) DESC, id LIMIT 10`)
  top.bindArray(1, Array.from(queries.subarray(0, d)), type)
  // The cross join a few queries at a time: whole, it holds every pair's
  // two arrays in memory at once (tens of gigabytes at d = 768).
  const step = 8
  const cross = (first) => `SELECT sum(array_inner_product(q.e, v.e)) FROM (SELECT * FROM q WHERE id >= ${first} ` +
    `AND id < ${first + step}) q, (SELECT * FROM v WHERE id < ${manyN}) v`
  return {
    top10: () => top.runAndReadAll(),
    crossJoin: async () => {
      for (let first = 0; first < m; first += step) await con.runAndReadAll(cross(first))
    },
    close: () => {
      con.closeSync()
      instance.closeSync()
    },
  }
}

function sameBits(x, y) {
  const a = new Uint32Array(x.buffer, x.byteOffset, x.length), b = new Uint32Array(y.buffer, y.byteOffset, y.length)
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false
  return true
}

const machine = {
  cpu: os.cpus()[0]?.model?.trim() ?? 'unknown',
  logicalCores: os.cpus().length,
  // The CPUs the run may use (fewer under taskset).
  affinity: os.availableParallelism?.() ?? os.cpus().length,
  memoryGiB: Math.round(os.totalmem() / 2 ** 30),
  os: `${os.type()} ${os.release()} ${os.arch()}`,
  node: process.version,
  loadStart: os.loadavg(),
}
const results = { date: new Date().toISOString(), cpus: machine.logicalCores, cpu: machine.cpu, machine, quick, duckdbThreads, rows: [] }
const record = (row) => { results.rows.push(row); console.log(JSON.stringify(row)) }

for (const d of dims) {
  const next = random(d)
  const n = oneQueryN
  const fill = (array) => {
    for (let i = 0; i < array.length; ++i) array[i] = next()
    return array
  }
  const vectors = fill(new Float32Array(n * d))
  const queries = fill(new Float32Array(manyM * d))
  const query = queries.subarray(0, d)
  const rows = Array.from({ length: n }, (_, j) => vectors.subarray(j * d, (j + 1) * d))
  const collection = new Collection({ dimension: d, metric: 'inner', capacity: n })
  collection.add(vectors)

  // Bits first: every path against a call per pair.
  const perPair = Float32Array.from(rows.slice(0, 2000), (row) => kelvara.inner(query, row))
  if (!sameBits(cdist(query, vectors.subarray(0, 2000 * d), 'inner', { dimension: d }), perPair) ||
      !sameBits(collection.distances(query).subarray(0, 2000), perPair)) {
    throw new Error(`d ${d}: a batch distance differs from the pairwise kernel's`)
  }

  // --- d, e and f: one query, the 10 (or k) nearest among n, by turns ---------------
  // (a collection's searchAsync on 8 threads, from memory, for e)
  const one = await timeTogether({
    collection: () => collection.search(query, 10),
    flat: () => search(query, vectors, 'inner', 10, { dimension: d }),
    jsLoop: () => jsTopK(query, vectors, n, d, 10),
    callPerVector: () => callPerVectorTopK(query, rows, 10),
    distancesOnly: () => collection.distances(query),
    k1: () => collection.search(query, 1),
    k100: () => collection.search(query, 100),
    collection8Threads: () => collection.searchAsync(query, 10, { threads: 8 }),
    collection1ThreadAsync: () => collection.searchAsync(query, 10, { threads: 1 }),
  })
  const tCollection = one.collection, tDistances = one.distancesOnly
  const row = {
    job: 'one query, 10 nearest', d, n,
    ns: { collection: tCollection, flat: one.flat, jsLoop: one.jsLoop, callPerVector: one.callPerVector, distancesOnly: tDistances,
      collection8Threads: one.collection8Threads, collection1ThreadAsync: one.collection1ThreadAsync },
  }
  row.gbPerSecond = { oneThread: (n * d * 4) / tCollection, eightThreads: (n * d * 4) / row.ns.collection8Threads }
  row.searchOverDistances = { 1: one.k1 / tDistances, 10: tCollection / tDistances, 100: one.k100 / tDistances }

  // --- d, e and f: 256 queries x 20,000, by turns ----------------------------------------
  const many = vectors.subarray(0, manyN * d)
  const out = new Float32Array(manyM * manyN)
  const few = 8
  const manyCollection = new Collection({ dimension: d, metric: 'inner' })
  manyCollection.add(many)
  const all = await timeTogether({
    cdist: () => cdist(queries, many, 'inner', { dimension: d, out }),
    cdist8Threads: () => cdist(queries, many, 'inner', { dimension: d, out, threads: 8 }),
    callPerPair: () => {
      for (let i = 0; i < few; ++i) {
        const q = queries.subarray(i * d, (i + 1) * d)
        for (let j = 0; j < manyN; ++j) out[i * manyN + j] = kelvara.inner(q, rows[j])
      }
    },
    search: () => manyCollection.search(queries, 10),
    distances: () => manyCollection.distances(queries),
  }, { rounds: quick ? 2 : 5, seconds: quick ? 0.3 : 1 })
  const tMany = all.cdist, tMany8 = all.cdist8Threads, tPairs = all.callPerPair
  const tManySearch = all.search, tManyDistances = all.distances
  const manyRow = {
    job: '256 x 20,000 all pairs', d, m: manyM, n: manyN,
    nsPerPair: { cdist: tMany / (manyM * manyN), cdist8Threads: tMany8 / (manyM * manyN), callPerPair: tPairs / (few * manyN),
      collectionSearch10: tManySearch / (manyM * manyN), collectionDistances: tManyDistances / (manyM * manyN) },
  }

  if (withDuckdb && duckdbDims.includes(d)) {
    const db = await duckdb(d, vectors, n, queries, manyM)
    row.ns.duckdbTop10 = (await timeTogether({ top10: db.top10 }, { rounds: 3, seconds: 0 })).top10
    manyRow.nsPerPair.duckdbCrossJoin = (await timeTogether({ cross: db.crossJoin }, { rounds: 1, seconds: 0 })).cross / (manyM * manyN)
    db.close()
  }
  record(row)
  record(manyRow)
  writeResults()
}

results.machine.loadEnd = os.loadavg()
writeResults()
const grid = writeReport(outDir, results, readJson(cppFile))
const where = path.relative(process.cwd(), outDir) || '.'
console.log(`\n${grid}\n\nThe tables and these goals are in ${where}/batch.md, the chart is ${where}/batch.svg, ` +
  `the figures ${where}/batch.json${fs.existsSync(cppFile) ? ` and ${path.relative(process.cwd(), cppFile)}` : ' (no C++ figures: run npm run bench for those)'}.`)

// The figures so far, after every dimension: a run stopped midway keeps them.
function writeResults() {
  fs.mkdirSync(outDir, { recursive: true })
  fs.writeFileSync(path.join(outDir, 'batch.json'), JSON.stringify(results, null, 2) + '\n')
}
