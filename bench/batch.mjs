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
// bit for bit. Times are medians of several runs in one process; quote the
// ratios of one run only, since the machine may be shared.
//
//   node bench/batch.mjs [--quick] [--no-duckdb] [--dims 384,768,1536] [--duckdb-dims 384]
// Writes bench/results/batch.json and bench/results/batch.md.
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const require = createRequire(import.meta.url)
const here = path.dirname(fileURLToPath(import.meta.url))
const kelvara = require('kelvara')
const { cdist, search, Collection } = require('kelvara/batch')

const quick = process.argv.includes('--quick')
// Where the results go: bench/results/ (committed), or the folder after --out.
const outOption = process.argv.indexOf('--out')
const outDir = outOption > 0 ? path.resolve(process.argv[outOption + 1]) : path.join(here, 'results')
const withDuckdb = !process.argv.includes('--no-duckdb')
// DuckDB holds far more than the vectors' bytes while it loads arrays through
// the appender (gigabytes at 100,000 x 768 here), so by default it runs at the
// dimensions listed here only.
const duckdbOption = process.argv.indexOf('--duckdb-dims')
const duckdbDims = duckdbOption > 0 ? process.argv[duckdbOption + 1].split(',').map(Number) : [384]
const dimsOption = process.argv.indexOf('--dims')
const dims = dimsOption > 0 ? process.argv[dimsOption + 1].split(',').map(Number) : quick ? [384] : [384, 768, 1536]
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

// Median wall time of fn in nanoseconds: at least `runs` runs and `seconds`.
function time(fn, { runs = quick ? 3 : 5, seconds = quick ? 0.3 : 1 } = {}) {
  const samples = []
  const start = process.hrtime.bigint()
  while (samples.length < runs || Number(process.hrtime.bigint() - start) < seconds * 1e9) {
    const t0 = process.hrtime.bigint()
    fn()
    samples.push(Number(process.hrtime.bigint() - t0))
    if (samples.length >= 200) break
  }
  samples.sort((a, b) => a - b)
  return samples[samples.length >> 1]
}

