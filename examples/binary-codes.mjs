// Search over binary codes by Hamming distance.
//
//   node examples/binary-codes.mjs
//
// Binary codes (perceptual hashes, binary-quantised embeddings) pack one
// dimension per bit, eight to a byte. Here 100,000 codes of 256 bits sit in
// one Uint8Array, among them three near-duplicates of code 4242 (copies with
// 3, 7 and 12 bits flipped); the search lists every code within 16 bits of
// code 4242, which finds it and its three near-duplicates.
import { hamming } from 'kelvara'

const count = 100_000
const bits = 256
const bytes = bits / 8
const radius = 16

function generator(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32
  }
}
const random = generator(7)

const store = new Uint8Array(count * bytes)
for (let i = 0; i < store.length; ++i) store[i] = Math.floor(random() * 256)
const codes = Array.from({ length: count }, (_, id) => store.subarray(id * bytes, (id + 1) * bytes))

const target = 4242
for (const [id, flips] of [[150, 3], [31_337, 7], [99_000, 12]]) {
  codes[id].set(codes[target])
  for (let f = 0; f < flips; ++f) {
    const bit = (f * 37 + 11) % bits // distinct bits, spread over the code
    codes[id][bit >> 3] ^= 1 << (bit & 7)
  }
}
const query = codes[target]

const start = performance.now()
const matches = []
for (let id = 0; id < count; ++id) {
  const distance = hamming(query, codes[id])
  if (distance <= radius) matches.push({ id, distance })
}
const elapsed = performance.now() - start

console.log(`codes within ${radius} of ${bits} bits of code ${target}:`)
for (const { id, distance } of matches) console.log(`  code ${String(id).padStart(6)}  ${distance} bits differ`)
console.log(`${elapsed.toFixed(1)} ms for ${count} distances, ${((elapsed * 1e6) / count).toFixed(0)} ns each`)
