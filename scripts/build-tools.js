'use strict'

// What a build from source needs, and which of it this machine lacks. Shared
// by the build command (scripts/build-from-source.js) and the package entry
// (index.js), which names the command and the missing tools when it finds no
// binary to load. Looks only at PATH and at the packages beside this one;
// starts no process, except `cmake --version` where a version is asked for.
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')

// The platforms whose binaries ship inside the package, and the one running.
// Every other list of them (the package entry's message, the release step's
// check in scripts/pack.js, the package test) is this one.
const prebuiltPlatforms = ['linux-x64', 'linux-arm64', 'win32-x64']
const platform = `${process.platform}-${process.arch}`
const minimumCmake = [3, 20]

// The first file on PATH (or on the given search path) with one of these
// names, or null.
function findOnPath(names, searchPath = process.env.PATH) {
  const dirs = (searchPath || '').split(path.delimiter).filter(Boolean)
  const exts = process.platform === 'win32' ? (process.env.PATHEXT || '.EXE;.CMD;.BAT').split(';') : ['']
  for (const dir of dirs) {
    for (const name of names) {
      for (const ext of exts) {
        const file = path.join(dir, name + ext)
        try {
          if (fs.statSync(file).isFile()) {
            fs.accessSync(file, fs.constants.X_OK)
            return file
          }
        } catch {
          // not here, or not executable: look on
        }
      }
    }
  }
  return null
}

const root = path.join(__dirname, '..')

// cmake-js, the driver that runs CMake with the Node-API headers, where it is
// installed: a devDependency in a clone, or a package of the user's project.
// An installed kelvara does not bring it; the build command then fetches it.
function findCmakeJs() {
  try {
    return require.resolve('cmake-js/bin/cmake-js', { paths: [root, process.cwd()] })
  } catch {
    return null
  }
}

// npm's own script (npm-cli.js), to run with this Node: the npm that started
// this process, the one installed beside this Node, or the one on PATH. Null
// if there is none.
function findNpmCli() {
  const candidates = [
    process.env.npm_execpath,
    path.join(path.dirname(process.execPath), 'node_modules', 'npm', 'bin', 'npm-cli.js'),
    path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'bin', 'npm-cli.js'),
  ]
  const onPath = findOnPath(['npm'])
  if (onPath) {
    try {
      candidates.push(fs.realpathSync(onPath))
    } catch {
      // a dangling link: not this one
    }
  }
  return candidates.find((file) => file && /npm-cli\.js$/.test(file) && fs.existsSync(file)) || null
}

// The one command that builds kelvara.node from the sources of this copy of
// the package, as a user types it (the path quoted where it holds a space).
function buildCommand() {
  const script = path.join(__dirname, 'build-from-source.js')
  return `node ${/\s/.test(script) ? `"${script}"` : script}`
}

// The version of the cmake at `file` as [major, minor], or null if it does
// not run.
function cmakeVersion(file) {
  const result = spawnSync(file, ['--version'], { encoding: 'utf8' })
  const match = /cmake version (\d+)\.(\d+)/.exec(result.stdout || '')
  return match ? [Number(match[1]), Number(match[2])] : null
}

// The tools a build from source needs that are missing here, each as a short
// phrase for a message; empty when everything was found. With checkVersion,
// also runs cmake to see that it is recent enough.
function missingBuildTools({ checkVersion = false } = {}) {
  const missing = []
  const cmake = findOnPath(['cmake'])
  if (!cmake) {
    missing.push(`CMake ${minimumCmake.join('.')} or later (no cmake on PATH)`)
  } else if (checkVersion) {
    const version = cmakeVersion(cmake)
    if (!version) {
      missing.push(`a working CMake (${cmake} --version failed)`)
    } else if (version[0] < minimumCmake[0] || (version[0] === minimumCmake[0] && version[1] < minimumCmake[1])) {
      missing.push(`CMake ${minimumCmake.join('.')} or later (found ${version.join('.')} at ${cmake})`)
    }
  }
  // On Windows, CMake finds Visual Studio by itself; it is not on PATH.
  if (process.platform !== 'win32') {
    const cxx = process.env.CXX ? process.env.CXX.trim().split(/\s+/)[0] : null
    if (cxx ? !(path.isAbsolute(cxx) ? fs.existsSync(cxx) : findOnPath([cxx])) : !findOnPath(['c++', 'g++', 'clang++'])) {
      missing.push(cxx ? `the C++ compiler that CXX names (${cxx})` : 'a C++20 compiler (no c++, g++ or clang++ on PATH)')
    }
    if (!findOnPath(['ninja', 'make', 'gmake'])) missing.push('a build tool (no make or ninja on PATH)')
  }
  if (!findCmakeJs() && !findNpmCli()) missing.push('npm, which fetches the npm package cmake-js (or cmake-js installed)')
  return missing
}

const buildNeeds =
  'CMake 3.20 or later, a C++20 compiler (GCC 10, Clang 12, Visual Studio 2019 or later), ' +
  'make or ninja, and the npm package cmake-js, which the command fetches with npm where it is not installed'

module.exports = {
  prebuiltPlatforms, platform, findOnPath, findCmakeJs, findNpmCli, buildCommand, missingBuildTools, buildNeeds,
}
