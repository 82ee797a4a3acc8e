'use strict'

// `npm run build:package`: the release tarball, kelvara-<version>.tgz, which
// always carries its prebuilt binaries:
//   0. builds the WebAssembly build into wasm/ (scripts/wasm.js), which the
//      package carries as its fallback where no native binary loads;
//   1. copies the files that package.json's "files" takes (as `npm pack
//      --dry-run` lists them) into a fresh staging directory, leaving out any
//      prebuilds/ of the working tree, which may be stale;
//   2. builds every prebuilt binary into the stage with scripts/prebuild.js,
//      which checks each one, and stops if any could not be built;
//   3. refuses to go on unless each platform that scripts/build-tools.js
//      lists has its binary there;
//   4. writes the stage's package.json without the scripts that serve only a
//      clone (`prepare`, which builds from source, and `prepack`), so that
//      installing the tarball, from the registry or as a file, finds no
//      install-time script at all;
//   5. packs the stage with `npm pack --ignore-scripts`.
// Publish that file: `npm publish kelvara-<version>.tgz`. `npm pack` and
// `npm publish` in the repository itself stop at their prepack step
// (`node scripts/pack.js --guard`), since they would pack no binaries;
// `npm pack --dry-run` is let through, to list the files.
//
//   node scripts/pack.js [--out DIR]     (default: the repository root)
//
// Prints the tarball's path as its last line. Exits non-zero, saying why,
// when any step fails.
const fs = require('node:fs')
const os = require('node:os')
const path = require('node:path')
const { spawnSync } = require('node:child_process')
const tools = require('./build-tools.js')

const root = path.join(__dirname, '..')
// The scripts of package.json that only a clone runs.
const cloneOnlyScripts = ['prepare', 'prepack']
// Building three binaries takes a few minutes; one that runs for this long hangs.
const buildTimeout = 40 * 60_000

function fail(message) {
  console.error(`pack: ${message}`)
  process.exit(1)
}

function npm(args, cwd, options = {}) {
  const npmCli = tools.findNpmCli()
  if (!npmCli) fail('npm was not found (beside node or on PATH)')
  const result = spawnSync(process.execPath, [npmCli, ...args], { cwd, encoding: 'utf8', timeout: 300_000, ...options })
  if (result.error) fail(`npm ${args.join(' ')} did not finish: ${result.error.message}`)
  if (result.status !== 0) fail(`npm ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`)
  return result.stdout
}

function guard() {
  if (process.env.npm_config_dry_run === 'true') {
    console.log('kelvara: a dry run lists the files; the release tarball, with its prebuilt binaries, comes from `npm run build:package`.')
    return
  }
  const { version } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'))
  fail('the release tarball comes from `npm run build:package`, which builds and checks the prebuilt binaries ' +
    `(${tools.prebuiltPlatforms.join(', ')}) and packs them with the package; \`npm ${process.env.npm_command || 'pack'}\` ` +
    `here would pack none. Publish the file it makes: npm publish kelvara-${version}.tgz.`)
}

function main(argv) {
  let out = root
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === '--out') out = path.resolve(argv[++i])
    else if (argv[i] === '--guard') return guard()
    else fail(`unknown argument ${argv[i]}; usage: pack.js [--out DIR]`)
  }

  const wasm = spawnSync(process.execPath, [path.join(__dirname, 'wasm.js'), 'build'],
    { cwd: root, stdio: 'inherit', timeout: buildTimeout, killSignal: 'SIGKILL' })
  if (wasm.error) fail(`scripts/wasm.js build did not finish: ${wasm.error.message}`)
  if (wasm.status !== 0) fail('the WebAssembly build failed (see above); nothing was packed')

  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'kelvara-stage-'))
  try {
    const [listing] = JSON.parse(npm(['pack', '--dry-run', '--json', '--ignore-scripts'], root))
    const wasmFiles = ['wasm/kelvara.wasm', 'wasm/kelvara.wasm.mjs', 'wasm/binding.cjs', 'wasm/kelvara_batch.wasm',
      'wasm/kelvara_batch.wasm.mjs', 'wasm/batch-front.mjs', 'wasm/batch-binding.mjs']
    const noWasm = wasmFiles.filter((file) => !listing.files.some((entry) => entry.path === file))
    if (noWasm.length) fail(`the package would lack ${noWasm.join(', ')}; nothing was packed`)
    for (const { path: file } of listing.files) {
      if (file.startsWith('prebuilds/')) continue
      fs.mkdirSync(path.join(stage, path.dirname(file)), { recursive: true })
      fs.copyFileSync(path.join(root, file), path.join(stage, file))
    }

    const built = spawnSync(process.execPath, [path.join(__dirname, 'prebuild.js'),
      '--only', tools.prebuiltPlatforms.join(','), '--out', path.join(stage, 'prebuilds')],
    { cwd: root, stdio: 'inherit', timeout: buildTimeout })
    if (built.error) fail(`scripts/prebuild.js did not finish: ${built.error.message}`)
    if (built.status !== 0) fail('a prebuilt binary could not be built (see above); nothing was packed')
    const absent = tools.prebuiltPlatforms.filter(
      (platform) => !fs.existsSync(path.join(stage, 'prebuilds', platform, 'kelvara.node')))
    if (absent.length) fail(`no prebuilt binary for ${absent.join(', ')}; nothing was packed`)

    const manifest = JSON.parse(fs.readFileSync(path.join(stage, 'package.json'), 'utf8'))
    for (const name of cloneOnlyScripts) delete manifest.scripts?.[name]
    fs.writeFileSync(path.join(stage, 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`)

    fs.mkdirSync(out, { recursive: true })
    const [packed] = JSON.parse(npm(['pack', '--json', '--ignore-scripts', '--pack-destination', out], stage))
    const tarball = path.join(out, packed.filename)
    console.log(`pack: ${packed.files.length} files, ${packed.size} bytes, prebuilt for ${tools.prebuiltPlatforms.join(', ')}`)
    console.log(tarball)
  } finally {
    fs.rmSync(stage, { recursive: true, force: true })
  }
}

if (require.main === module) main(process.argv.slice(2))
