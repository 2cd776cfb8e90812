import QtQuick
import QtQuick.Window
import "../../../../apps/desktop/qml/theme"
import "../../../../apps/desktop/qml/effects/editor"

// Every effect page in its editor window over a scripted main window, with audio stopped or with
// a fixed telemetry document, for the screenshots and the telemetry push benchmark. All readings
// are computed here from fixed formulas, so every run draws the same curves and meters.
ScriptedHost {
    id: host
    objectName: "pageScenesHost"
    x: 0
    y: 0

    readonly property var bandHz: [80, 200, 1000, 3000, 8000, 12000, 500, 250]
    readonly property var parametersByType: ({
        "compressor": { thresholdDb: -24, ratio: 4, makeupGain: 1.4125, attackMs: 10, releaseMs: 120 },
        "deesser": { deessAmount: 0.6, deessHz: 6500, deessBandwidthOct: 1, deessThresholdDb: -30 },
        "denoise": { strength: 0.7, mode: 0 },
        "expander": { gateThresholdDb: -50, gateRangeDb: 30, gateReleaseMs: 150 },
        "reverb": { reverbMix: 0.3, reverbSeconds: 1.8, preDelayMs: 20 },
        "softclip": { driveDb: 6, ceilingDb: -1, wet: 1 },
        "stereo": { mode: 0, width: 1.2, outputDb: 0 },
        "transform": { formantSemitones: 2, semitones: 3, strength: 0.8 },
        "adaptiveeq": { target: 0, freeze: false, strength: 0.6, learnSeconds: 8 },
        "equalizer": { eqType: [3, 1, 0, 0, 2, 4], eqHz: [80, 200, 1000, 3000, 8000, 16000], eqDb: [0, 3, 6, -4, 2, 0],
                       eqQ: [0.7, 0.7, 1.4, 2, 0.7, 0.7], eqSlope: [24, 12, 12, 12, 12, 24], eqBandEnabled: [true, true, true, true, true, false],
                       eqDynamic: [false, false, false, false, false, false] },
        "free.equalizer8": { enabled: true, eqType: [3, 1, 0, 0, 0, 0, 2, 4], eqHz: [75, 140, 300, 1000, 1800, 3200, 6500, 14000],
                             eqDb: [0, 2, -3, 6, 0, 0, 3, 0], eqQ: [0.7, 0.7, 1, 1.4, 0.9, 0.8, 0.7, 0.7], eqSlope: [24, 12, 12, 12, 12, 12, 12, 24],
                             eqBandEnabled: [true, true, true, true, false, false, true, true] },
        "pitch": { key: 9, scale: 1, strength: 0.8, speedMs: 40, toleranceCents: 20, referenceHz: 440,
                   notes: [true, false, true, false, true, true, false, true, false, true, false, true] },
        "resonance": { strength: 4, sharpness: 5, wet: 1, nodes: [
            { enabled: true, frequencyHz: 220, sensitivityDb: 2, q: 3 }, { enabled: true, frequencyHz: 1200, sensitivityDb: -3, q: 4 },
            { enabled: true, frequencyHz: 3500, sensitivityDb: 5, q: 6 }, { enabled: false, frequencyHz: 9000, sensitivityDb: 0, q: 4 }] },
        "voicechanger": { mode: 0, semitones: 4, formantSemitones: 2, formantCompensation: true, ringHz: 30, ringMix: 0, cents: 0, formantCents: 0,
                          tonalityHz: 8000, tiltDb: 0, tiltAutomatic: true, tiltCentreHz: 1000, highpassHz: 80, lowpassHz: 12000, wet: 1, outputDb: 0 },
        "free.input": { highpass: true, gainDb: -6, cutoffHz: 80 },
        "free.voice_delay": { mode: 1, leftMs: 250, rightMs: 375, feedback: 0.5, wet: 0.35 },
        "free.stereo_position": { panMode: 1, position: -0.35 }
    })
    readonly property var pageTypes: Object.keys(parametersByType)
    readonly property var liveTypes: ["compressor", "deesser", "equalizer", "pitch", "resonance", "voicechanger"]
    property var shown: null

    EffectEditorWindows {
        id: windows
        host: host
    }

    function effectOf(type) { return { id: "fx-" + type.replace(".", "-"), type: type, enabled: true, parameters: parametersByType[type] } }
    function catalog() {
        return pageTypes.map(type => ({ type: type, available: true, name: type, defaults: parametersByType[type], parameters: {},
                                        presets: type === "transform" ? [{ name: "少年", parameters: { formantSemitones: 2, semitones: 3, strength: 0.8 } }]
                                               : type === "voicechanger" ? [{ name: "少女", category: "ordinary", parameters: { semitones: 4, formantSemitones: 2 } }]
                                               : [] }))
    }

    // Deterministic curves: a sum of sines for waveforms, a smooth slope for spectra.
    function wave(count, scale, phase) {
        const list = []
        for (let i = 0; i < count; ++i) list.push(scale * (0.7 * Math.sin(i * 0.37 + phase) + 0.3 * Math.sin(i * 1.9 + 2 * phase)))
        return list
    }
    function envelope(count, scale) {
        const list = []
        for (let i = 0; i < count; ++i) { const a = scale * (0.55 + 0.4 * Math.sin(i * 0.11)); list.push([-a, a]) }
        return list
    }
    function logGrid(count, low, high) {
        const list = []
        for (let i = 0; i < count; ++i) list.push(low * Math.pow(high / low, i / (count - 1)))
        return list
    }
    function spectrum(count, low, high) {
        return logGrid(count, low, high).map(hz => ({ hz: hz, db: -30 - 18 * Math.log10(hz / 100) + 6 * Math.sin(Math.log(hz) * 5) }))
    }
    // A bell's gain in dB: the peaking filter's magnitude at `hz` (the display needs a shape, not a match).
    function bell(hz, centre, db, q) {
        const x = Math.log2(hz / centre) * q * 2
        return db / (1 + x * x)
    }
    function telemetryOf(type, frame) {
        const base = { available: true, processedFrames: frame, sampleRate: 48000, comparisonSlot: "A" }
        if (type === "compressor")
            return Object.assign(base, { inputPeak: [0.5, 0.45], outputPeak: [0.3, 0.28], reductionDb: 3 + 2 * Math.sin(frame / 9600),
                                         waveformEnvelope: envelope(200, 0.3), inputEnvelope: envelope(200, 0.5) })
        if (type === "deesser")
            return Object.assign(base, { inputPeak: [0.4, 0.4], outputPeak: [0.33, 0.3], reductionDb: 2.5, detectorAvailable: true, detectorPeak: 0.2,
                                         spectrum: spectrum(128, 1000, 16000) })
        if (type === "equalizer") {
            const p = parametersByType.equalizer
            const grid = logGrid(512, 20, 21600)
            const bands = p.eqHz.map((centre, i) => grid.filter((hz, k) => k % 8 === 0).map(hz => ({ hz: hz, db: p.eqType[i] <= 2 ? bell(hz, centre, p.eqDb[i], p.eqQ[i]) : 0 })))
            const response = grid.map(hz => ({ hz: hz, db: p.eqHz.reduce((sum, centre, i) => sum + (p.eqBandEnabled[i] && p.eqType[i] <= 2 ? bell(hz, centre, p.eqDb[i], p.eqQ[i]) : 0), 0) }))
            return Object.assign(base, { response: response, bandResponses: bands.concat([[], []]), spectrum: spectrum(512, 20, 21600) })
        }
        if (type === "pitch") {
            const t = frame / 48000
            const voiced = Math.floor(t * 2) % 5 !== 4
            return Object.assign(base, { voiced: voiced, inputHz: 440 * Math.pow(2, (0.6 * Math.sin(t * 2.1)) / 12), targetHz: 440 * Math.pow(2, (Math.round(0.6 * Math.sin(t * 2.1)) * 0) / 12) })
        }
        if (type === "resonance") {
            const grid = logGrid(96, 20, 20000)
            return Object.assign(base, { frequencyHz: grid, spectrumDb: grid.map(hz => -35 - 15 * Math.log10(hz / 100) + 8 * Math.sin(Math.log(hz) * 4)),
                                         sensitivityDb: grid.map(hz => 3 * Math.sin(Math.log(hz) * 1.5)), reductionCurveDb: grid.map(hz => -Math.max(0, 4 * Math.sin(Math.log(hz) * 2))) })
        }
        if (type === "voicechanger")
            return Object.assign(base, { inputPeak: [0.45, 0.4], outputPeak: [0.38, 0.36], latencyFrames: 1024, waveform: wave(256, 0.35, 0), inputWaveform: wave(256, 0.5, 0.4) })
        return base
    }

    function closeAll() {
        for (const editor of windows.editors.slice())
            editor.close()
    }
    // Shows the page of `type` in `theme`, with audio stopped or live; returns its window.
    function scene(type, theme, live) {
        Theme.mode = theme
        closeAll()
        engineBackend.connected = true
        engineBackend.stateReady = true
        const effect = effectOf(type)
        session = { channels: [{ id: "channel-mic", name: "主播麦克风", effects: [effect] }], sends: [], mixes: [] }
        stateDocument = { running: live, effectCatalog: { effects: catalog() }, effectTelemetry: {}, sessionHistory: { canUndo: false, canRedo: false } }
        shown = windows.open("channel", "channel-mic", effect, false)
        return shown
    }
    // Several pushes into the shown window, so that histories fill as they do while audio runs.
    function fill(type) {
        for (let i = 1; i <= 60; ++i)
            push(type, i * 4800)
    }
    function push(type, frame) {
        const telemetry = {}
        telemetry[effectOf(type).id] = telemetryOf(type, frame)
        stateDocument = Object.assign({}, stateDocument, { running: true, effectTelemetry: telemetry })
    }
}
