'use strict'

// The WebAssembly build of kelvara, from the same CMakeLists.txt through
// cmake/wasm32-wasi.cmake (Debian's clang-14, lld-14, wasi-libc and
// libc++-14-dev-wasm32).
//
//   npm run build:wasm   builds build-wasm/module/kelvara.wasm and writes what
//                        the package ships of it into wasm/: kelvara.wasm,
//                        kelvara.wasm.mjs (its bytes, for kelvara/wasm) and
//                        binding.cjs (the CommonJS copy of binding.mjs)
//   npm run test:wasm    builds it, the WebAssembly test programs and a native
//                        build of the same sources, then runs test/wasm/
//
// The build refuses a module that imports anything or is larger than 32 KB.
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const { step, onPath, scriptSteps } = require('./step.js')

const { root, dirs } = require('../test/wasm/files.js')

const toolchain = path.join(root, 'cmake', 'wasm32-wasi.cmake')
const jobs = String(Math.min(8, Math.max(2, os.availableParallelism?.() ?? 2)))
const largest = 32 * 1024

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

function build() {
  wasmBuild(dirs.module)
  const file = path.join(dirs.module, 'kelvara.wasm')
  const bytes = fs.readFileSync(file)
  const compiled = new WebAssembly.Module(bytes)
  const imports = WebAssembly.Module.imports(compiled)
  if (imports.length) fail(`kelvara.wasm imports ${imports.map((i) => `${i.module}.${i.name}`).join(', ')}; it must import nothing`)
  if (bytes.length > largest) fail(`kelvara.wasm is ${bytes.length} bytes, more than ${largest}`)
  const out = path.join(root, 'wasm')
  fs.copyFileSync(file, path.join(out, 'kelvara.wasm'))
  fs.writeFileSync(path.join(out, 'kelvara.wasm.mjs'),
    '// Written by scripts/wasm.js: the bytes of kelvara.wasm, for kelvara/wasm.\n' +
    `const text = ${JSON.stringify(bytes.toString('base64'))}\n` +
    'export default Uint8Array.from(atob(text), (c) => c.charCodeAt(0))\n')
  fs.writeFileSync(path.join(out, 'binding.cjs'), commonJsOf(fs.readFileSync(path.join(out, 'binding.mjs'), 'utf8')))
  console.log(`\nwasm: built wasm/kelvara.wasm, ${bytes.length} bytes, no imports`)
}

const command = process.argv[2]
if (command === 'build') {
  build()
} else if (command === 'test') {
  build()
  wasmBuild(dirs.tests, ['-DKELVARA_BUILD_WASM_TESTS=ON'])
  cmakeBuild(dirs.native, ['-DKELVARA_BUILD_WASM_TESTS=ON', '-DKELVARA_BUILD_TESTS=OFF'])
  console.log('\n== WebAssembly tests (test/wasm/)')
  const tests = step(process.execPath, ['--test', '--test-timeout=600000', 'test/wasm/'], { cwd: root })
  if (!tests.ok) fail(`WebAssembly tests failed (${tests.why}; see above)`)
  console.log('\nwasm: all WebAssembly tests passed')
} else {
  fail('usage: node scripts/wasm.js build|test')
}
