.pragma library

// The pitch page's history of {t, input, target} samples and the geometry of its plot, from the
// telemetry frames actually received: nothing is interpolated.

var names = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]
const majorSteps = [0, 2, 4, 5, 7, 9, 11]
const minorSteps = [0, 2, 3, 5, 7, 8, 10]

function finite(value) { return typeof value === "number" && isFinite(value) }

// The history after one telemetry reading: {samples, frame}. A frame count smaller than the last
// restarts it; a repeated one changes nothing; at most 240 samples over the last 8 seconds stay.
function next(samples, lastFrame, telemetry) {
    const t = telemetry || {}
    const frame = t.processedFrames, rate = t.sampleRate
    if (!finite(frame) || !finite(rate) || rate <= 0 || frame === lastFrame)
        return { samples: samples, frame: lastFrame }
    const kept = finite(lastFrame) && frame < lastFrame ? [] : samples.slice()
    const voiced = t.voiced === true && finite(t.inputHz) && finite(t.targetHz) && t.inputHz > 0 && t.targetHz > 0
    const sample = { t: frame / rate, input: voiced ? t.inputHz : 0, target: voiced ? t.targetHz : 0 }
    kept.push(sample)
    const recent = kept.filter(s => s.t >= sample.t - 8)
    return { samples: recent.length > 240 ? recent.slice(recent.length - 240) : recent, frame: frame }
}

function midi(hz, reference) { return 69 + 12 * Math.log2(hz / reference) }

// The shown pitch range in MIDI numbers: 59 … 68.5, widened to hold every voiced sample.
function range(samples, reference) {
    let low = 59, high = 68.5
    for (const s of samples) {
        if (!(s.input > 0 && s.target > 0))
            continue
        low = Math.min(low, Math.floor(midi(Math.min(s.input, s.target), reference) + 0.001) - 1)
        high = Math.max(high, Math.ceil(midi(Math.max(s.input, s.target), reference) - 0.001) + 1)
    }
    return { low: low, high: high }
}

function mod12(n) { return ((n % 12) + 12) % 12 }

// Whether note `n` belongs to the scale; custom flags are indexed by absolute pitch class.
function allowed(n, scale, key, notes) {
    if (scale === 0)
        return true
    if (scale === 1)
        return majorSteps.indexOf(mod12(n - key)) >= 0
    if (scale === 2)
        return minorSteps.indexOf(mod12(n - key)) >= 0
    if (scale === 3)
        return Array.isArray(notes) && notes[mod12(n)] === true
    return false
}

function noteName(n) { return names[mod12(n)] + (Math.floor(n / 12) - 1) }

// The note labels of a range: allowed notes at least 0.65 semitones inside it, every `stride`-th.
function labels(view, scale, key, notes) {
    const span = view.high - view.low
    const stride = Math.max(1, Math.ceil(span / 12))
    const list = []
    for (let n = Math.ceil(view.low); n <= Math.floor(view.high); ++n) {
        if (n - view.low < 0.65 || view.high - n < 0.65 || !allowed(n, scale, key, notes) || n % stride !== 0)
            continue
        list.push({ note: n, name: noteName(n) })
    }
    return list
}
