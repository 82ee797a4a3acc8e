'use strict'

// Ten million calls with flat memory. The binding allocates nothing per call
// that outlives it (the host's result number is garbage like any other), so
// after a warm-up, in which V8 sizes its heap and compiles the loop, the
// process's resident size must stop growing. The calls run in a child process
// of their own, so that no other test's memory is counted; what is bounded is
// growth, never time.
const test = require('node:test')
const assert = require('node:assert/strict')
const { deadline, runChild } = require('./bounded.js')

const calls = 10_000_000
const chunks = 20
// 16 MiB over the 10 million calls after the warm-up: a leak of 2 bytes a
// call exceeds it, and any real leak (a handle, a reference, a heap block of
// at least 16 bytes) exceeds it many times over. Measured on this machine:
// under 4 MiB of movement natively. Under AddressSanitizer (test:sanitize) the
// allocator's quarantine and caches move by more, and on a loaded two-core
// machine they were seen to rise 20.5 MiB and then fall back and stay flat:
// there 64 MiB, which a leak of 8 bytes a call still exceeds, while the
// native run holds the tight bound.
const sanitized = Boolean(process.env.KELVARA_SANITIZED_ADDON)
const allowedGrowth = (sanitized ? 64 : 16) * 1024 * 1024

// The child: a warm-up of a million calls and 100,000 throws, in which V8 sizes
// its heap and compiles the loop and the allocator's caches reach their
// steady size (under AddressSanitizer that includes its quarantine of freed
// blocks, which each thrown Error's stack trace feeds), then the calls
// counted, in chunks, with the resident size after each.
const child = `
const k = require(process.argv[1])
const [calls, chunks] = [Number(process.argv[2]), Number(process.argv[3])]
const f = Float32Array.from({ length: 16 }, (_, i) => i / 7), g = Float32Array.from({ length: 16 }, (_, i) => 1 - i / 9)
const F = Float32Array.from({ length: 1000 }, (_, i) => i / 7), G = Float32Array.from({ length: 1000 }, (_, i) => 1 - i / 9)
const p = Float32Array.from({ length: 16 }, (_, i) => (i + 1) / 136), q = p.slice().reverse()
const s = Int8Array.from({ length: 64 }, (_, i) => i * 3), t = Int8Array.from({ length: 64 }, (_, i) => -i)
const u = Uint8Array.from({ length: 64 }, (_, i) => i * 7), v = Uint8Array.from({ length: 64 }, (_, i) => i * 5)
const d = new Float64Array(4)
let sum = 0, thrown = 0
// 100 calls: all seven functions on every type they serve, long vectors too,
// and one call that throws (its Error is the host's garbage, like the numbers).
function hundred() {
  for (let i = 0; i < 5; ++i) {
    sum += k.sqeuclidean(f, g) + k.inner(f, g) + k.cosine(f, g) + k.kullbackleibler(p, q) + k.jensenshannon(p, q)
    sum += k.sqeuclidean(s, t) + k.inner(s, t) + k.cosine(s, t) + k.hamming(u, v) + k.jaccard(u, v)
    sum += k.sqeuclidean(F, G) + k.inner(F, G) + k.cosine(g, f) + k.kullbackleibler(q, p) + k.jensenshannon(q, p)
    sum += k.sqeuclidean(t, s) + k.cosine(t, s) + k.hamming(v, u) + k.jaccard(v, u)
  }
  sum += k.cosine(F, G) + k.cosine(G, F) + k.inner(G, F) + k.sqeuclidean(G, F)
  try { k.cosine(d, d) } catch { ++thrown }
}
for (let i = 0; i < 10000; ++i) hundred()
for (let i = 0; i < 100000; ++i) try { k.hamming(d, d) } catch { ++thrown }
const baseline = process.memoryUsage.rss()
const rss = []
const warmupThrown = thrown
for (let chunk = 0; chunk < chunks; ++chunk) {
  for (let i = 0; i < calls / chunks / 100; ++i) hundred()
  rss.push(process.memoryUsage.rss())
}
console.log(JSON.stringify({ baseline, rss, finite: Number.isFinite(sum), thrown: thrown - warmupThrown }))
`

test('10 million calls leave the resident size flat', { timeout: deadline(600_000) }, () => {
  const run = runChild(process.execPath, ['-e', child, require.resolve('kelvara'), String(calls), String(chunks)],
    { encoding: 'utf8', maxBuffer: 1 << 20, timeout: 540_000, what: 'the child making 10 million calls' })
  assert.equal(run.status, 0, `the child failed:\n${run.stderr}`)
  const { baseline, rss, finite, thrown } = JSON.parse(run.stdout)
  assert.equal(finite, true)
  assert.equal(thrown, calls / 100)
  assert.equal(rss.length, chunks)
  const peak = Math.max(...rss)
  const mib = (bytes) => (bytes / 1048576).toFixed(1)
  assert.ok(peak - baseline <= allowedGrowth,
    `the resident size grew by ${mib(peak - baseline)} MiB over ${calls} calls ` +
    `(from ${mib(baseline)} MiB after the warm-up; after each ${calls / chunks} calls: ${rss.map(mib).join(', ')})`)
})
