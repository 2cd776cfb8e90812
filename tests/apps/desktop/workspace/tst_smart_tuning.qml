import QtQuick
import QtQuick.Window
import QtTest
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/effects/tuning"
import "../../../../apps/desktop/qml/effects/tuning/TuningRules.js" as Rules

// The smart tuning card over a scripted Backend while the engine's tuning ops are not offered and
// its `tuning` is empty, then with scripted tuning states: phases, the main button, the comparison
// and matcher controls, the waveform's display gain and the reset button.
Item {
    id: root
    width: 800
    height: 600

    Component { id: backendComponent; ScriptedBackend {} }
    Component {
        id: preferencesComponent
        QtObject {
            property string inputDevice: ""
            property string monitorDevice: ""
            property string outputDevice: ""
            property string channelCardOrder: "[]"
            property string mixCardOrder: "[]"
            property string hiddenMixFaders: "[]"
        }
    }
    Component { id: controllerComponent; AudioStartController {} }
    Component { id: routingComponent; RoutingController {} }
    Component { id: cardComponent; SmartTuningCard {} }
    Component { id: hostComponent; Window { property var engineBackend: null; width: 800; height: 600 } }

    function session(micIds) {
        return {
            sources: [{ id: "source-mic", name: "USB 麦克风", kind: "device", microphone: true },
                      { id: "source-headset", name: "耳机麦克风", kind: "device", microphone: true },
                      { id: "source-line", name: "线路", kind: "device", microphone: false }],
            channels: [{ id: "channel-mic", name: "麦克风", sourceIds: micIds, effects: [] }],
            sends: [],
            mixes: [{ id: "mix-monitor", name: "监听" }]
        }
    }
    function state(members) {
        return Object.assign({ running: true, emergency: false, deviceDiscovery: { ready: true }, sessionRevision: 3,
                               session: session(["source-mic"]), tuning: {},
                               sessionMeters: { sources: { "source-mic": { online: true, peak: [0.1, 0.05] } } } }, members || {})
    }
    function setUp(test, members) {
        const backend = test.createTemporaryObject(backendComponent, root)
        backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: false }
        backend.state = state(members)
        const preferences = test.createTemporaryObject(preferencesComponent, root)
        const controller = test.createTemporaryObject(controllerComponent, root, {
            backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
        const routing = test.createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
        const host = test.createTemporaryObject(hostComponent, root, { engineBackend: backend })
        const card = test.createTemporaryObject(cardComponent, root, { host: host, routing: routing })
        card.channelId = "channel-mic"
        card.open()
        test.tryCompare(card, "visible", true)
        test.tryVerify(() => card.contentItem.width === card.width, 5000, "the card's content takes its size")
        backend.sent = []
        return { backend: backend, routing: routing, card: card }
    }
    function find(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        for (let i = 0; item.children && i < item.children.length; ++i) {
            const found = find(item.children[i], name)
            if (found)
                return found
        }
        if (item.contentItem && item.contentItem !== item)
            return find(item.contentItem, name)
        return null
    }
    function control(f, name) { return find(f.card.contentItem, name) }
    function setTuning(test, f, tuning, extra) {
        f.backend.state = state(Object.assign({ tuning: tuning }, extra || {}))
        test.wait(0)
    }

    TestCase {
        name: "SmartTuningCard"
        when: windowShown

        // Nothing offered yet: idle, the hint, and the refusal of "一键调音" in red.
        function test_idleAndRefused() {
            const f = setUp(this)
            compare(control(f, "tuningPhaseTitle").text, "让人声更清晰、稳定")
            compare(control(f, "tuningMessage").text, "先安静 2 秒，再说话或唱歌 6 秒")
            compare(f.card.sourceId, "source-mic")
            const start = control(f, "tuningStart")
            verify(start.enabled)
            compare(start.text, "一键调音")
            f.backend.refuse = { tuningStart: "此功能尚未提供：tuningStart" }
            mouseClick(start)
            compare(f.backend.error, "此功能尚未提供：tuningStart")
            compare(control(f, "tuningMessage").text, "此功能尚未提供：tuningStart")
            compare(control(f, "tuningMessage").color, Qt.color(f.card.light ? "#8e1530" : "#ffb4c1"))
            f.backend.refuse = {}
            f.backend.error = ""
            mouseClick(start)
            compare(f.backend.lastSent("tuningStart").args, { channelId: "channel-mic", sourceId: "source-mic" })
            // Nothing to compare, no matcher: those controls are off; a missing comparison counts as off.
            for (const name of ["tuningCompareOriginal", "tuningCompareProposed", "tuningCompareOff", "tuningMatcherEnabled"])
                verify(!control(f, name).enabled, name)
            compare(control(f, "tuningInputLevelLabel").text, "-20.0 dBFS")
        }
        function test_stoppedHint() {
            const f = setUp(this, { running: false })
            compare(control(f, "tuningMessage").text, "先绑定麦克风并启动音频")
            verify(!control(f, "tuningStart").enabled)
        }

        function test_phases_data() {
            const target = { channelId: "channel-mic", sourceId: "source-mic" }
            return [
                { tag: "preparing", tuning: Object.assign({ status: "preparing" }, target), title: "准备分析", button: "tuningStart", text: "取消" },
                { tag: "environment", tuning: Object.assign({ status: "environment" }, target), title: "聆听环境", button: "tuningStart", text: "取消" },
                { tag: "processing", tuning: Object.assign({ status: "voice", phase: "processing" }, target), title: "分析声音特征", button: "tuningStart", text: "取消" },
                { tag: "ready", tuning: Object.assign({ status: "ready", parameterChanges: [{}, {}] }, target), title: "分析完成，等待应用", button: "tuningApply", text: "应用" },
                { tag: "ready but stale", tuning: Object.assign({ status: "ready", stale: true }, target), title: "让人声更清晰、稳定", button: "tuningStart", text: "一键调音" },
                { tag: "applied", tuning: Object.assign({ status: "applied" }, target), title: "调音已应用", button: "tuningUndo", text: "撤销调音" },
                { tag: "another microphone's analysis", tuning: { status: "voice", channelId: "channel-mic", sourceId: "source-other" },
                  title: "让人声更清晰、稳定", button: "tuningStart", text: "一键调音", disabled: true }
            ]
        }
        function test_phases(data) {
            const f = setUp(this)
            setTuning(this, f, data.tuning)
            compare(control(f, "tuningPhaseTitle").text, data.title)
            const button = control(f, data.button)
            verify(button, data.button)
            compare(button.text, data.text)
            compare(button.enabled, !data.disabled)
            if (data.tag === "ready")
                compare(control(f, "tuningChangesHint").text, "将优化 2 个效果器，应用后作用于此输入的所有发送")
        }

        // Another microphone while comparing ends the comparison; two microphones disable the reset.
        function test_microphoneChangeEndsComparison() {
            const f = setUp(this, { session: session(["source-mic", "source-headset"]) })
            verify(!control(f, "tuningReset").enabled)
            setTuning(this, f, { status: "ready", channelId: "channel-mic", sourceId: "source-mic",
                           comparison: { status: "running", mode: "proposed", ready: true } },
                      { session: session(["source-mic", "source-headset"]) })
            verify(control(f, "tuningCompareOff").enabled)
            verify(control(f, "tuningCompareOriginal").enabled)
            f.card.chooseMicrophone("source-headset")
            compare(f.backend.lastSent("tuningCompare").args, { mode: "off" })
            compare(f.card.sourceId, "source-headset")
        }
        function test_resetNeedsOneMicrophone_data() {
            return [
                { tag: "one microphone", ids: ["source-mic"], enabled: true },
                { tag: "two microphones", ids: ["source-mic", "source-headset"], enabled: false },
                { tag: "a microphone and a line", ids: ["source-mic", "source-line"], enabled: false }
            ]
        }
        function test_resetNeedsOneMicrophone(data) {
            const f = setUp(this, { session: session(data.ids) })
            const reset = find(f.card.contentItem, "tuningReset")
            verify(reset)
            compare(reset.enabled, data.enabled)
            if (data.enabled) {
                mouseClick(reset)
                compare(f.backend.lastSent("tuningReset").args, { channelId: "channel-mic" })
            }
        }

        // While the effect catalog marks the matcher unavailable, "参考文件" cannot be chosen and the
        // advanced part says why; with the matcher available (or no catalog yet) it opens the dialog.
        function test_referenceNeedsTheMatcher_data() {
            return [
                { tag: "matcher unavailable", catalog: [{ type: "oss.matcher", available: false }], enabled: false,
                  hint: "当前 LSP 版本没有参考音色匹配模块，无法使用参考音频" },
                { tag: "matcher available", catalog: [{ type: "oss.matcher", available: true }], enabled: true,
                  hint: "默认关闭。选择参考人声后重新分析；应用后可启用，自动音色 EQ 将暂停。" },
                { tag: "no catalog", catalog: [], enabled: true,
                  hint: "默认关闭。选择参考人声后重新分析；应用后可启用，自动音色 EQ 将暂停。" }
            ]
        }
        function test_referenceNeedsTheMatcher(data) {
            const f = setUp(this, { effectCatalog: { effects: data.catalog } })
            f.card.advancedOpen = true
            const button = control(f, "tuningReferenceFile")
            verify(button)
            compare(button.enabled, data.enabled)
            compare(control(f, "tuningReferenceHint").text, data.hint)
        }

        // The waveform's display gain lifts the peak to 0.85, between 1 and 128.
        function test_waveformGain_data() {
            return [
                { tag: "peak 0.001", pairs: [[-0.001, 0.0005], [0, 0.001]], gain: 128 },
                { tag: "peak 0.9", pairs: [[-0.9, 0.5]], gain: 1 },
                { tag: "peak 0.1", pairs: [[-0.05, 0.1]], gain: 8.5 },
                { tag: "silence", pairs: [[0, 0]], gain: 1 },
                { tag: "non-finite ignored", pairs: [[NaN, Infinity], [-0.01, 0.01]], gain: 85 }
            ]
        }
        function test_waveformGain(data) { fuzzyCompare(Rules.waveformGain(data.pairs), data.gain, 1e-9) }
        function test_waveformStrokes() {
            const strokes = Rules.waveformStrokes([[-0.5, 0.5], [0.2, 0.2], [-0.9, 0.9], [NaN, 1]], 40, 48)
            compare(strokes.length, 2)
            compare(strokes[0].x, 5)
            compare(strokes[1].x, 25)
            // Gain 0.85 / 0.9 < 1, so 1: the ends at 24 ∓ value × 0.46 × 48.
            fuzzyCompare(strokes[1].top, 24 - 0.9 * 0.46 * 48, 1e-9)
            fuzzyCompare(strokes[1].bottom, 24 + 0.9 * 0.46 * 48, 1e-9)
        }
    }
}
