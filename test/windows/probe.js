'use strict'

// Run by Windows Node.js under Wine (hook.test.js): loads the addon at the
// path given first in a Worker, then in the main thread, calls it in each,
// and prints one line of JSON. A load that fails is reported, not thrown, so
// the test sees how it failed.
const { Worker } = require('node:worker_threads')

const file = process.argv[2]

function use(k) {
  return k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2]))
}

function attempt() {
  try {
    return { loaded: true, value: use(require(file)) }
  } catch (error) {
    return { loaded: false, code: error.code, message: String(error.message).split('\n')[0] }
  }
}

const body = `
const { parentPort, workerData } = require('node:worker_threads')
try {
  const k = require(workerData)
  parentPort.postMessage({ loaded: true, value: k.cosine(new Float32Array([1, 1]), new Float32Array([1, 2])) })
} catch (error) {
  parentPort.postMessage({ loaded: false, code: error.code, message: String(error.message).split('\\n')[0] })
}
`

const worker = new Worker(body, { eval: true, workerData: file })
let inWorker = { loaded: false, message: 'the worker sent nothing' }
worker.on('message', (message) => { inWorker = message })
worker.on('error', (error) => { inWorker = { loaded: false, message: `worker error: ${error.message}` } })
// A Worker that never ends must not hold the probe (and Wine) forever.
const limit = setTimeout(() => {
  inWorker = { loaded: false, message: 'timed out after 60 s waiting for the Worker to exit' }
  worker.terminate()
}, 60_000)
worker.on('exit', () => {
  clearTimeout(limit)
  const inMain = attempt()
  console.log(JSON.stringify({ host: require('node:path').basename(process.execPath), worker: inWorker, main: inMain }))
})
