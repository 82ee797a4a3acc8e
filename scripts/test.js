'use strict'

// `npm test`: the C++ kernel tests through ctest, then the JavaScript suite
// against the built addon, then the checks of what the README and docs/ show.
// All run; the exit code is non-zero if any failed.
const { step, testConcurrency } = require('./step.js')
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
  const { ok, why } = step(command, args, { cwd: root })
  if (!ok) console.error(`${title}: FAILED (${why})`)
  return ok
}

// Configure every time: `cmake-js compile` keeps an existing cache, which
// may hold the tests switched off by `npm install`.
const built =
  run('configure with the C++ tests', process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_TESTS=ON']) &&
  run('build the addon and the C++ tests', process.execPath, [cmakeJs, 'build', '--parallel', jobs])
const cpp = built && run('C++ kernel tests', 'ctest',
  ['--test-dir', 'build', '--output-on-failure', '--no-tests=error', '--timeout', '900', '-j', jobs])
// Without MPFR's headers the C++ tests still run whole, with one reference
// fewer (test/logarithm/CMakeLists.txt); say so, since ctest shows only
// that one test did not run.
if (built && /^KELVARA_LOG_REFERENCE:INTERNAL=logl$/m.test(readCache())) {
  console.log('\nnote: MPFR is not installed (Debian package libmpfr-dev), so the exhaustive check of log_f32 ' +
    'decided its near-midpoint inputs with the long double logl, and logarithm.table (the table generator, ' +
    'which needs MPFR) did not run. CI installs MPFR and runs both.')
}
// Each test states its own deadline where it waits on something; the runner's
// default bounds every other.
const js = built && run('JavaScript tests', process.execPath, ['--test', testConcurrency(), '--test-timeout=600000', 'test/javascript/'])
const docs = built && run('the README and docs/: examples, messages and figures', process.execPath, ['--test', testConcurrency(), '--test-timeout=600000', 'test/docs/'])

if (!(built && cpp && js && docs)) {
  console.error('\nnpm test: some tests failed (see above)')
  process.exit(1)
}
console.log('\nnpm test: all tests passed')
