// What the benchmarks' SVG charts share (bench/javascript.mjs, bench/batch_report.mjs).

export function escapeXml(s) {
  return String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

// A gridline's label on a logarithmic time axis: a power of ten of nanoseconds.
export function axisTime(ns) {
  if (ns < 1000) return `${ns} ns`
  if (ns < 1e6) return `${ns / 1000} µs`
  return `${ns / 1e6} ms`
}
