.pragma library

// Fader positions are linear amplitude with 0 dB at the top.

// The engine's default headphone level when it sends none: linear 0.8.
var defaultGainDb = -1.938200260161128

function volumeValue(db) {
    if (db === null)
        return 0
    const value = db === undefined ? defaultGainDb : Number(db)
    return Math.max(0, Math.min(1, Math.pow(10, value / 20)))
}

function volumeDb(value) {
    if (!(value > 0))
        return null
    return 20 * Math.log10(Math.min(1, value))
}
