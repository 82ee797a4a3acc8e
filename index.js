'use strict'

// The package entry. It loads kelvara.node and returns the addon's own exports
// object, unchanged, so the functions' attributes and messages are exactly
// the addon's. It looks in this order:
//   1. prebuilds/<platform>-<arch>/kelvara.node, shipped in the package for
//      linux-x64 and win32-x64;
//   2. build/Release/kelvara.node, which the install step builds from source
//      where no prebuilt binary fits (or loads) and `npm run build` builds in
//      a clone.
// A binary that is there but does not load (a C library too old for it, say)
// is passed over for the next. When none loads, the Error says which platform
// was looked for, what was found at each place and how to build from source.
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
  // None loads: the WebAssembly build serves, with the same functions and
  // bits (kelvara/implementation tells which runs); it throws this message
  // itself if it is missing too.
  return require('./wasm/fallback.cjs').load(noBinaryMessage(failures))
}

function noBinaryMessage(failures) {
  const tools = require('./scripts/build-tools.js')
  const shipped = tools.prebuiltPlatforms.includes(platform)
    ? ''
    : ` (prebuilt binaries ship for ${tools.prebuiltPlatforms.join(' and ')} only)`
  const missing = tools.missingBuildTools()
  return [
    `kelvara: no binary that loads on ${platform}${shipped}. Looked for:`,
    ...failures,
    `Build it from source with \`npm rebuild kelvara\` (in a clone of the repository: \`npm run build\`).`,
    `That needs ${tools.buildNeeds}.`,
    ...(missing.length ? [`Missing here: ${missing.join('; ')}.`] : []),
  ].join('\n')
}

module.exports = load()
