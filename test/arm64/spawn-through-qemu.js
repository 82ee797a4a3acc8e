'use strict'

// Preloaded (--require) into arm64 Node under qemu by test/arm64/qemu.js.
// Without binfmt_misc the kernel cannot start an arm64 executable, so a test
// that starts another Node from process.execPath would fail with ENOEXEC;
// here every child_process call whose command is process.execPath is turned
// into the same call of qemu-aarch64 with the executable as its first
// argument (the prefix comes in KELVARA_QEMU_PREFIX, a JSON array). Nothing
// else changes: arguments, options, the result and its status are the
// child's. Each child gets this file preloaded too, and the environment
// that holds the prefix.
const childProcess = require('node:child_process')
const path = require('node:path')

const prefix = JSON.parse(process.env.KELVARA_QEMU_PREFIX || 'null')
if (Array.isArray(prefix) && prefix.length > 0) {
  const self = path.resolve(process.execPath)
  const preload = ['--require', __filename]
  const redirect = (command, args) =>
    typeof command === 'string' && path.resolve(command) === self
      ? [prefix[0], [...prefix.slice(1), process.execPath, ...preload, ...(Array.isArray(args) ? args : [])]]
      : null
  for (const name of ['spawn', 'spawnSync', 'execFile', 'execFileSync']) {
    const original = childProcess[name]
    childProcess[name] = function (command, args, ...rest) {
      const redirected = redirect(command, args)
      if (!redirected) return original.call(this, command, args, ...rest)
      // (command, options) without arguments: the options move one place on.
      if (!Array.isArray(args) && args !== undefined) return original.call(this, redirected[0], redirected[1], args, ...rest)
      return original.call(this, redirected[0], redirected[1], ...rest)
    }
  }
  // fork() starts process.execPath with an IPC channel; its execPath option
  // takes another executable.
  const originalFork = childProcess.fork
  childProcess.fork = function (modulePath, args, options) {
    if (!Array.isArray(args)) [args, options] = [[], args]
    const execArgv = [...prefix.slice(1), process.execPath, ...preload, ...((options && options.execArgv) || process.execArgv)]
    return originalFork.call(this, modulePath, args, { ...options, execPath: prefix[0], execArgv })
  }
}
