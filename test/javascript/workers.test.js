'use strict'

// The addon in several environments: loaded, used and unloaded by workers,
// then loaded again, and called from several threads at once.
const test = require('node:test')
const assert = require('node:assert/strict')
const { deadline, runWorker: runBounded } = require('./bounded.js')

// A worker that loads the package, runs a fixed set of calls `rounds` times
// and posts the results of the last round.
const body = `
const { parentPort, workerData } = require('node:worker_threads')
const k = require('kelvara')
const f32 = new Float32Array([0.25, 1.5, -3, 7]), g32 = new Float32Array([1, 2, 0.5, -1])
const i8 = new Int8Array([-128, 5, 127, 0]), j8 = new Int8Array([3, -7, 127, 1])
const u8 = new Uint8Array([0x0c, 0xff, 0x01, 0x80]), v8 = new Uint8Array([0x0a, 0x0f, 0x01, 0x00])
let results
for (let round = 0; round < workerData.rounds; ++round) {
  results = [k.sqeuclidean(f32, g32), k.inner(f32, g32), k.cosine(f32, g32),
    k.kullbackleibler(g32.map(Math.abs), f32.map(Math.abs)), k.jensenshannon(g32.map(Math.abs), f32.map(Math.abs)),
    k.sqeuclidean(i8, j8), k.inner(i8, j8), k.cosine(i8, j8), k.hamming(u8, v8), k.jaccard(u8, v8)]
}
parentPort.postMessage(results)
`

function runWorker(rounds = 1) {
  return runBounded(body, { workerData: { rounds }, timeout: 120_000, what: `a Worker making ${rounds} rounds of calls` })
}

test('a worker loads the addon, exits, and the addon loads again in a worker and in the main thread', { timeout: deadline(300_000) }, async () => {
  // Runs before the main thread requires the package, so the worker's exit
  // really unloads the library and the next load must register it anew.
  const first = await runWorker()
  const second = await runWorker()
  assert.deepEqual(second, first)
  const k = require('kelvara')
  assert.equal(k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])), 0.05131673812866211)
  const third = await runWorker()
  assert.deepEqual(third, first)
  assert.equal(first.length, 10)
  for (const value of first) assert.equal(typeof value, 'number')
})

test('several workers call at once and agree with each other', { timeout: deadline(300_000) }, async () => {
  const all = await Promise.all(Array.from({ length: 6 }, () => runWorker(2000)))
  for (const results of all) assert.deepEqual(results, all[0])
})
