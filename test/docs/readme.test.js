'use strict'

// What the README and docs/ show is what the package does. Every ```js
// example line that states its outcome is run and checked:
//
//   EXPRESSION   // → VALUE            the expression's value is VALUE (Object.is)
//   EXPRESSION   // throws "MESSAGE"   it throws an Error with exactly MESSAGE
//   console.log(EXPRESSION)   // prints TEXT   console.log would print TEXT
//
// Each example block runs in a scope of its own in which kelvara's seven
// functions are already bound (as after the README's first example), so a
// block may use them without requiring them again. Beside the examples: the
// sample install-failure message is the one the install step prints, and the
// tables of benchmark figures are those of the committed run in bench/results/.
const { describe, test } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const path = require('node:path')
const util = require('node:util')
const { createRequire } = require('node:module')
const { spawnSync } = require('node:child_process')

const root = path.join(__dirname, '..', '..')
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8')
const documents = ['README.md', ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)]

// The ```js blocks of a Markdown text, with the line number of each line.
// Fences may be indented (a block inside a list item); the indentation is
// taken off the block's lines.
function jsBlocks(text) {
  const blocks = []
  let block = null
  text.split('\n').forEach((line, index) => {
    const fence = /^(\s*)```(\w*)\s*$/.exec(line)
    if (fence && !block) {
      block = { lang: fence[2], indent: fence[1].length, start: index + 1, lines: [] }
    } else if (fence && block) {
      if (block.lang === 'js') blocks.push(block)
      block = null
    } else if (block) {
      block.lines.push({ number: index + 1, code: line.slice(Math.min(block.indent, line.search(/\S|$/))) })
    }
  })
  return blocks
}

const valueMark = /^(?<code>.*\S)\s+\/\/ → (?<expected>.+)$/
const throwsMark = /^(?<code>.*\S)\s+\/\/ throws "(?<message>.*)"$/
const printsMark = /^console\.log\((?<code>.*)\)\s+\/\/ prints (?<text>.+)$/

// A block as the body of a function whose checks record what they find.
function program(block) {
  const body = block.lines.map(({ number, code }) => {
    let m
    if ((m = printsMark.exec(code))) return `__prints(${number}, () => (${m.groups.code}), ${JSON.stringify(m.groups.text)})`
    if ((m = throwsMark.exec(code))) return `__throws(${number}, () => { ${m.groups.code} }, ${JSON.stringify(m.groups.message)})`
    if ((m = valueMark.exec(code))) return `__value(${number}, () => (${m.groups.code}), () => (${m.groups.expected}), ${JSON.stringify(m.groups.expected)})`
    return code
  })
  return `const { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon } = require('kelvara')\n{\n${body.join('\n')}\n}`
}

function checks(file) {
  const found = []
  const where = (line) => `${file}:${line}`
  return {
    found,
    __value(line, actual, expected, text) {
      const got = actual(), want = expected()
      found.push(line)
      if (typeof want === 'object' && want !== null) assert.deepEqual(got, want, `${where(line)}: the text says ${text}`)
      else assert.ok(Object.is(got, want), `${where(line)}: gives ${util.inspect(got)}, the text says ${text}`)
    },
    __throws(line, call, message) {
      found.push(line)
      assert.throws(call, (error) => {
        assert.equal(error.constructor, Error, `${where(line)}: throws ${error.constructor.name}, not Error`)
        assert.equal(error.message, message, `${where(line)}: the message`)
        return true
      }, `${where(line)}: throws nothing`)
    },
    __prints(line, value, text) {
      found.push(line)
      assert.equal(util.format(value()), text, `${where(line)}: prints`)
    },
  }
}

for (const file of documents) {
  const blocks = jsBlocks(read(file))
  if (!blocks.length) continue
  describe(`${file}: the examples give what the text says`, () => {
    for (const block of blocks) {
      const marked = block.lines.filter(({ code }) => valueMark.test(code) || throwsMark.test(code) || printsMark.test(code))
      if (!marked.length) continue
      test(`the example at line ${block.start}`, { timeout: 120_000 }, () => {
        const c = checks(file)
        const run = new Function('require', '__value', '__throws', '__prints', program(block))
        run(createRequire(path.join(root, file)), c.__value, c.__throws, c.__prints)
        assert.deepEqual(c.found, marked.map(({ number }) => number), `${file}: every marked line of the block was checked`)
      })
    }
  })
}

test('the README has examples to check, and they state values, errors and output', () => {
  const lines = jsBlocks(read('README.md')).flatMap((b) => b.lines.map(({ code }) => code))
  assert.ok(lines.some((code) => valueMark.test(code)))
  assert.ok(lines.some((code) => throwsMark.test(code)))
  assert.ok(lines.some((code) => printsMark.test(code)))
})

test('the sample message of a build from source without the tools is what the command prints', { timeout: 60_000 }, () => {
  // The README's sample: a platform without a prebuilt binary, with nothing
  // but node and sh on PATH. The build command runs here with that platform
  // in place of this one and such a PATH; it names itself by its path in the
  // package, which a user sees under node_modules/kelvara.
  const readme = read('README.md')
  const sample = readme.split('\n').filter((line) => /^ {4}kelvara: /.test(line)).map((line) => line.slice(4))
  assert.ok(sample.length > 0, 'the README shows the message')
  const platform = /building from source on (\S+)-(\S+) needs tools/.exec(sample[0])
  assert.ok(platform, `the sample's first line names a platform: ${sample[0]}`)
  const bare = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'kelvara-readme-'))
  try {
    fs.symlinkSync(process.execPath, path.join(bare, 'node'))
    fs.symlinkSync('/bin/sh', path.join(bare, 'sh'))
    const pretend = `Object.defineProperty(process, 'platform', { value: ${JSON.stringify(platform[1])} });` +
      `Object.defineProperty(process, 'arch', { value: ${JSON.stringify(platform[2])} });` +
      `require(${JSON.stringify(path.join(root, 'scripts', 'build-from-source.js'))})`
    const result = spawnSync(process.execPath, ['-e', pretend], {
      cwd: root, env: { PATH: bare, HOME: process.env.HOME ?? bare }, encoding: 'utf8', timeout: 30_000,
    })
    assert.equal(result.error, undefined, 'the build command finished within 30 s')
    assert.equal(result.status, 1, `the build command should fail:\n${result.stdout}${result.stderr}`)
    const printed = `${result.stdout}${result.stderr}`.split('\n').filter((line) => line.startsWith('kelvara: '))
      .map((line) => line.split(path.join(root, 'scripts')).join('node_modules/kelvara/scripts'))
    assert.deepEqual(sample, printed)
  } finally {
    fs.rmSync(bare, { recursive: true, force: true })
  }
})

