'use strict'

// One bounded step of an npm script: a build, a test program, a download.
// Nothing a script starts may hold CI forever, so every step has a deadline
// (the child is killed when it passes) and a failure says which step it was
// and why: the exit code, a signal, or the deadline.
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

module.exports = { step }
