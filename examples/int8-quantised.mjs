// int8-quantised vectors compared by cosine distance.
//
//   node examples/int8-quantised.mjs
//
// Storing embeddings as signed 8-bit integers takes a quarter of the memory
// of binary32. Each vector is scaled so that its largest magnitude becomes
// 127 and rounded; the cosine distance does not depend on the scale, so the
// int8 vectors rank neighbours almost as the binary32 ones do. kelvara sums
// int8 products exactly in 32-bit integers. This program ranks the same
// collection both ways and reports how many of the 10 nearest agree.
import { cosine } from 'kelvara'

const count = 20_000
const dimensions = 256
const k = 10

function generator(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32
  }
}
const random = generator(2024)

function quantise(vector) {
  let largest = 0
  for (const x of vector) largest = Math.max(largest, Math.abs(x))
  const scale = largest > 0 ? 127 / largest : 0
  return Int8Array.from(vector, (x) => Math.round(x * scale))
}

// Vectors that cluster around a few directions, as real embeddings do, so
// that the nearest neighbours stand out from the rest.
const centres = Array.from({ length: 50 }, () => Float32Array.from({ length: dimensions }, () => random() * 2 - 1))
const floats = Array.from({ length: count }, () => {
  const centre = centres[Math.floor(random() * centres.length)]
  return centre.map((x) => x + (random() - 0.5) * 0.8)
})
const int8s = floats.map(quantise)
const query = floats[777].map((x) => x + (random() - 0.5) * 0.4)
const query8 = quantise(query)

function nearest(vectors, q) {
  const start = performance.now()
  const distances = vectors.map((vector, id) => ({ id, distance: cosine(q, vector) }))
  const elapsed = performance.now() - start
  distances.sort((a, b) => a.distance - b.distance)
  return { top: distances.slice(0, k), elapsed }
}

const exact = nearest(floats, query)
const quantised = nearest(int8s, query8)
const agree = quantised.top.filter(({ id }) => exact.top.some((e) => e.id === id)).length

console.log(`${k} nearest of ${count} vectors of ${dimensions} dimensions, binary32 and int8:`)
for (let r = 0; r < k; ++r) {
  const e = exact.top[r], q = quantised.top[r]
  console.log(`  ${String(e.id).padStart(5)} ${e.distance.toFixed(6)}    ${String(q.id).padStart(5)} ${q.distance.toFixed(6)}`)
}
console.log(`${agree} of the ${k} nearest agree; int8 storage: ${count * dimensions} bytes instead of ${count * dimensions * 4}`)
for (const [name, { elapsed }] of [['binary32', exact], ['int8', quantised]]) {
  console.log(`${name.padEnd(8)} ${elapsed.toFixed(1)} ms for ${count} distances, ${((elapsed * 1e6) / count).toFixed(0)} ns each`)
}
