// Types of kelvara/implementation: which build require('kelvara') runs.
declare const which: {
  /** 'native': kelvara.node; 'webassembly': wasm/kelvara.wasm, where no native binary loads. */
  readonly implementation: 'native' | 'webassembly'
  /** For 'webassembly', the loader's message saying why no native binary loaded; otherwise null. */
  readonly reason: string | null
}
export = which
