// The batch benchmark's report: from the JavaScript figures (batch.json, of
// bench/batch.mjs) and the C++ program's (batch_cpp.json, Google Benchmark's
// JSON of bench/batch_bench.cpp), both of one run, it writes
//   batch.md   the tables the README quotes, and the goals with their marks;
//   batch.svg  the chart the README shows;
// and gives the goals grid that `npm run bench` prints last.
//
//   node bench/batch_report.mjs [--refresh | --out DIR]
// draws batch.md and batch.svg again from the JSON files in bench/results/
// (--refresh) or DIR (default build/bench-results/), without measuring.
// bench/batch.mjs imports it to report after measuring.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { axisTime, escapeXml } from './svg.mjs'

const dims = [384, 768, 1536]

// --- reading the C++ figures ------------------------------------------------------

// name -> the benchmark's entry: the median of its repetitions where there
// are several, else its one run.
export function cppFigures(report) {
  const by = new Map()
  if (!report) return by
  for (const b of report.benchmarks) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue
    // A benchmark timed on the wall clock carries "/real_time" in its name.
    by.set((b.run_name ?? b.name).replace(/\/real_time$/, ''), b)
  }
  return by
}

// Nanoseconds per pair, bytes per second, or undefined when not measured.
const perPair = (cpp, name) => (cpp.has(name) ? cpp.get(name).per_pair * 1e9 : undefined)
const bytesPerSecond = (cpp, name) => cpp.get(name)?.bytes_per_second

// --- the goals ------------------------------------------------------------------------

