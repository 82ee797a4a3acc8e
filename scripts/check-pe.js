'use strict'

// Checks the Windows build of kelvara.node by reading its PE headers:
//
//   node scripts/check-pe.js [build-windows/kelvara.node]
//
// - a 64-bit x86-64 DLL whose export directory names "kelvara.node" and
//   lists one symbol, _register_kelvara_: a data pointer to code, among the
//   C++ static initialisers that the CRT runs at load (section .CRT$XCU);
// - one delay-import descriptor, for "node.exe", holding exactly the six
//   Node-API functions that the binding calls, each slot pointing at its
//   loading thunk until first use;
// - no ordinary import of node.exe, and ordinary imports of Windows system
//   DLLs only (libgcc and libstdc++ are linked in).
//
// GNU ld leaves the delay-import entry of the data directory empty (Windows
// does not read it), so when it is empty the descriptors are found by their
// shape: a 32-byte record whose attribute word is 1 (addresses are RVAs),
// whose name is a file name, whose handle slot is writable and whose name
// table lists named functions, one per filled address slot.
const fs = require('node:fs')
const path = require('node:path')

const expected = {
  exportName: 'kelvara.node',
  exports: ['_register_kelvara_'],
  host: 'node.exe',
  delayed: ['napi_create_double', 'napi_define_properties', 'napi_get_cb_info', 'napi_get_typedarray_info',
    'napi_module_register', 'napi_throw_error'],
}

// Windows' own libraries; anything else (libstdc++-6.dll, libgcc_s_seh-1.dll,
// libwinpthread-1.dll) would have to ship beside the addon.
const systemDll = /^(kernel32|msvcrt|ntdll|ucrtbase|advapi32|user32|api-ms-win-[a-z0-9-]+)\.dll$/i

const scnExecute = 0x20000000
const scnWrite = 0x80000000

