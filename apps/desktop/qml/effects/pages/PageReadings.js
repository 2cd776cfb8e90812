.pragma library

// Readings the effect pages show from the engine's telemetry: peaks in dBFS, level bars, and the
// reduction history's geometry. Nothing here invents a value: a missing reading stays missing.

function finite(value) { return typeof value === "number" && isFinite(value) }

// The largest finite magnitude of a number or a list of numbers; null when there is none.
function peakOf(value) {
    const list = Array.isArray(value) ? value : [value]
    let peak = null
    for (const entry of list) {
        if (finite(entry))
            peak = peak === null ? Math.abs(entry) : Math.max(peak, Math.abs(entry))
    }
    return peak
}

// A linear peak (or peak pair) as decibels with one decimal: "−∞" for silence, "—" when the
// telemetry is not live or holds nothing finite.
function peakText(live, value) {
    const peak = live ? peakOf(value) : null
    if (peak === null)
        return "—"
    if (peak <= 0)
        return "−∞"
    return (20 * Math.log10(peak)).toFixed(1)
}

function peakDb(value) {
    const peak = peakOf(value)
    return peak === null ? null : peak <= 0 ? -Infinity : 20 * Math.log10(peak)
}

// −60 … 0 dBFS as 0 … 1.
function levelFraction(db) {
    if (typeof db !== "number" || isNaN(db))
        return 0
    return Math.min(1, Math.max(0, (db + 60) / 60))
}

// A reduction reading in dB with one decimal, "—" when not live or not finite.
function reductionText(live, value) { return live && finite(value) ? value.toFixed(1) + " dB" : "—" }

// The points of a reduction history over `width` × `height`: every value clamped to 0 … `rangeDb`,
// 0 dB at the top, spread evenly over the width; fewer than two values draw nothing.
function historyPoints(values, width, height, rangeDb) {
    const list = Array.isArray(values) ? values.filter(finite) : []
    if (list.length < 2)
        return []
    return list.map((value, i) => ({ x: i * width / (list.length - 1),
                                     y: Math.min(rangeDb, Math.max(0, value)) / rangeDb * height }))
}

// A catalog enumeration's records {id, name} for a select: ids are the stored values.
function records(names, first) {
    return names.map((name, i) => ({ id: i + (first || 0), name: name }))
}

// The de-esser's detection band: centre `deessHz` (6000 when zero or missing), width
// `deessBandwidthOct` octaves (1 when zero or missing).
function detectionBand(hz, octaves) {
    const centre = finite(hz) && hz > 0 ? hz : 6000
    const width = finite(octaves) && octaves > 0 ? octaves : 1
    const half = Math.pow(2, width / 2)
    return { centre: centre, octaves: width, low: centre / half, high: centre * half }
}

// 1 kHz … 16 kHz on a logarithmic axis over `width`.
function sibilanceX(hz, width) {
    return Math.min(width, Math.max(0, Math.log(hz / 1000) / Math.log(16) * width))
}

// The points of a spectrum, {hz, db} in `spectrum` or else paired `spectrumHz` and
// `inputSpectrumDb`, whose values are finite and lie between `lowHz` and `highHz`.
function spectrumPoints(telemetry, lowHz, highHz) {
    const t = telemetry || {}
    let points = []
    if (Array.isArray(t.spectrum) && t.spectrum.length > 0) {
        points = t.spectrum.map(p => p ? { hz: p.hz, db: p.db } : {})
    } else if (Array.isArray(t.spectrumHz) && Array.isArray(t.inputSpectrumDb)) {
        for (let i = 0; i < Math.min(t.spectrumHz.length, t.inputSpectrumDb.length); ++i)
            points.push({ hz: t.spectrumHz[i], db: t.inputSpectrumDb[i] })
    }
    return points.filter(p => finite(p.hz) && finite(p.db) && p.hz >= lowHz && p.hz <= highHz)
}

// "语音概率 " and the rounded percentage of a live, available, finite voice probability, else "—";
// `fraction` is the bar's share.
function voiceProbability(live, telemetry) {
    const t = telemetry || {}
    if (!live || t.voiceAvailable !== true || !finite(t.voiceProbability))
        return { text: "语音概率 —", fraction: 0 }
    const fraction = Math.min(1, Math.max(0, t.voiceProbability))
    return { text: "语音概率 " + Math.round(100 * fraction) + "%", fraction: fraction }
}

// The reverb's decay sketch over `width` × `height`, from its parameters alone: T seconds of
// decay after D seconds of pre-delay; eleven reflection strokes and a 160-step curve falling by
// about 60 dB at T.
function reverbSketch(seconds, preDelayMs, width, height) {
    const T = finite(seconds) ? seconds : 0
    const D = finite(preDelayMs) ? preDelayMs / 1000 : 0
    const span = Math.max(0.2, 1.05 * T + D)
    const start = D / span * width
    const level = t => Math.exp(-6.9 * t / Math.max(0.1, T))
    const strokes = []
    for (let i = 0; i <= 10; ++i) {
        const t = T * i / 60
        const x = start + t / span * width
        if (x > width)
            break
        strokes.push({ x: x, height: level(t) * (height - 3) })
    }
    const curve = []
    for (let i = 0; i <= 160; ++i) {
        const t = (span - D) * i / 160
        curve.push({ x: start + t / span * width, level: level(t) })
    }
    const labels = [0, 1, 2, 3].map(i => (T * i / 3).toFixed(1) + " s")
    return { span: span, start: start, strokes: strokes, curve: curve, labels: labels }
}

// A live peak as "−∞ dBFS" at or below 0.000001, else dBFS with one decimal; "—" when not live or
// without a finite value.
function voicePeakText(live, value) {
    const peak = live ? peakOf(value) : null
    if (peak === null)
        return "—"
    return peak <= 0.000001 ? "−∞ dBFS" : (20 * Math.log10(peak)).toFixed(1) + " dBFS"
}

// The algorithm's latency in milliseconds with two decimals, "—" when not live or not a
// non-negative finite number of frames at a positive rate.
function latencyText(live, telemetry) {
    const t = telemetry || {}
    const frames = t.actualLatencyFrames !== undefined ? t.actualLatencyFrames : t.latencyFrames
    if (!live || !finite(frames) || frames < 0 || !finite(t.sampleRate) || t.sampleRate <= 0)
        return "—"
    return (frames / t.sampleRate * 1000).toFixed(2) + " ms"
}

// Whether a mode click is to be sent: not for the confirmed mode unless another one is pending,
// never again for the mode already pending.
function modeClickSends(next, confirmed, pending, pendingMode) {
    if (pending && next === pendingMode)
        return false
    if (next === confirmed && !(pending && pendingMode !== next))
        return false
    return true
}
