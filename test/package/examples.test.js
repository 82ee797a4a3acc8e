'use strict'

// The programs in examples/ run as a user runs them (`node examples/NAME.mjs`,
// importing 'kelvara') and find what they say they find. Their data is
// seeded and the distances are defined to the bit, so the answers are fixed;
// their timings are printed, never checked.
const test = require('node:test')
const assert = require('node:assert/strict')
const path = require('node:path')
const { spawnSync } = require('node:child_process')

const root = path.join(__dirname, '..', '..')

function run(name) {
  const result = spawnSync(process.execPath, [path.join('examples', name)], { cwd: root, encoding: 'utf8', timeout: 120_000 })
  if (result.error) assert.fail(`node examples/${name}: did not finish within 120 s (${result.error.message})`)
  assert.equal(result.status, 0, `${name} failed:\n${result.stdout}${result.stderr}`)
  assert.match(result.stdout, /ms for \d+ distances, \d+ ns each/)
  return result.stdout.split('\n')
}

test('nearest-neighbours finds the vector the query was perturbed from first', () => {
  const lines = run('nearest-neighbours.mjs')
  assert.match(lines[1], /^\s+vector 12345\s+cosine distance 0\.00/)
  assert.equal(lines.filter((line) => /^\s+vector/.test(line)).length, 5)
})

test('binary-codes finds the code and its three near-duplicates, at their Hamming distances', () => {
  const found = run('binary-codes.mjs').filter((line) => /^\s+code/.test(line)).map((line) => line.trim().split(/\s+/))
  assert.deepEqual(found.map(([, id, bits]) => [Number(id), Number(bits)]), [[150, 3], [4242, 0], [31337, 7], [99000, 12]])
})

test('int8-quantised ranks the perturbed vector first in both formats and reports the agreement', () => {
  const lines = run('int8-quantised.mjs')
  assert.match(lines[1], /^\s+777 \S+\s+777 /)
  assert.match(lines.join('\n'), /\d+ of the 10 nearest agree/)
  assert.match(lines.join('\n'), /^int8 .* ns each$/m)
})