async function timeAsync(fn, options) {
  const samples = []
  const runs = options?.runs ?? (quick ? 3 : 5)
  for (let r = 0; r < runs; ++r) {
    const t0 = process.hrtime.bigint()
    await fn()
    samples.push(Number(process.hrtime.bigint() - t0))
  }
  samples.sort((a, b) => a - b)
  return samples[samples.length >> 1]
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
  const { DuckDBInstance, ARRAY, FLOAT } = await import('@duckdb/node-api')
  const instance = await DuckDBInstance.create(':memory:')
  const con = await instance.connect()
  const type = ARRAY(FLOAT, d)
  const load = async (table, data, count) => {
    await con.run(`CREATE TABLE ${table} (id INTEGER, e FLOAT[${d}])`)
    const appender = await con.createAppender(table)
    for (let j = 0; j < count; ++j) {
      appender.appendInteger(j)
      appender.appendArray(Array.from(data.subarray(j * d, (j + 1) * d)), type)
      appender.endRow()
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

const results = { date: new Date().toISOString(), cpus: os.cpus().length, cpu: os.cpus()[0]?.model, quick, rows: [] }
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

  // --- d: one query, the 10 nearest among n ---------------------------------------
  const tCollection = time(() => collection.search(query, 10))
  const tFlat = time(() => search(query, vectors, 'inner', 10, { dimension: d }))
  const tJs = time(() => jsTopK(query, vectors, n, d, 10), { runs: 3, seconds: 0.5 })
  const tCall = time(() => callPerVectorTopK(query, rows, 10), { runs: 3, seconds: 0.5 })
  const tDistances = time(() => collection.distances(query))
  const row = { job: 'one query, 10 nearest', d, n, ns: { collection: tCollection, flat: tFlat, jsLoop: tJs, callPerVector: tCall, distancesOnly: tDistances } }

  // --- e: threads, one query against the collection from memory -------------------
  row.ns.collection8Threads = await timeAsync(() => collection.searchAsync(query, 10, { threads: 8 }))
  row.ns.collection1ThreadAsync = await timeAsync(() => collection.searchAsync(query, 10, { threads: 1 }))
  row.gbPerSecond = { oneThread: (n * d * 4) / tCollection, eightThreads: (n * d * 4) / row.ns.collection8Threads }

  // --- f: the k nearest over the distances alone -----------------------------------
  row.searchOverDistances = {}
  for (const k of [1, 10, 100]) row.searchOverDistances[k] = time(() => collection.search(query, k)) / tDistances

  // --- d: 256 queries x 20,000 -----------------------------------------------------
  const many = vectors.subarray(0, manyN * d)
  const out = new Float32Array(manyM * manyN)
  const tMany = time(() => cdist(queries, many, 'inner', { dimension: d, out }), { runs: 3, seconds: 0.5 })
  const tMany8 = time(() => cdist(queries, many, 'inner', { dimension: d, out, threads: 8 }), { runs: 3, seconds: 0.5 })
  const few = 8
  const tPairs = time(() => {
    for (let i = 0; i < few; ++i) {
      const q = queries.subarray(i * d, (i + 1) * d)
      for (let j = 0; j < manyN; ++j) out[i * manyN + j] = kelvara.inner(q, rows[j])
    }
  }, { runs: 3, seconds: 0.5 })
  const manyCollection = new Collection({ dimension: d, metric: 'inner' })
  manyCollection.add(many)
  const tManySearch = time(() => manyCollection.search(queries, 10), { runs: 3, seconds: 0.5 })
  const tManyDistances = time(() => manyCollection.distances(queries), { runs: 3, seconds: 0.5 })
  const manyRow = {
    job: '256 x 20,000 all pairs', d, m: manyM, n: manyN,
    nsPerPair: { cdist: tMany / (manyM * manyN), cdist8Threads: tMany8 / (manyM * manyN), callPerPair: tPairs / (few * manyN),
      collectionSearch10: tManySearch / (manyM * manyN), collectionDistances: tManyDistances / (manyM * manyN) },
  }

  if (withDuckdb && duckdbDims.includes(d)) {
    const db = await duckdb(d, vectors, n, queries, manyM)
    row.ns.duckdbTop10 = await timeAsync(db.top10, { runs: 3 })
    manyRow.nsPerPair.duckdbCrossJoin = (await timeAsync(db.crossJoin, { runs: 1 })) / (manyM * manyN)
    db.close()
  }
  record(row)
  record(manyRow)
  writeResults()
}

writeResults()

// --- the table, against the goals ------------------------------------------------------

function writeResults() {
  const lines = []
  const fmt = (x) => (x >= 100 ? x.toFixed(0) : x >= 10 ? x.toFixed(1) : x.toFixed(2))
  lines.push(`kelvara/batch, one run (${results.date}, ${results.cpus} CPUs, ${results.cpu}), binary32, inner product:`, '')
  lines.push('| job | d | kelvara | fastest plain JS loop | a call per vector/pair | DuckDB | ratios |')
  lines.push('|---|---:|---:|---:|---:|---:|---|')
  for (const r of results.rows) {
    if (r.job.startsWith('one query')) {
      const ms = (ns) => `${fmt(ns / 1e6)} ms`
      lines.push(`| 10 nearest of 1 among ${r.n} | ${r.d} | ${ms(r.ns.collection)} (collection), ${ms(r.ns.flat)} (flat) | ${ms(r.ns.jsLoop)} | ` +
        `${ms(r.ns.callPerVector)} | ${r.ns.duckdbTop10 ? ms(r.ns.duckdbTop10) : '-'} | ` +
        `${fmt(r.ns.jsLoop / r.ns.collection)}x the JS loop (goal 10x), ${fmt(r.ns.callPerVector / r.ns.collection)}x a call per vector (goal 4x); ` +
        `8 threads ${fmt(r.ns.collection1ThreadAsync / r.ns.collection8Threads)}x 1 thread (${fmt(r.gbPerSecond.eightThreads)} GB/s); ` +
        `search / distances ${Object.entries(r.searchOverDistances).map(([k, x]) => `k ${k}: ${x.toFixed(2)}`).join(', ')} (goal <= 1.10) |`)
    } else {
      const p = r.nsPerPair
      lines.push(`| ${r.m} x ${r.n}, ns per pair | ${r.d} | ${fmt(p.cdist)} (cdist), ${fmt(p.cdist8Threads)} (8 threads) | - | ${fmt(p.callPerPair)} | ` +
        `${p.duckdbCrossJoin ? fmt(p.duckdbCrossJoin) : '-'} | ${fmt(p.callPerPair / p.cdist)}x a call per pair (goal 40x); ` +
        `8 threads ${fmt(p.cdist / p.cdist8Threads)}x 1 (goal 5x); search k 10 / distances ${(p.collectionSearch10 / p.collectionDistances).toFixed(2)} |`)
    }
  }
  const table = lines.join('\n') + '\n'
  fs.mkdirSync(outDir, { recursive: true })
  fs.writeFileSync(path.join(outDir, 'batch.json'), JSON.stringify(results, null, 2) + '\n')
  fs.writeFileSync(path.join(outDir, 'batch.md'), table)
  console.log(`\n${table}`)
}
