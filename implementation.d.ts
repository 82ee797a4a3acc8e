// Types of kelvara/implementation: which build require('kelvara') runs.
declare const which: {
  /** 'native': kelvara.node; 'webassembly': wasm/kelvara.wasm, where no native binary loads. */
  readonly implementation: 'native' | 'webassembly'
  /** For 'webassembly', the loader's message saying why no native binary loaded; otherwise null. */
  readonly reason: string | null
  /**
   * Which build require('kelvara/batch') runs: 'native' (kelvara_batch.node) or 'webassembly'
   * (wasm/kelvara_batch.wasm). Reading it loads kelvara/batch, and throws its loader's error
   * where neither build loads.
   */
  readonly batch: 'native' | 'webassembly'
  /** For a batch of 'webassembly', the loader's message saying why its native binary did not load; otherwise null. */
  readonly batchReason: string | null
}
export = which