// Each check: its goal letter, what is compared, the goal's bound, and one
// value per dimension (undefined where it was not measured, null where the
// goal does not ask for that dimension). `atMost`: the value must not exceed
// the bound; otherwise it must reach it. `below`: strictly under it.
export function goals(js, report) {
  const cpp = cppFigures(report)
  const rowsOf = (job) => new Map((js?.rows ?? []).filter((r) => r.job.startsWith(job)).map((r) => [r.d, r]))
  const one = rowsOf('one query'), many = rowsOf('256 x')
  const ratio = (a, b) => (a === undefined || b === undefined ? undefined : a / b)
  const checks = []
  const check = (goal, what, bound, kind, values) => checks.push({ goal, what, bound, kind, values })
  const perD = (f, only = dims) => dims.map((d) => (only.includes(d) ? f(d) : null))

  for (const m of [64, 256]) {
    const batch = (metric, d) => perPair(cpp, `m2m/batch/${metric}/${m}/${d}`)
    const pairwise = (metric, d) => perPair(cpp, `m2m/pairwise/${metric}/${d}`)
    check('a', `inner, ${m} x 20,000: batch / OpenBLAS sgemm`, 1.05, 'atMost',
      perD((d) => ratio(batch('inner', d), perPair(cpp, `m2m/sgemm/${m}/${d}`))))
    check('a', `inner, ${m} x 20,000: batch / FAISS IndexFlatIP`, 1, 'below',
      perD((d) => ratio(batch('inner', d), perPair(cpp, `m2m/faiss_ip/${m}/${d}`))))
    check('a', `sqeuclidean, ${m} x 20,000: batch / FAISS IndexFlatL2`, 1, 'below',
      perD((d) => ratio(batch('sqeuclidean', d), perPair(cpp, `m2m/faiss_l2/${m}/${d}`))))
    for (const [metric, bound] of [['inner', 30], ['cosine', 30], ['sqeuclidean', 25]])
      check('a', `${metric}, ${m} x 20,000: pairwise loop / batch`, bound, 'atLeast',
        perD((d) => ratio(pairwise(metric, d), batch(metric, d))))
  }
  check('b', 'one query, packed, in cache: pairwise loop / batch', 18, 'atLeast',
    perD((d) => ratio(perPair(cpp, `one/pairwise/cache/${d}`), perPair(cpp, `one/packed/cache/${d}`))))
  check('b', 'one query, packed, from memory: bytes/s / streaming read\'s', 0.9, 'atLeast',
    perD((d) => ratio(bytesPerSecond(cpp, `one/packed/memory/${d}`), bytesPerSecond(cpp, `one/stream/memory/${d}`))))
  check('c', 'one query, plain rows, in cache: pairwise loop / batch', 6, 'atLeast',
    perD((d) => ratio(perPair(cpp, `one/pairwise/cache/${d}`), perPair(cpp, `one/rows/cache/${d}`))))
  check('c', 'one query, plain rows, from memory: pairwise loop / batch', 4, 'atLeast',
    perD((d) => ratio(perPair(cpp, `one/pairwise/memory/${d}`), perPair(cpp, `one/rows/memory/${d}`))))
  check('d', 'JS, 10 nearest of 1: fastest JS loop / Collection search', 10, 'atLeast',
    perD((d) => ratio(one.get(d)?.ns.jsLoop, one.get(d)?.ns.collection)))
  check('d', 'JS, 10 nearest of 1: a call per vector / Collection search', 4, 'atLeast',
    perD((d) => ratio(one.get(d)?.ns.callPerVector, one.get(d)?.ns.collection)))
  check('d', 'JS, 256 x 20,000: a call per pair / cdist', 40, 'atLeast',
    perD((d) => ratio(many.get(d)?.nsPerPair.callPerPair, many.get(d)?.nsPerPair.cdist)))
  check('e', 'JS, 256 x 20,000: cdist 1 thread / 8 threads', 5, 'atLeast',
    perD((d) => ratio(many.get(d)?.nsPerPair.cdist, many.get(d)?.nsPerPair.cdist8Threads)))
  // The all-core read bound is the C++ program's (every CPU the run may use);
  // kelvara's side is a search of the collection from memory on 8 threads.
  const allCore = bytesPerSecond(cpp, 'one/stream_all/memory/384')
  check('e', 'JS, 10 nearest of 1, 8 threads: all-core read bound / its bytes/s', 1.2, 'atMost',
    perD((d) => ratio(allCore, one.get(d) && one.get(d).gbPerSecond.eightThreads * 1e9)))
  for (const k of [1, 10, 100])
    check('f', `JS, 10 nearest of 1: search k = ${k} / distances alone`, 1.1, 'atMost',
      perD((d) => one.get(d)?.searchOverDistances[k]))
  check('f', 'JS, 256 x 20,000: search k = 10 / distances alone', 1.1, 'atMost',
    perD((d) => ratio(many.get(d)?.nsPerPair.collectionSearch10, many.get(d)?.nsPerPair.collectionDistances)))
  for (const kernel of ['inner_i8', 'sqeuclidean_i8', 'hamming_b8', 'jaccard_b8'])
    check('g', `${kernel}, 64 x 2,000: pairwise loop / batch`, 5, 'atLeast',
      perD((d) => ratio(perPair(cpp, `m2m_int/pairwise/${kernel}/${d}`), perPair(cpp, `m2m_int/batch/${kernel}/${d}`)), [384, 768]))
  for (const kernel of ['kullbackleibler_f32', 'jensenshannon_f32'])
    check('g', `${kernel}, 16 x 500: pairwise loop / batch`, 2, 'atLeast',
      perD((d) => ratio(perPair(cpp, `m2m_div/pairwise/${kernel}/${d}`), perPair(cpp, `m2m_div/batch/${kernel}/${d}`)), [384, 768]))
  for (const c of checks) {
    c.met = c.values.map((v) => (v === null || v === undefined ? v
      : c.kind === 'atMost' ? v <= c.bound : c.kind === 'below' ? v < c.bound : v >= c.bound))
  }
  return checks
}

const boundText = (c) => `${c.kind === 'atMost' ? '<=' : c.kind === 'below' ? '<' : '>='} ${c.bound}`

// One line per check: the mark and the ratio at each dimension, then the
// goal's bound. Marks: + met, ! missed, ? not measured in this run; blank:
// the goal does not ask for that dimension.
export function goalsGrid(checks, { quick } = {}) {
  const width = Math.max(...checks.map((c) => c.what.length))
  const cell = (v, met) => (v === null ? '' : v === undefined ? '?' : `${met ? '+' : '!'}${v.toFixed(2)}`).padStart(9)
  const lines = [
    'The batch goals in this run (d = 384, 768, 1536; one thread unless said). Each cell is the ratio the goal bounds.',
    'Marks: + goal met, ! goal missed, ? not measured in this run (a peer not installed, or left out); blank: no goal at that d.',
  ]
  if (quick) lines.push('--quick: shorter shapes (the one-query collections are 20,000 vectors, in cache); not for the goals.')
  lines.push('', `   ${'ratio'.padEnd(width)}${dims.map((d) => `d ${d}`.padStart(9)).join('')}  goal`)
  for (const c of checks)
    lines.push(`${c.goal}  ${c.what.padEnd(width)}${c.values.map((v, i) => cell(v, c.met[i])).join('')}  ${boundText(c)}`)
  const marks = checks.flatMap((c) => c.met).filter((m) => m === true || m === false)
  const missed = marks.filter((m) => !m).length
  const unmeasured = checks.flatMap((c) => c.values).filter((v) => v === undefined).length
  lines.push('', `${marks.length - missed} of ${marks.length} measured goals met, ${missed} missed` +
    `${unmeasured ? `, ${unmeasured} not measured` : ''}.`)
  return lines.join('\n')
}

