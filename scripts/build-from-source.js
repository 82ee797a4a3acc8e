'use strict'

// Builds kelvara.node from the sources in this package into
// build/Release/kelvara.node, where the package entry looks after the
// prebuilt binaries. It is the one command for a platform without a prebuilt
// binary (or one on which it does not load); in a project that installed
// kelvara:
//
//   node node_modules/kelvara/scripts/build-from-source.js
//
// and the Error that `require('kelvara')` throws there names it with its full
// path. The package has no install script, so installing it runs nothing;
// this runs only when asked. It is also the `prepare` script of a clone, so
// that `npm install` there builds build/Release (npm runs `prepare` for a
// clone and a linked folder, never for a package installed from the registry).
//
// It needs CMake, a C++20 compiler and make or ninja, and drives CMake with
// the npm package cmake-js: the one installed beside kelvara or in the
// project (a devDependency in a clone), else fetched for this run with
// `npm exec`, at the version range of kelvara's devDependencies. When a tool
// is missing, or the build fails, it exits non-zero with one message that
// names the platform and what is missing.
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const tools = require('./build-tools.js')

const root = path.join(__dirname, '..')
const prebuilt = path.join(root, 'prebuilds', tools.platform, 'kelvara.node')
const local = path.join(root, 'build', 'Release', 'kelvara.node')
// A build from source takes a minute or two; one that runs for this long hangs.
const buildTimeout = 30 * 60_000

function fail(lines) {
  console.error(['', ...lines.map((line) => `kelvara: ${line}`), ''].join('\n'))
  process.exit(1)
}

// Loads the binary in this process, as the package entry will: the one check
// that covers a C library too old for it or a foreign binary format.
function loads(file) {
  try {
    require(file)
    return null
  } catch (error) {
    return error.message.split('\n')[0]
  }
}

// The command line that runs cmake-js with these arguments, and what it is.
function cmakeJsCommand(args) {
  const installed = tools.findCmakeJs()
  if (installed) return { command: process.execPath, args: [installed, ...args], what: 'cmake-js' }
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'))
  const range = manifest.devDependencies?.['cmake-js'] || 'latest'
  return {
    command: process.execPath,
    args: [tools.findNpmCli(), 'exec', '--yes', `--package=cmake-js@${range}`, '--', 'cmake-js', ...args],
    what: `cmake-js@${range}, fetched with npm exec`,
  }
}

function build() {
  const missing = tools.missingBuildTools({ checkVersion: true })
  if (missing.length) {
    fail([
      `building from source on ${tools.platform} needs tools that are missing here:`,
      ...missing.map((tool) => `  - ${tool}`),
      `Install them and run \`${tools.buildCommand()}\` again. A build from source needs ${tools.buildNeeds}.`,
    ])
  }
  const jobs = String(require('node:os').availableParallelism?.() ?? 2)
  const cmakeJs = cmakeJsCommand(['compile', '--parallel', jobs])
  console.log(`kelvara: building build/Release/kelvara.node from source for ${tools.platform} with CMake (${cmakeJs.what}).`)
  const result = spawnSync(cmakeJs.command, cmakeJs.args, { cwd: root, stdio: 'inherit', timeout: buildTimeout })
  if (result.error?.code === 'ETIMEDOUT') {
    fail([`the build from source (${cmakeJs.what}) did not finish within ${buildTimeout / 60_000} minutes and was stopped.`])
  }
  if (result.status !== 0) {
    fail([
      `building from source on ${tools.platform} failed; the CMake output above says why.`,
      `A build from source needs ${tools.buildNeeds}.`,
    ])
  }
  const error = fs.existsSync(local) ? loads(local) : 'the build made no build/Release/kelvara.node'
  if (error) fail([`the binary built from source on ${tools.platform} does not load: ${error}`])
  console.log(`kelvara: built ${path.relative(root, local)} from source for ${tools.platform}.`)
  if (fs.existsSync(prebuilt) && !loads(prebuilt)) {
    console.log(`kelvara: note: the prebuilt prebuilds/${tools.platform}/kelvara.node loads here too, and the package entry loads it first.`)
  }
}

// Packing runs `prepare` too; the release tarball is made by
// `npm run build:package` (scripts/pack.js) and holds no build/ of a clone.
if (['pack', 'publish'].includes(process.env.npm_command)) {
  console.log(`kelvara: \`npm ${process.env.npm_command}\` needs no build from source here.`)
} else {
  build()
}
