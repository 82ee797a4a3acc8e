'use strict'

// Waits that end. A suite that hangs costs a whole CI run and says nothing,
// so every wait a test makes goes through here: each has a deadline, its
// failure names what it waited for, and every Worker or child started here is
// ended on the failure path too, so no live thread keeps the process running.
//
// Deadlines are generous for this machine; emulated hosts (Wine, qemu) run
// many times slower, and KELVARA_TEST_TIME_SCALE multiplies them all there.
const { Worker } = require('node:worker_threads')
const { spawnSync } = require('node:child_process')

const scale = Math.max(1, Number(process.env.KELVARA_TEST_TIME_SCALE) || 1)

// A deadline of `ms` milliseconds on this host.
function deadline(ms) {
  return ms * scale
}

// Settles as `promise` does, or rejects once `ms` have passed with an Error
// that names `what` was waited for.
function within(ms, what, promise) {
  let timer
  const limit = deadline(ms)
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${limit / 1000} s waiting for ${what}`)), limit)
  })
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer))
}

// Blocks this thread until `view[index]` is no longer `value`, for at most
// `ms`; throws, naming `what`, if it still is. Usable in Workers, whose
// source cannot require this file: `awaitChange.toString()` gives its text.
function awaitChange(view, index, value, ms, what) {
  const end = Date.now() + ms
  while (Atomics.load(view, index) === value) {
    const left = end - Date.now()
    if (left <= 0) throw new Error(`timed out after ${ms / 1000} s waiting for ${what}`)
    Atomics.wait(view, index, value, left)
  }
}

// The same rule, blocking no thread: resolves once `view[index]` is no longer
// `value`, rejects after `ms` naming `what`, or as soon as `abandon` rejects
// (a Worker that died before it could signal, say).
async function awaitChangeAsync(view, index, value, ms, what, abandon = new Promise(() => {})) {
  const limit = deadline(ms)
  const { async, value: waiting } = Atomics.waitAsync(view, index, value, limit)
  const result = await Promise.race([async ? waiting : Promise.resolve('not-equal'), abandon])
  if (result === 'timed-out' && Atomics.load(view, index) === value)
    throw new Error(`timed out after ${limit / 1000} s waiting for ${what}`)
}

// Starts a Worker on `source` (evaluated) and returns { worker, exited,
// messages, stop }: `exited` resolves with the last message once the Worker
// has exited with code 0 within `timeout` ms, and rejects otherwise (an
// error, another exit code, or the deadline, after which it is terminated).
// `stop()` terminates it if it still runs and waits, bounded, for its exit:
// call it in a finally.
function startWorker(source, { workerData, timeout = 60_000, what = 'a Worker' } = {}) {
  const worker = new Worker(source, { eval: true, workerData })
  const messages = []
  let gone = false
  const ended = new Promise((resolve, reject) => {
    worker.on('message', (message) => messages.push(message))
    worker.on('error', (error) => reject(new Error(`${what} threw: ${error?.stack ?? error}`)))
    worker.on('exit', (code) => {
      gone = true
      if (code === 0) resolve(messages.at(-1))
      else reject(new Error(`${what} exited with code ${code}`))
    })
  })
  const exited = within(timeout, `${what} to exit`, ended).catch(async (error) => {
    if (!gone) await worker.terminate()
    throw error
  })
  // Keeps an unawaited rejection from being reported twice.
  exited.catch(() => {})
  async function stop() {
    if (!gone) await within(10_000, `${what} to be terminated`, worker.terminate())
    await ended.catch(() => {})
  }
  return { worker, exited, messages, stop }
}

// runWorker(source, options): startWorker's `exited`, with the Worker ended
// on every path.
async function runWorker(source, options = {}) {
  const running = startWorker(source, options)
  try {
    return await running.exited
  } finally {
    await running.stop()
  }
}

// spawnSync with a deadline of `timeout` ms (the child is killed when it
// passes) and an Error naming `what` when it could not be started or timed
// out; otherwise the result, whose status the caller checks.
function runChild(command, args, { what = `${command} ${args.join(' ')}`, timeout = 120_000, ...options } = {}) {
  const limit = deadline(timeout)
  const result = spawnSync(command, args, { killSignal: 'SIGKILL', ...options, timeout: limit })
  if (result.error?.code === 'ETIMEDOUT')
    throw new Error(`timed out after ${limit / 1000} s waiting for ${what}` + childOutput(result))
  if (result.error) throw new Error(`could not run ${what}: ${result.error.message}`)
  return result
}

function childOutput(result) {
  const text = [result.stdout, result.stderr].filter(Boolean).map(String).join('\n').trim()
  return text ? `; its output so far:\n${text.slice(-4000)}` : ''
}

module.exports = { deadline, within, awaitChange, awaitChangeAsync, startWorker, runWorker, runChild }
