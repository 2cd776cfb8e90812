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

// The floor of every level read-out; quieter counts as silence.
var silenceAmplitude = 0.00003
var silentGainDb = -120

// A gain as a slider of the dB scale reads it: silence at the bottom.
function gainValue(db) {
    if (db === null)
        return silentGainDb
    return db === undefined ? 0 : Number(db)
}

function gainLabel(db) {
    return db === null ? "−∞ dB" : Number(db).toFixed(1) + " dB"
}

// A linear amplitude as a dB label.
function db(value) {
    return value > silenceAmplitude ? (20 * Math.log10(value)).toFixed(1) + " dB" : "−∞ dB"
}
