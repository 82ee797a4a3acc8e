'use strict'

// The addon under many threads and environments: loaded by a Worker and
// unloaded when it exits, a hundred times over; called by eight Workers and
// the main thread at once, with the main thread's results to the bit; loaded
// in several environments that live side by side, some of which go away
// while the others call. The library keeps no state but one capability word
// written with the same value by each load, so none of this may change a
// result or fail a load.
//
// The first test must run before this thread loads the package: only then
// does each Worker's exit unload the library, so that the next load registers
// it anew.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const { Worker } = require('node:worker_threads')
const { deadline, within, startWorker } = require('./bounded.js')

const entry = require.resolve('kelvara')

// The inputs, generated the same way in every thread: for each of the three
// accepted array types, vectors of lengths that meet every block and tail of
// a wide kernel, with values that round, overflow and wrap, plus the types
// and pairs that throw. Kept as source text so that Workers run the very same
// code.
const casesSource = `
function makeCases() {
  let state = 0x2545f491
  const next = () => (state = (Math.imul(state, 1103515245) + 12345) >>> 0)
  const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
  const lengths = [0, 1, 3, 15, 16, 17, 31, 33, 64, 65, 100, 1000, 4097]
  const cases = []
  for (const n of lengths) {
    const f = () => Float32Array.from({ length: n }, () => {
      const r = next()
      // Mostly ordinary magnitudes; now and then a zero, a huge value or a NaN.
      if ((r & 63) === 0) return [0, -0, 3e38, -3e38, Infinity, NaN][r >>> 29 & 3]
      return ((r >>> 8) / 0x1000000 - 0.25) * 2 ** ((r & 15) - 4)
    })
    const p = () => Float32Array.from({ length: n }, () => (next() >>> 8) / 0x1000000) // non-negative, for divergences
    const i8 = () => Int8Array.from({ length: n }, () => (next() >>> 24) - 128)
    const u8 = () => Uint8Array.from({ length: n }, () => next() >>> 24)
    for (const name of names) {
      cases.push([name, f(), f()])
      cases.push([name, p(), p()])
      cases.push([name, i8(), i8()])
      cases.push([name, u8(), u8()])
    }
  }
  return cases
}

// Calls that throw, one of each message for every function.
function makeErrorCases() {
  const cases = []
  for (const name of ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']) {
    cases.push([name, new Float32Array(3)]) // one argument
    cases.push([name, new Float32Array(3), new Int8Array(3)]) // types differ
    cases.push([name, new Float64Array(3), new Float64Array(3)]) // an unsupported type
    cases.push([name, new Uint8Array(3), new Uint8Array(3)]) // a kernel for the type, or "Unsupported datatype"
  }
  return cases
}

// Counts this thread in at the gate and waits, at most ms, for all parties.
function passGate(gate, parties, ms) {
  Atomics.add(gate, 0, 1)
  Atomics.notify(gate, 0)
  const end = Date.now() + ms
  for (let seen; (seen = Atomics.load(gate, 0)) < parties;) {
    const left = end - Date.now()
    if (left <= 0) throw new Error('timed out after ' + ms / 1000 + ' s waiting at the gate: ' + seen + ' of ' + parties + ' parties arrived')
    Atomics.wait(gate, 0, seen, left)
  }
}

// Each call's result: the number, or the message of what it threw.
function runCases(k, cases) {
  return cases.map(([name, ...args]) => {
    try { return k[name](...args) } catch (error) { return { message: error.message } }
  })
}

// The first index at which two lists of results differ (NaN equals NaN,
// -0 differs from +0), or -1.
function firstDifference(got, expected) {
  if (got.length !== expected.length) return 0
  for (let i = 0; i < got.length; ++i) {
    const x = got[i], y = expected[i]
    if (typeof x === 'number' ? !Object.is(x, y) : typeof y !== 'object' || x.message !== y.message) return i
  }
  return -1
}
`
const { makeCases, makeErrorCases, runCases, firstDifference, passGate } =
  new Function(`${casesSource}; return { makeCases, makeErrorCases, runCases, firstDifference, passGate }`)()
// How long a party waits at a gate for the others.
const gateWait = deadline(60_000)

// Runs a Worker on the given body (which has casesSource, the package's path
// as `entry` and workerData in scope) and resolves with its last message once
// it has exited with code 0; rejects, with the Worker ended, on an error,
// another exit code or after `timeout` ms.
async function runWorker(body, workerData = {}, timeout = 120_000) {
  const source = `'use strict'
const { parentPort, workerData } = require('node:worker_threads')
const entry = ${JSON.stringify(entry)}
${casesSource}
${body}`
  const running = startWorker(source, { workerData, timeout, what: 'a Worker calling the addon' })
  try {
    return await running.exited
  } finally {
    await running.stop()
  }
}

