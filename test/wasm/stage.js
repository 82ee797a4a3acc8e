'use strict'

// A copy of the package as a user has it, in build-wasm/stage/<name>, with
// `addon` (if any) as its build/Release/kelvara.node and the given test
// folders beside it, so that require('kelvara') in those tests loads that
// file, or the WebAssembly build where it does not load. `leaveOut` names
// package files not to copy.
const fs = require('node:fs')
const path = require('node:path')
const { root, dirs } = require('./files.js')

function stagePackage(name, { addon = null, testDirs = [], leaveOut = [] } = {}) {
  const stage = path.join(dirs.stages, name)
  fs.rmSync(stage, { recursive: true, force: true })
  fs.mkdirSync(stage, { recursive: true })
  for (const entry of ['package.json', 'index.js', 'index.mjs', 'index.d.ts', 'implementation.js', 'wasm',
    'batch.js', 'batch.mjs', 'batch.d.ts', 'batch-front.js',
    path.join('scripts', 'build-tools.js')]) {
    if (leaveOut.includes(entry)) continue
    fs.cpSync(path.join(root, entry), path.join(stage, entry), {
      recursive: true, filter: (from) => !leaveOut.includes(path.relative(root, from)),
    })
  }
  if (addon) {
    fs.mkdirSync(path.join(stage, 'build', 'Release'), { recursive: true })
    fs.copyFileSync(addon, path.join(stage, 'build', 'Release', 'kelvara.node'))
  }
  for (const dir of testDirs) fs.cpSync(path.join(root, 'test', dir), path.join(stage, 'test', dir), { recursive: true })
  return stage
}

module.exports = { stagePackage }