// --- the tables ------------------------------------------------------------------------

function formatNs(ns) {
  if (ns === undefined) return '-'
  if (ns < 1000) return `${ns.toFixed(ns < 10 ? 2 : ns < 100 ? 1 : 0)} ns`
  if (ns < 1e6) return `${(ns / 1000).toFixed(ns < 1e4 ? 2 : 1)} µs`
  return `${(ns / 1e6).toFixed(ns < 1e7 ? 2 : ns < 1e8 ? 1 : 0)} ms`
}

// The series of the tables and the chart, in their order: [label, kind,
// value per d in ns]. kind: 'kelvara', 'kelvara-threads', 'kelvara-cpp',
// 'peer' (an inexact library), 'call' (a call per pair or vector), 'js'.
export function series(js, report) {
  const cpp = cppFigures(report)
  const rowsOf = (job) => new Map((js?.rows ?? []).filter((r) => r.job.startsWith(job)).map((r) => [r.d, r]))
  const one = rowsOf('one query'), many = rowsOf('256 x')
  const threads = js?.duckdbThreads ?? 8
  const perD = (f) => Object.fromEntries(dims.map((d) => [d, f(d)]))
  return {
    many: [
      ['kelvara cdist, 1 thread', 'kelvara', perD((d) => many.get(d)?.nsPerPair.cdist)],
      ['kelvara cdist, 8 threads', 'kelvara-threads', perD((d) => many.get(d)?.nsPerPair.cdist8Threads)],
      ['kelvara many_to_many (C++), 1 thread', 'kelvara-cpp', perD((d) => perPair(cpp, `m2m/batch/inner/256/${d}`))],
      ['OpenBLAS cblas_sgemm (C++), 1 thread', 'sgemm', perD((d) => perPair(cpp, `m2m/sgemm/256/${d}`))],
      ['FAISS IndexFlatIP search, k = 10 (C++), 1 thread', 'faiss', perD((d) => perPair(cpp, `m2m/faiss_ip/256/${d}`))],
      ['a kelvara inner call per pair', 'call', perD((d) => many.get(d)?.nsPerPair.callPerPair)],
      ['the pairwise kernel in a loop (C++)', 'pairwise-cpp', perD((d) => perPair(cpp, `m2m/pairwise/inner/${d}`))],
      [`DuckDB cross join, array_inner_product, ${threads} threads`, 'duckdb', perD((d) => many.get(d)?.nsPerPair.duckdbCrossJoin)],
    ],
    one: [
      ['kelvara Collection search, 1 thread', 'kelvara', perD((d) => one.get(d)?.ns.collection)],
      ['kelvara Collection searchAsync, 8 threads', 'kelvara-threads', perD((d) => one.get(d)?.ns.collection8Threads)],
      ['kelvara search of a flat Float32Array, 1 thread', 'kelvara-flat', perD((d) => one.get(d)?.ns.flat)],
      ['the fastest plain JavaScript loop (sums in doubles)', 'js', perD((d) => one.get(d)?.ns.jsLoop)],
      ['a kelvara inner call per vector', 'call', perD((d) => one.get(d)?.ns.callPerVector)],
      [`DuckDB ORDER BY array_inner_product LIMIT 10, ${threads} threads`, 'duckdb', perD((d) => one.get(d)?.ns.duckdbTop10)],
    ],
  }
}

function markdownTable(title, rows) {
  const lines = [`| ${title} | d = 384 | d = 768 | d = 1536 |`, '|---|---:|---:|---:|']
  for (const [label, kind, values] of rows) {
    const name = kind === 'kelvara' ? `**${label}**` : label
    lines.push(`| ${name} | ${dims.map((d) => formatNs(values[d])).join(' | ')} |`)
  }
  return lines.join('\n')
}

export function describeRun(js, cpp) {
  const m = js?.machine ?? {}
  const one = (l) => (l ? l[0].toFixed(1) : '?')
  return `${m.cpu ?? js?.cpu ?? '?'}, ${m.logicalCores ?? js?.cpus ?? '?'} logical cores` +
    `${m.affinity && m.affinity !== m.logicalCores ? ` (the run pinned to ${m.affinity} of them)` : ''}, ${m.os ?? '?'}, ` +
    `Node.js ${m.node ?? '?'}; ${(js?.date ?? '').slice(0, 16).replace('T', ' ')} UTC; load average (1 min) ` +
    `${cpp?.context?.load_avg ? `${one(cpp.context.load_avg)} as the C++ part began, ` : ''}` +
    `${one(m.loadStart)} and ${one(m.loadEnd)} at the start and end of the JavaScript part`
}