// Whether the library is mapped into this process (Linux only; null elsewhere).
function libraryMapped() {
  if (process.platform !== 'linux') return null
  return fs.readFileSync('/proc/self/maps', 'utf8').split('\n').some((line) => line.endsWith('kelvara.node'))
}

// The file URL of the package's ESM entry, from its exports map.
function esmEntryUrl() {
  const path = require('node:path')
  const { pathToFileURL } = require('node:url')
  const manifest = require.resolve('kelvara/package.json')
  let target = require(manifest).exports?.['.']?.import
  if (target && typeof target === 'object') target = target.default
  assert.equal(typeof target, 'string', 'package.json names an ESM entry')
  return pathToFileURL(path.join(path.dirname(manifest), target)).href
}

const callAll = `
const k = require(entry)
parentPort.postMessage(runCases(k, [...makeCases(), ...makeErrorCases()]))
`

test('100 cycles of a Worker loading the addon, calling it and exiting, then loading it again', { timeout: deadline(600_000) }, async () => {
  assert.equal(require.cache[entry], undefined, 'this thread must not have loaded the package yet')
  assert.notEqual(libraryMapped(), true, 'the library is loaded already')
  const expected = await runWorker(callAll)
  for (let cycle = 1; cycle < 100; ++cycle) {
    // Gone with the Worker, so this load has to register the module again.
    assert.notEqual(libraryMapped(), true, `cycle ${cycle}: the library stayed loaded after its Worker exited`)
    const results = await runWorker(callAll)
    assert.equal(firstDifference(results, expected), -1, `cycle ${cycle}`)
  }
  // Then in this thread, and in a Worker while this thread holds it.
  const k = require('kelvara')
  assert.equal(firstDifference(runCases(k, [...makeCases(), ...makeErrorCases()]), expected), -1, 'the main thread')
  assert.equal(firstDifference(await runWorker(callAll), expected), -1, 'a Worker after the main thread')
  // The WebAssembly fallback (test/wasm runs this suite on it) maps no library.
  if (require('kelvara/implementation').implementation === 'native') assert.notEqual(libraryMapped(), false)
})

