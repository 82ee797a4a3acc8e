'use strict'

// C++ users: `cmake --install` of the kernel library, then a separate
// project (test/consumer) that finds it with find_package(kelvara) and links
// kelvara::kernels, built and run against that install.
const { test, after } = require('node:test')
const assert = require('node:assert/strict')
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { runChild } = require('../javascript/bounded.js')

const root = path.join(__dirname, '..', '..')
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-install-'))
after(() => fs.rmSync(work, { recursive: true, force: true }))
const prefix = path.join(work, 'prefix')
const jobs = String(Math.max(2, os.availableParallelism?.() ?? 2))

function run(command, args) {
  const result = runChild(command, args, { cwd: root, encoding: 'utf8', timeout: 300_000 })
  const output = `${result.stdout}${result.stderr}`
  assert.equal(result.status, 0, `${command} ${args.join(' ')} failed:\n${output}`)
  return output
}

function filesUnder(dir) {
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(dir, path.join(entry.parentPath ?? entry.path, entry.name)))
    .sort()
}

test('cmake --install installs kelvara.h, the static library and a package config, and a consumer builds against it', () => {
  const build = path.join(work, 'build')
  run('cmake', ['-S', root, '-B', build, '-DKELVARA_BUILD_ADDON=OFF', `-DCMAKE_INSTALL_PREFIX=${prefix}`,
    '-DCMAKE_INSTALL_LIBDIR=lib'])
  run('cmake', ['--build', build, '--parallel', jobs])
  run('cmake', ['--install', build])

  assert.deepEqual(filesUnder(prefix), [
    'include/batch.h',
    'include/kelvara.h',
    'include/search.h',
    'lib/cmake/kelvara/kelvara-config-version.cmake',
    'lib/cmake/kelvara/kelvara-config.cmake',
    'lib/cmake/kelvara/kelvara-targets-release.cmake',
    'lib/cmake/kelvara/kelvara-targets.cmake',
    'lib/libkelvara.a',
  ].map((file) => file.split('/').join(path.sep)))
  // kelvara.h stands alone: it includes only standard headers; the batch
  // and search headers add only kelvara.h, installed beside them.
  for (const file of ['kelvara.h', 'batch.h', 'search.h']) {
    const header = fs.readFileSync(path.join(prefix, 'include', file), 'utf8')
    for (const [, name] of header.matchAll(/^#include\s+(\S+)/gm)) {
      assert.match(name, file === 'kelvara.h' ? /^<\w+>$/ : /^(<\w+>|"kelvara\.h")$/, `${file} includes ${name}`)
    }
  }

  const consumer = path.join(work, 'consumer')
  run('cmake', ['-S', path.join(root, 'test', 'consumer'), '-B', consumer, `-DCMAKE_PREFIX_PATH=${prefix}`])
  run('cmake', ['--build', consumer, '--parallel', jobs])
  const output = run(path.join(consumer, 'consumer'), [])
  assert.match(output, /consumer: cosine 0\.0513167381 \(bits 3d523180\), hamming 4/)
})