export function markdown(js, cpp) {
  const s = series(js, cpp)
  const checks = goals(js, cpp)
  return [
    `kelvara/batch, one run (${describeRun(js, cpp)}). Binary32, inner product; the JavaScript rows run in Node.js, ` +
    'the C++ rows in bench/batch_bench.cpp; medians.',
    '',
    markdownTable('256 queries x 20,000 vectors, all pairs: time per pair', s.many),
    '',
    markdownTable(`1 query, the 10 nearest of ${(js?.rows ?? []).find((r) => r.job.startsWith('one query'))?.n?.toLocaleString('en-US') ?? '100,000'} vectors: time per search`, s.one),
    '',
    '```',
    goalsGrid(checks, { quick: js?.quick }),
    '```',
    '',
  ].join('\n')
}

// --- the chart ---------------------------------------------------------------------------

const colours = {
  kelvara: '#c0392b',
  'kelvara-threads': '#e67e22',
  'kelvara-cpp': '#8e44ad',
  'kelvara-flat': '#e377c2',
  sgemm: '#2ca02c',
  faiss: '#17becf',
  call: '#7f7f7f',
  'pairwise-cpp': '#bcbd22',
  js: '#1f77b4',
  duckdb: '#8c564b',
}
const dashed = new Set(['call', 'pairwise-cpp'])