test('8 Workers and the main thread call all seven functions at once, to the main thread\'s bits', { timeout: deadline(300_000) }, async () => {
  const k = require('kelvara')
  const cases = makeCases()
  const expected = runCases(k, cases)
  const errorCases = makeErrorCases()
  const expectedErrors = runCases(k, errorCases)
  // Every function is among them, with a number from each of its types.
  for (const name of ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon'])
    assert.ok(cases.some(([n], i) => n === name && typeof expected[i] === 'number'), name)
  // And each of the four messages.
  assert.equal(new Set(expectedErrors.map((result) => result.message).filter(Boolean)).size, 4)

  const workers = 8
  const rounds = 400
  // All start together: each counts itself in and waits for the rest.
  const gate = new Int32Array(new SharedArrayBuffer(4))
  const body = `
const k = require(entry)
const cases = makeCases()
const gate = new Int32Array(workerData.gate)
passGate(gate, workerData.parties, workerData.gateWait)
const errorCases = makeErrorCases()
let mismatches = 0, first = null, calls = 0
const check = (round, list, expected) => {
  const results = runCases(k, list)
  calls += list.length
  const at = firstDifference(results, expected)
  if (at >= 0) { ++mismatches; first ??= { round, at, got: results[at], expected: expected[at] } }
}
for (let round = 0; round < workerData.rounds; ++round) {
  check(round, cases, workerData.expected)
  // The messages too, in every tenth round: thrown Errors capture a stack,
  // which some hosts (Wine) serialise across threads.
  if (round % 10 === 0) check(round, errorCases, workerData.expectedErrors)
}
parentPort.postMessage({ mismatches, first, calls })
`
  const running = Array.from({ length: workers }, () =>
    runWorker(body, { gate: gate.buffer, parties: workers + 1, rounds, expected, expectedErrors, gateWait }, 300_000))
  // Whatever fails below, the Workers are waited for (each bounded).
  const settled = Promise.allSettled(running)
  // This thread is the ninth party and calls alongside them.
  try {
    passGate(gate, workers + 1, gateWait)
  } catch (error) {
    await settled
    throw error
  }
  for (let round = 0; round < rounds; ++round) {
    assert.equal(firstDifference(runCases(k, cases), expected), -1, `main thread, round ${round}`)
    if (round % 10 === 0) assert.equal(firstDifference(runCases(k, errorCases), expectedErrors), -1)
  }
  await settled
  const reports = await Promise.all(running)
  reports.forEach((report, i) => {
    assert.equal(report.mismatches, 0, `worker ${i}: ${JSON.stringify(report.first)}`)
    assert.equal(report.calls, rounds * cases.length + Math.ceil(rounds / 10) * errorCases.length)
  })
})

test('the addon in several environments at once, some leaving while the others call', { timeout: deadline(300_000) }, async () => {
  const k = require('kelvara')
  const expected = runCases(k, makeCases())
  const names = ['sqeuclidean', 'inner', 'cosine', 'hamming', 'jaccard', 'kullbackleibler', 'jensenshannon']
  // Each environment gets its own exports with the seven fixed functions;
  // half load the CommonJS entry, half the ESM one.
  const body = `
const gate = new Int32Array(workerData.gate)
;(async () => {
  // The ESM entry must name the very functions of the CommonJS one.
  const esm = workerData.url ? await import(workerData.url) : null
  const k = require(entry)
  const sameAsEsm = esm === null || Object.getOwnPropertyNames(k).every((name) => esm[name] === k[name])
  const names = Object.getOwnPropertyNames(k)
  const fixed = names.every((name) => {
    const d = Object.getOwnPropertyDescriptor(k, name)
    return typeof d.value === 'function' && !d.writable && !d.enumerable && !d.configurable
  })
  // Loaded: count in, and hold on until every environment is loaded.
  passGate(gate, workerData.parties, workerData.gateWait)
  let mismatches = 0
  for (let round = 0; round < workerData.rounds; ++round)
    if (firstDifference(runCases(k, makeCases()), workerData.expected) >= 0) ++mismatches
  parentPort.postMessage({ names, fixed, sameAsEsm, mismatches })
})()
`
  const esmEntry = esmEntryUrl()
  const gate = new Int32Array(new SharedArrayBuffer(4))
  const parties = 6
  // Short-lived ones (1 round) leave while long-lived ones (many rounds) call.
  const running = Array.from({ length: parties }, (_, i) =>
    runWorker(body, { gate: gate.buffer, parties, rounds: i % 2 ? 1 : 40, expected, url: i >= 3 ? esmEntry : null, gateWait }))
  await Promise.allSettled(running)
  const reports = await Promise.all(running)
  for (const report of reports) {
    assert.deepEqual(report.names, names)
    assert.equal(report.fixed, true)
    assert.equal(report.sameAsEsm, true)
    assert.equal(report.mismatches, 0)
  }
  // This thread's copy was never disturbed.
  assert.equal(firstDifference(runCases(k, makeCases()), expected), -1)
})

test('Workers terminated in the middle of their calls leave the others unharmed', { timeout: deadline(300_000) }, async () => {
  const k = require('kelvara')
  const expected = runCases(k, makeCases())
  const endless = `
const k = require(entry)
const a = new Uint8Array(1 << 20).fill(0x5a), b = new Uint8Array(1 << 20).fill(0xa5)
parentPort.postMessage('calling')
for (;;) { k.hamming(a, b); k.cosine(new Float32Array(a.buffer), new Float32Array(b.buffer)) }
`
  for (let round = 0; round < 10; ++round) {
    const victims = Array.from({ length: 3 }, () => {
      const worker = new Worker(`const { parentPort } = require('node:worker_threads'); const entry = ${JSON.stringify(entry)};\n${endless}`, { eval: true })
      const exited = new Promise((resolve, reject) => { worker.on('exit', resolve); worker.on('error', reject) })
      const calling = new Promise((resolve) => worker.once('message', resolve))
      return { worker, exited, calling }
    })
    try {
      await within(60_000, `round ${round}: the Workers to start calling`, Promise.all(victims.map((v) => v.calling)))
      const bystander = runWorker(`const k = require(entry)
parentPort.postMessage(firstDifference(runCases(k, makeCases()), workerData.expected))`, { expected })
      bystander.catch(() => {}) // awaited below; a failure before that must not go unhandled
      await within(30_000, `round ${round}: the Workers to be terminated`, Promise.all(victims.map((v) => v.worker.terminate())))
      await within(30_000, `round ${round}: the terminated Workers to exit`, Promise.all(victims.map((v) => v.exited)))
      assert.equal(await bystander, -1, `round ${round}: a bystander Worker`)
      assert.equal(firstDifference(runCases(k, makeCases()), expected), -1, `round ${round}: the main thread`)
    } finally {
      // terminate() on a Worker that has gone is a no-op.
      await Promise.allSettled(victims.map((v) => v.worker.terminate()))
    }
  }
})
