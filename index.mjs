import { createRequire } from 'node:module'

const kelvara = createRequire(import.meta.url)('./index.js')

export const { sqeuclidean, inner, cosine, hamming, jaccard, kullbackleibler, jensenshannon } = kelvara
export default kelvara
