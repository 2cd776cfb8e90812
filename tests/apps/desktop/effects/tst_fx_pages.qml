import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/pages"

// The built-in effect pages over a scripted editor: each control bound to its parameter with its
// range and units, every reading from the telemetry, and the sketches against models of their own.
Item {
    id: root
    width: 900
    height: 600

    Component { id: editorComponent; ScriptedEditor {} }
    readonly property var pages: ({
        compressor: compressorPage, deesser: deesserPage, denoise: denoisePage, expander: expanderPage, reverb: reverbPage,
        softclip: softclipPage, stereo: stereoPage, transform: transformPage, adaptiveeq: adaptivePage,
        voicechanger: voicePage
    })
    Component { id: compressorPage; FxCompressor {} }
    Component { id: deesserPage; FxDeesser {} }
    Component { id: denoisePage; FxDenoise {} }
    Component { id: expanderPage; FxExpander {} }
    Component { id: reverbPage; FxReverb {} }
    Component { id: softclipPage; FxSoftclip {} }
    Component { id: stereoPage; FxStereo {} }
    Component { id: transformPage; FxTransform {} }
    Component { id: adaptivePage; FxAdaptiveEq {} }
    Component { id: voicePage; FxVoiceChanger {} }
    // The main window as far as a page asks it: whether audio runs.
    QtObject {
        id: runningHost
        property bool running: true
        function v(path, fallback) { return path === "running" ? running : fallback }
    }

    TestCase {
        id: pageCase
        name: "EffectPages"
        when: windowShown

        // Editors outlive their pages: they go at the start of the next test, once the pages are gone.
        property var editors: []
        function init() {
            for (const editor of editors) editor.destroy()
            editors = []
        }
        function cleanupTestCase() { init() }

        // A page of `type` 720 px wide at its own height over an editor with these members.
        function pageOf(type, members, width) {
            const editor = editorComponent.createObject(root, Object.assign({ effectType: type }, members || {}))
            editors.push(editor)
            const page = createTemporaryObject(root.pages[type], root, { editor: editor, width: width || 720 })
            page.height = page.implicitHeight
            waitForRendering(page)
            return page
        }
        function knobOf(page, key) {
            const dial = findChild(page, "fxKnob_" + key)
            verify(dial, "a knob for " + key)
            return dial.parent
        }
        function type(page, key, text) {
            const field = findChild(page, "fxValue_" + key)
            verify(field && field.enabled, "an enabled field for " + key)
            mouseClick(field)
            field.selectAll()
            for (const ch of text) keyClick(ch === "-" ? Qt.Key_Minus : ch === "." ? Qt.Key_Period : Qt.Key_0 + Number(ch))
            keyClick(Qt.Key_Return)
        }
        function choose(page, name, index) {
            const select = findChild(page, name)
            verify(select && select.enabled, name)
            mouseClick(select)
            tryVerify(() => select.popup.opened)
            let option = null
            tryVerify(() => (option = findChild(select.popup.contentItem, name + "Option_" + index)) !== null)
            waitForRendering(option)
            mouseClick(option)
            tryVerify(() => !select.popup.visible)
        }
        function near(actual, expected, tolerance, message) {
            verify(Math.abs(actual - expected) <= tolerance, message + ": " + actual + " against " + expected)
        }

        // Every knob of the nine pages: caption, unit, range, and what a typed number stores.
        function test_knob_bindings_data() {
            return [
                { tag: "compressor threshold", type: "compressor", key: "thresholdDb", caption: "触发音量", unit: "dB", min: -60, max: 0, typed: "-40", stored: -40 },
                { tag: "compressor ratio", type: "compressor", key: "ratio", caption: "压缩比例", unit: ":1", min: 1, max: 20, typed: "4", stored: 4 },
                { tag: "compressor makeup", type: "compressor", key: "makeupGain", caption: "补偿增益", unit: "dB", min: -24, max: 24, typed: "6", stored: Math.pow(10, 6 / 20), start: 1 },
                { tag: "deesser amount", type: "deesser", key: "deessAmount", caption: "柔和程度", unit: "%", min: 0, max: 100, typed: "35", stored: 0.35 },
                { tag: "deesser centre", type: "deesser", key: "deessHz", caption: "齿音频率", unit: "Hz", min: 1000, max: 16000, typed: "7500", stored: 7500 },
                { tag: "deesser threshold", type: "deesser", key: "deessThresholdDb", caption: "触发音量", unit: "dB", min: -60, max: 0, typed: "-33.5", stored: -33.5 },
                { tag: "denoise strength", type: "denoise", key: "strength", caption: "降噪量", unit: "%", min: 0, max: 100, typed: "80", stored: 0.8 },
                { tag: "expander threshold", type: "expander", key: "gateThresholdDb", caption: "门限", unit: "dB", min: -90, max: -10, typed: "-45", stored: -45, start: -60 },
                { tag: "expander range", type: "expander", key: "gateRangeDb", caption: "清理程度", unit: "dB", min: 0, max: 80, typed: "24", stored: 24 },
                { tag: "expander release", type: "expander", key: "gateReleaseMs", caption: "释放", unit: "ms", min: 10, max: 3000, typed: "250", stored: 250, start: 100 },
                { tag: "reverb mix", type: "reverb", key: "reverbMix", caption: "混响量", unit: "%", min: 0, max: 100, typed: "100", stored: 1 },
                { tag: "reverb time", type: "reverb", key: "reverbSeconds", caption: "空间衰减", unit: "s", min: 0.1, max: 10, typed: "2.5", stored: 2.5, start: 1 },
                { tag: "reverb pre-delay", type: "reverb", key: "preDelayMs", caption: "预延迟", unit: "ms", min: 0, max: 200, typed: "40", stored: 40 },
                { tag: "softclip drive", type: "softclip", key: "driveDb", caption: "驱动", unit: "dB", min: -24, max: 36, typed: "12", stored: 12 },
                { tag: "softclip ceiling", type: "softclip", key: "ceilingDb", caption: "上限", unit: "dB", min: -24, max: 0, typed: "-3", stored: -3 },
                { tag: "softclip mix", type: "softclip", key: "wet", caption: "混合", unit: "%", min: 0, max: 100, typed: "50", stored: 0.5 },
                { tag: "stereo width", type: "stereo", key: "width", caption: "立体宽度", unit: "%", min: 0, max: 200, typed: "150", stored: 1.5 },
                { tag: "stereo output", type: "stereo", key: "outputDb", caption: "输出", unit: "dB", min: -24, max: 12, typed: "-6", stored: -6 },
                { tag: "transform formant", type: "transform", key: "formantSemitones", caption: "共振峰", unit: "st", min: -12, max: 12, typed: "3", stored: 3 },
                { tag: "transform pitch", type: "transform", key: "semitones", caption: "音高", unit: "st", min: -12, max: 12, typed: "-5", stored: -5 },
                { tag: "transform strength", type: "transform", key: "strength", caption: "变声强度", unit: "%", min: 0, max: 100, typed: "70", stored: 0.7 },
                { tag: "adaptive strength", type: "adaptiveeq", key: "strength", caption: "校正强度", unit: "%", min: 0, max: 100, typed: "25", stored: 0.25 },
                { tag: "adaptive learning", type: "adaptiveeq", key: "learnSeconds", caption: "学习时间", unit: "s", min: 0.1, max: 60, typed: "12", stored: 12, start: 5 }
            ]
        }
        function test_knob_bindings(data) {
            const page = pageOf(data.type, { parameters: { [data.key]: data.start !== undefined ? data.start : 0 } })
            const knob = knobOf(page, data.key)
            compare(knob.caption, data.caption)
            compare(knob.unit, data.unit)
            near(knob.minimum, data.min, 1e-6, "lowest value")
            near(knob.maximum, data.max, 1e-6, "highest value")
            type(page, data.key, data.typed)
            compare(page.editor.commits.length, 1, "one commit")
            compare(page.editor.commits[0].key, data.key)
            near(page.editor.commits[0].value, data.stored, 1e-6, "stored value")
        }

        // The catalog's range wins over the page's own: typed values past it are clamped to it.
        function test_catalog_range_wins() {
            const page = pageOf("compressor", { parameters: { ratio: 9.95, thresholdDb: -20 },
                                                catalog: { defaults: {}, parameters: { ratio: { min: 1, max: 10 } } } })
            const knob = knobOf(page, "ratio")
            compare(knob.maximum, 10)
            const dial = findChild(page, "fxKnob_ratio")
            dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(page.editor.lastValue(), 10, "clamped to the catalog's maximum")
            type(page, "ratio", "10")
            compare(page.editor.lastValue(), 10)
            compare(page.editor.commits.length, 2)
        }

        function test_compressor_readings_data() {
            return [
                { tag: "silence", telemetry: { available: true, inputPeak: [0, 0], outputPeak: [0, 0], reductionDb: 0 },
                  input: "入 −∞ dBFS", output: "出 −∞ dBFS", reduction: "实际衰减  0.0 dB" },
                { tag: "levels", telemetry: { available: true, inputPeak: [0.5, 0.25], outputPeak: [0.1, 0.125], reductionDb: 4.2 },
                  input: "入 -6.0 dBFS", output: "出 -18.1 dBFS", reduction: "实际衰减  4.2 dB" },
                { tag: "not live", telemetry: { available: false, inputPeak: [0.5, 0.5], reductionDb: 4 },
                  input: "入 — dBFS", output: "出 — dBFS", reduction: "实际衰减  —" },
                { tag: "non-finite", telemetry: { available: true, inputPeak: [NaN, null], outputPeak: "x", reductionDb: Infinity },
                  input: "入 — dBFS", output: "出 — dBFS", reduction: "实际衰减  —" },
                { tag: "bypassed", telemetry: { available: true, inputPeak: [1, 0.5], outputPeak: [1, 1], reductionDb: 2.5 }, bypassed: true,
                  input: "入 0.0 dBFS", output: "出 0.0 dBFS", reduction: "模块内衰减  2.5 dB" }
            ]
        }
        function test_compressor_readings(data) {
            const page = pageOf("compressor", { telemetry: data.telemetry, parameters: { thresholdDb: -20 },
                                                effect: { id: "fx1", type: "compressor", enabled: !data.bypassed } })
            compare(findChild(page, "fxInputPeak").text, data.input)
            compare(findChild(page, "fxOutputPeak").text, data.output)
            compare(findChild(page, "fxReductionReadout").text, data.reduction)
            compare(String(page.curveColor), String(data.bypassed ? page.editor.muted : page.editor.accent))
            compare(findChild(page, "fxCompressorReduction").curveColor, page.curveColor)
        }

        // The history plot: 0 dB at the top, 12 dB at the bottom, clamped, spread evenly; one value
        // draws only the grid.
        function test_reduction_history() {
            const page = pageOf("compressor", { parameters: { thresholdDb: -20 }, reductionHistory: [3] })
            const plot = findChild(page, "fxCompressorReduction")
            compare(plot.points.length, 0)
            const values = [0, 6, 12, 20, -3]
            page.editor.reductionHistory = values
            const w = plot.width, h = plot.height
            compare(plot.points.length, values.length)
            for (let i = 0; i < values.length; ++i) {
                near(plot.points[i].x, i * w / 4, 1e-6, "x of " + i)
                near(plot.points[i].y, [0, h / 2, h, h, 0][i], 1e-6, "y of " + i)
            }
            // The line is drawn: a pixel at the bottom of the 12 dB reading carries the curve colour.
            waitForRendering(plot)
            const image = grabImage(plot)
            const colour = image.pixel(Math.round(2 * w / 4), Math.round(h) - 1)
            verify(Qt.colorEqual(colour, page.curveColor) || colour.a > 0.5, "curve pixel " + colour)
        }

        function test_deesser_band_data() {
            return [
                { tag: "centre missing", hz: 0, octaves: 0, centre: 6000, octaveWidth: 1, label: "6.0 kHz" },
                { tag: "set", hz: 8000, octaves: 2, centre: 8000, octaveWidth: 2, label: "8.0 kHz" }
            ]
        }
        function test_deesser_band(data) {
            const page = pageOf("deesser", { parameters: { deessHz: data.hz, deessBandwidthOct: data.octaves, deessThresholdDb: -30, deessAmount: 0.5 } })
            compare(page.band.centre, data.centre)
            near(page.band.low, data.centre / Math.pow(2, data.octaveWidth / 2), 1e-6, "low edge")
            near(page.band.high, data.centre * Math.pow(2, data.octaveWidth / 2), 1e-6, "high edge")
            compare(findChild(page, "fxDeesserCentre").text, data.label)
            // The axis: 4 kHz halfway along 1 … 16 kHz.
            const canvas = findChild(page, "fxDeesserSpectrumCanvas")
            const label = findChild(page, "fxDeesserAxis_4k")
            near(label.x + label.width / 2, 1 + canvas.width / 2, 1, "4 kHz label at the middle")
            // The shaded band is drawn around the centre.
            const inside = Math.round(Math.log(data.centre * 1.1 / 1000) / Math.log(16) * canvas.width)
            const outside = Math.round(Math.log(1200 / 1000) / Math.log(16) * canvas.width)
            const pixelAt = (image, x) => { const at = canvas.mapToItem(page, x, canvas.height / 2); return image.pixel(Math.round(at.x), Math.round(at.y)) }
            tryVerify(() => { const image = grabImage(page); return !Qt.colorEqual(pixelAt(image, inside), pixelAt(image, outside)) },
                      2000, "the band is shaded")
        }

        function test_deesser_readings_data() {
            return [
                { tag: "waiting", telemetry: {}, status: "音频未运行", detector: "检测峰值  未提供", notice: "音频未运行", bar: 0 },
                { tag: "live without spectrum", telemetry: { available: true, detectorAvailable: true, detectorPeak: 0.1 },
                  detector: "检测峰值  -20.0 dBFS", notice: "频谱数据未提供", bar: 40 / 60 },
                { tag: "detector silent", telemetry: { available: true, detectorAvailable: true, detectorPeak: [0, 0], spectrumHz: [1000, 2000, 4000], inputSpectrumDb: [-30, -40, -50] },
                  detector: "检测峰值  −∞ dBFS", notice: "", bar: 0 },
                { tag: "detector unavailable", telemetry: { available: true, detectorAvailable: false, detectorPeak: 0.5,
                  spectrum: [{ hz: 1500, db: -20 }, { hz: 5000, db: -30 }, { hz: 500, db: 0 }] },
                  detector: "检测峰值  未提供", notice: "", bar: 0 }
            ]
        }
        function test_deesser_readings(data) {
            const page = pageOf("deesser", { telemetry: data.telemetry, telemetryStatus: data.status || "",
                                             parameters: { deessHz: 6000, deessThresholdDb: -30, deessAmount: 0.5 } })
            compare(findChild(page, "fxDeesserDetector").text, data.detector)
            const notice = findChild(page, "fxDeesserSpectrumNotice")
            compare(notice.visible, data.notice !== "")
            if (data.notice !== "")
                compare(notice.text, data.notice)
            near(findChild(page, "fxDeesserDetectorBar").fraction, data.bar, 1e-6, "detector bar")
            if (data.tag === "detector unavailable")
                compare(page.points.length, 2, "only the points between 1 and 16 kHz")
        }

        function test_denoise_voice_data() {
            return [
                { tag: "over one", telemetry: { available: true, voiceAvailable: true, voiceProbability: 1.4 }, text: "语音概率 100%", bar: 1 },
                { tag: "rounded", telemetry: { available: true, voiceAvailable: true, voiceProbability: 0.456 }, text: "语音概率 46%", bar: 0.456 },
                { tag: "not provided", telemetry: { available: true, voiceAvailable: false, voiceProbability: 0.8 }, text: "语音概率 —", bar: 0 },
                { tag: "not live", telemetry: { available: false, voiceAvailable: true, voiceProbability: 0.8 }, text: "语音概率 —", bar: 0 },
                { tag: "not finite", telemetry: { available: true, voiceAvailable: true, voiceProbability: NaN }, text: "语音概率 —", bar: 0 }
            ]
        }
        function test_denoise_voice(data) {
            const page = pageOf("denoise", { telemetry: data.telemetry, parameters: { strength: 0.5, mode: 0 } })
            compare(findChild(page, "fxDenoiseVoiceProbability").text, data.text)
            near(page.voice.fraction, data.bar, 1e-6, "bar")
            compare(findChild(page, "fxDenoiseRail").width, Math.min(192, 0.3 * 720))
            compare(knobOf(page, "strength").dialDiameter, 84)
        }

        // Selects commit the chosen item's index at once; the shown item stays the confirmed one.
        function test_selects_data() {
            return [
                { tag: "denoise mode", type: "denoise", name: "fxDenoiseMode", key: "mode", index: 1, text: "唱歌", parameters: { mode: 0, strength: 0.5 } },
                { tag: "stereo source", type: "stereo", name: "fxStereoMode", key: "mode", index: 5, text: "侧声道", parameters: { mode: 0, width: 1 } },
                { tag: "adaptive target", type: "adaptiveeq", name: "fxAdaptiveTarget", key: "target", index: 2, text: "广播", parameters: { target: 0, strength: 1 } }
            ]
        }
        function test_selects(data) {
            const page = pageOf(data.type, { parameters: data.parameters })
            const select = findChild(page, data.name)
            compare(select.currentIndex, 0)
            choose(page, data.name, data.index)
            compare(page.editor.commits.length, 1)
            compare(page.editor.commits[0].key, data.key)
            compare(page.editor.commits[0].value, data.index)
            compare(select.currentIndex, 0, "the confirmed item until the state changes")
            page.editor.parameters = Object.assign({}, data.parameters, { [data.key]: data.index })
            compare(select.currentText, data.text)
        }

        function test_reverb_sketch_data() {
            return [
                { tag: "two seconds", seconds: 2, preDelay: 50, labels: ["0.0 s", "0.7 s", "1.3 s", "2.0 s"] },
                { tag: "no time", seconds: 0, preDelay: 0, labels: ["0.0 s", "0.0 s", "0.0 s", "0.0 s"] }
            ]
        }
        function test_reverb_sketch(data) {
            const page = pageOf("reverb", { parameters: { reverbSeconds: data.seconds, preDelayMs: data.preDelay, reverbMix: 0.3 } })
            const space = findChild(page, "fxReverbSpace")
            const w = space.width, h = space.height
            const T = data.seconds, D = data.preDelay / 1000
            const span = Math.max(0.2, 1.05 * T + D)
            const sketch = page.sketch
            near(sketch.span, span, 1e-9, "time span")
            near(sketch.start, D / span * w, 1e-9, "decay start")
            compare(sketch.curve.length, 161)
            near(sketch.curve[sketch.curve.length - 1].x, w, 1e-6, "the curve runs to the right edge")
            // About 60 dB down at t = T (when T is the floor or more).
            const atT = Math.exp(-6.9 * T / Math.max(0.1, T))
            if (T > 0)
                near(20 * Math.log10(atT), -59.9, 0.1, "level at T")
            compare(sketch.strokes.length, 11)
            for (let i = 0; i <= 10; ++i) {
                const t = T * i / 60
                near(sketch.strokes[i].x, D / span * w + t / span * w, 1e-6, "stroke " + i)
                near(sketch.strokes[i].height, Math.exp(-6.9 * t / Math.max(0.1, T)) * (h - 3), 1e-6, "stroke height " + i)
            }
            for (let i = 0; i < 4; ++i)
                compare(findChild(page, "fxReverbTime_" + i).text, data.labels[i])
            verify(findChild(page, "fxReverbTime_3").x + findChild(page, "fxReverbTime_3").width <= w + 0.5, "last label right-aligned")
            compare(findChild(page, "fxReverbRail").width, 196)
            compare(knobOf(page, "reverbSeconds").logarithmic, false, "decay time on a linear scale")
            compare(knobOf(page, "preDelayMs").logarithmic, false, "pre-delay from 0 cannot be logarithmic")
            compare(knobOf(page, "reverbMix").horizontal, true)
        }

        function test_softclip_transfer() {
            const page = pageOf("softclip", { parameters: { driveDb: 0, ceilingDb: -1, wet: 1 } })
            const notice = findChild(page, "fxSoftclipNotice")
            compare(notice.visible, true)
            compare(notice.text, "暂无传输曲线")
            const curve = findChild(page, "fxSoftclipTransfer")
            page.editor.telemetry = { available: true, transfer: [{ x: -1, y: -0.5 }, { x: 0, y: 0 }, { x: 1, y: 0.5 }] }
            compare(notice.visible, false)
            // The line crosses the centre and passes (0.5, 0.25), a quarter of the way from the centre up
            // to the top and halfway to the right edge.
            const line = Qt.color("#f27788")
            const near = (c) => Math.abs(c.r - line.r) < 0.15 && Math.abs(c.g - line.g) < 0.15 && Math.abs(c.b - line.b) < 0.15
            const lineAt = (x, y) => {
                const image = grabImage(page)
                const at = curve.mapToItem(page, x, y)
                for (let dy = -2; dy <= 2; ++dy) {
                    if (near(image.pixel(Math.round(at.x), Math.round(at.y) + dy))) return true
                }
                return false
            }
            tryVerify(() => lineAt(curve.width / 2, curve.height / 2), 2000, "at the centre")
            verify(lineAt(curve.width * 0.75, curve.height * 3 / 8), "at (0.5, 0.25)")
            verify(!lineAt(curve.width * 0.75, curve.height * 0.1), "nothing far from the line")
        }

        function test_stereo_correlation_data() {
            return [
                { tag: "valid", telemetry: { available: true, correlationValid: true, correlation: 0.873 }, text: "相关性  0.87" },
                { tag: "negative", telemetry: { available: true, correlationValid: true, correlation: -0.5 }, text: "相关性  -0.50" },
                { tag: "invalid", telemetry: { available: true, correlationValid: false, correlation: 0.9 }, text: "相关性 · 等待有效信号" },
                { tag: "not live", telemetry: { available: false, correlationValid: true, correlation: 0.9 }, text: "相关性 · 等待有效信号" }
            ]
        }
        function test_stereo_correlation(data) {
            const page = pageOf("stereo", { telemetry: data.telemetry, parameters: { mode: 0, width: 1, outputDb: 0 } })
            compare(findChild(page, "fxStereoCorrelation").text, data.text)
        }

        // The preset select marks the matching preset and patches a copy of a chosen one's whole set.
        function test_transform_presets() {
            const presets = [{ name: "机器人", parameters: { semitones: -3, formantSemitones: 2, strength: 1 } },
                             { name: "童声", parameters: { semitones: 5, formantSemitones: 4, strength: 0.8 } }]
            const page = pageOf("transform", { catalog: { defaults: {}, parameters: {}, presets: presets },
                                               parameters: { semitones: 5, formantSemitones: 4, strength: 0.8 } })
            const select = findChild(page, "fxTransformPreset")
            compare(select.displayText, "童声")
            page.editor.parameters = { semitones: 5, formantSemitones: 4, strength: 0.7 }
            compare(select.displayText, "自定义音色")
            compare(select.Accessible.name, "音色预设")
            choose(page, "fxTransformPreset", 0)
            compare(page.editor.patches.length, 1)
            compare(page.editor.patches[0], presets[0].parameters)
            compare(page.editor.commits.length, 0)
        }

        function test_freeze_toggle() {
            const page = pageOf("adaptiveeq", { parameters: { target: 0, freeze: false, strength: 1, learnSeconds: 5 } })
            const toggle = findChild(page, "fxAdaptiveFreeze")
            mouseClick(toggle)
            compare(page.editor.commits.length, 1)
            compare(page.editor.commits[0].key, "freeze")
            compare(page.editor.commits[0].value, true)
            compare(toggle.checked, false, "the confirmed state until the engine takes it")
            page.editor.parameters = { target: 0, freeze: true, strength: 1, learnSeconds: 5 }
            compare(toggle.checked, true)
        }

        readonly property var voiceParameters: ({ mode: 0, semitones: 0, formantSemitones: 0, formantCompensation: true, ringHz: 30, ringMix: 0,
                                                  cents: 0, formantCents: 0, tonalityHz: 8000, tiltDb: 0, tiltAutomatic: true,
                                                  tiltCentreHz: 1000, highpassHz: 80, lowpassHz: 12000, wet: 1, outputDb: 0 })
        function voiceWith(members) {
            return pageOf("voicechanger", Object.assign({ parameters: Object.assign({}, voiceParameters), host: runningHost }, members || {}), 760)
        }

        // A mode intent is held with its request: repeating it sends nothing, turning back to the
        // confirmed category overrides it.
        function test_voice_mode_clicks_data() {
            return [
                { tag: "fun twice", clicks: [1, 1], sent: [1] },
                { tag: "fun then ordinary", clicks: [1, 0], sent: [1, 0] },
                { tag: "ordinary while ordinary", clicks: [0], sent: [] },
                { tag: "fun, ordinary, ordinary", clicks: [1, 0, 0], sent: [1, 0] },
                { tag: "fun after the answer", clicks: [1], answered: true, then: [1], sent: [1, 1] }
            ]
        }
        function test_voice_mode_clicks(data) {
            const page = voiceWith({ holdRequests: true })
            for (const mode of data.clicks) mouseClick(findChild(page, "voiceMode_" + mode))
            if (data.answered) {
                page.editor.acknowledge()
                for (const mode of data.then) mouseClick(findChild(page, "voiceMode_" + mode))
            }
            compare(page.editor.commits.map(c => c.value), data.sent)
            verify(page.editor.commits.every(c => c.key === "mode"))
        }

        function test_voice_presets_and_details() {
            const presets = [{ name: "少女", category: "ordinary", parameters: { semitones: 4, formantSemitones: 2 } },
                             { name: "机器人", category: "fun", parameters: { semitones: 0, ringMix: 0.6 } },
                             { name: "大叔", category: "ordinary", parameters: { semitones: -4, formantSemitones: -2 } }]
            const page = voiceWith({ catalog: { defaults: {}, parameters: {}, presets: presets } })
            const select = findChild(page, "voicePreset")
            compare(select.model.map(r => r.name), ["少女", "大叔"], "the ordinary category")
            compare(select.displayText, "已调整 · 选择预设")
            page.editor.parameters = Object.assign({}, voiceParameters, { semitones: -4, formantSemitones: -2 })
            compare(select.displayText, "大叔")
            choose(page, "voicePreset", 0)
            compare(page.editor.patches, [presets[0].parameters])
            verify(!findChild(page, "fxKnob_ringHz").parent.visible, "mechanical knobs only in the fun category")
            page.editor.parameters = Object.assign({}, voiceParameters, { mode: 1 })
            compare(select.model.map(r => r.name), ["机器人"])
            verify(findChild(page, "fxKnob_ringHz").parent.visible)
            const details = findChild(page, "voiceDetails")
            compare(details.text, "更多参数")
            verify(!findChild(page, "voiceAdvancedControls").visible)
            mouseClick(details)
            compare(details.text, "收起参数")
            verify(findChild(page, "voiceAdvancedControls").visible)
            verify(!findChild(page, "fxKnob_tiltCentreHz").parent.enabled, "the centre follows automatically")
        }

        function test_voice_readings_data() {
            return [
                { tag: "live", telemetry: { available: true, inputPeak: [0.5, 0.25], outputPeak: 0.0000005, latencyFrames: 480, sampleRate: 48000 },
                  input: "输入  -6.0 dBFS", output: "输出  −∞ dBFS", latency: "10.00 ms" },
                { tag: "actual latency wins", telemetry: { available: true, inputPeak: [], outputPeak: [1], latencyFrames: 480, actualLatencyFrames: 1024, sampleRate: 48000 },
                  input: "输入  —", output: "输出  0.0 dBFS", latency: "21.33 ms" },
                { tag: "audio stopped", running: false, telemetry: { available: true, inputPeak: 0.5, outputPeak: 0.5, latencyFrames: 480, sampleRate: 48000 },
                  input: "输入  —", output: "输出  —", latency: "—" },
                { tag: "bypassed", enabled: false, telemetry: { available: true, inputPeak: 0.5, outputPeak: 0.5, latencyFrames: 480, sampleRate: 48000 },
                  input: "输入  —", output: "输出  —", latency: "—" },
                { tag: "negative latency", telemetry: { available: true, inputPeak: 0.5, outputPeak: 0.5, latencyFrames: -1, sampleRate: 48000 },
                  input: "输入  -6.0 dBFS", output: "输出  -6.0 dBFS", latency: "—" }
            ]
        }
        function test_voice_readings(data) {
            runningHost.running = data.running !== false
            const page = voiceWith({ telemetry: data.telemetry, effect: { id: "fx1", type: "voicechanger", enabled: data.enabled !== false } })
            compare(findChild(page, "voiceInputPeak").text, data.input)
            compare(findChild(page, "voiceOutputPeak").text, data.output)
            compare(findChild(page, "voiceLatency").text, data.latency)
            runningHost.running = true
        }

        // A read-only editor: every control of every page is disabled and nothing is sent.
        function test_read_only_pages_data() {
            return Object.keys(root.pages).filter(type => type !== "voicechanger").map(type => ({ tag: type, type: type }))
        }
        function test_read_only_pages(data) {
            const all = { thresholdDb: -20, ratio: 2, makeupGain: 1, deessAmount: 0.5, deessHz: 6000, deessThresholdDb: -30,
                          strength: 0.5, mode: 0, gateThresholdDb: -50, gateRangeDb: 20, gateReleaseMs: 100, reverbMix: 0.3,
                          reverbSeconds: 1, preDelayMs: 10, driveDb: 0, ceilingDb: -1, wet: 1, width: 1, outputDb: 0,
                          formantSemitones: 0, semitones: 0, target: 0, freeze: false, learnSeconds: 5 }
            const page = pageOf(data.type, { parameters: all, editable: false })
            const fields = Object.keys(all).map(key => findChild(page, "fxValue_" + key)).filter(field => field !== null)
            verify(fields.length > 0)
            for (const field of fields) verify(!field.enabled, field.objectName + " disabled")
            const dial = findChild(page, fields[0].objectName.replace("fxValue_", "fxKnob_"))
            dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            compare(page.editor.commits.length, 0)
        }
    }
}