function readPe(buffer) {
  const u16 = (o) => buffer.readUInt16LE(o)
  const u32 = (o) => buffer.readUInt32LE(o)
  const u64 = (o) => buffer.readBigUInt64LE(o)
  if (buffer.length < 0x40 || buffer.toString('latin1', 0, 2) !== 'MZ') throw new Error('not a PE file (no MZ header)')
  const pe = u32(0x3c)
  if (buffer.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error('not a PE file (no PE signature)')
  const coff = pe + 4
  const optional = coff + 20
  const header = {
    machine: u16(coff),
    characteristics: u16(coff + 18),
    magic: u16(optional),
  }
  if (header.magic !== 0x20b) return { header }
  const imageBase = u64(optional + 24)
  const directoryCount = u32(optional + 108)
  const directories = []
  for (let i = 0; i < directoryCount; ++i)
    directories.push({ rva: u32(optional + 112 + 8 * i), size: u32(optional + 116 + 8 * i) })
  const sections = []
  const table = optional + u16(coff + 16)
  for (let i = 0; i < u16(coff + 2); ++i) {
    const s = table + 40 * i
    sections.push({
      name: buffer.toString('latin1', s, s + 8).replace(/\0+$/, ''),
      va: u32(s + 12), virtualSize: u32(s + 8), rawSize: u32(s + 16), raw: u32(s + 20),
      flags: u32(s + 36),
    })
  }
  const sectionOf = (rva) => sections.find((s) => rva >= s.va && rva < s.va + Math.max(s.virtualSize, s.rawSize))
  // The file offset of `size` bytes at `rva`, or -1 where the file holds none.
  const offset = (rva, size = 1) => {
    const s = sectionOf(rva)
    if (!s || rva - s.va + size > s.rawSize) return -1
    return s.raw + (rva - s.va)
  }
  const string = (rva, max = 256) => {
    const o = offset(rva)
    if (o < 0) return null
    const end = buffer.indexOf(0, o)
    if (end < 0 || end - o > max) return null
    return buffer.toString('latin1', o, end)
  }
  return { header, imageBase, directories, directoryTable: optional + 112, sections, sectionOf, offset, string, u32, u64 }
}

// The function names of a name table (64-bit thunks), or null if it is not
// one: ordinals, names that are no identifiers, or no terminating zero.
function nameTable(pe, rva) {
  const names = []
  for (let i = 0; i < 4096; ++i) {
    const o = pe.offset(rva + 8 * i, 8)
    if (o < 0) return null
    const entry = pe.u64(o)
    if (entry === 0n) return names
    if (entry >= 0x80000000n) return null
    const name = pe.string(Number(entry) + 2)
    if (name === null || !/^[A-Za-z_][A-Za-z0-9_@?$]*$/.test(name)) return null
    names.push(name)
  }
  return null
}

function readExports(pe) {
  const dir = pe.directories[0]
  if (!dir || dir.size === 0) return null
  const o = pe.offset(dir.rva, 40)
  if (o < 0) return null
  const functionCount = pe.u32(o + 20)
  const nameCount = pe.u32(o + 24)
  const names = []
  for (let i = 0; i < nameCount; ++i) {
    const nameRva = pe.u32(pe.offset(pe.u32(o + 32) + 4 * i, 4))
    const ordinal = pe.u32(pe.offset(pe.u32(o + 36) + 2 * i, 2)) & 0xffff
    const target = pe.u32(pe.offset(pe.u32(o + 28) + 4 * ordinal, 4))
    names.push({ name: pe.string(nameRva), rva: target, forwarded: target >= dir.rva && target < dir.rva + dir.size })
  }
  return { name: pe.string(pe.u32(o + 12)), functionCount, names }
}

function readImports(pe) {
  const dir = pe.directories[1]
  const imports = []
  if (!dir || dir.size === 0) return imports
  for (let d = dir.rva; ; d += 20) {
    const o = pe.offset(d, 20)
    if (o < 0) break
    const [lookup, , , name, iat] = [0, 4, 8, 12, 16].map((k) => pe.u32(o + k))
    if (lookup === 0 && name === 0 && iat === 0) break
    imports.push({ dll: pe.string(name), functions: nameTable(pe, lookup || iat) ?? [] })
  }
  return imports
}

// One delay-import descriptor at file offset `o`, or null if the 32 bytes
// there are not one.
function delayDescriptor(pe, o) {
  const [attributes, nameRva, handleRva, iatRva, intRva] = [0, 4, 8, 12, 16].map((k) => pe.u32(o + k))
  if (attributes !== 1 || nameRva === 0 || handleRva === 0 || iatRva === 0 || intRva === 0) return null
  const dll = pe.string(nameRva, 64)
  if (dll === null || !/^[\x21-\x7e]+\.[A-Za-z0-9]+$/.test(dll)) return null
  const handle = pe.sectionOf(handleRva)
  if (!handle || !(handle.flags & scnWrite)) return null
  const functions = nameTable(pe, intRva)
  if (functions === null || functions.length === 0) return null
  // Until first use each address slot holds the address of its loading
  // thunk, which calls the delay-load helper.
  const slots = []
  for (let i = 0; i < functions.length; ++i) {
    const so = pe.offset(iatRva + 8 * i, 8)
    if (so < 0) return null
    slots.push(pe.u64(so))
  }
  const thunksInCode = slots.every((va) => {
    const s = va > pe.imageBase ? pe.sectionOf(Number(va - pe.imageBase)) : null
    return Boolean(s && s.flags & scnExecute)
  })
  return { dll, nameRva, iatRva, functions, thunksInCode }
}

function readDelayImports(pe) {
  const dir = pe.directories[13]
  const found = []
  if (dir && dir.size !== 0) {
    for (let d = dir.rva; ; d += 32) {
      const o = pe.offset(d, 32)
      const descriptor = o < 0 ? null : delayDescriptor(pe, o)
      if (!descriptor) break
      found.push({ ...descriptor, rva: d })
    }
    return { source: 'the data directory', descriptors: found }
  }
  for (const s of pe.sections) {
    for (let at = 0; at + 32 <= s.rawSize; at += 4) {
      const descriptor = delayDescriptor(pe, s.raw + at)
      if (descriptor) found.push({ ...descriptor, rva: s.va + at, section: s.name })
    }
  }
  return { source: 'a scan of the sections (the data directory entry is empty)', descriptors: found }
}

// The CRT runs the C++ static initialisers from __xc_a to __xc_z, the null
// entries of .CRT$XCA and .CRT$XCZ; the linker sorts the .CRT$X* groups by
// name, so that range opens the section: a null pointer, the initialisers
// (.CRT$XCU), a null pointer. Whether the 8 bytes at `rva` are one of them.
function inCxxInitialisers(pe, section, rva) {
  const at = rva - section.va
  if (at < 8 || at % 8 !== 0 || pe.u64(section.raw) !== 0n) return false
  for (let k = 8; k + 8 <= section.rawSize; k += 8) {
    if (pe.u64(section.raw + k) === 0n) return at < k
  }
  return false
}

// Every fact the checks rest on, and the list of what is wrong (empty when
// the file is as it must be).
function checkPe(buffer) {
  const problems = []
  const pe = readPe(buffer)
  if (pe.header.machine !== 0x8664) problems.push(`machine is 0x${pe.header.machine.toString(16)}, not x86-64 (0x8664)`)
  if (pe.header.magic !== 0x20b) {
    problems.push('not a PE32+ (64-bit) image')
    return { problems }
  }
  if (!(pe.header.characteristics & 0x2000)) problems.push('the file is not marked as a DLL')

  const exported = readExports(pe)
  if (!exported) {
    problems.push('no export directory')
  } else {
    if (exported.name !== expected.exportName)
      problems.push(`the export directory names ${JSON.stringify(exported.name)}, not "${expected.exportName}"`)
    const names = exported.names.map((e) => e.name)
    if (exported.functionCount !== 1 || JSON.stringify(names) !== JSON.stringify(expected.exports))
      problems.push(`exports ${exported.functionCount} function(s) named ${JSON.stringify(names)}, ` +
        `not exactly ${JSON.stringify(expected.exports)}`)
    for (const e of exported.names) {
      const s = pe.sectionOf(e.rva)
      if (e.forwarded) { problems.push(`${e.name} is a forwarder`); continue }
      if (!s || s.name !== '.CRT') problems.push(`${e.name} is in section ${s?.name}, not the static-initialiser table .CRT`)
      else if (!inCxxInitialisers(pe, s, e.rva)) problems.push(`${e.name} is in .CRT but not among the C++ initialisers`)
      if (s && s.flags & scnExecute) problems.push(`${e.name} is code, not a data pointer`)
      const o = pe.offset(e.rva, 8)
      const target = o < 0 ? 0n : pe.u64(o)
      const code = target > pe.imageBase ? pe.sectionOf(Number(target - pe.imageBase)) : null
      if (!code || !(code.flags & scnExecute)) problems.push(`${e.name} does not hold a pointer to code`)
    }
  }

  const imports = readImports(pe)
  for (const i of imports) {
    if (String(i.dll).toLowerCase() === expected.host) problems.push(`an ordinary import of ${i.dll}: ${i.functions.join(', ')}`)
    else if (!systemDll.test(String(i.dll))) problems.push(`imports ${i.dll}, which is no Windows system DLL`)
  }

  const delay = readDelayImports(pe)
  const forHost = delay.descriptors.filter((d) => d.dll.toLowerCase() === expected.host)
  for (const d of delay.descriptors)
    if (d.dll.toLowerCase() !== expected.host) problems.push(`a delayed import of ${d.dll}: ${d.functions.join(', ')}`)
  if (forHost.length !== 1) {
    problems.push(`${forHost.length} delay-import descriptors for ${expected.host}, not one`)
  } else {
    const [d] = forHost
    if (d.dll !== expected.host) problems.push(`the delayed imports name ${JSON.stringify(d.dll)}, not "${expected.host}"`)
    const got = [...d.functions].sort()
    if (JSON.stringify(got) !== JSON.stringify(expected.delayed))
      problems.push(`the delayed imports from ${d.dll} are ${JSON.stringify(d.functions)}, ` +
        `not exactly ${JSON.stringify(expected.delayed)}`)
    if (!d.thunksInCode) problems.push(`the delayed address slots of ${d.dll} do not all point at loading thunks`)
  }

  return {
    problems,
    exported,
    imports,
    delayImports: delay.descriptors,
    delaySource: delay.source,
    sections: pe.sections.map((s) => s.name),
  }
}

module.exports = { checkPe, readPe, readDelayImports, expected }

if (require.main === module) {
  const file = process.argv[2] || path.join(__dirname, '..', 'build-windows', 'kelvara.node')
  const report = checkPe(fs.readFileSync(file))
  console.log(`${file}:`)
  if (report.exported)
    console.log(`  export directory "${report.exported.name}": ${report.exported.names.map((e) => e.name).join(', ')}`)
  for (const i of report.imports ?? []) console.log(`  imports ${i.dll} (${i.functions.length} functions)`)
  for (const d of report.delayImports ?? [])
    console.log(`  delay-imports ${d.dll}: ${d.functions.join(', ')}${d.section ? ` (descriptor in ${d.section})` : ''}`)
  if (report.delaySource) console.log(`  delay imports found by ${report.delaySource}`)
  if (report.problems.length) {
    for (const p of report.problems) console.error(`  PROBLEM: ${p}`)
    process.exit(1)
  }
  console.log('  the PE file is as it must be')
}
