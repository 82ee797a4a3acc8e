'use strict'

// The WebAssembly build of kelvara, from the same CMakeLists.txt through
// cmake/wasm32-wasi.cmake (Debian's clang-14, lld-14, wasi-libc and
// libc++-14-dev-wasm32).
//
//   npm run build:wasm   builds build-wasm/module/kelvara.wasm and
//                        kelvara_batch.wasm and writes what the package ships
//                        of them into wasm/: kelvara.wasm, kelvara.wasm.mjs
//                        (its bytes, for kelvara/wasm), binding.cjs (the
//                        CommonJS copy of binding.mjs); kelvara_batch.wasm,
//                        kelvara_batch.wasm.mjs (for kelvara/wasm/batch) and
//                        the ES module copies of the batch entry's CommonJS
//                        sources, batch-front.mjs and batch-binding.mjs
//   npm run test:wasm    builds it with the WebAssembly test programs (in the
//                        same folder) and a native build of the same sources
//                        (build/, npm test's), then runs test/wasm/
//
// The build refuses a module that imports anything, a kelvara.wasm larger
// than 32 KB and a kelvara_batch.wasm larger than 384 KB.
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const { step, onPath, scriptSteps, referenceBuild, testConcurrency } = require('./step.js')

const { root, dirs } = require('../test/wasm/files.js')

const toolchain = path.join(root, 'cmake', 'wasm32-wasi.cmake')
const jobs = String(Math.min(8, Math.max(2, os.availableParallelism?.() ?? 2)))
// The largest each module may be: kelvara.wasm is what every page of the
// seven functions loads; the batch module, with an instance of the batch
// forms in SIMD128 lanes for each of the five types (about 300 KB, 47 KB
// gzipped), is for pages that search.
const largest = { 'kelvara.wasm': 32 * 1024, 'kelvara_batch.wasm': 384 * 1024 }

const { fail, run } = scriptSteps('wasm', root)


function cmakeBuild(dir, settings) {
  console.log(`\n== ${path.relative(root, dir)}`)
  run('cmake', ['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', ...settings])
  run('cmake', ['--build', dir, '--parallel', jobs])
}

function wasmBuild(dir, settings = []) {
  const missing = ['clang++-14', 'wasm-ld', 'cmake'].filter((t) => !onPath(t))
  if (!fs.existsSync('/usr/lib/wasm32-wasi/libc.a')) missing.push('wasi-libc')
  if (!fs.existsSync('/usr/lib/wasm32-wasi/libc++.a')) missing.push('libc++-14-dev-wasm32')
  if (missing.length)
    fail(`missing ${missing.join(', ')}: apt-get install clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 ` +
      'libc++abi-14-dev-wasm32 libclang-rt-14-dev-wasm32 cmake')
  cmakeBuild(dir, [`-DCMAKE_TOOLCHAIN_FILE=${toolchain}`, '-DKELVARA_BUILD_ADDON=OFF', ...settings])
}

// The CommonJS copy of binding.mjs: the same text, its one export statement
// turned into an assignment to module.exports.
function commonJsOf(source) {
  const exportLine = /^export \{ ([\w, ]+) \}\n$/m
  const match = exportLine.exec(source)
  if (!match || source.match(/^export /gm).length !== 1)
    fail('wasm/binding.mjs must end with its one export statement, `export { ... }`')
  return `'use strict'\n\n// Written by scripts/wasm.js from binding.mjs; edit that file.\n` +
    source.replace(exportLine, `module.exports = { ${match[1]} }\n`)
}

// The ES module copy of a CommonJS source of the batch entry (batch-front.js,
// wasm/batch-binding.cjs, which batch.js requires without any build): the
// same text, its one module.exports statement turned into an export
// statement. They need no Node built-in and no require().
function esModuleOf(source, name) {
  const exportLine = /^module\.exports = \{ ([\w, ]+) \}\n$/m
  const match = exportLine.exec(source)
  if (!match || source.match(/^module\.exports/gm).length !== 1 || /\brequire\(['"`]/.test(source))
    fail(`${name} must end with its one export, \`module.exports = { ... }\`, and require nothing`)
  return `// Written by scripts/wasm.js from ${name}; edit that file.\n` +
    source.replace(/^'use strict'\n\n/, '').replace(exportLine, `export { ${match[1]} }\n`)
}

// A built module, refused if it imports anything or is too large; copied
// into wasm/ with its bytes as an ES module.
function ship(name, entry) {
  const bytes = fs.readFileSync(path.join(dirs.module, name))
  const compiled = new WebAssembly.Module(bytes)
  const imports = WebAssembly.Module.imports(compiled)
  if (imports.length) fail(`${name} imports ${imports.map((i) => `${i.module}.${i.name}`).join(', ')}; it must import nothing`)
  if (bytes.length > largest[name]) fail(`${name} is ${bytes.length} bytes, more than ${largest[name]}`)
  const out = path.join(root, 'wasm')
  fs.copyFileSync(path.join(dirs.module, name), path.join(out, name))
  fs.writeFileSync(path.join(out, `${name}.mjs`),
    `// Written by scripts/wasm.js: the bytes of ${name}, for ${entry}.\n` +
    `const text = ${JSON.stringify(bytes.toString('base64'))}\n` +
    'export default Uint8Array.from(atob(text), (c) => c.charCodeAt(0))\n')
  console.log(`wasm: built wasm/${name}, ${bytes.length} bytes, no imports`)
}

// The module's build; the test programs in the same folder (settings
// -DKELVARA_BUILD_WASM_TESTS=ON), so that the kernel library is compiled
// for WebAssembly once: the option adds the programs' targets and changes
// nothing else. `npm run build:wasm` sets it OFF and builds the modules alone.
function build(settings = ['-DKELVARA_BUILD_WASM_TESTS=OFF']) {
  wasmBuild(dirs.module, settings)
  console.log('')
  ship('kelvara.wasm', 'kelvara/wasm')
  ship('kelvara_batch.wasm', 'kelvara/wasm/batch')
  const out = path.join(root, 'wasm')
  fs.writeFileSync(path.join(out, 'binding.cjs'), commonJsOf(fs.readFileSync(path.join(out, 'binding.mjs'), 'utf8')))
  fs.writeFileSync(path.join(out, 'batch-front.mjs'), esModuleOf(fs.readFileSync(path.join(root, 'batch-front.js'), 'utf8'), 'batch-front.js'))
  fs.writeFileSync(path.join(out, 'batch-binding.mjs'),
    esModuleOf(fs.readFileSync(path.join(out, 'batch-binding.cjs'), 'utf8'), 'wasm/batch-binding.cjs'))
}

const command = process.argv[2]
if (command === 'build') {
  build()
} else if (command === 'test') {
  build(['-DKELVARA_BUILD_WASM_TESTS=ON'])
  // The native side of the comparisons: the build that the Windows and
  // arm64 suites compare with too, so that its kernel library is compiled once.
  referenceBuild(root, ['kelvara_addon', 'kelvara_batch_addon', 'kelvara_log_fingerprint'], run, jobs,
    ['-DKELVARA_BUILD_WASM_TESTS=ON'])
  console.log('\n== WebAssembly tests (test/wasm/)')
  const tests = step(process.execPath, ['--test', testConcurrency(), '--test-timeout=600000', 'test/wasm/'], { cwd: root })
  if (!tests.ok) fail(`WebAssembly tests failed (${tests.why}; see above)`)
  console.log('\nwasm: all WebAssembly tests passed')
} else {
  fail('usage: node scripts/wasm.js build|test')
}