export function chart(js, cpp) {
  const s = series(js, cpp)
  const oneN = (js?.rows ?? []).find((r) => r.job.startsWith('one query'))?.n ?? 100000
  const panels = [
    { title: '256 queries x 20,000 vectors, all pairs', axis: 'time per pair, lower is better', rows: s.many },
    { title: `1 query, the 10 nearest of ${oneN.toLocaleString('en-US')} vectors`, axis: 'time per search, lower is better', rows: s.one },
  ]
  const panelW = 560, panelH = 360, left = 82, top = 30, right = 24, bottom = 52
  const legendLine = 16
  const legendTop = 70
  const legendH = Math.max(...panels.map((p) => p.rows.length)) * legendLine + 10
  const width = panels.length * panelW, height = legendTop + panelH + legendH + 16
  const out = []
  out.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="Helvetica, Arial, sans-serif" font-size="11">`)
  out.push(`<rect width="${width}" height="${height}" fill="white"/>`)
  out.push('<text x="12" y="20" font-size="14" font-weight="bold">kelvara/batch against the alternatives: binary32 inner product, time (median; lower is better) against dimension, both axes logarithmic</text>')
  // The run's description on two lines, split after the machine.
  const [machineText, ...whenText] = describeRun(js, cpp).split('; ')
  out.push(`<text x="12" y="38" fill="#555">${escapeXml(`${machineText}; one run, each panel on its own scale`)}</text>`)
  out.push(`<text x="12" y="54" fill="#555">${escapeXml(whenText.join('; '))}</text>`)
  const lx = (d) => (Math.log(d) - Math.log(dims[0])) / (Math.log(dims.at(-1)) - Math.log(dims[0]))
  panels.forEach((panel, p) => {
    const ox = p * panelW, oy = legendTop
    const w = panelW - left - right, h = panelH - top - bottom
    const times = panel.rows.flatMap(([, , v]) => dims.map((d) => v[d])).filter((t) => t !== undefined && t > 0)
    // Decades, with some room, so that no point sits on the frame.
    const yMin = 10 ** Math.floor(Math.log10(Math.min(...times) * 0.8))
    const yMax = 10 ** Math.ceil(Math.log10(Math.max(...times) * 1.25))
    const ly = (t) => (Math.log(t) - Math.log(yMin)) / (Math.log(yMax) - Math.log(yMin))
    // The dimensions sit inside the frame, not on its edges.
    const X = (d) => ox + left + (0.06 + 0.88 * lx(d)) * w
    const Y = (t) => oy + top + h - ly(t) * h
    out.push(`<text x="${ox + left}" y="${oy + 18}" font-size="13" font-weight="bold">${escapeXml(panel.title)}</text>`)
    out.push(`<rect x="${ox + left}" y="${oy + top}" width="${w}" height="${h}" fill="none" stroke="#ccc"/>`)
    for (let t = yMin; t <= yMax; t *= 10) {
      out.push(`<line x1="${ox + left}" y1="${Y(t).toFixed(1)}" x2="${ox + left + w}" y2="${Y(t).toFixed(1)}" stroke="#eee"/>`)
      out.push(`<text x="${ox + left - 4}" y="${(Y(t) + 4).toFixed(1)}" text-anchor="end" fill="#555">${axisTime(t)}</text>`)
    }
    const cy = oy + top + h / 2, cx = ox + 18
    out.push(`<text x="${cx}" y="${cy}" transform="rotate(-90 ${cx} ${cy})" text-anchor="middle" fill="#555">${escapeXml(panel.axis)}</text>`)
    for (const d of dims) {
      out.push(`<line x1="${X(d).toFixed(1)}" y1="${oy + top + h}" x2="${X(d).toFixed(1)}" y2="${oy + top + h + 3}" stroke="#999"/>`)
      out.push(`<text x="${X(d).toFixed(1)}" y="${oy + top + h + 15}" text-anchor="middle" fill="#555">${d}</text>`)
    }
    out.push(`<text x="${ox + left + w / 2}" y="${oy + top + h + 36}" text-anchor="middle" fill="#555">dimension (binary32 elements)</text>`)
    // Alternatives first, kelvara last, so that it is drawn on top. A series
    // measured at one dimension only is a dot.
    const ordered = [...panel.rows].sort((a, b) => (a[1] === 'kelvara') - (b[1] === 'kelvara'))
    for (const [label, kind, values] of ordered) {
      const at = dims.filter((d) => values[d] !== undefined)
      if (!at.length) continue
      const colour = colours[kind]
      const strokeWidth = kind === 'kelvara' ? 3 : 1.6
      const dash = dashed.has(kind) ? ' stroke-dasharray="5,3"' : ''
      if (at.length > 1) {
        const pts = at.map((d) => `${X(d).toFixed(1)},${Y(values[d]).toFixed(1)}`).join(' ')
        out.push(`<polyline points="${pts}" fill="none" stroke="${colour}" stroke-width="${strokeWidth}"${dash}><title>${escapeXml(label)}</title></polyline>`)
      }
      for (const d of at)
        out.push(`<circle cx="${X(d).toFixed(1)}" cy="${Y(values[d]).toFixed(1)}" r="${kind === 'kelvara' ? 3.5 : 2.5}" fill="${colour}"><title>${escapeXml(`${label}, d = ${d}: ${formatNs(values[d])}`)}</title></circle>`)
    }
    panel.rows.forEach(([label, kind, values], k) => {
      const y = oy + panelH + k * legendLine + 4
      const missing = dims.every((d) => values[d] === undefined)
      const dash = dashed.has(kind) ? ' stroke-dasharray="5,3"' : ''
      out.push(`<line x1="${ox + 14}" y1="${y - 4}" x2="${ox + 40}" y2="${y - 4}" stroke="${colours[kind]}" stroke-width="${kind === 'kelvara' ? 3 : 1.6}"${dash}/>`)
      out.push(`<text x="${ox + 46}" y="${y}"${kind === 'kelvara' ? ' font-weight="bold"' : ''}>${escapeXml(label + (missing ? ' (not measured in this run)' : ''))}</text>`)
    })
  })
  out.push('</svg>')
  return out.join('\n') + '\n'
}

// --- writing --------------------------------------------------------------------------------

export function readJson(file) {
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : undefined
}

// Writes batch.md and batch.svg to dir; returns the goals grid.
export function writeReport(dir, js, cpp) {
  fs.mkdirSync(dir, { recursive: true })
  fs.writeFileSync(path.join(dir, 'batch.md'), markdown(js, cpp))
  fs.writeFileSync(path.join(dir, 'batch.svg'), chart(js, cpp))
  return goalsGrid(goals(js, cpp), { quick: js?.quick })
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url))
  const outAt = process.argv.indexOf('--out')
  const dir = process.argv.includes('--refresh') ? path.join(here, 'results')
    : path.resolve(outAt > 0 ? process.argv[outAt + 1] : path.join(here, '..', 'build', 'bench-results'))
  const js = readJson(path.join(dir, 'batch.json'))
  if (!js) {
    console.error(`batch_report: no ${path.join(dir, 'batch.json')}; run node bench/batch.mjs first`)
    process.exit(1)
  }
  console.log(writeReport(dir, js, readJson(path.join(dir, 'batch_cpp.json'))))
}
