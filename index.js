'use strict'

// The package entry. It loads kelvara.node and returns the addon's own exports
// object, unchanged, so the functions' attributes and messages are exactly
// the addon's. Installing the package runs no script: the binaries ship in
// it, and this file picks one. It looks in this order:
//   1. prebuilds/<platform>-<arch>/kelvara.node, shipped in the package for
//      the platforms that scripts/build-tools.js lists;
//   2. build/Release/kelvara.node, which `node scripts/build-from-source.js`
//      builds from the shipped sources where no prebuilt binary fits (or
//      loads), and which `npm install` builds in a clone.
// A binary that is there but does not load (a C library too old for it, say)
// is passed over for the next. When none loads, noNativeBinary decides.
const fs = require('node:fs')
const path = require('node:path')

const platform = `${process.platform}-${process.arch}`
const places = [
  path.join(__dirname, 'prebuilds', platform, 'kelvara.node'),
  path.join(__dirname, 'build', 'Release', 'kelvara.node'),
]

function load() {
  const failures = []
  for (const file of places) {
    if (!fs.existsSync(file)) {
      failures.push(`  ${file}: not there`)
      continue
    }
    try {
      return require(file)
    } catch (error) {
      failures.push(`  ${file}: does not load: ${error.message.split('\n')[0]}`)
    }
  }
  return noNativeBinary(failures)
}

// Where no native binary loads: the one way out of load() without one. It is
// given what was found at each place (lines of the message) and returns the
// exports object to use instead: the WebAssembly build, with the same seven
// functions and bits (kelvara/implementation tells which runs, and why).
// Should that be missing too, it throws an Error that says which platform was
// looked for, what was found at each place, the command that builds the
// binary from source, what that needs and which of it is missing here. The
// message is made only when it is needed (that error, or the first read of
// kelvara/implementation's reason): looking for the build tools on PATH and
// formatting the list of platforms take longer than compiling the module.
function noNativeBinary(failures) {
  return require('./wasm/fallback.cjs').load(() => noBinaryMessage(failures))
}

function noBinaryMessage(failures) {
  const tools = require('./scripts/build-tools.js')
  const list = new Intl.ListFormat('en', { type: 'conjunction' }).format(tools.prebuiltPlatforms)
  const shipped = tools.prebuiltPlatforms.includes(platform) ? '' : ` (prebuilt binaries ship for ${list} only)`
  const missing = tools.missingBuildTools()
  return [
    `kelvara: no binary that loads on ${platform}${shipped}. Looked for:`,
    ...failures,
    `Build it from source with \`${tools.buildCommand()}\` (in a clone of the repository: \`npm run build\`).`,
    `That needs ${tools.buildNeeds}.`,
    ...(missing.length ? [`Missing here: ${missing.join('; ')}.`] : []),
  ].join('\n')
}

module.exports = load()
