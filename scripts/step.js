'use strict'

// One bounded step of an npm script: a build, a test program, a download.
// Nothing a script starts may hold CI forever, so every step has a deadline
// (the child is killed when it passes) and a failure says which step it was
// and why: the exit code, a signal, or the deadline.
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')

const defaultTimeout = 30 * 60_000

// Runs `command` with `args` (output shown unless options say otherwise) and
// returns { ok, why, result }: why is empty when ok.
function step(command, args, { timeout = defaultTimeout, ...options } = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', killSignal: 'SIGKILL', ...options, timeout })
  let why = ''
  if (result.error?.code === 'ETIMEDOUT') why = `timed out after ${timeout / 1000} s`
  else if (result.error) why = `could not start ${command}: ${result.error.message}`
  else if (result.status !== 0) why = `exit ${result.status ?? result.signal}`
  return { ok: why === '', why, result }
}

// Whether an executable called `name` is in a folder of PATH.
function onPath(name) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => dir && fs.existsSync(path.join(dir, name)))
}

// The two ways a script's steps end it: fail(message) prints `name: message`
// and exits 1; run(command, args, options) is a step in `cwd` that fails the
// script, naming the command and why, when it does not succeed.
function scriptSteps(name, cwd) {
  function fail(message) {
    console.error(`\n${name}: ${message}`)
    process.exit(1)
  }
  function run(command, args, options = {}) {
    const { ok, why } = step(command, args, { cwd, ...options })
    if (!ok) fail(`${command} ${args.join(' ')} failed (${why})`)
  }
  return { fail, run }
}

// The native Linux build that the Windows, WebAssembly and arm64 suites
// compare their results against: build/, the build of `npm install` and `npm
// test` (the addons at build/Release/, the programs under build/test/), so
// that after `npm test` its kernel library is not compiled again. It is
// configured through cmake-js, as `npm test` and test:valgrind configure it,
// with the C++ tests and whatever `settings` add (-DNAME=VALUE); each caller
// builds the targets it needs. Returns the folder.
function referenceBuild(root, targets, run, jobs, settings = []) {
  const dir = path.join(root, 'build')
  const cmakeJs = require.resolve('cmake-js/bin/cmake-js')
  console.log(`\n== the native build for the comparisons, ${targets.join(', ')} in ${path.relative(root, dir)}`)
  run(process.execPath, [cmakeJs, 'configure', '--CDKELVARA_BUILD_TESTS=ON',
    ...settings.map((s) => s.replace(/^-D/, '--CD'))], { cwd: root })
  run('cmake', ['--build', dir, '--parallel', String(jobs), ...targets.flatMap((t) => ['--target', t])])
  return dir
}

// How many test files node --test runs at once. Its default is one fewer
// than the processors, which on two is one file at a time, while most files
// spend much of their time waiting on a child (a Worker, qemu, Wine, a build
// step): two at once took a two-core run of test/javascript from 55 s to 33 s.
function testFilesAtOnce() {
  const os = require('node:os')
  return Math.max(2, (os.availableParallelism?.() ?? os.cpus().length) - 1)
}

// The same as node --test's option.
function testConcurrency() {
  return `--test-concurrency=${testFilesAtOnce()}`
}

module.exports = { step, onPath, scriptSteps, referenceBuild, testConcurrency, testFilesAtOnce }
