// The WebAssembly build against the native addon, per call, in one run:
// for each function and length, the time of one call of the addon, of
// kelvara/wasm on vectors in the module's memory (allocate(): nothing is
// copied) and on ordinary typed arrays (copied in on every call), and the
// ratios wasm / native. Each figure is the lowest of several medians of
// batches of calls, the implementations taking turns, so that a noisy
// neighbour on a shared machine moves all of them alike: nine short turns
// each rather than a few long ones, since a busy neighbour slows a core for
// seconds at a time and a figure should come from a quiet moment. Ratios are only
// meaningful within one run.
//
//   node bench/wasm.mjs [--wasm file.wasm] [--quick] [--json out.json]
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import { fileURLToPath } from 'node:url'
import { instantiate } from '../wasm/init.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const option = (name) => { const i = process.argv.indexOf(name); return i > 0 ? process.argv[i + 1] : null }
const quick = process.argv.includes('--quick')
const wasmFile = option('--wasm') ?? path.join(root, 'wasm', 'kelvara.wasm')
const native = createRequire(import.meta.url)(path.join(root, 'build', 'Release', 'kelvara.node'))
const wasm = await instantiate(fs.readFileSync(wasmFile))

const rows = [
  ['sqeuclidean', Float32Array, [16, 384, 768, 1536, 4096]],
  ['cosine', Float32Array, [16, 384, 768, 1536, 4096]],
  ['inner', Float32Array, [16, 768, 4096]],
  ['sqeuclidean', Int8Array, [16, 384, 768, 4096]],
  ['cosine', Int8Array, [16, 384, 768, 4096]],
  ['hamming', Uint8Array, [16, 384, 768, 4096]],
  ['jaccard', Uint8Array, [16, 384, 768, 4096]],
  ['kullbackleibler', Float32Array, [16, 384, 768, 4096]],
  ['jensenshannon', Float32Array, [16, 384, 768, 4096]],
]

let seed = 12345
const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296)
function fill(array, Type) {
  for (let i = 0; i < array.length; ++i)
    array[i] = Type === Float32Array ? random() + 1e-3 : Math.floor(256 * random()) - (Type === Int8Array ? 128 : 0)
  return array
}

// Nanoseconds per call: the median of several batches, each long enough to
// take about half a millisecond.
let sink = 0
function time(fn, a, b) {
  let calls = 1
  for (;;) {
    const t0 = process.hrtime.bigint()
    for (let i = 0; i < calls; ++i) sink += fn(a, b)
    if (Number(process.hrtime.bigint() - t0) > 5e5 || calls > 1 << 24) break
    calls *= 2
  }
  const samples = []
  for (let s = 0; s < (quick ? 5 : 7); ++s) {
    const t0 = process.hrtime.bigint()
    for (let i = 0; i < calls; ++i) sink += fn(a, b)
    samples.push(Number(process.hrtime.bigint() - t0) / calls)
  }
  return samples.sort((x, y) => x - y)[samples.length >> 1]
}

const results = []
for (const [name, Type, lengths] of rows) {
  for (const n of lengths) {
    const a = fill(new Type(n), Type)
    const b = fill(new Type(n), Type)
    const x = wasm.allocate(Type, n)
    const y = wasm.allocate(Type, n)
    x.array.set(a)
    y.array.set(b)
    if (wasm[name](x.array, y.array) !== native[name](a, b) && !Number.isNaN(native[name](a, b)))
      throw new Error(`${name} ${Type.name} n=${n}: the builds disagree`)
    const best = { native: Infinity, inMemory: Infinity, copied: Infinity }
    for (let round = 0; round < (quick ? 2 : 9); ++round) {
      best.native = Math.min(best.native, time(native[name], a, b))
      best.inMemory = Math.min(best.inMemory, time(wasm[name], x.array, y.array))
      best.copied = Math.min(best.copied, time(wasm[name], a, b))
    }
    x.free()
    y.free()
    results.push({ name, type: Type.name, n, ...best })
  }
}

const f = (x) => x.toFixed(x < 10 ? 2 : 1)
console.log(`wasm: ${path.relative(root, wasmFile)}, ${fs.statSync(wasmFile).size} bytes; ns per call; ratios wasm / native`)
console.log('| function | array | n | native ns | wasm in memory ns | wasm copied ns | in memory / native | copied / native |')
console.log('|---|---|---:|---:|---:|---:|---:|---:|')
for (const r of results)
  console.log(`| ${r.name} | ${r.type} | ${r.n} | ${f(r.native)} | ${f(r.inMemory)} | ${f(r.copied)} | ${(r.inMemory / r.native).toFixed(2)} | ${(r.copied / r.native).toFixed(2)} |`)
const out = option('--json')
if (out) fs.writeFileSync(out, JSON.stringify({ wasmBytes: fs.statSync(wasmFile).size, results }, null, 2) + '\n')
if (sink === 0.5) console.log('')
