'use strict'

// The built Windows file itself, read from its PE headers (scripts/check-pe.js):
// its one export and the export directory's name, the delayed imports from
// node.exe and the ordinary imports. Each check is also shown to catch the
// fault it is there for, on a copy of the file with that fault patched in.
const test = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const { checkPe, readPe, readDelayImports, expected } = require('../../scripts/check-pe.js')
const { files, missingPieces } = require('./wine.js')

const skip = missingPieces().length ? `run \`npm run test:windows\` first (missing: ${missingPieces().join(', ')})` : false

function load(file = files.addon) {
  return fs.readFileSync(file)
}

// Overwrites the one occurrence of `from` with `to`, of the same length.
function replaceOnce(buffer, from, to) {
  assert.equal(Buffer.byteLength(from, 'latin1'), Buffer.byteLength(to, 'latin1'))
  const at = buffer.indexOf(from, 0, 'latin1')
  assert.ok(at >= 0, `${JSON.stringify(from)} is in the file`)
  assert.equal(buffer.indexOf(from, at + 1, 'latin1'), -1, `${JSON.stringify(from)} is in the file once`)
  buffer.write(to, at, 'latin1')
  return buffer
}

test('the built file has the one export, the export directory name and exactly the six delayed imports', { skip }, () => {
  for (const file of [files.addon, files.addonWithoutHook]) {
    const report = checkPe(load(file))
    assert.deepEqual(report.problems, [], file)
    assert.equal(report.exported.name, 'kelvara.node')
    assert.deepEqual(report.exported.names.map((e) => e.name), ['_register_kelvara_'])
    assert.equal(report.delayImports.length, 1)
    assert.equal(report.delayImports[0].dll, 'node.exe')
    assert.deepEqual([...report.delayImports[0].functions].sort(), expected.delayed)
    assert.ok(report.imports.length > 0)
    assert.ok(report.imports.every((i) => i.dll.toLowerCase() !== 'node.exe'))
  }
})

test('GNU ld leaves the delay-import directory entry empty; a filled one is read the same', { skip }, () => {
  const buffer = load()
  const pe = readPe(buffer)
  assert.deepEqual(pe.directories[13], { rva: 0, size: 0 })
  const [descriptor] = readDelayImports(pe).descriptors
  buffer.writeUInt32LE(descriptor.rva, pe.directoryTable + 8 * 13)
  buffer.writeUInt32LE(64, pe.directoryTable + 8 * 13 + 4)
  const report = checkPe(buffer)
  assert.match(report.delaySource, /data directory/)
  assert.deepEqual(report.problems, [])
  assert.deepEqual(report.delayImports.map((d) => d.functions), [descriptor.functions])
})

test('each check finds the fault it is there for', { skip }, () => {
  const cases = [
    ['another export directory name', (b) => replaceOnce(b, 'kelvara.node\0', 'kelvarb.node\0'),
      /export directory names "kelvarb\.node"/],
    ['another exported name', (b) => replaceOnce(b, '_register_kelvara_\0', '_register_kelvarb_\0'),
      /exports 1 function\(s\) named \["_register_kelvarb_"\]/],
    ['a seventh, different delayed import', (b) => replaceOnce(b, 'napi_throw_error\0', 'napi_throw_errox\0'),
      /delayed imports from node\.exe are .*napi_throw_errox/],
    ['delayed imports from another library', (b) => {
      const pe = readPe(b)
      const [descriptor] = readDelayImports(pe).descriptors
      b.write('nodf.exe', pe.offset(descriptor.nameRva), 'latin1')
      return b
    }, /0 delay-import descriptors for node\.exe/],
    ['an ordinary import of node.exe', (b) => replaceOnce(b, 'msvcrt.dll\0', 'node.exe\0\0\0'),
      /an ordinary import of node\.exe/],
    ['a DLL that is not Windows\' own', (b) => replaceOnce(b, 'KERNEL32.dll\0', 'libgcc_s.dll\0'),
      /imports libgcc_s\.dll, which is no Windows system DLL/],
    ['the export moved out of the static-initialiser table', (b) => {
      const pe = readPe(b)
      const dir = pe.offset(pe.directories[0].rva, 40)
      const text = pe.sections.find((s) => s.name === '.text')
      b.writeUInt32LE(text.va + 16, pe.offset(pe.u32(dir + 28), 4))
      return b
    }, /_register_kelvara_ is in section \.text, not the static-initialiser table \.CRT/],
    ['the export moved to the C initialisers that follow the C++ ones', (b) => {
      const pe = readPe(b)
      const dir = pe.offset(pe.directories[0].rva, 40)
      const crt = pe.sections.find((s) => s.name === '.CRT')
      // .CRT: null, the C++ initialisers, null, then the C initialisers' group.
      let end = 8
      while (pe.u64(crt.raw + end) !== 0n) end += 8
      b.writeUInt32LE(crt.va + end + 16, pe.offset(pe.u32(dir + 28), 4))
      return b
    }, /_register_kelvara_ is in \.CRT but not among the C\+\+ initialisers/],
    ['a delayed address slot already bound', (b) => {
      const pe = readPe(b)
      const [descriptor] = readDelayImports(pe).descriptors
      b.writeBigUInt64LE(0x7ff000001000n, pe.offset(descriptor.iatRva, 8))
      return b
    }, /do not all point at loading thunks/],
  ]
  for (const [fault, patch, complaint] of cases) {
    const { problems } = checkPe(patch(load()))
    assert.ok(problems.some((p) => complaint.test(p)), `${fault}: ${JSON.stringify(problems)}`)
  }
})
