import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/voice"

// The compatibility voice-chain dialogs over a scripted main window: instance mode edits the
// "voice" effect by session edits, bus mode the monitor bus by "voicePatch"; the equaliser's curve
// against a time-domain run of the test's own biquads.
Item {
    id: root
    width: 900
    height: 760

    // The main window as the dialogs see it: the session, the state document by dotted path, and
    // every edit and command recorded.
    QtObject {
        id: backend
        property bool connected: true
        property string error: ""
        property var commands: []
        function command(op, args) {
            commands = commands.concat([{ op: op, args: JSON.parse(JSON.stringify(args)) }])
            return commands.length
        }
    }
    QtObject {
        id: mainWindow
        property var session: ({ channels: [{ id: "channel-mic", effects: [{ id: "fx-voice", type: "voice", enabled: true, parameters: {} }] }],
                                  sends: [], mixes: [] })
        property var state: ({})
        property var edits: []
        readonly property var engineBackend: backend
        readonly property string voiceBus: "monitor"
        property int visibility: 2
        function v(path, fallback) {
            let at = state
            for (const part of String(path).split(".")) {
                if (at === null || typeof at !== "object" || !(part in at))
                    return fallback
                at = at[part]
            }
            return at === undefined ? fallback : at
        }
        function edit(action, args) {
            edits = edits.concat([{ action: action, args: JSON.parse(JSON.stringify(args)) }])
            return edits.length
        }
        function setParameters(values) {
            session = { channels: [{ id: "channel-mic", effects: [{ id: "fx-voice", type: "voice", enabled: true, parameters: values }] }],
                        sends: [], mixes: [] }
        }
    }
    Component { id: processingComponent; ProcessingDialog { host: mainWindow } }
    Component { id: equalizerComponent; EqualizerDialog { host: mainWindow } }

    TestCase {
        name: "VoiceChainDialogs"
        when: windowShown

        function init() {
            mainWindow.setParameters({})
            mainWindow.state = ({})
            mainWindow.edits = []
            backend.commands = []
            backend.connected = true
        }
        function opened(component, members) {
            const dialog = createTemporaryObject(component, root, Object.assign({ ownerType: "channel", ownerId: "channel-mic" }, members || {}))
            dialog.open()
            tryVerify(() => dialog.opened)
            waitForRendering(dialog.contentItem)
            return dialog
        }
        function lastPatch() {
            verify(mainWindow.edits.length > 0, "an edit was sent")
            const edit = mainWindow.edits[mainWindow.edits.length - 1]
            compare(edit.action, "effect.update")
            compare(edit.args.id, "fx-voice")
            return edit.args.patch.parameters
        }
        function choose(dialog, name, index) {
            const select = findChild(dialog.contentItem, name)
            verify(select && select.enabled, name)
            mouseClick(select)
            tryVerify(() => select.popup.opened)
            let option = null
            tryVerify(() => (option = findChild(select.popup.contentItem, name + "Option_" + index)) !== null)
            waitForRendering(option)
            mouseClick(option)
            tryVerify(() => !select.popup.visible)
        }

        // ---- The module dialog ----

        function test_reset_data() {
            return [{ tag: "denoise", module: "denoise", values: { denoiseStrength: 1, denoise: false } },
                    { tag: "compressor", module: "compressor",
                      values: { thresholdDb: -18, ratio: 3, attackMs: 10, releaseMs: 150, kneeDb: 6, makeupGain: 1, compressorRmsMs: 10,
                                compressorSidechainHPHz: 0, compressorMix: 1, compressor: true, compressorDetector: 0 } },
                    { tag: "de-esser", module: "deesser",
                      values: { deessHz: 5500, deessBandwidthOct: 1, deessThresholdDb: -32, deessRangeDb: 12, deessRatio: 4, deessAttackMs: 1,
                                deessReleaseMs: 80, deessAmount: 0.25, deesser: true, deessMode: 0 } }]
        }
        function test_reset(data) {
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: data.module })
            mouseClick(findChild(dialog.footer, "resetProcessor"))
            compare(mainWindow.edits.length, 1, "one request")
            compare(lastPatch(), data.values)
        }

        function test_instance_edit_goes_to_the_effect() {
            mainWindow.setParameters({ thresholdDb: -30 })
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: "compressor" })
            compare(dialog.titleText, "兼容人声链  ·  动态压缩")
            const fader = findChild(dialog.contentItem, "legacyVoiceValue_thresholdDb")
            verify(fader)
            compare(fader.value, -30)
            compare(findChild(dialog.contentItem, "legacyVoiceValue_ratio").value, 3, "the field default when absent")
            fader.edited(-40)
            compare(lastPatch(), { thresholdDb: -40 })
            compare(backend.commands, [{ op: "effectInspect", args: { id: "fx-voice" } }], "opening inspects the effect; no bus edit")
            choose(dialog, "legacyVoiceModule", 4)
            compare(dialog.effectKey, "reverb")
            compare(dialog.pageIndex, 0)
            dialog.close()
            tryVerify(() => !dialog.visible)
            compare(backend.commands[backend.commands.length - 1], { op: "effectInspect", args: { id: "" } })
        }

        function test_instance_writes_nothing_without_effect_or_engine_data() {
            return [{ tag: "disconnected", disconnect: true }, { tag: "effect gone" }]
        }
        function test_instance_writes_nothing_without_effect_or_engine(data) {
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: "compressor" })
            if (data.disconnect)
                backend.connected = false
            else
                mainWindow.session = { channels: [{ id: "channel-mic", effects: [] }], sends: [], mixes: [] }
            compare(dialog.bodyEnabled, false)
            compare(dialog.context.set("ratio", 5), 0)
            compare(mainWindow.edits.length, 0)
        }

        function test_reverb_space_presets() {
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: "reverb" })
            const select = findChild(dialog.contentItem, "legacyVoiceSpacePreset")
            compare(select.displayText, "自定义空间 · 8 种预设", "the defaults are no preset")
            choose(dialog, "legacyVoiceSpacePreset", 1)
            const written = lastPatch()
            compare(written, { reverb: true, reverbMix: 0.12, reverbSeconds: 0.6, preDelayMs: 12, reverbRoomSize: 0.32, reverbDiffusion: 0.7,
                               reverbDampingHz: 6500, reverbLowCutHz: 120, reverbHighCutHz: 12000, reverbEarlyMix: 0.25, reverbWidth: 1 })
            mainWindow.setParameters(written)
            compare(select.displayText, "录音室")
            mainWindow.setParameters(Object.assign({}, written, { reverbWidth: 1.0009 }))
            compare(select.displayText, "录音室", "within 0.001")
            mainWindow.setParameters(Object.assign({}, written, { reverbWidth: 1.0011 }))
            compare(select.displayText, "自定义空间 · 8 种预设")
        }

        function test_bus_mode() {
            mainWindow.state = { monitor: { voice: { reverbSeconds: 2, preDelayMs: 30, reverb: true } },
                           busMeters: { monitor: { modules: [null, null, null, null, null, { input: { peak: 0.5 }, output: { peak: 0.25 }, gainReductionDb: 1.25 }] } } }
            const dialog = opened(processingComponent, { effectKey: "reverb" })
            compare(dialog.instanceMode, false)
            compare(findChild(dialog.header, "voiceDialogTitle").text, "FDN 人声混响  ·  监听")
            compare(findChild(dialog.contentItem, "legacyVoiceModule").visible, false)
            compare(findChild(dialog.contentItem, "legacyVoiceDecay").visible, true)
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "模块输入 -6.0  →  输出 -12.0 dBFS")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "GR 1.3 dB")
            const knob = findChild(dialog.contentItem, "legacyVoiceValue_reverbSeconds")
            compare(knob.value, 2)
            knob.edited(3)
            compare(mainWindow.edits.length, 0)
            compare(backend.commands.length, 1)
            compare(backend.commands[0], { op: "voicePatch", args: { bus: "monitor", values: { reverbSeconds: 3 } } })
            compare(findChild(dialog.footer, "legacyVoiceModuleEnabled").checked, true)
            mainWindow.state = { busMeters: { monitor: { compressorReductionDb: 2.5 } } }
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "等待实际模块电平")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "GR 2.5 dB", "the bus meter key without module meters")
        }

        // The denoise module's switch asks for what the engine's voice chain denoise or the "voice"
        // effect's denoise runs on: the bus's voice settings ("voicePatch") or the effect's
        // parameters; it shows what the engine confirms, and a refusal's reason under it.
        function test_denoise_switch_data() {
            return [{ tag: "bus", effectId: "" }, { tag: "instance", effectId: "fx-voice" }]
        }
        function test_denoise_switch(data) {
            const dialog = opened(processingComponent, { effectId: data.effectId, effectKey: "denoise" })
            const toggle = findChild(dialog.footer, "legacyVoiceModuleEnabled")
            verify(toggle && toggle.enabled)
            compare(toggle.checked, false)
            mouseClick(toggle)
            if (data.effectId === "")
                compare(backend.commands[backend.commands.length - 1], { op: "voicePatch", args: { bus: "monitor", values: { denoise: true } } })
            else
                compare(lastPatch(), { denoise: true })
            compare(toggle.checked, false, "unconfirmed, the switch stays off")
            const refusal = "人声降噪无法准备：降噪状态的内存分配失败，降噪保持关闭"
            backend.error = refusal
            const shown = findChild(dialog.contentItem, "legacyVoiceError")
            verify(shown && shown.visible)
            compare(shown.text, refusal)
            backend.error = ""
            if (data.effectId === "")
                mainWindow.state = { monitor: { voice: { denoise: true } } }
            else
                mainWindow.setParameters({ denoise: true })
            compare(toggle.checked, true, "confirmed, the switch is on")
        }
        // An engine whose denoise cannot run says so on the denoise page, and its switch cannot be
        // turned on (it can still be turned off); the other modules are untouched.
        function test_denoise_switch_unavailable_data() {
            return [{ tag: "bus", effectId: "" }, { tag: "instance", effectId: "fx-voice" }]
        }
        function test_denoise_switch_unavailable(data) {
            mainWindow.state = { denoiseAvailable: false }
            const dialog = opened(processingComponent, { effectId: data.effectId, effectKey: "denoise" })
            const toggle = findChild(dialog.footer, "legacyVoiceModuleEnabled")
            const shown = findChild(dialog.contentItem, "legacyVoiceError")
            verify(shown.visible)
            compare(shown.text, "人声降噪不可用：降噪状态的内存分配失败")
            compare(toggle.enabled, false)
            mouseClick(toggle)
            compare(mainWindow.edits.length, 0)
            compare(backend.commands.filter(c => c.op === "voicePatch").length, 0)
            dialog.effectKey = "gate"
            compare(shown.visible, false)
            compare(toggle.enabled, true)
            dialog.effectKey = "denoise"
            if (data.effectId === "")
                mainWindow.state = { denoiseAvailable: false, monitor: { voice: { denoise: true } } }
            else
                mainWindow.setParameters({ denoise: true })
            compare(toggle.enabled, true, "a denoise left on can be turned off")
        }

        // A bus whose blocks a session graph made (the engine's "modulesMetered" false) says its
        // chain is not in what is played, for every module, with no reduction; its zeros are no readings.
        function test_bus_mode_outside_a_session_graph_data() {
            return ["gate", "compressor", "deesser", "reverb", "denoise"].map(key => ({ tag: key, key: key }))
        }
        function test_bus_mode_outside_a_session_graph(data) {
            const zero = { input: { peak: [0, 0] }, output: { peak: [0, 0] }, gainReductionDb: 0 }
            mainWindow.state = { busMeters: { monitor: { modulesMetered: false, compressorReductionDb: 0, gateReductionDb: 0,
                                                         deessReductionDb: 0, modules: [zero, zero, zero, zero, zero, zero] } } }
            const dialog = opened(processingComponent, { effectKey: data.key })
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "会话路由运行中：此总线的处理未接入播放，无模块电平")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").visible, false)
            mainWindow.state = { busMeters: { monitor: { modulesMetered: true, modules: [zero, zero, zero, zero, zero, zero] } } }
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "GR 0.0 dB", "the voice chain's own zero is a reading")
        }

        // While a session graph runs, a bus's voice settings play only in the voice effect
        // "voice-<bus>" of the microphone's send to it: without that effect switched on, both
        // bus-mode dialogs keep their controls off and say why; a click writes nothing.
        function test_bus_mode_controls_off_while_unheard_data() {
            const send = (bus, effect) => ({ id: "send-mic-" + bus, channelId: "channel-mic", mixId: "mix-" + bus, effects: effect ? [effect] : [] })
            const voice = (id, enabled) => ({ id: id, type: "voice", enabled: enabled, parameters: {} })
            const reason = "会话路由运行中：麦克风到此总线的发送上没有启用的人声链，这些设置不会被听到"
            const rows = [
                { tag: "no graph, no voice effect", graph: false, sends: [], reason: "" },
                { tag: "graph, no microphone send", graph: true, sends: [], reason: reason },
                { tag: "graph, send without effects", graph: true, sends: [send("monitor", null)], reason: reason },
                { tag: "graph, voice effect on the send", graph: true, sends: [send("monitor", voice("voice-monitor", true))], reason: "" },
                { tag: "graph, voice effect switched off", graph: true, sends: [send("monitor", voice("voice-monitor", false))], reason: reason },
                { tag: "graph, only the live bus's effect", graph: true,
                  sends: [send("monitor", voice("voice-live", true)), send("live", voice("voice-live", true))], reason: reason },
                { tag: "graph, another type under the id", graph: true,
                  sends: [send("monitor", { id: "voice-monitor", type: "oss.compressor", enabled: true, parameters: {} })], reason: reason },
            ]
            const both = []
            for (const row of rows)
                for (const equalizer of [false, true])
                    both.push(Object.assign({}, row, { tag: row.tag + (equalizer ? ", equaliser" : ", chain"), equalizer: equalizer }))
            return both
        }
        function test_bus_mode_controls_off_while_unheard(data) {
            mainWindow.session = { channels: [], sends: data.sends, mixes: [] }
            mainWindow.state = { sessionCapabilities: { graph: data.graph },
                                 busMeters: { monitor: { modulesMetered: !data.graph, modules: [] } } }
            const dialog = data.equalizer ? opened(equalizerComponent, {}) : opened(processingComponent, { effectKey: "compressor" })
            const heard = data.reason === ""
            const reasonLine = findChild(dialog.contentItem, data.equalizer ? "legacyEqUnheard" : "legacyVoiceUnheard")
            compare(reasonLine.text, data.reason)
            compare(reasonLine.visible, !heard)
            const control = findChild(dialog.contentItem, data.equalizer ? "legacyEqValue_eqDb" : "legacyVoiceValue_thresholdDb")
            compare(control.enabled, heard)
            const reset = findChild(dialog.footer, data.equalizer ? "resetEqualizer" : "resetProcessor")
            compare(reset.enabled, heard)
            compare(findChild(dialog.footer, data.equalizer ? "legacyEqDone" : "legacyVoiceDone").enabled, true, "the dialog still closes")
            mouseClick(reset)
            compare(backend.commands.length, heard ? 1 : 0)
            if (!data.equalizer && data.graph)
                compare(findChild(dialog.contentItem, "legacyVoiceReadout").text,
                        heard ? "会话路由运行中：此总线的处理在麦克风发送的人声链中，无模块电平" : "会话路由运行中：此总线的处理未接入播放，无模块电平")
        }

        function test_instance_readout() {
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: "gate" })
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "暂无当前实例实时电平")
            mainWindow.state = { effectTelemetry: { "fx-voice": { available: true, inputPeak: [0.1, 0.2] } } }
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "整条兼容链输入 -14.0 dBFS；模块电平未提供")
            compare(dialog.pageTabs, ["扩展曲线", "时间", "检测"])
            mouseClick(findChild(dialog.contentItem, "legacyVoiceTab_2"))
            compare(dialog.pageIndex, 2)
            verify(findChild(dialog.contentItem, "legacyVoiceValue_gateHysteresisDb"))
            compare(findChild(dialog.contentItem, "legacyVoiceValue_gateRatio"), null)
        }

        // With the stage's module meters in its telemetry, an instance reads its module's levels and
        // reduction as the bus does; a module the stage does not meter (denoise) keeps the chain's.
        function test_instance_module_readings() {
            const dialog = opened(processingComponent, { effectId: "fx-voice", effectKey: "deesser" })
            const metered = { input: { peak: [0.5, 0.5] }, output: { peak: [0.125, 0.125] }, gainReductionDb: 11.96 }
            mainWindow.state = { effectTelemetry: { "fx-voice": { available: true, inputPeak: [0.1, 0.2],
                                                                  modules: [null, null, null, null, metered, null] } } }
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "整条兼容链输入 -14.0 dBFS；模块输入 -6.0  →  输出 -18.1 dBFS")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "GR 12.0 dB")
            dialog.effectKey = "denoise"
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "整条兼容链输入 -14.0 dBFS；模块电平未提供")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "")
            mainWindow.state = { effectTelemetry: { "fx-voice": { available: false, modules: [null, null, null, null, metered, null] } } }
            dialog.effectKey = "deesser"
            compare(findChild(dialog.contentItem, "legacyVoiceReadout").text, "暂无当前实例实时电平")
            compare(findChild(dialog.contentItem, "legacyVoiceReduction").text, "")
        }

        // ---- The equaliser dialog ----

        // The test's own biquads (peaking, shelves with slope 1, high- and low-pass, notch), run in
        // time on a sine: the steady gain at `hz` in dB, with the same cascade rule for steep passes.
        function coefficients(type, f, g, q) {
            const A = Math.pow(10, g / 40), w = 2 * Math.PI * f / 48000, cw = Math.cos(w), sw = Math.sin(w), alpha = sw / (2 * q)
            const s = 2 * Math.sqrt(A) * sw / Math.sqrt(2)
            const table = [
                [1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A],
                [A * ((A + 1) - (A - 1) * cw + s), 2 * A * ((A - 1) - (A + 1) * cw), A * ((A + 1) - (A - 1) * cw - s), (A + 1) + (A - 1) * cw + s, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - s],
                [A * ((A + 1) + (A - 1) * cw + s), -2 * A * ((A - 1) + (A + 1) * cw), A * ((A + 1) + (A - 1) * cw - s), (A + 1) - (A - 1) * cw + s, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - s],
                [(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha],
                [(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha],
                [1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha]]
            return table[type]
        }
        function heardDb(bands, hz) {
            const filters = []
            for (const b of bands) {
                if (!b.on) continue
                const n = b.type === 3 || b.type === 4 ? b.slope / 12 : 1
                for (let s = 0; s < n; ++s)
                    filters.push(coefficients(b.type, b.hz, b.db, n > 1 ? (b.q / 0.707) / (2 * Math.cos((2 * s + 1) * Math.PI / (4 * n))) : b.q))
            }
            const periods = Math.max(40, Math.ceil(hz * 0.5))
            const length = Math.ceil(periods * 48000 / hz) + 96000
            const state = filters.map(() => [0, 0, 0, 0])
            let re = 0, im = 0, count = 0
            const settle = length - Math.round(Math.floor((length / 2) * hz / 48000) * 48000 / hz)
            for (let i = 0; i < length; ++i) {
                let x = Math.sin(2 * Math.PI * hz * i / 48000)
                for (let k = 0; k < filters.length; ++k) {
                    const c = filters[k], z = state[k]
                    const y = (c[0] * x + c[1] * z[0] + c[2] * z[1] - c[4] * z[2] - c[5] * z[3]) / c[3]
                    z[1] = z[0]; z[0] = x; z[3] = z[2]; z[2] = y
                    x = y
                }
                if (i >= settle) {
                    re += x * Math.sin(2 * Math.PI * hz * i / 48000)
                    im += x * Math.cos(2 * Math.PI * hz * i / 48000)
                    ++count
                }
            }
            return 20 * Math.log10(2 * Math.sqrt(re * re + im * im) / count)
        }
        function test_curve_matches_the_biquads_data() {
            const band = (type, hz, db, q, slope, on) => ({ type: type, hz: hz, db: db, q: q, slope: slope || 12, on: on !== false })
            return [{ tag: "bell, shelves, notch", bands: [band(0, 1000, 6, 1.4), band(1, 120, -4, 0.707), band(2, 8000, 3, 0.707),
                                                           band(5, 3000, 0, 4), band(0, 300, -3, 0.9, 12, false), band(0, 12000, 2, 0.707)] },
                    { tag: "24 dB/oct high-pass", bands: [band(3, 200, 0, 0.707, 24), band(0, 2000, 4, 1), band(0, 500, 0, 0.707),
                                                          band(0, 1500, 0, 0.707), band(0, 4000, 0, 0.707), band(0, 10000, 0, 0.707)] },
                    { tag: "48 dB/oct low-pass", bands: [band(0, 80, 0, 0.707), band(0, 200, 0, 0.707), band(0, 500, 0, 0.707),
                                                         band(0, 1500, 0, 0.707), band(1, 300, 5, 0.707), band(4, 5000, 0, 0.9, 48)] }]
        }
        function test_curve_matches_the_biquads(data) {
            const pick = key => data.bands.map(b => b[key])
            mainWindow.setParameters({ eqType: pick("type"), eqHz: pick("hz"), eqDb: pick("db"), eqQ: pick("q"), eqSlope: pick("slope"),
                                 eqBandEnabled: pick("on") })
            const dialog = opened(equalizerComponent, { effectId: "fx-voice" })
            for (let i = 0; i < 20; ++i) {
                const hz = 30 * Math.pow(18000 / 30, i / 19)
                const heard = heardDb(data.bands, hz)
                const shown = dialog.responseAt(hz)
                verify(Math.abs(shown - heard) <= 0.05, hz.toFixed(1) + " Hz: curve " + shown.toFixed(3) + " dB, biquads " + heard.toFixed(3) + " dB")
            }
        }

        function test_clear_articulation_preset() {
            const dialog = opened(equalizerComponent, { effectId: "fx-voice" })
            compare(findChild(dialog.contentItem, "equalizerPreset").displayText, "监听 · 平直参考")
            choose(dialog, "equalizerPreset", 2)
            compare(mainWindow.edits.length, 1, "one request")
            const p = lastPatch()
            compare(p.eq, true)
            compare([p.eqType[0], p.eqSlope[0], p.eqHz[0], p.eqDb[0]], [3, 24, 90, 0])
            compare([p.eqType[5], p.eqHz[5], p.eqDb[5]], [4, 18000, 0])
            compare(p.eqDb.slice(1, 5), [-1, -1, 1.5, 2])
            compare(Object.keys(p).length, 13, "every array and the switch")
            mainWindow.setParameters(p)
            compare(findChild(dialog.contentItem, "equalizerPreset").displayText, "监听 · 清晰咬字")
            const moved = JSON.parse(JSON.stringify(p))
            moved.eqQ[3] = 0.709
            mainWindow.setParameters(moved)
            compare(findChild(dialog.contentItem, "equalizerPreset").displayText, "自定义曲线")
        }

        function test_high_pass_clears_the_dynamic_flag() {
            mainWindow.setParameters({ eqDynamic: [false, true, false, false, false, false] })
            const dialog = opened(equalizerComponent, { effectId: "fx-voice" })
            mouseClick(findChild(dialog.contentItem, "legacyEqBand_1"))
            compare(dialog.selectedBand, 1)
            choose(dialog, "legacyEqType", 3)
            const p = lastPatch()
            compare(p.eqType, [0, 3, 0, 0, 0, 0])
            compare(p.eqDynamic, [false, false, false, false, false, false])
            compare(Object.keys(p).sort(), ["eqDynamic", "eqType"])
        }

        function test_band_knob_writes_its_array() {
            const dialog = opened(equalizerComponent, { effectId: "fx-voice" })
            mouseClick(findChild(dialog.contentItem, "legacyEqBand_3"))
            findChild(dialog.contentItem, "legacyEqValue_eqDb").edited(4.5)
            compare(lastPatch(), { eqDb: [0, 0, 0, 4.5, 0, 0] })
            compare(findChild(dialog.contentItem, "legacyEqBandwidth").text.indexOf("带宽 "), 0)
        }

        function test_bus_equalizer() {
            mainWindow.state = { busMeters: { monitor: { eqDynamicDb: [0, 0, 0, -2, 0, 0] } } }
            const dialog = opened(equalizerComponent, {})
            compare(findChild(dialog.header, "equalizerDialogTitle").text, "六段动态均衡器  ·  监听")
            compare(findChild(dialog.footer, "legacyEqBack").visible, false)
            fuzzyCompare(dialog.responseAt(1500), -2, 0.01, "the dynamic amount adds to the band's gain")
            mouseClick(findChild(dialog.footer, "resetEqualizer"))
            compare(backend.commands.length, 1)
            compare(backend.commands[0].op, "voicePatch")
            compare(backend.commands[0].args.bus, "monitor")
            compare(backend.commands[0].args.values.eqHz, [80, 200, 500, 1500, 4000, 10000])
        }

        function test_swap_signals() {
            const chain = opened(processingComponent, { effectId: "fx-voice", effectKey: "gate" })
            let asked = 0
            chain.equalizerRequested.connect(() => ++asked)
            mouseClick(findChild(chain.contentItem, "legacyVoiceEqualizer"))
            compare(asked, 1)
            chain.close()
            const eq = opened(equalizerComponent, { effectId: "fx-voice" })
            let back = 0
            eq.chainRequested.connect(() => ++back)
            mouseClick(findChild(eq.footer, "legacyEqBack"))
            compare(back, 1)
        }
    }
}
