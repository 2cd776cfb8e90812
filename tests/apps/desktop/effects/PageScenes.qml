import QtQuick
import QtQuick.Window
import "../../../../apps/desktop/qml/theme"
import "../../../../apps/desktop/qml/effects/editor"
import "../../../../apps/desktop/qml/effects/voice"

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
        "free.stereo_position": { panMode: 1, position: -0.35 },
        "oss.limiter": { alr: false, alr_at: 5, alr_rt: 50, knee: 1, smooth: false, lk: 5, th: 0.5012, at: 1.5, rt: 20, boost: true, slink: 1,
                         g_in: 1, g_out: 1, extsc: false, mode: 0 },
        "oss.equalizer": Object.assign({ g_in: 1, g_out: 0.7943, mode: 0 }, moduleBands()),
        "oss.reverb": { dry: 1, wet: 0.5, roomMs: 80, rt20: 1, early: 1.5, detune: 2, lowCutHz: 80, lowDampRate: 1.5, highCutHz: 12000, highDampRate: 2.5 },
        "oss.denoise": { strength: 0.8, residualAttenuationDb: 6 }
    })
    readonly property var moduleBandHz: [60, 250, 1000, 3000, 8000, 12000, 500, 150]
    readonly property var moduleBandDb: [0, -3, 4, 2, -5, 0, 0, 0]
    function moduleBands() {
        const p = {}
        for (let b = 0; b < 8; ++b) {
            p["ft_" + b] = b < 5 ? 1 : 0
            p["fm_" + b] = 0
            p["s_" + b] = 0
            p["f_" + b] = moduleBandHz[b]
            p["g_" + b] = Math.pow(10, moduleBandDb[b] / 20)
            p["q_" + b] = 1.5
        }
        return p
    }
    // The module descriptors the catalog carries for these types: fixed, so that each page is
    // generated the same way every run.
    function gain(name, low, high) { return { name: name, type: "number", min: low, max: high, displayUnit: "dB", conversion: "amplitude-db" } }
    function plainNumber(name, unit, low, high, logarithmic) { return { name: name, type: "number", min: low, max: high, displayUnit: unit, conversion: "linear", logarithmic: logarithmic === true } }
    function moduleDescriptors(type) {
        if (type === "oss.limiter")
            return { alr: { name: "自动电平", type: "boolean" }, alr_at: plainNumber("电平起音", "ms", 0.1, 200, true), alr_rt: plainNumber("电平释放", "ms", 10, 1000, true),
                     knee: gain("拐点", 0.25, 4), smooth: { name: "平滑", type: "boolean" }, lk: plainNumber("预读", "ms", 0.1, 20, true), th: gain("阈值", 0.0039, 1),
                     at: plainNumber("起音", "ms", 0.25, 20, true), rt: plainNumber("释放", "ms", 0.25, 20, true), boost: { name: "增益提升", type: "boolean" },
                     slink: { name: "立体声联动", type: "number", min: 0, max: 1, displayUnit: "%", conversion: "percent-ratio" },
                     g_in: gain("输入增益", 0, 63), g_out: gain("输出增益", 0, 63), extsc: { name: "外部侧链", type: "boolean" },
                     mode: { name: "模式", type: "integer", min: 0, max: 2, items: ["厚", "薄", "线性"] } }
        if (type === "oss.equalizer") {
            const d = { g_in: gain("输入增益", 0, 63), g_out: gain("输出增益", 0, 63), mode: { name: "模式", type: "integer", min: 0, max: 1, items: ["IIR", "FIR"] } }
            for (let b = 0; b < 8; ++b) {
                d["ft_" + b] = { name: "类型", type: "integer", min: 0, max: 3, items: ["关", "钟形", "低架", "高架"] }
                d["fm_" + b] = { name: "滤波", type: "integer", min: 0, max: 1, items: ["RLC", "BWC"] }
                d["s_" + b] = { name: "独奏", type: "boolean" }
                d["f_" + b] = plainNumber("频率", "Hz", 10, 24000, true)
                d["g_" + b] = gain("增益", 0.015849, 63.0957)
                d["q_" + b] = plainNumber("Q", "", 0, 100, false)
            }
            return d
        }
        if (type === "oss.reverb")
            return { dry: gain("干声", 0, 4), wet: gain("混响", 0, 4), roomMs: plainNumber("空间大小", "ms", 10, 200, true), rt20: plainNumber("衰减至 −20 dB", "s", 0.01, 30, true),
                     early: plainNumber("早期反射", "", 0, 2.5), detune: plainNumber("调制速率", "", 0, 50), lowCutHz: plainNumber("低切", "Hz", 10, 500, true),
                     lowDampRate: plainNumber("低频衰减", "", 1, 10, true), highCutHz: plainNumber("高切", "Hz", 1000, 20000, true), highDampRate: plainNumber("高频衰减", "", 1, 10, true) }
        if (type === "oss.denoise")
            return { strength: { name: "处理比例", type: "number", min: 0, max: 1, step: 0.01, displayUnit: "%", conversion: "percent-ratio" },
                     residualAttenuationDb: { name: "间隙残余抑制", type: "number", min: 0, max: 12, step: 1, displayUnit: "dB", conversion: "linear" } }
        return {}
    }
    readonly property var pageTypes: Object.keys(parametersByType)
    readonly property var liveTypes: ["compressor", "deesser", "equalizer", "pitch", "resonance", "voicechanger", "oss.limiter", "oss.equalizer"]
    property var shown: null

    EffectEditorWindows {
        id: windows
        host: host
    }
    // The main window's own voice-chain dialogs, in bus mode on the monitor bus.
    ProcessingDialog { id: busChain; host: host }
    EqualizerDialog { id: busEqualizer; host: host }
    readonly property var voiceDialogNames: ["voiceSettingsDialog", "equalizerDialog"]
    readonly property var monitorVoice: ({ reverb: true, reverbSeconds: 1.6, preDelayMs: 24, reverbMix: 0.2, eq: true, enabled: true,
                                           eqType: [3, 0, 0, 0, 2, 4], eqHz: [90, 250, 800, 2500, 6000, 16000], eqDb: [0, 2, -3, 1.5, 3, 0],
                                           eqQ: [0.707, 1.1, 1.4, 0.9, 0.707, 0.707], eqSlope: [24, 12, 12, 12, 12, 48],
                                           eqBandEnabled: [true, true, true, true, true, true], eqDynamic: [false, false, true, false, false, false] })
    // Shows one of the main window's voice-chain dialogs in `theme`; live adds the bus's meters and
    // spectra from fixed formulas. Returns the window it is in.
    function voiceScene(name, theme, live) {
        Theme.mode = theme
        closeAll()
        busChain.close()
        busEqualizer.close()
        engineBackend.connected = true
        engineBackend.stateReady = true
        session = { channels: [], sends: [], mixes: [] }
        const grid = logGrid(256, 20, 21600)
        stateDocument = { running: live, effectCatalog: { effects: [] }, effectTelemetry: {}, monitor: { voice: monitorVoice },
                          busMeters: live ? { monitor: { eqDynamicDb: [0, 0, -2.5, 0, 0, 0], compressorReductionDb: 3,
                                                         modules: [null, null, null, null, null, { input: { peak: 0.4 }, output: { peak: 0.3 }, gainReductionDb: 0 }] } } : {},
                          spectrum: live ? { available: true, frequencies: grid,
                                             monitor: { inputDb: grid.map(hz => -36 - 14 * Math.log10(hz / 100) + 5 * Math.sin(Math.log(hz) * 5)),
                                                        outputDb: grid.map(hz => -33 - 14 * Math.log10(hz / 100) + 5 * Math.sin(Math.log(hz) * 5 + 0.6)) } } : {} }
        const dialog = name === "equalizerDialog" ? busEqualizer : busChain
        dialog.open()
        shown = host
        return host
    }

    function effectOf(type) { return { id: "fx-" + type.replace(".", "-"), type: type, enabled: true, parameters: parametersByType[type] } }
    function catalog() {
        return pageTypes.map(type => ({ type: type, available: true, name: type, defaults: parametersByType[type], parameters: moduleDescriptors(type),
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
        if (type === "oss.limiter") {
            const swing = Math.sin(frame / 24000)
            return Object.assign(base, { inputPeak: [0.7, 0.66], outputPeak: [0.5, 0.48], inputRms: [0.2 + 0.08 * swing, 0.19], outputRms: [0.16 + 0.03 * swing, 0.15],
                                         reductionDb: 3 + 2 * swing })
        }
        if (type === "oss.equalizer") {
            const grid = logGrid(512, 20, 20000)
            const on = b => b < 5
            const bands = moduleBandHz.map((centre, b) => grid.filter((hz, k) => k % 8 === 0).map(hz => ({ hz: hz, db: bell(hz, centre, moduleBandDb[b], 1.5) })))
            const response = grid.map(hz => ({ hz: hz, db: moduleBandHz.reduce((sum, centre, b) => sum + (on(b) ? bell(hz, centre, moduleBandDb[b], 1.5) : 0), 0) }))
            return Object.assign(base, { inputPeak: [0.4, 0.38], outputPeak: [0.45, 0.42], response: response, bandResponses: bands, spectrum: spectrum(512, 20, 20000) })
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
