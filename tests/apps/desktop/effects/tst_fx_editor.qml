import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/editor"

Item {
    id: root
    width: 400
    height: 300

    Component { id: hostComponent; ScriptedHost {} }
    Component { id: windowsComponent; EffectEditorWindows {} }
    Component {
        id: utilityComponent
        FxUtilityWindow {}
    }

    function catalogEntry(type, extra) {
        return Object.assign({ type: type, available: true, name: type, defaults: { gainDb: 0 }, parameters: {} }, extra || {})
    }
    // A host whose microphone channel holds `effects`.
    function hostWith(effects, catalog, state) {
        const host = editorCase.createTemporaryObject(hostComponent, root)
        host.session = { channels: [{ id: "channel-mic", name: "麦克风", effects: effects }], sends: [], mixes: [] }
        host.stateDocument = Object.assign({ running: true, effectCatalog: { effects: catalog || [] }, effectTelemetry: {}, sessionHistory: {} }, state || {})
        return host
    }
    function windowsFor(host) { return editorCase.createTemporaryObject(windowsComponent, root, { host: host }) }

    TestCase {
        id: editorCase
        name: "EditorWindows"
        when: windowShown

        function cleanup() { wait(0) }

        function test_one_window_per_effect_and_the_cascade() {
            const effects = []
            for (let i = 0; i < 8; ++i) effects.push({ id: "fx" + i, type: "free.input", enabled: true, parameters: { gainDb: 0 } })
            const host = hostWith(effects, [catalogEntry("free.input")])
            const windows = windowsFor(host)
            const offsets = []
            for (const effect of effects) {
                const editor = windows.open("channel", "channel-mic", effect, false)
                verify(editor && editor.visible)
                offsets.push(editor.cascadeOffset)
            }
            compare(offsets, [0, 24, 48, 72, 96, 120, 144, 0])
            compare(windows.open("channel", "channel-mic", effects[3], false), windows.editors[3], "asking again raises the same window")
            compare(windows.editors.length, 8)
            // The windows show on a later turn of the event loop; then they close again.
            tryVerify(() => windows.editors.every(editor => editor.editorInUse), 2000)
            for (const editor of windows.editors.slice()) editor.close()
            tryVerify(() => windows.editors.length === 0, 2000, "closed editors are released")
        }

        function test_voice_and_plugin_effects() {
            const host = hostWith([{ id: "v", type: "voice", enabled: true, parameters: {} },
                                   { id: "p", type: "vst3", enabled: true, parameters: { name: "Plate" } }],
                                  [], { plugins: { available: false } })
            const windows = windowsFor(host)
            // A voice chain opens its module dialog on the gate, in a non-modal window of its own.
            const chain = windows.open("channel", "channel-mic", host.session.channels[0].effects[0], true)
            verify(chain && chain.visible, "the voice chain's window")
            compare(chain.modality, Qt.NonModal)
            tryVerify(() => chain.dialog && chain.dialog.opened)
            compare(chain.dialog.objectName, "voiceSettingsDialog")
            compare(chain.dialog.effectKey, "gate")
            compare(chain.dialog.modal, false)
            compare(host.engineBackend.sentOps("effectInspect").pop().args, { id: "v" })
            // "六段均衡器" swaps it for the equaliser of the same effect, "返回人声链" swaps back.
            const swap = findChild(chain.dialog.contentItem, "legacyVoiceEqualizer")
            waitForRendering(swap)
            mouseClick(swap)
            tryVerify(() => windows.editors.length === 1 && windows.editors[0] !== chain && windows.editors[0].visible, 2000)
            const equalizer = windows.editors[0]
            tryVerify(() => equalizer.dialog && equalizer.dialog.opened)
            compare(equalizer.dialog.objectName, "equalizerDialog")
            compare(equalizer.effectId, "v")
            const swapBack = findChild(equalizer.dialog.footer, "legacyEqBack")
            waitForRendering(swapBack)
            mouseClick(swapBack)
            tryVerify(() => windows.editors.length === 1 && windows.editors[0] !== equalizer && windows.editors[0].visible, 2000)
            const back = windows.editors[0]
            tryVerify(() => back.dialog && back.dialog.opened)
            compare(back.dialog.objectName, "voiceSettingsDialog")
            // Escape closes it, and the closed window is forgotten.
            back.requestActivate()
            tryVerify(() => back.active)
            keyClick(Qt.Key_Escape)
            tryVerify(() => windows.editors.length === 0, 2000, "a closed voice window is released")
            // Asked for with its own window, a plug-in keeps the shell hidden; an instance that is not
            // ready refuses the window, and the refusal comes as the set's notice.
            let notice = ""
            windows.nativeNotice.connect(message => notice = message)
            const ownWindow = windows.open("channel", "channel-mic", host.session.channels[0].effects[1], true)
            verify(ownWindow && !ownWindow.visible && !ownWindow.nativeOnlyMode, "the shell stays hidden")
            verify(notice.startsWith("插件尚未就绪或需恢复；请先点击“恢复插件”"), notice)
            const plugin = windows.open("channel", "channel-mic", host.session.channels[0].effects[1], false)
            verify(plugin && plugin.visible, "a plug-in opens in the shell")
            // The page reads the instance's status: the state holds none.
            compare(findChild(plugin.contentItem, "fxLiveStatus").text, "插件缺失或尚未准备 · 路径静音")
            compare(findChild(plugin.contentItem, "fxTitle").text, "Plate")
            const enabled = findChild(plugin.contentItem, "fxEnabled")
            verify(!enabled.enabled)
            plugin.explainDisabled(enabled)
            // The refused window's error is the reason the controls are off.
            verify(plugin.operationAdvice.reason.startsWith("插件尚未就绪或需恢复"), plugin.operationAdvice.reason)
            compare(plugin.operationAdvice.recovery, "查看插件状态与原始错误，点击“恢复插件”；确认恢复成功后再操作。")
            plugin.close()
        }

        function test_inspection_follows_the_shown_editors() {
            const effects = [{ id: "a", type: "free.input", enabled: true, parameters: {} }, { id: "b", type: "free.input", enabled: true, parameters: {} },
                             { id: "c", type: "free.input", enabled: true, parameters: {} }]
            const host = hostWith(effects, [catalogEntry("free.input")])
            const windows = windowsFor(host)
            const a = windows.open("channel", "channel-mic", effects[0])
            const b = windows.open("channel", "channel-mic", effects[1])
            const c = windows.open("channel", "channel-mic", effects[2])
            const inspected = () => host.engineBackend.sentOps("effectInspect").map(entry => entry.args.id)
            // Shown windows are activated one after another; each activation inspects its effect.
            tryVerify(() => inspected().length >= 3 && windows.inspectedId === inspected()[inspected().length - 1], 2000)
            verify(["a", "b", "c"].every(id => inspected().indexOf(id) >= 0), JSON.stringify(inspected()))
            windows.inspectedId === "c" || c.requestActivate()
            tryCompare(windows, "inspectedId", "c")
            let seen = inspected().length
            a.close()
            wait(100)
            compare(inspected().slice(seen), [], "closing an editor that was not inspected sends nothing")
            c.close()
            tryVerify(() => inspected().length > seen, 2000)
            compare(inspected()[seen], "b", "the inspection moves to the newest other shown editor")
            seen = inspected().length
            b.close()
            tryVerify(() => inspected().length > seen, 2000)
            compare(inspected()[inspected().length - 1], "")
            compare(windows.inspectedId, "")
        }

        function test_edits_data() {
            return [
                { tag: "a scalar", type: "free.input", stored: { gainDb: 0 }, key: "gainDb", value: -6, index: -1, patch: { gainDb: -6 } },
                { tag: "an array element copies the whole array", type: "equalizer", stored: { eqDb: [1, 2, 3] }, key: "eqDb", value: 9, index: 1,
                  patch: { eqDb: [1, 9, 3] } },
                { tag: "an element past the end", type: "equalizer", stored: { eqDb: [0, 0, 0, 0, 0, 0, 0, 0] }, key: "eqDb", value: 1, index: 9, patch: null },
                { tag: "a disabled band switched on", type: "free.equalizer8", stored: { eqHz: [100, 200, 400], eqBandEnabled: [true, false, true] },
                  key: "eqHz", value: 250, index: 1, patch: { eqHz: [100, 250, 400], eqBandEnabled: [true, true, true] } },
                { tag: "an enabled band left as it is", type: "free.equalizer8", stored: { eqHz: [100, 200], eqBandEnabled: [true, false] },
                  key: "eqHz", value: 150, index: 0, patch: { eqHz: [150, 200] } }
            ]
        }
        function test_edits(data) {
            const effect = { id: "fx", type: data.type, enabled: true, parameters: data.stored }
            const host = hostWith([effect], [catalogEntry(data.type, { defaults: {} })])
            const editor = windowsFor(host).open("channel", "channel-mic", effect)
            editor.commit(data.key, data.value, data.index)
            const edits = host.engineBackend.sentOps("sessionEdit")
            if (data.patch === null) {
                compare(edits.length, 0)
            } else {
                compare(edits.length, 1)
                compare(edits[0].args, { action: "effect.update", ownerType: "channel", ownerId: "channel-mic", id: "fx", patch: { parameters: data.patch } })
            }
            editor.close()
        }

        function test_status_line_data() {
            return [
                { tag: "running, live", state: {}, telemetry: { available: true, reductionDb: -3.14 }, text: "实时处理 · -3.1 dB" },
                { tag: "stopped", state: { running: false }, text: "音频未运行" },
                { tag: "emergency", state: { emergency: true }, text: "紧急静音中" },
                { tag: "muted input", state: {}, muted: true, text: "此输入已静音" },
                { tag: "unconfirmed", state: {}, stateReady: false, text: "音频状态待确认" },
                { tag: "disconnected", state: {}, connected: false, text: "音频引擎未连接" },
                { tag: "refused", state: {}, error: "未应用更改", text: "未应用更改" },
                { tag: "not offered", state: {}, catalog: { available: false, reason: "此效果仅在 Windows 上提供" }, text: "此效果仅在 Windows 上提供" },
                { tag: "bypassed", state: {}, enabled: false, text: "已旁路" },
                { tag: "auditioned", state: { effectAudition: { id: "fx", mode: 4 } }, text: "原声试听 · 仅耳机" }
            ]
        }
        function test_status_line(data) {
            const effect = { id: "fx", type: "free.input", enabled: data.enabled !== false, parameters: {} }
            const host = hostWith([effect], [catalogEntry("free.input", data.catalog)], Object.assign({ effectTelemetry: { fx: data.telemetry || {} } }, data.state))
            if (data.muted)
                host.session = { channels: [{ id: "channel-mic", muted: true, effects: [effect] }], sends: [], mixes: [] }
            const editor = windowsFor(host).open("channel", "channel-mic", effect)
            if (data.connected === false) host.engineBackend.connected = false
            if (data.stateReady === false) host.engineBackend.stateReady = false
            if (data.error) host.engineBackend.error = data.error
            compare(findChild(editor.contentItem, "fxLiveStatus").text, data.text)
            if (data.connected === false) {
                compare(Object.keys(editor.telemetry).length, 0, "no readings while disconnected")
                verify(!editor.editable)
            }
            editor.close()
        }

        function test_reduction_history_takes_one_reading_per_new_frame_count() {
            const effect = { id: "fx", type: "compressor", enabled: true, parameters: {} }
            const host = hostWith([effect], [catalogEntry("compressor")])
            const editor = windowsFor(host).open("channel", "channel-mic", effect)
            const push = (frames, db) => host.stateDocument = Object.assign({}, host.stateDocument,
                                                                                { effectTelemetry: { fx: { available: true, processedFrames: frames, reductionDb: db } } })
            push(480, -1); push(480, -2); push(960, -3)
            compare(editor.reductionHistory, [-1, -3])
            for (let i = 0; i < 120; ++i) push(1000 + i, i)
            compare(editor.reductionHistory.length, 96)
            compare(editor.reductionHistory[95], 119)
            host.stateDocument = Object.assign({}, host.stateDocument, { effectTelemetry: { fx: { available: false } } })
            compare(editor.reductionHistory.length, 0)
            editor.close()
        }

        function test_restoring_voice_changer_defaults_bypasses_it() {
            const effect = { id: "vc", type: "voicechanger", enabled: true, parameters: { semitones: 12 } }
            const host = hostWith([effect], [catalogEntry("voicechanger", { defaults: { semitones: 0, formantSemitones: 0 } })])
            const editor = windowsFor(host).open("channel", "channel-mic", effect)
            editor.restoreDefaults()
            compare(host.engineBackend.sentOps("sessionEdit")[0].args.patch, { enabled: false, parameters: { semitones: 0, formantSemitones: 0 } })
            editor.close()
        }
    }

    // The body holds the page of the effect's type, made with the window as its editor; a type
    // without a page leaves the body empty under a working header and footer.
    TestCase {
        name: "EditorPages"
        when: windowShown

        function test_page_per_type_data() {
            return [
                { tag: "compressor", type: "compressor", page: "FxCompressor", height: 344 },
                { tag: "deesser", type: "deesser", page: "FxDeesser", height: 332 },
                { tag: "denoise", type: "denoise", page: "FxDenoise", height: 280 },
                { tag: "expander", type: "expander", page: "FxExpander", height: 340 },
                { tag: "reverb", type: "reverb", page: "FxReverb", height: 308 },
                { tag: "softclip", type: "softclip", page: "FxSoftclip", height: 352 },
                { tag: "stereo", type: "stereo", page: "FxStereo", height: 340 },
                { tag: "transform", type: "transform", page: "FxTransform", height: 340 },
                { tag: "adaptiveeq", type: "adaptiveeq", page: "FxAdaptiveEq", height: 340 },
                { tag: "equalizer", type: "equalizer", page: "FxEqualizer", height: 350 },
                { tag: "free.equalizer8", type: "free.equalizer8", page: "Equalizer8Panel", height: 312 },
                { tag: "voicechanger", type: "voicechanger", page: "FxVoiceChanger" },
                { tag: "pitch", type: "pitch", page: "FxPitch", height: 312 },
                { tag: "free.input", type: "free.input", page: "InputPanel", height: 360 },
                { tag: "free.voice_delay", type: "free.voice_delay", page: "DelayPanel", height: 380 },
                { tag: "free.stereo_position", type: "free.stereo_position", page: "StereoPositionPanel", height: 230 },
                { tag: "resonance", type: "resonance", page: "FxResonance", height: 440 },
                { tag: "gain", type: "gain", page: "" },
                { tag: "duck", type: "duck", page: "" },
                { tag: "pro.smartVoice", type: "pro.smartVoice", page: "" }
            ]
        }
        function test_page_per_type(data) {
            const effect = { id: "fx-" + data.type, type: data.type, enabled: true, parameters: { gainDb: 0 } }
            const host = hostWith([effect], [catalogEntry(data.type)])
            const windows = editorCase.createTemporaryObject(windowsComponent, root, { host: host })
            const editor = windows.open("channel", "channel-mic", effect, false)
            tryVerify(() => editor.visible)
            const loader = findChild(editor.contentItem, "fxPageLoader")
            if (data.page === "") {
                compare(loader.item, null)
            } else {
                verify(loader.item, "a page")
                verify(String(loader.item).indexOf(data.page) === 0, String(loader.item))
                compare(loader.item.editor, editor)
                if (data.height !== undefined)
                    compare(loader.item.implicitHeight, data.height)
                else
                    compare(editor.natural.body, loader.item.implicitHeight, "the window sized by the page")
                compare(loader.item.height, loader.height, "the page follows the body's height")
            }
            const enabled = findChild(editor.contentItem, "fxEnabled")
            mouseClick(enabled)
            const sent = host.engineBackend.sentOps("sessionEdit")
            compare(sent.length, 1)
            compare(sent[0].args.patch, { enabled: false })
            editor.close()
        }

        // Another effect id is another target: its page is made anew, so no local state carries over.
        function test_a_new_target_gets_a_new_page() {
            const effects = [{ id: "fx-a", type: "voicechanger", enabled: true, parameters: { mode: 0 } },
                             { id: "fx-b", type: "voicechanger", enabled: true, parameters: { mode: 0 } }]
            const host = hostWith(effects, [catalogEntry("voicechanger")])
            const windows = editorCase.createTemporaryObject(windowsComponent, root, { host: host })
            const editor = windows.open("channel", "channel-mic", effects[0], false)
            tryVerify(() => editor.visible)
            const loader = findChild(editor.contentItem, "fxPageLoader")
            const first = loader.item
            first.detailsOpen = true
            editor.effectId = "fx-b"
            verify(loader.item !== first, "a new page")
            compare(loader.item.detailsOpen, false)
            compare(loader.item.editor, editor)
            editor.close()
        }

        // Dragging a band that is off in the eight-band equaliser switches it on in the same request.
        function test_dragging_an_off_band_switches_it_on() {
            const parameters = { eqType: [0, 0, 0, 0, 0, 0, 0, 0], eqHz: [100, 200, 400, 800, 1600, 3200, 6400, 12800],
                                 eqDb: [0, 0, 0, 0, 0, 0, 0, 0], eqQ: [1, 1, 1, 1, 1, 1, 1, 1], eqSlope: [12, 12, 12, 12, 12, 12, 12, 12],
                                 eqBandEnabled: [true, true, true, false, true, true, true, true] }
            const effect = { id: "fx-eq8", type: "free.equalizer8", enabled: true, parameters: parameters }
            const host = hostWith([effect], [catalogEntry("free.equalizer8", { defaults: parameters })])
            const windows = editorCase.createTemporaryObject(windowsComponent, root, { host: host })
            const editor = windows.open("channel", "channel-mic", effect, false)
            tryVerify(() => editor.visible)
            const page = findChild(editor.contentItem, "fxPageLoader").item
            tryVerify(() => page.plot.width > 200, 2000, "the page is laid out")
            const node = findChild(page, "freeEqNode_3")
            compare(node.opacity, 0.5, "an off band's node is dimmed")
            const start = node.mapToItem(editor.contentItem, node.width / 2, node.height / 2)
            const target = page.plot.mapToItem(editor.contentItem, page.plot.xOfHz(1000), page.plot.yOfDb(6))
            mousePress(editor.contentItem, start.x, start.y)
            for (let i = 1; i <= 5; ++i) {
                mouseMove(editor.contentItem, start.x + (target.x - start.x) * i / 5, start.y + (target.y - start.y) * i / 5, -1, Qt.LeftButton)
                wait(20)
            }
            mouseRelease(editor.contentItem, target.x, target.y)
            const sent = host.engineBackend.sentOps("sessionEdit")
            verify(sent.length > 0)
            for (const entry of sent) {
                const patch = entry.args.patch.parameters
                compare(patch.eqBandEnabled, [true, true, true, true, true, true, true, true], "the band is switched on in the same request")
            }
            const last = sent[sent.length - 1].args.patch.parameters
            verify(Math.abs(last.eqHz[3] - 1000) <= 15, "about 1 kHz: " + last.eqHz[3])
            verify(Math.abs(last.eqDb[3] - 6) <= 0.2, "about +6 dB: " + last.eqDb[3])
            editor.close()
        }
    }

    TestCase {
        name: "UtilityCard"
        when: windowShown

        function test_size_and_the_power_switch() {
            const host = createTemporaryObject(hostComponent, root)
            const card = createTemporaryObject(utilityComponent, root, { host: host, effectType: "limiter", powerVisible: true, powerEnabled: true, powerChecked: true })
            compare(card.width, Math.min(560, Screen.desktopAvailableWidth - 16))
            compare(card.height, Math.min(360, Screen.desktopAvailableHeight - 16))
            card.advanced = true
            card.open()
            tryVerify(() => !card.advanced, 2000, "showing the card resets the detail view")
            let clicks = 0
            card.powerClicked.connect(() => ++clicks)
            const power = findChild(card.contentItem, "fxUtilityEnabled")
            mouseClick(power)
            compare(clicks, 1)
            verify(power.checked, "the switch keeps showing the owner's state")
            card.close()
        }
    }
}