// The Markdown tables of a text, each as its lines.
function tables(text) {
  const out = []
  let current = null
  for (const line of text.split('\n')) {
    if (line.startsWith('|')) (current ??= []).push(line.trim())
    else if (current) out.push(current), (current = null)
  }
  if (current) out.push(current)
  return out
}

test('the benchmark tables quoted are those of the committed run', () => {
  const javascript = tables(read('bench/results/javascript.md'))
  const kernels = tables(read('bench/results/kernels.md'))
  const readme = tables(read('README.md'))
  const performance = tables(read('docs/performance.md'))
  const normal = (rows) => rows.map((row) => row.replace(/\s*\|\s*/g, '|').replace(/\|-+:?(?=\|)/g, '|-'))
  const quoted = (where, table) => where.some((t) => normal(t).join('\n') === normal(table).join('\n'))
  assert.ok(quoted(readme, javascript[0]), 'the README quotes bench/results/javascript.md (the times) as it stands')
  assert.ok(quoted(readme, javascript.at(-1)), 'the README quotes bench/results/javascript.md (the conversions) as it stands')
  assert.ok(quoted(performance, kernels[0]), 'docs/performance.md quotes bench/results/kernels.md as it stands')
})

test('the batch figures quoted are those of the committed run', () => {
  // bench/results/batch.md: the all-pairs table, the one-query table, then
  // the goals grid in a code block.
  const batch = read('bench/results/batch.md')
  const [allPairs, oneQuery] = tables(batch)
  assert.ok(allPairs && oneQuery, 'bench/results/batch.md has its two tables')
  const normal = (rows) => rows.map((row) => row.replace(/\s*\|\s*/g, '|').replace(/\|-+:?(?=\|)/g, '|-'))
  const readme = tables(read('README.md'))
  const quoted = (table) => readme.some((t) => normal(t).join('\n') === normal(table).join('\n'))
  assert.ok(quoted(allPairs), 'the README quotes bench/results/batch.md (all pairs) as it stands')
  assert.ok(quoted(oneQuery), 'the README quotes bench/results/batch.md (one query) as it stands')
  // The run's description (machine, date, load) is the table's caption.
  const caption = batch.split('\n')[0]
  const when = /; (\d{4}-\d\d-\d\d \d\d:\d\d) UTC; load average \(1 min\) ([^)]*)\)/.exec(caption)
  assert.ok(when, `bench/results/batch.md says when the run was and its load: ${caption}`)
  assert.ok(read('README.md').includes(when[1]), `the README names the run of ${when[1]} UTC`)
  const grid = /```\n([^]*?)\n```/.exec(batch)
  assert.ok(grid, 'bench/results/batch.md has the goals grid')
  // The prose about the run: every time it quotes is one of the tables',
  // and the count of goals met is the grid's.
  const readmeText = read('README.md')
  const section = /## Many vectors at once\n([^]*?)\n## /.exec(readmeText)?.[1] ?? ''
  const times = [...section.matchAll(/\d+(?:\.\d+)? (?:ns|µs|ms)\b/g)].map((m) => m[0])
  assert.ok(times.length > 0, 'the README\'s Many vectors at once quotes times of the run')
  for (const t of times) assert.ok(batch.includes(`| ${t} |`), `the README's Many vectors at once quotes ${t}, which bench/results/batch.md does not have`)
  const met = /^(\d+) of (\d+) measured goals met/m.exec(grid[1])
  assert.ok(met && readmeText.includes(`${met[1]} of ${met[2]} here`), `the README says ${met?.[1]} of ${met?.[2]} goals were met`)
  const indented = (text) => text.split('\n').map((line) => (line ? `    ${line}` : '')).join('\n')
  assert.ok(read('docs/performance.md').includes(indented(grid[1])), 'docs/performance.md quotes the goals of bench/results/batch.md as they stand')
})

test('the chart is linked where npm\'s page shows it: the committed file, by a URL of the repository', () => {
  // npm's page shows the README alone, so the image is linked by an absolute
  // URL of the repository's raw files, to the committed chart.
  const manifest = JSON.parse(read('package.json'))
  const repository = typeof manifest.repository === 'string' ? manifest.repository : manifest.repository?.url
  const [, owner, name] = /github\.com[/:]([^/]+)\/([^/.]+)/.exec(repository ?? 'https://github.com/kelvara/kelvara') ?? []
  assert.ok(owner && name, `package.json's repository names a GitHub repository: ${repository}`)
  const images = [...read('README.md').matchAll(/!\[[^\]]*\]\(([^)]+)\)/g)].map((m) => m[1])
  assert.ok(images.length > 0, 'the README shows the chart')
  for (const url of images) {
    const m = new RegExp(`^https://raw\\.githubusercontent\\.com/${owner}/${name}/HEAD/(.+)$`).exec(url)
    assert.ok(m, `${url} is a raw URL of ${owner}/${name}`)
    assert.ok(fs.existsSync(path.join(root, m[1])), `${m[1]} is in the repository`)
  }
})
