'use strict'

// The WebAssembly build in a browser: headless Chromium (Debian's, found on
// PATH or named by KELVARA_CHROMIUM) opens a page served on 127.0.0.1 only,
// which imports kelvara/wasm (the module's bytes inside its JavaScript) and
// instantiates kelvara/wasm/init from a fetch of kelvara.wasm (compiled as it
// streams in), runs the shared case file (test/windows/cases.js) on each
// and posts the outputs back. They must be Node's WebAssembly output to the
// bit and the native build's up to NaN patterns (bits.test.js says why).
// The page also imports kelvara/wasm/batch and runs one search and one cdist
// (batchCase below), whose bytes must be the native kelvara/batch's.
// (--disable-dev-shm-usage: containers often give /dev/shm too little room
// for it.) Every wait is bounded; the browser is killed, its profile removed and the
// server closed whatever happens.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const http = require('node:http')
const { spawn, spawnSync } = require('node:child_process')
const { root, files } = require('./files.js')
const { stagePackage } = require('./stage.js')

function findChromium() {
  if (process.env.KELVARA_CHROMIUM) return process.env.KELVARA_CHROMIUM
  for (const dir of (process.env.PATH || '').split(path.delimiter))
    for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name)
  return null
}

const chromium = findChromium()
const nativeBatchAddon = path.join(path.dirname(files.nativeAddon), 'kelvara_batch.node')
const missing = [files.nativeAddon, nativeBatchAddon, files.wasm].filter((f) => !fs.existsSync(f))
const skip = !chromium ? 'no Chromium on PATH (Debian package chromium) and KELVARA_CHROMIUM unset'
  : missing.length ? `run \`npm run test:wasm\` first (missing ${missing.join(', ')})` : false

// One search and one cdist over inputs made by a small generator, as the
// hex of the results' bytes: run by the page on kelvara/wasm/batch and here
// on the native kelvara/batch. The values include signed zeros, infinities,
// NaN and subnormals.
const batchCase = `(batch) => {
  let state = 7
  const next = () => (state = (Math.imul(state, 1103515245) + 12345) >>> 0) / 4294967296
  const special = [0, -0, Infinity, -Infinity, NaN, 1e-40, 3e38]
  const floats = (n) => Float32Array.from({ length: n }, () => next() < 0.03 ? special[Math.floor(next() * 7)] : next() * 4 - 2)
  const hex = (array) => Array.from(new Uint8Array(array.buffer, array.byteOffset, array.byteLength), (b) => b.toString(16).padStart(2, '0')).join('')
  const d = 37
  const queries = floats(5 * d), vectors = floats(3000 * d)
  const found = batch.search(queries, vectors, 'cosine', 10, { dimension: d, offset: 3 })
  const ints = Int8Array.from({ length: 40 * 65 }, () => Math.floor(next() * 256) - 128)
  const all = batch.cdist(ints.subarray(0, 7 * 65), ints, 'sqeuclidean', { dimension: 65 })
  return hex(found.distances) + ' ' + hex(found.indices) + ' ' + hex(all)
}`

const page = `<!doctype html>
<meta charset="utf-8">
<title>kelvara in WebAssembly</title>
<script type="module">
const post = (body) => fetch('/result', { method: 'POST', body: JSON.stringify(body) })
try {
  const embedded = await import('/wasm/index.mjs')
  const { instantiate } = await import('/wasm/init.mjs')
  const streamed = await instantiate(fetch('/wasm/kelvara.wasm'))
  const source = await (await fetch('/cases.js')).text()
  // cases.js as Node runs it: require('kelvara') is the build under test,
  // and what it writes to standard output is collected.
  const run = (k) => {
    let out = ''
    new Function('require', 'process', source)(() => k, { stdout: { write: (text) => { out += text } } })
    return out
  }
  const batch = await import('/wasm/batch.mjs')
  const batchOutput = (${batchCase})(batch)
  await post({ ok: true, embedded: run(embedded.default), streamed: run(streamed), batch: batchOutput, agent: navigator.userAgent })
} catch (error) {
  await post({ ok: false, error: String((error && error.stack) || error) })
}
</script>`

const types = { '.mjs': 'text/javascript', '.js': 'text/javascript', '.wasm': 'application/wasm' }

