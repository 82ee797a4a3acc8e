'use strict'

// `npm test`: the C++ kernel tests through ctest, then the JavaScript suite
// against the built addon. Both run; the exit code is non-zero if either failed.
const { spawnSync } = require('node:child_process')
const path = require('node:path')

const root = path.join(__dirname, '..')
const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
const jobs = String(Math.max(2, require('node:os').availableParallelism?.() ?? 2))

function readCache() {
  try {
    return require('node:fs').readFileSync(path.join(root, 'build', 'CMakeCache.txt'), 'utf8')
  } catch {
    return ''
  }
}

function run(title, command, args) {
  console.log(`\n== ${title}`)
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' })
  if (result.error) console.error(`${title}: could not start ${command}: ${result.error.message}`)
  const ok = result.status === 0
  if (!ok) console.error(`${title}: FAILED`)
  return ok
}

// Configure every time: `cmake-js compile` keeps an existing cache, which
// may hold the tests switched off by `npm install`.
const built =
  run('configure with the C++ tests', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_TESTS=ON']) &&
  run('build the addon and the C++ tests', process.execPath, [cmakeJs, 'build', '--parallel', jobs])
const cpp = built && run('C++ kernel tests', 'ctest',
  ['--test-dir', 'build', '--output-on-failure', '--no-tests=error', '-j', jobs])
// Without MPFR's headers the C++ tests still run whole, with one reference
// fewer (test/logarithm/CMakeLists.txt); say so, since ctest shows only
// that one test did not run.
if (built && /^KELVARA_LOG_REFERENCE:INTERNAL=logl$/m.test(readCache())) {
  console.log('\nnote: MPFR is not installed (Debian package libmpfr-dev), so the exhaustive check of log_f32 ' +
    'decided its near-midpoint inputs with the long double logl, and logarithm.table (the table generator, ' +
    'which needs MPFR) did not run. CI installs MPFR and runs both.')
}
const js = built && run('JavaScript tests', process.execPath, ['--test', 'test/javascript/'])

if (!(built && cpp && js)) {
  console.error('\nnpm test: some tests failed (see above)')
  process.exit(1)
}
console.log('\nnpm test: all tests passed')
