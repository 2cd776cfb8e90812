import QtQuick
import QtTest
import "../../../../apps/desktop/qml/components"
import "../../../../apps/desktop/qml/effects/displays"
import "../../../../apps/desktop/qml/effects/displays/FxIdentity.js" as Identity

Item {
    id: root
    width: 1100
    height: 600

    Component { id: editorComponent; ScriptedEditor { light: false } }
    Component {
        id: plotComponent
        FxPlot { width: 520; height: 300; kind: "frequency" }
    }
    Component {
        id: waveformComponent
        FxWaveform { width: 1024 + 24; height: 160 }
    }
    Component {
        id: groundComponent
        Rectangle { width: 48; height: 48; color: "#7f7f7f" }
    }
    Component { id: iconComponent; FxEffectIcon { width: 48; height: 48 } }
    Component { id: tileComponent; FxEffectTile { width: 48; height: 48 } }
    Component { id: chromeComponent; FxChromeIcon { width: 48; height: 48 } }

    // How many pixels of `image` inside the rectangle lie within `tolerance` of `colour` per channel.
    function countNear(image, colour, tolerance, left, top, right, bottom) {
        const c = Qt.color(colour)
        let count = 0
        for (let y = top; y < bottom; ++y) {
            for (let x = left; x < right; ++x) {
                const p = image.pixel(x, y)
                if (Math.abs(p.r - c.r) <= tolerance && Math.abs(p.g - c.g) <= tolerance && Math.abs(p.b - c.b) <= tolerance)
                    ++count
            }
        }
        return count
    }
    function mixed(colour, ground, alpha) {
        const c = Qt.color(colour), g = Qt.color(ground)
        return Qt.rgba(c.r * alpha + g.r * (1 - alpha), c.g * alpha + g.g * (1 - alpha), c.b * alpha + g.b * (1 - alpha), 1)
    }

    TestCase {
        name: "FrequencyPlot"
        when: windowShown

        function plotWith(telemetry, parameters, props) {
            const editor = createTemporaryObject(editorComponent, root, { telemetry: telemetry, parameters: parameters || {}, effectType: "free.equalizer8" })
            const plot = createTemporaryObject(plotComponent, root, Object.assign({ editor: editor }, props || {}))
            tryVerify(() => plot.paintCount > 0, 3000)
            wait(30)
            return plot
        }
        function yOf(plot, db) { return plot.topMargin + (plot.maximumDb - db) / (plot.maximumDb - plot.minimumDb) * (plot.height - plot.topMargin - plot.bottomMargin) }

        function test_point_outside_the_range_is_clipped() {
            const response = [{ hz: 20, db: 0 }, { hz: 1000, db: 30 }, { hz: 20000, db: 0 }]
            const plot = plotWith({ available: true, response: response }, { eqBandEnabled: [false, false] })
            verify(plot.clipped, "the +30 dB point is reported as clipped")
            const image = grabImage(plot)
            // The curve reaches the top edge of the plot area and stops there.
            const left = plot.leftMargin, pw = plot.width - plot.leftMargin - plot.rightMargin
            const x1k = left + Math.log(1000 / 20) / Math.log(1000) * pw
            // The rising segment leaves the range at 24 of its 30 dB.
            const crossing = Math.round(left + 0.8 * (x1k - left))
            verify(countNear(image, plot.editor.accent, 0.2, crossing - 4, plot.topMargin, crossing + 4, plot.topMargin + 4) > 0, "the curve reaches the top edge")
            compare(countNear(image, plot.editor.accent, 0.2, crossing, 0, x1k + 20, plot.topMargin - 1), 0, "nothing drawn above the plot area")
            const inRange = plotWith({ available: true, response: [{ hz: 20, db: 3 }, { hz: 20000, db: -3 }] }, {})
            verify(!inRange.clipped)
        }

        function test_all_bands_off_draw_a_flat_line() {
            const plot = plotWith({}, { eqBandEnabled: [false, false, false, false, false, false, false, false] })
            verify(plot.flatLine)
            const image = grabImage(plot)
            const y0 = Math.round(yOf(plot, 0))
            const drawn = countNear(image, plot.editor.accent, 0.12, plot.leftMargin + 2, y0 - 2, plot.width - plot.rightMargin - 2, y0 + 2)
            verify(drawn > (plot.width - plot.leftMargin - plot.rightMargin) * 0.9, "a 0 dB line across the plot: " + drawn)
            const banded = plotWith({}, { eqBandEnabled: [true, false] })
            verify(!banded.flatLine, "an enabled band leaves the flat line out")
        }

        function test_status_texts_data() {
            const response = [{ hz: 100, db: 2 }, { hz: 1000, db: 0 }]
            const spectrum = [{ hz: 100, db: -40 }, { hz: 1000, db: -50 }]
            return [
                { tag: "adaptive", telemetry: { available: true, response: response, responseMode: "adaptive-live" }, text: "实时校正频响" },
                { tag: "response and spectrum", telemetry: { available: true, response: response, spectrum: spectrum }, text: "EQ 频响 · 实时频谱" },
                { tag: "parallel spectrum arrays", telemetry: { available: true, response: response, spectrumHz: [100, NaN], inputSpectrumDb: [-40, -30] }, text: "EQ 频响 · 实时频谱" },
                { tag: "response only", telemetry: { available: true, response: response }, text: "EQ 设置频响 · 等待实时频谱" },
                { tag: "nothing", telemetry: { available: true }, text: "无法显示曲线" },
                { tag: "nothing while stopped", telemetry: { available: false }, text: "无法显示曲线" },
                { tag: "not live", telemetry: { available: false, response: response, spectrum: spectrum }, text: "EQ 设置频响" },
                { tag: "band curves only", telemetry: { available: false, bandResponses: [response] }, text: "EQ 设置频响" }
            ]
        }
        // A +12 dB band at 1 kHz, audio stopped: the settings' response is drawn with its bump at
        // 1 kHz, not a flat line.
        function test_settings_response_is_drawn_while_stopped() {
            const response = []
            for (let k = 0; k < 128; ++k) {
                const hz = 20 * Math.pow(1000, k / 127)
                const octaves = Math.log2(hz / 1000)
                response.push({ hz: hz, db: 12 * Math.exp(-octaves * octaves * 2) })
            }
            const plot = plotWith({ available: false, response: response }, { eqBandEnabled: [false, false, false, false, false, false, false, false] })
            verify(!plot.flatLine, "a response is not the flat line")
            const image = grabImage(plot)
            const x1k = Math.round(plot.xOfHz(1000)), y12 = Math.round(yOf(plot, 12)), y0 = Math.round(yOf(plot, 0))
            verify(countNear(image, plot.editor.accent, 0.2, x1k - 3, y12 - 3, x1k + 3, y12 + 3) > 0, "the bump reaches +12 dB at 1 kHz")
            compare(countNear(image, plot.editor.accent, 0.2, x1k - 3, y0 - 3, x1k + 3, y0 + 3), 0, "nothing at 0 dB under the bump")
            const x100 = Math.round(plot.xOfHz(100))
            verify(countNear(image, plot.editor.accent, 0.2, x100 - 3, y0 - 3, x100 + 3, y0 + 3) > 0, "0 dB far from the band")
        }

        function test_status_texts(data) {
            const plot = plotWith(data.telemetry, {})
            compare(plot.statusText, data.text)
        }

        function test_repaints_only_on_a_new_input() {
            const telemetry = { available: true, response: [{ hz: 100, db: 1 }] }
            const plot = plotWith(telemetry, {})
            const before = plot.paintCount
            plot.editor.commits = []
            plot.editor.telemetryStatus = "x"
            wait(40)
            compare(plot.paintCount, before, "an unrelated editor change does not repaint")
            plot.editor.telemetry = { available: true, response: telemetry.response }
            tryVerify(() => plot.paintCount > before, 2000)
        }
    }

    TestCase {
        name: "Waveform"
        when: windowShown

        function test_ten_bins_fill_the_rightmost_cells() {
            const editor = createTemporaryObject(editorComponent, root, { accent: "#ff2a00" })
            const bins = []
            for (let i = 0; i < 10; ++i) bins.push([-0.1, 0.1])
            const view = createTemporaryObject(waveformComponent, root, { editor: editor, envelope: bins, online: true,
                                                                          scrollingEnvelope: true, envelopeDisplayScale: 4, showCenterLine: false })
            wait(60)
            const image = grabImage(view)
            const left = view.canvas.x, w = view.canvas.width
            const cell = w / 256
            const firstUsed = left + (256 - 10) * cell
            compare(countNear(image, "#ff2a00", 0.15, left, view.canvas.y, Math.floor(firstUsed) - 1, view.canvas.y + view.canvas.height), 0,
                    "nothing left of the ten rightmost cells")
            verify(countNear(image, "#ff2a00", 0.15, Math.floor(firstUsed), view.canvas.y, left + w, view.canvas.y + view.canvas.height) > 20)
            verify(countNear(image, "#ff2a00", 0.15, Math.floor(left + w - cell), view.canvas.y, left + w, view.canvas.y + view.canvas.height) > 0,
                   "the newest bin sits in the last cell")
        }

        function test_display_scale_button_steps() {
            const editor = createTemporaryObject(editorComponent, root)
            const view = createTemporaryObject(waveformComponent, root, { editor: editor, scrollingEnvelope: true, envelopeDisplayScale: 1 })
            const button = findChild(view, "waveformDisplayScale")
            const seen = []
            for (let i = 0; i < 5; ++i) {
                mouseClick(button)
                seen.push(view.envelopeDisplayScale)
            }
            compare(seen, [4, 8, 32, 128, 1])
            view.envelopeDisplayScale = 16
            mouseClick(button)
            compare(view.envelopeDisplayScale, 1, "a scale off the list goes to 1")
        }

        function test_automatic_scale_data() {
            return [
                { tag: "quiet", samples: [0.01, -0.01, 0.005], scale: 32 },
                { tag: "half", samples: [0.5, -0.25], scale: 1.6 },
                { tag: "loud", samples: [1.0, -0.9], scale: 1 },
                { tag: "silence", samples: [0, 0, 0], scale: 1 },
                { tag: "non-finite ignored", samples: [NaN, 0.2, Infinity], scale: 4 }
            ]
        }
        function test_automatic_scale(data) {
            const editor = createTemporaryObject(editorComponent, root)
            const view = createTemporaryObject(waveformComponent, root, { editor: editor, samples: data.samples, online: true })
            fuzzyCompare(view.displayScale, data.scale, 1e-9)
            view.online = false
            compare(view.displayScale, 1, "offline always 1")
        }
    }

    TestCase {
        name: "Identities"
        when: windowShown

        function test_identity_data() {
            return [
                { tag: "expander", type: "expander", name: "", color: "#00B8FF", glyph: false },
                { tag: "empty", type: "", name: "", color: "#00B8FF", glyph: false },
                { tag: "oss.limiter", type: "oss.limiter", name: "限幅", color: "#F5CE26", glyph: true },
                { tag: "oss.equalizer", type: "oss.equalizer", name: "八段 EQ", color: "#00B8FF", glyph: true },
                { tag: "oss.autogain", type: "oss.autogain", name: "自动增益", color: "#A478FF", glyph: true },
                { tag: "oss.unknown", type: "oss.unknown", name: "", color: "#00B8FF", glyph: false },
                { tag: "voicechanger", type: "voicechanger", name: "变声", color: "#2745FF", glyph: true }
            ]
        }
        function test_identity(data) {
            const identity = Identity.get(data.type)
            compare(identity.name, data.name)
            compare(identity.color, data.color)
            compare(identity.path !== "", data.glyph)
        }

        function test_icon_without_identity_shows_its_glyph_image() {
            const plain = createTemporaryObject(iconComponent, root, { effectType: "stereo" })
            compare(findChild(plain, "effectIconImage").source.toString(), "qrc:/assets/icons/fx-stereo.svg")
            const unknown = createTemporaryObject(iconComponent, root, { effectType: "pro.smartVoice" })
            compare(findChild(unknown, "effectIconImage").source.toString(), "qrc:/assets/icons/fx-equalizer.svg")
            verify(!plain.vector)
            const tinted = createTemporaryObject(iconComponent, root, { effectType: "stereo", foregroundColor: "white" })
            verify(tinted.vector, "a foreground colour draws the fallback glyph as a shape")
        }

        // Every slot of the sheet holds its tint: no icon slot is empty.
        function test_every_slot_draws_its_tint_data() {
            const types = ["oss.autogain", "oss.matcher", "smart", "denoise", "free.equalizer8", "compressor", "deesser", "reverb",
                           "voicechanger", "pitch", "duck", "limiter", "oss.denoise", "oss.limiter",
                           "expander", "equalizer", "stereo", "softclip", "adaptiveeq", "transform", "resonance", "pro.smartVoice", "vst3"]
            const rows = []
            for (const type of types) {
                for (const bypassed of [false, true]) {
                    rows.push({ tag: "icon " + type + (bypassed ? " bypassed" : ""), kind: "icon", props: { effectType: type, bypassed: bypassed } })
                    rows.push({ tag: "tile " + type + (bypassed ? " bypassed" : ""), kind: "tile", props: { effectType: type, bypassed: bypassed } })
                }
            }
            for (const name of ["power", "close", "lock", "unlock", "more", "info"])
                rows.push({ tag: "chrome " + name, kind: "chrome", props: { name: name, tint: "#ff2a00" } })
            return rows
        }
        function test_every_slot_draws_its_tint(data) {
            const ground = createTemporaryObject(groundComponent, root)
            const component = data.kind === "icon" ? iconComponent : data.kind === "tile" ? tileComponent : chromeComponent
            const item = component.createObject(ground, data.props)
            wait(60)
            const image = grabImage(ground)
            const g = "#7f7f7f"
            let tint, alpha = 1
            if (data.kind === "chrome") {
                tint = data.props.tint
            } else if (data.kind === "tile") {
                // Opacity reaches the surface and the glyph on it one after the other.
                alpha = data.props.bypassed ? 0.45 : 1
                const surface = mixed(Identity.get(data.props.effectType).color, g, alpha)
                verify(countNear(image, surface, 0.06, 0, 0, 48, 48) > 400, "the tile's surface")
                tint = mixed("white", surface, alpha)
                alpha = 1
            } else {
                tint = item.tint
                if (!item.vector && data.props.bypassed)
                    alpha = 0.55
                if (!item.vector)
                    tint = "#00B8FF"
            }
            const pixels = countNear(image, mixed(tint, g, alpha), 0.12, 0, 0, 48, 48)
            verify(pixels > 15, "only " + pixels + " pixels of the tint")
        }
    }
}
