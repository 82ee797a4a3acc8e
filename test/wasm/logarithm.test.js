'use strict'

// log_f32 in WebAssembly against the native build, on the same inputs: both
// builds of log_fingerprint.cpp hash the results' bits over the same binary32
// patterns, range by range, and the fingerprints must be equal; the
// WebAssembly build also holds log_lanes, the divergences' four-lane logarithm,
// to log_f32 on every one of those inputs. CI takes
// every 17th pattern of all 2^32 (an odd stride, so every residue of the low
// bits comes round): about 253 million inputs. KELVARA_LOG_EXHAUSTIVE=1 takes
// every pattern, which the documentation's figure comes from.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const os = require('node:os')
const { spawn } = require('node:child_process')
const { files } = require('./files.js')

const missing = [files.wasmFingerprint, files.nativeFingerprint].filter((f) => !fs.existsSync(f))
const skip = missing.length ? `run \`npm run test:wasm\` first (missing ${missing.join(', ')})` : false
const exhaustive = process.env.KELVARA_LOG_EXHAUSTIVE === '1'
const stride = exhaustive ? 1 : 17
const ranges = 16
const span = 2 ** 32 / ranges
const timeoutMs = exhaustive ? 20 * 60_000 : 5 * 60_000

// Runs a program to its end and resolves with its output; rejects, and
// kills it, when it runs longer than the timeout.
function output(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error(`${args.join(' ')} did not finish within ${timeoutMs / 1000} s`))
    }, timeoutMs)
    child.stdout.on('data', (d) => { out += d })
    child.stderr.on('data', (d) => { err += d })
    child.on('error', (e) => { clearTimeout(timer); reject(e) })
    child.on('close', (code) => {
      clearTimeout(timer)
      if (code === 0) resolve(out.trim())
      else reject(new Error(`${command} ${args.join(' ')} exited with ${code}:\n${err}`))
    })
  })
}

// The first pattern of each range that the stride takes.
const firstOf = (r) => Math.ceil((r * span) / stride) * stride
const countOf = (r) => Math.ceil(((r + 1) * span - firstOf(r)) / stride)

test(`log_f32 gives the native bits in WebAssembly on ${exhaustive ? 'all 2^32 inputs' : 'every 17th input'}`,
  { skip, timeout: timeoutMs + 60_000 }, async (t) => {
    const jobs = []
    for (let r = 0; r < ranges; ++r) {
      const args = [String(firstOf(r)), String(stride), String(countOf(r))]
      jobs.push({ r, wasm: () => output(process.execPath, ['--no-warnings', files.wasiRun, files.wasmFingerprint, ...args]),
        native: () => output(files.nativeFingerprint, args) })
    }
    // A few programs at a time: the machine is shared.
    const results = []
    const width = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)))
    let next = 0
    const started = Date.now()
    await Promise.all(Array.from({ length: width }, async () => {
      while (next < jobs.length) {
        const job = jobs[next++]
        const [wasm, native] = await Promise.all([job.wasm(), job.native()])
        results.push({ r: job.r, wasm, native })
      }
    }))
    let inputs = 0
    let nans = 0
    for (const { r, wasm, native } of results.sort((x, y) => x.r - y.r)) {
      const [taken, nanCount, exact] = native.split(' ')
      inputs += Number(taken)
      nans += Number(nanCount)
      // Exactly, NaN patterns included: log_f32 makes its NaNs from bits, not arithmetic.
      assert.equal(wasm.split(' ')[2], exact, `range ${r}: WebAssembly ${wasm}, native ${native}`)
      assert.equal(wasm, native, `range ${r}`)
    }
    t.diagnostic(`${inputs} inputs (${nans} NaN results) identical in log_f32 and in log_lanes, in ${((Date.now() - started) / 1000).toFixed(1)} s`)
    if (exhaustive) assert.equal(inputs, 2 ** 32)
  })
