'use strict'

// Runs a WASI command module (a C++ test program built for WebAssembly) in
// Node's WASI, with the given arguments; its output goes to this process's
// standard output. Exits with the program's exit code. Started as a child
// process by the tests, each with a timeout, so a hang cannot hold them.
//
//   node test/wasm/wasi-run.js program.wasm [args...]
const fs = require('node:fs')
const { WASI } = require('node:wasi')

const [file, ...args] = process.argv.slice(2)
const wasi = new WASI({ version: 'preview1', args: [file, ...args], env: {}, returnOnExit: true })
const compiled = new WebAssembly.Module(fs.readFileSync(file))
const instance = new WebAssembly.Instance(compiled, wasi.getImportObject())
process.exitCode = wasi.start(instance)
