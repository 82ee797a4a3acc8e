import { createRequire } from 'node:module'

const batch = createRequire(import.meta.url)('./batch.js')

export const { cdist, cdistAsync, search, searchAsync, merge, Collection } = batch
export default batch
