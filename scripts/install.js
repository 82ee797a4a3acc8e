'use strict'

// The install step (`npm install kelvara`, `npm rebuild kelvara`). Where the
// package carries a prebuilt binary for this platform and it loads, there is
// nothing to do: no compiler, CMake or Python is needed. Otherwise the addon is
// built from the shipped sources with cmake-js into build/Release. When a
// tool for that is missing, or the build fails, the step fails with one
// message that names the platform and what is missing, so npm reports it.
// (There is no switch to build from source where a prebuilt binary loads: the
// package entry would load the prebuilt one all the same.)
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const tools = require('./build-tools.js')

const root = path.join(__dirname, '..')
const prebuilt = path.join(root, 'prebuilds', tools.platform, 'kelvara.node')
const local = path.join(root, 'build', 'Release', 'kelvara.node')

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

function buildFromSource(reason) {
  const missing = tools.missingBuildTools({ checkVersion: true })
  if (missing.length) {
    fail([
      `${reason}, and building from source needs tools that are missing here:`,
      ...missing.map((tool) => `  - ${tool}`),
      `Install them and install kelvara again (or run \`npm rebuild kelvara\`). A build from source needs ${tools.buildNeeds}.`,
    ])
  }
  console.log(`kelvara: ${reason}; building from source with CMake.`)
  const jobs = String(require('node:os').availableParallelism?.() ?? 2)
  const result = spawnSync(process.execPath, [tools.findCmakeJs(), 'compile', '--parallel', jobs], {
    cwd: root,
    stdio: 'inherit',
  })
  if (result.status !== 0) {
    fail([
      `building from source on ${tools.platform} failed; the CMake output above says why.`,
      `A build from source needs ${tools.buildNeeds}.`,
    ])
  }
  const error = fs.existsSync(local) ? loads(local) : 'the build made no build/Release/kelvara.node'
  if (error) fail([`the binary built from source on ${tools.platform} does not load: ${error}`])
  console.log(`kelvara: built ${path.relative(root, local)} from source for ${tools.platform}.`)
}

if (!fs.existsSync(prebuilt)) {
  const shipped = tools.prebuiltPlatforms.includes(tools.platform)
    ? ''
    : ` (prebuilt binaries ship for ${tools.prebuiltPlatforms.join(' and ')})`
  buildFromSource(`no prebuilt binary for ${tools.platform} in this package${shipped}`)
} else {
  const error = loads(prebuilt)
  if (error) buildFromSource(`the prebuilt binary for ${tools.platform} does not load here (${error})`)
  else console.log(`kelvara: using the prebuilt binary prebuilds/${tools.platform}/kelvara.node; nothing to build.`)
}