// Serves the page, wasm/ and the case file; resolves each posted result.
function serve(onResult) {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1')
    if (request.method === 'POST' && url.pathname === '/result') {
      let body = ''
      request.on('data', (d) => { body += d })
      request.on('end', () => { response.end('ok'); onResult(JSON.parse(body)) })
      return
    }
    let file = null
    if (url.pathname === '/') file = null
    else if (url.pathname === '/cases.js') file = path.join(root, 'test', 'windows', 'cases.js')
    else if (/^\/wasm\/[\w-]+(\.[\w-]+)*$/.test(url.pathname)) file = path.join(root, url.pathname)
    else { response.writeHead(404).end(); return }
    if (file === null) {
      response.writeHead(200, { 'Content-Type': 'text/html' }).end(page)
    } else if (fs.existsSync(file)) {
      response.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' })
      response.end(fs.readFileSync(file))
    } else {
      response.writeHead(404).end()
    }
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

const isNaNHex = (hex) => (BigInt(`0x${hex}`) & 0x7fffffffffffffffn) > 0x7ff0000000000000n
const normalised = (line) => {
  const at = line.lastIndexOf(' ')
  return isNaNHex(line.slice(at + 1)) ? `${line.slice(0, at)} nan` : line
}

test('headless Chromium gets the bits of Node\'s WebAssembly build and of the native build', { skip, timeout: 180_000 }, async (t) => {
  // Node's side first: the same case file, natively and on the fallback.
  const stage = stagePackage('browser', { addon: files.nativeAddon, testDirs: ['windows'] })
  const cases = path.join(stage, 'test', 'windows', 'cases.js')
  const node = (args) => {
    const run = spawnSync(process.execPath, [...args, cases], { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 300_000 })
    assert.equal(run.status, 0, `cases.js failed: ${run.error?.message ?? run.stderr}`)
    return run.stdout
  }
  const native = node([])
  const wasm = node(['--require', files.noNative])
  const { createBatch } = require('../../batch-front.js')
  const nativeBatch = createBatch(require(nativeBatchAddon), { mostBytes: require('node:buffer').constants.MAX_LENGTH })
  const batchNative = new Function(`return ${batchCase}`)()(nativeBatch)

  let deliver
  const result = new Promise((resolve) => { deliver = resolve })
  const server = await serve((body) => deliver(body))
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-chromium-'))
  let browser = null
  let timer = null
  try {
    const url = `http://127.0.0.1:${server.address().port}/`
    const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-dev-shm-usage',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), url]
    let stderr = ''
    // A process group of its own, so that its helpers go with it.
    browser = spawn(chromium, flags, { detached: true, stdio: ['ignore', 'ignore', 'pipe'] })
    browser.stderr.on('data', (d) => { stderr += d })
    const exited = new Promise((resolve) => browser.on('exit', (code, signal) => resolve({ code, signal })))
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), 120_000) })
    const got = await Promise.race([result, exited.then((how) => ({ exited: how })), timeout])
    assert.notEqual(got, 'timeout', `Chromium posted no result within 120 s:\n${stderr.slice(-2000)}`)
    assert.equal(got.exited, undefined, `Chromium exited (${JSON.stringify(got.exited)}) before posting:\n${stderr.slice(-2000)}`)
    assert.equal(got.ok, true, got.error)
    t.diagnostic(got.agent)
    assert.equal(got.embedded, wasm, 'kelvara/wasm in Chromium gives Node\'s WebAssembly output')
    assert.equal(got.streamed, wasm, 'kelvara/wasm/init from a fetch in Chromium gives Node\'s WebAssembly output')
    const lines = got.embedded.trimEnd().split('\n').map(normalised)
    const nativeLines = native.trimEnd().split('\n').map(normalised)
    assert.ok(lines.length > 1000)
    assert.deepEqual(lines, nativeLines, 'Chromium gives the native results, NaN-ness included')
    t.diagnostic(`${lines.length} cases identical`)
    assert.ok(batchNative.length === 2 * (5 * 10 * 12 + 7 * 40 * 4) + 2, 'the batch case computed something')
    assert.equal(got.batch, batchNative, 'kelvara/wasm/batch in Chromium gives the native kelvara/batch bytes')
  } finally {
    clearTimeout(timer)
    if (browser && browser.exitCode === null && browser.signalCode === null) {
      try { process.kill(-browser.pid, 'SIGKILL') } catch {}
    }
    await new Promise((resolve) => server.close(resolve))
    server.closeAllConnections?.()
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 })
  }
})
