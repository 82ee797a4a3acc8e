'use strict'

// The addon's own exports object, so its functions' attributes and messages
// are exactly what users get.
module.exports = require('./build/Release/kelvara.node')
