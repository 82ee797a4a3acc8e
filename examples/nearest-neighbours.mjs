// Nearest neighbours of a query among many embeddings, by cosine distance.
//
//   node examples/nearest-neighbours.mjs
//
// The embeddings live in one Float32Array; each vector is a subarray view of
// it, which kelvara reads in place (nothing is copied per call). Here the
// collection is random unit-scale data and the query is a slightly perturbed
// copy of one stored vector, so that vector must come out first.
import { cosine } from 'kelvara'

const count = 20_000
const dimensions = 384
const k = 5

// A small seeded generator, so every run shows the same numbers.
function generator(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32
  }
}
const random = generator(42)

const store = new Float32Array(count * dimensions)
for (let i = 0; i < store.length; ++i) store[i] = random() * 2 - 1
const vectors = Array.from({ length: count }, (_, id) => store.subarray(id * dimensions, (id + 1) * dimensions))

const target = 12_345
const query = vectors[target].map((x) => x + (random() - 0.5) * 0.2)

const start = performance.now()
// Keep the k best (smallest distance) in a small sorted list.
const best = []
for (let id = 0; id < count; ++id) {
  const distance = cosine(query, vectors[id])
  if (best.length < k || distance < best[best.length - 1].distance) {
    best.push({ id, distance })
    best.sort((a, b) => a.distance - b.distance)
    if (best.length > k) best.pop()
  }
}
const elapsed = performance.now() - start

console.log(`${k} nearest of ${count} vectors of ${dimensions} dimensions to a perturbed copy of vector ${target}:`)
for (const { id, distance } of best) console.log(`  vector ${String(id).padStart(5)}  cosine distance ${distance}`)
console.log(`${elapsed.toFixed(1)} ms for ${count} distances, ${((elapsed * 1e6) / count).toFixed(0)} ns each`)
