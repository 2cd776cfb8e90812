.pragma library

// How a level meter's bar and peak marker move: they jump up at once, the peak marker holds for
// 80 ms, and both fall at a fixed rate in dB per second (faster once the signal is gone). Pure
// functions over a lane record {shown, held, holdUntil, falling}; times in milliseconds.

var floorDb = -84
var holdMs = 80
var tickMs = 80
var longestTickSeconds = 0.25
var bodyFallDbPerSecond = 60
var peakFallDbPerSecond = 48
var silenceFallDbPerSecond = 360
var staleAfterMs = 750

function newLane() {
    return { shown: 0, held: 0, holdUntil: 0, falling: false }
}

// The bar fraction of a linear sample: 0 at the floor, 1 at 0 dB.
function fraction(sample) {
    const value = Number(sample)
    if (!isFinite(value) || value <= 0)
        return 0
    return Math.max(0, Math.min(1, (20 * Math.log10(value) - floorDb) / -floorDb))
}

// Whether two lane records hold the same values.
function sameLane(a, b) {
    return a.shown === b.shown && a.held === b.held && a.holdUntil === b.holdUntil && a.falling === b.falling
}

// A new target, or a change of the samples or of the cleared state.
function apply(lane, peakTarget, bodyTarget, cleared, now) {
    if (cleared) {
        lane.shown = 0
        lane.held = 0
        lane.holdUntil = 0
        lane.falling = false
        return lane
    }
    lane.shown = Math.max(lane.shown, bodyTarget)
    if (peakTarget >= lane.held) {
        lane.held = peakTarget
        lane.holdUntil = now + holdMs
    }
    if (peakTarget === 0)
        lane.holdUntil = 0
    if (lane.shown > bodyTarget || lane.held > peakTarget)
        lane.falling = true
    return lane
}

// A new meter frame: a marker above the live peak stops holding, so a missed value cannot leave it
// stuck; then the targets apply as usual.
function resync(lane, peakTarget, bodyTarget, cleared, now) {
    if (lane.held > peakTarget) {
        lane.holdUntil = 0
        lane.falling = true
    }
    if (lane.shown > bodyTarget)
        lane.falling = true
    return apply(lane, peakTarget, bodyTarget, cleared, now)
}

// One tick of the fall timer, `elapsedSeconds` since the last one.
function fall(lane, peakTarget, bodyTarget, elapsedSeconds, now) {
    const elapsed = Math.max(0, Math.min(longestTickSeconds, elapsedSeconds))
    const bodyRate = bodyTarget === 0 ? silenceFallDbPerSecond : bodyFallDbPerSecond
    lane.shown = Math.max(bodyTarget, lane.shown - elapsed * bodyRate / -floorDb)
    if (lane.holdUntil <= now) {
        const peakRate = peakTarget === 0 ? silenceFallDbPerSecond : peakFallDbPerSecond
        lane.held = Math.max(peakTarget, lane.shown, lane.held - elapsed * peakRate / -floorDb)
    }
    lane.falling = lane.shown > bodyTarget || lane.held > peakTarget
    return lane
}

// The colour of the peak marker by its level.
function markerColor(held, light) {
    if (held >= fraction(Math.pow(10, -1 / 20)))
        return "#ed4d4d"
    if (held >= fraction(Math.pow(10, -6 / 20)))
        return "#f69a32"
    if (held >= fraction(Math.pow(10, -12 / 20)))
        return "#e9cb38"
    return light ? "#075b2c" : "#d8ffe0"
}

// The bar position of a level in dB.
function position(db) {
    return (db - floorDb) / -floorDb
}
