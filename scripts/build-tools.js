'use strict'

// What a build from source needs, and which of it this machine lacks. Shared
// by the install step (scripts/install.js) and the package entry (index.js),
// which names the missing tools when it finds no binary to load. Looks only at
// PATH and at the packages beside this one; starts no process, except
// `cmake --version` where a version is asked for.
const fs = require('node:fs')
const path = require('node:path')
const { spawnSync } = require('node:child_process')

// The platforms whose binaries ship inside the package, and the one running.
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

function findCmakeJs() {
  try {
    return require.resolve('cmake-js/bin/cmake-js', { paths: [path.join(__dirname, '..')] })
  } catch {
    return null
  }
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
  if (!findCmakeJs()) missing.push('the npm package cmake-js (npm install cmake-js)')
  return missing
}

const buildNeeds =
  'CMake 3.20 or later, a C++20 compiler (GCC 10, Clang 12, Visual Studio 2019 or later), ' +
  'make or ninja, and the npm package cmake-js'

module.exports = { prebuiltPlatforms, platform, findOnPath, findCmakeJs, missingBuildTools, buildNeeds }
