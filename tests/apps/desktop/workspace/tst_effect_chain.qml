import QtQuick
import QtTest
import QtQuick.Window
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/chain"
import "../../../../apps/desktop/qml/workspace/chain/ChainRules.js" as Rules
import "../../../../apps/desktop/qml/workspace/chain/LibraryPlacement.js" as Placement

// The effect chain panel over a scripted Backend: its rows and their keys, the library and what it
// lets the user add, controls while a request is in flight, reorder steps, a meter-only push during
// a drag; and the rules of plug-in rows and of the limiter meter over hand-made rows.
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
    Component { id: requestsComponent; EffectRequests {} }
    Component { id: pickerComponent; ProcessorPicker {} }
    Component { id: scanComponent; PluginScanRequests {} }
    Component { id: contentComponent; ProcessorContent { width: 520; height: 360 } }
    Component { id: limiterComponent; LimiterDialog {} }
    Component { id: pickerDialogComponent; EffectPickerDialog {} }
    Component { id: hostWindowComponent; Window { property var engineBackend: null; width: 800; height: 600 } }

    // The engine's catalog as the Debian build lists it: the voice changer and seven open-source
    // modules are product entries, two of them unavailable; others are not offered.
    readonly property var catalogEffects: [
        { typeId: "gain", name: "增益", productEntry: false, available: true },
        { typeId: "voicechanger", name: "变声", productEntry: true, available: true },
        { typeId: "oss.denoise", name: "降噪", productEntry: true, available: true },
        { typeId: "oss.autogain", name: "自动增益", productEntry: true, available: false },
        { typeId: "oss.equalizer", name: "均衡", productEntry: true, available: true },
        { typeId: "oss.compressor", name: "压缩器", productEntry: true, available: true },
        { typeId: "oss.deesser", name: "去齿音", productEntry: true, available: false },
        { typeId: "oss.reverb", name: "混响", productEntry: true, available: true },
        { typeId: "oss.limiter", name: "限幅器", productEntry: true, available: true },
        { typeId: "oss.matcher", name: "匹配", productEntry: false, available: true },
        { typeId: "smart", name: "智能调音", productEntry: true, available: true }
    ]
    readonly property var micChain: [{ id: "fx-smart", type: "smart", enabled: true },
                                     { id: "fx-comp", type: "oss.compressor", enabled: true },
                                     { id: "fx-gain", type: "free.input", enabled: false },
                                     { id: "fx-comp2", type: "oss.compressor", enabled: true },
                                     { id: "fx-plug", type: "vst3", enabled: false,
                                       parameters: { modulePath: "/usr/lib/vst3/Echo.vst3", classId: "abcdef0123456789abcdef0123456789", name: "" } }]
    function session(effects) {
        return {
            sources: [{ id: "source-mic", name: "麦克风", kind: "device", microphone: true }],
            channels: [{ id: "channel-mic", name: "麦克风", sourceIds: ["source-mic"], effects: effects }],
            sends: [],
            mixes: [{ id: "mix-monitor", name: "监听", effects: [] }]
        }
    }
    function state(revision, effects, meters) {
        return { running: true, emergency: false, deviceDiscovery: { ready: true }, sessionCapabilities: { available: true },
                 sessionRevision: revision, session: session(effects), effectCatalog: { effects: catalogEffects },
                 sessionMeters: meters || { frame: 1 } }
    }
    function setUp(test, effects) {
        const backend = test.createTemporaryObject(backendComponent, root)
        backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: false }
        backend.state = state(6, effects === undefined ? micChain : effects)
        const preferences = test.createTemporaryObject(preferencesComponent, root)
        const controller = test.createTemporaryObject(controllerComponent, root, {
            backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
        const routing = test.createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
        const requests = test.createTemporaryObject(requestsComponent, root, { routing: routing })
        const picker = test.createTemporaryObject(pickerComponent, root, { routing: routing, requests: requests, channelId: "channel-mic", mixId: "" })
        requests.picker = picker
        const scan = test.createTemporaryObject(scanComponent, root, { backend: backend, platformOs: "linux" })
        const content = test.createTemporaryObject(contentComponent, root, { picker: picker, scan: scan })
        test.wait(0)
        test.wait(0)
        backend.sent = []
        return { backend: backend, routing: routing, requests: requests, picker: picker, scan: scan, content: content }
    }
    function push(test, f, revision, effects, meters) {
        f.backend.stateRevision += 1
        f.backend.state = state(revision, effects, meters)
        test.wait(0)
        test.wait(0)
    }
    function find(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const kids = []
        for (let i = 0; item.children && i < item.children.length; ++i)
            kids.push(item.children[i])
        if (item.contentItem && item.contentItem !== item)
            kids.push(item.contentItem)
        for (const kid of kids) {
            const found = find(kid, name)
            if (found)
                return found
        }
        return null
    }
    function rowKeys(f) { return f.picker.entries.map(row => row.key) }

    TestCase {
        name: "EffectChainRows"
        when: windowShown

        // Smart tuning effects are not listed; a second row of a type gets "__" + its effect id; a
        // saved plug-in the scan does not list is a saved-plug-in row.
        function test_rows() {
            const f = setUp(this)
            compare(rowKeys(f), ["oss.compressor", "free.input", "oss.compressor__fx-comp2", "saved_fx-plug"])
            const rows = f.picker.entries
            compare(rows[0].name, "压缩")
            compare(rows[0].description, "控制动态，稳定人声")
            compare(rows[1].name, "free.input")
            compare(rows[3].name, "已保存插件")
            compare(rows[3].typeKey, "vst3")
            compare(rows[3].classId, "ABCDEF0123456789ABCDEF0123456789")
            compare(rows[3].usable, false)
            compare(rows[3].error, "当前扫描未确认此插件")
            compare(rows[2].pluginIndex, "oss.compressor_fx-comp2")
        }

        // The built-in library: product entries but the smart one, "内置", unavailable ones not addable.
        function test_library() {
            const f = setUp(this)
            compare(f.picker.catalog.map(entry => entry.key),
                    ["voicechanger", "oss.denoise", "oss.autogain", "oss.equalizer", "oss.compressor", "oss.deesser", "oss.reverb", "oss.limiter"])
            compare(f.picker.catalog.find(entry => entry.key === "oss.reverb").category, 4)
            mouseClick(find(f.content, "effectAddBuiltin"))
            tryCompare(f.content.library, "visible", true)
            wait(50)
            for (const entry of f.picker.catalog) {
                const row = find(f.content.library.contentItem, "effectLibraryAdd_" + entry.key)
                verify(row, entry.key)
                compare(find(row, "effectLibraryKind_" + entry.key).text, "内置")
                compare(row.enabled, entry.key !== "oss.autogain" && entry.key !== "oss.deesser", entry.key)
            }
            compare(find(f.content.library.contentItem, "effectLibraryMarker_oss.compressor").text, "已添加 ×2")
            compare(find(f.content.library.contentItem, "effectLibraryMarker_oss.reverb").text, "")
            // A click on an unavailable row sends nothing; an available one appends to the full chain.
            mouseClick(find(f.content.library.contentItem, "effectLibraryAdd_oss.autogain"))
            compare(f.backend.sent.length, 0)
            mouseClick(find(f.content.library.contentItem, "effectLibraryAdd_oss.reverb"))
            const args = f.backend.lastSent("sessionEdit").args
            compare(args.action, "effect.add")
            compare(args.item.type, "oss.reverb")
            compare(args.index, micChain.length)
            compare(args.item.parameters, undefined)
            tryCompare(f.content.library, "visible", false)
            // Not listed before the push that shows it.
            compare(rowKeys(f).indexOf("oss.reverb"), -1)
            f.backend.acknowledge(f.backend.sent[0], true, { sessionRevision: 7 })
            push(this, f, 7, micChain.concat([{ id: args.item.id, type: "oss.reverb", enabled: true }]))
            compare(rowKeys(f).indexOf("oss.reverb"), 4)
            compare(f.requests.pendingEffectAdd, null)
        }

        // The plug-in kind with nothing scanned and no scanning on this system.
        function test_pluginLibrary() {
            const f = setUp(this)
            mouseClick(find(f.content, "effectAddPlugin"))
            tryCompare(f.content.library, "visible", true)
            compare(find(f.content.library.contentItem, "effectLibraryPluginCount").text, "已扫出 0 个插件")
            compare(find(f.content.library.contentItem, "effectLibraryEmpty").text, "暂无扫描结果")
            compare(find(f.content, "effectPanelStatus").text, "插件扫描暂不可用")
            compare(f.scan.pluginCompatibilityNote, "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。")
            compare(f.backend.sentOps("pluginScan").length, 0)
        }

        // Scanned classes fill the plug-in library with their category label; a class whose running
        // instance crashed is blocked, one that waits for a restart is not.
        function test_scannedPluginLibrary_data() {
            return [{ tag: "crashed blocks", status: "crashed", addable: false },
                    { tag: "restart-required does not", status: "restart-required", addable: true }]
        }
        function test_scannedPluginLibrary(data) {
            const f = setUp(this)
            const classId = "ABCDEF0123456789ABCDEF0123456789"
            f.backend.pluginsAvailable = true
            f.backend.pluginScan = { busy: false, results: [{ path: "/usr/lib/vst3/Echo.vst3", ok: true, classes: [
                { id: classId, name: "Echo", vendor: "Zolv", category: "Fx|EQ|Dynamics", usable: true }] }] }
            f.backend.pluginScanSession = { channels: [{ id: "channel-mic", name: "麦克风", effects: [
                { id: "fx-plug", parameters: { modulePath: "/usr/lib/vst3/Echo.vst3", classId: classId.toLowerCase() } }] }], sends: [], mixes: [] }
            f.backend.pluginInstances = { "fx-plug": { status: data.status, error: "none" } }
            wait(0)
            wait(0)
            compare(f.picker.pluginCatalog.length, 1)
            const entry = f.picker.pluginCatalog[0]
            compare(entry.catalogKey, "/usr/lib/vst3/Echo.vst3#" + classId)
            compare(Rules.thirdPartyType(entry.category, true), "均衡 / 动态处理 · VST3")
            compare(f.picker.canAddPluginClass("/usr/lib/vst3/Echo.vst3", classId), data.addable)
            compare(f.picker.canAdd(entry), data.addable)
            compare(f.picker.pluginClassBlock(entry).error === "插件进程退出", !data.addable)
        }

        // While a request is in flight every chain control is off and the status line says so;
        // the power button's request carries the enabled flag.
        function test_controlsWhileInFlight() {
            const f = setUp(this)
            const power = find(f.content, "effectPower_free.input")
            verify(power.enabled)
            mouseClick(power)
            const args = f.backend.lastSent("sessionEdit").args
            compare(args, { action: "effect.update", ownerType: "channel", ownerId: "channel-mic", id: "fx-gain", patch: { enabled: true } })
            compare(find(f.content, "effectPanelStatus").text, "正在更新效果链…")
            for (const key of ["oss.compressor", "free.input"]) {
                verify(!find(f.content, "effectPower_" + key).enabled, key)
                verify(!find(f.content, "effectRemove_" + key).enabled, key)
                verify(!find(f.content, "effectGrip_" + key).enabled, key)
            }
            mouseClick(find(f.content, "effectAddBuiltin"))
            tryCompare(f.content.library, "visible", true)
            verify(!find(f.content.library.contentItem, "effectLibraryAdd_oss.reverb").enabled)
            f.content.library.close()
            // A refusal shows in the status line through the window's advice.
            f.backend.acknowledge(f.backend.sent[0], false, { error: "效果器不存在" })
            compare(find(f.content, "effectPanelStatus").text, "效果器不存在")
            verify(find(f.content, "effectPower_free.input").enabled)
        }

        // Ctrl+Up on a row's grip moves it one listed place up, by full-chain index.
        function test_keyboardStep() {
            const f = setUp(this)
            const grip = find(f.content, "effectGrip_free.input")
            grip.forceActiveFocus()
            keyClick(Qt.Key_Up, Qt.ControlModifier)
            const args = f.backend.lastSent("sessionEdit").args
            compare(args, { action: "effect.move", ownerType: "channel", ownerId: "channel-mic", id: "fx-gain", index: 1 })
            compare(f.requests.effectRequests["channel:channel-mic"].expected.ids, ["fx-smart", "fx-gain", "fx-comp", "fx-comp2", "fx-plug"])
        }

        // A meter-only push keeps the rows' model object and a drag in progress; a chain change cancels it.
        function test_meterPushKeepsTheDrag() {
            const f = setUp(this)
            const before = f.picker.entries
            const grip = find(f.content, "effectGrip_oss.compressor")
            mousePress(grip, 10, 20)
            mouseMove(grip, 10, 40, -1, Qt.LeftButton)
            mouseMove(grip, 10, 70, -1, Qt.LeftButton)
            verify(f.content.dragging)
            compare(f.content.targetIndex, 1)
            push(this, f, 6, micChain, { frame: 2, sources: { "source-mic": { peak: [0.5, 0.5] } } })
            verify(f.picker.entries === before, "the same rows object")
            verify(f.content.dragging)
            verify(f.content.rows === before, "the list keeps its model")
            push(this, f, 7, micChain.slice(0, 4))
            verify(!f.content.dragging)
            verify(f.content.gesture === null)
            mouseRelease(f.content, 500, 70)
            wait(250)
            compare(f.backend.sentOps("sessionEdit").length, 0)
        }

        // The row menu's duplicate: a copy id sent with "effect.duplicate"; refused for the saved plug-in.
        function test_duplicateMenu() {
            const f = setUp(this)
            verify(f.picker.canDuplicate(f.picker.owner, "fx-comp"))
            verify(!f.picker.canDuplicate(f.picker.owner, "fx-plug"))
            verify(!f.picker.canDuplicate(f.picker.owner, "fx-missing"))
            mouseClick(find(f.content, "effectOpen_oss.compressor"), 10, 10, Qt.RightButton)
            tryCompare(f.content.rowMenu, "visible", true)
            f.content.rowMenu.itemAt(0).triggered()
            const args = f.backend.lastSent("sessionEdit").args
            compare(args.action, "effect.duplicate")
            compare(args.id, "fx-comp")
            verify(args.newId.startsWith("fx-"))
        }
    }

    TestCase {
        name: "LimiterDialog"
        when: windowShown

        function limiterState(revision, protection, limiter) {
            const document = session([])
            document.mixes = [{ id: "mix-monitor", name: "监听", effects: [] },
                              { id: "mix-live", name: "直播", effects: [], protection: protection }]
            const members = root.state(revision, [])
            members.session = document
            members.sessionMeters = { frame: revision, mixes: { "mix-live": { limiter: limiter } } }
            return members
        }
        function findIn(window, name) { return find(window.contentItem, name) }

        function test_card() {
            const f = setUp(this, [])
            const host = createTemporaryObject(hostWindowComponent, root, { engineBackend: f.backend })
            f.backend.state = limiterState(7, { enabled: true, ceilingDb: -1.5, truePeak: false }, { available: false })
            wait(0)
            const card = createTemporaryObject(limiterComponent, root, { host: host, routing: f.routing })
            card.open()
            tryCompare(card, "visible", true)
            tryCompare(card, "mixId", "mix-live")
            compare(card.scopeText, "输出组 · 直播")
            compare(card.statusText, "固定末级保护 · 等待数据")
            compare(findIn(card, "limiterMeterCaption").text, "等待输入")
            const dial = findIn(card, "limiterCeiling")
            compare(dial.actual, -1.5)
            compare(dial.unit, "dBFS")
            verify(!dial.controlEnabled)
            // Neither the keys nor the wheel turn it.
            dial.dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            mouseWheel(dial.dial, 20, 20, 0, 120)
            wait(50)
            compare(f.backend.sent.length, 0)

            // Running: the reduction and the segments of each side.
            f.backend.state = limiterState(8, { enabled: true, ceilingDb: -1.5, truePeak: true },
                                           { available: true, gainReductionDb: 3.24, outputPeak: [Math.pow(10, -24 / 20), 0] })
            wait(0)
            compare(card.statusText, "实际衰减 3.2 dB · 固定末级保护")
            compare(dial.unit, "dB 重建峰值")
            const lit = side => {
                let count = 0
                for (let k = 0; k < 17; ++k)
                    count += find(findIn(card, "limiterMeter_" + side), "limiterSegment_" + k).lit ? 1 : 0
                return count
            }
            compare(lit("L"), 9)
            compare(lit("R"), 0)
            verify(find(findIn(card, "limiterMeter_L"), "limiterSegment_16").lit)
            verify(!find(findIn(card, "limiterMeter_L"), "limiterSegment_7").lit)

            // Its mix removed: the card closes.
            const members = limiterState(9, {}, { available: false })
            members.session.mixes = [members.session.mixes[0]]
            f.backend.state = members
            tryCompare(card, "visible", false)
        }
    }

    TestCase {
        name: "EffectPickerDialog"
        when: windowShown

        // The scope line, and the readout of the microphone's level while audio runs or not.
        function test_scopeAndReadout() {
            const f = setUp(this)
            const dialog = createTemporaryObject(pickerDialogComponent, root, { picker: f.picker, scan: f.scan })
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(find(dialog.contentItem, "effectPickerScope").text, "麦克风 · 输入共用效果")
            compare(find(dialog.contentItem, "effectSourceName").text, "麦克风")
            compare(find(dialog.contentItem, "effectSourceLevel").text, "暂无可用输入电平")
            push(this, f, 6, micChain, { frame: 3, sources: { "source-mic": { online: true, peak: [0.063, 0.05] } } })
            compare(find(dialog.contentItem, "effectSourceLevel").text, "-24.0 dB · 输入峰值 max L/R")
            const stopped = root.state(6, micChain, { frame: 4, sources: { "source-mic": { online: true, peak: [0.063, 0.05] } } })
            stopped.running = false
            f.backend.state = stopped
            wait(0)
            compare(find(dialog.contentItem, "effectSourceLevel").text, "音频未运行")
            verify(find(dialog.contentItem, "effectCardList"))
        }

        function test_readout_data() {
            const live = { connected: true, running: true, emergency: false, microphoneMuted: false }
            const mic = { id: "s-mic", microphone: true }
            const line = { id: "s-line" }
            const meters = { sources: { "s-mic": { online: true, peak: [0.5, 0.25] }, "s-line": { online: true, peak: [0.1, 0.7] },
                                        "s-off": { online: false, peak: [1, 1] } },
                             mixes: { "m": { available: true, peak: [0.2, 0.3] } } }
            return [
                { tag: "disconnected", sources: [mic], facts: Object.assign({}, live, { connected: false }), status: "音频引擎未连接", available: false },
                { tag: "emergency", sources: [mic], facts: Object.assign({}, live, { emergency: true }), status: "输出已锁定", available: false },
                { tag: "no sources", sources: [], facts: live, status: "尚未绑定输入来源", available: false },
                { tag: "one source", sources: [mic], facts: live, status: "输入峰值 max L/R", available: true, peak: [0.5, 0.25] },
                { tag: "two sources: the louder of each side", sources: [mic, line], facts: live, status: "绑定音源最大峰值 L/R", available: true, peak: [0.5, 0.7] },
                { tag: "microphone muted", sources: [mic], facts: Object.assign({}, live, { microphoneMuted: true }), status: "暂无可用输入电平", available: false },
                { tag: "offline meter", sources: [{ id: "s-off" }], facts: live, status: "暂无可用输入电平", available: false },
                { tag: "mix", type: "mix", owner: { id: "m" }, sources: [], facts: live, status: "输出峰值 max L/R", available: true, peak: [0.2, 0.3] },
                { tag: "mix without a meter", type: "mix", owner: { id: "n" }, sources: [], facts: live, status: "暂无输出电平", available: false }
            ]
        }
        function test_readout(data) {
            const meters = { sources: { "s-mic": { online: true, peak: [0.5, 0.25] }, "s-line": { online: true, peak: [0.1, 0.7] },
                                        "s-off": { online: false, peak: [1, 1] } },
                             mixes: { "m": { available: true, peak: [0.2, 0.3] } } }
            const readout = Rules.sourceReadout(data.type || "channel", data.owner || { id: "c" }, data.sources, meters, data.facts)
            compare(readout.status, data.status)
            compare(readout.available, data.available)
            if (data.peak)
                compare(readout.peak, data.peak)
        }
    }

    TestCase {
        name: "EffectChainRules"
        when: windowShown

        function test_health_data() {
            return [
                { tag: "usable", entry: { usable: true }, state: null, health: 0 },
                { tag: "error number 193", entry: { usable: true, error: "LoadLibrary failed, error number: 193" }, health: 1 },
                { tag: "error number 216", entry: { usable: true, error: "error number: 216" }, health: 1 },
                { tag: "error number 1930 is not", entry: { usable: false, error: "error number: 1930" }, health: 2 },
                { tag: "wrong architecture, any case", entry: { usable: true, error: "Wrong Architecture" }, health: 1 },
                { tag: "module reason", entry: { usable: true, moduleReason: "no-effect-class" }, health: 1 },
                { tag: "unsupported instance", entry: { usable: true }, state: { status: "unsupported" }, health: 1 },
                { tag: "not usable", entry: { usable: false }, health: 2 },
                { tag: "quarantined", entry: { usable: true, quarantined: true }, health: 2 },
                { tag: "instance crashed", entry: { usable: true }, state: { status: "crashed" }, health: 2 },
                { tag: "fault reason none is fine", entry: { usable: true }, state: { status: "ready", faultReason: "none", error: "none" }, health: 0 },
                { tag: "recovery required", entry: { usable: true }, state: { recoveryRequired: true }, health: 2 }
            ]
        }
        function test_health(data) { compare(Rules.pluginLibraryHealth(data.entry, data.state || null), data.health) }

        function test_switchRule_data() {
            const live = { mutations: true, current: true, owner: true, inFlight: false, enabled: false }
            const row = { effectId: "fx-plug", usable: true }
            return [
                { tag: "bypassed and ready", row: row, state: { status: "ready" }, context: live, allowed: true },
                { tag: "enabled: bypass always", row: { effectId: "fx-plug", usable: false, quarantined: true }, state: { status: "crashed" },
                  context: Object.assign({}, live, { enabled: true }), allowed: true },
                { tag: "saved row not confirmed: no enable", row: { effectId: "fx-plug", usable: false }, state: null, context: live, allowed: false },
                { tag: "no status, usable", row: row, state: null, context: live, allowed: true },
                { tag: "crashed, usable: retry", row: row, state: { status: "crashed" }, context: live, allowed: true },
                { tag: "starting", row: row, state: { status: "starting" }, context: live, allowed: false },
                { tag: "automatic recovery queued", row: row, state: { status: "failed", automaticRecoveryQueued: true }, context: live, allowed: false },
                { tag: "control busy", row: row, state: { status: "ready", controlBusy: true }, context: live, allowed: false },
                { tag: "loading is not a switchable status", row: row, state: { status: "loading" }, context: live, allowed: false },
                { tag: "request in flight", row: row, state: { status: "ready" }, context: Object.assign({}, live, { inFlight: true }), allowed: false },
                { tag: "mutations off", row: row, state: { status: "ready" }, context: Object.assign({}, live, { mutations: false, enabled: true }), allowed: false }
            ]
        }
        function test_switchRule(data) { compare(Rules.canSwitchPlugin(data.row, data.state, data.context), data.allowed) }

        function test_recoveryAndDescription_data() {
            const row = { effectId: "fx-plug" }
            const context = { current: true, requestEffectId: "", enabled: false }
            return [
                { tag: "no instance yet", state: null, context: context, recovery: false, text: "等待当前实例状态 · 已旁路" },
                { tag: "ready, enabled", state: { status: "ready" }, context: Object.assign({}, context, { enabled: true }), recovery: false, text: "当前实例就绪" },
                { tag: "crashed", state: { status: "crashed" }, context: context, recovery: true, text: "当前实例已崩溃 · 已旁路" },
                { tag: "an error text", state: { status: "ready", error: "模块已损坏" }, context: context, recovery: true, text: "模块已损坏" },
                { tag: "automatic recovery", state: { status: "crashed", automaticRecoveryPending: true }, context: context, recovery: false, text: "正在自动恢复…" },
                { tag: "parameter refresh is not busy", state: { status: "ready", controlBusy: true, controlOperation: "parameterRefresh" },
                  context: context, recovery: false, text: "当前实例就绪 · 已旁路" },
                { tag: "a request for it", state: { status: "ready" }, context: Object.assign({}, context, { requestEffectId: "fx-plug" }),
                  recovery: false, text: "等待当前输入确认…" },
                { tag: "state not current", state: { status: "ready" }, context: Object.assign({}, context, { current: false }),
                  recovery: false, text: "等待当前输入状态" }
            ]
        }
        function test_recoveryAndDescription(data) {
            const row = { effectId: "fx-plug" }
            compare(Rules.recoveryRow(row, data.state), data.recovery)
            compare(Rules.pluginDescription(row, data.state, data.context), data.text)
        }

        // Segment k (0 at the top) of 17 lit when k >= 17 - ceil(17 × level), level on a 48 dB scale.
        function test_limiterSegments_data() {
            return [
                { tag: "silence", peak: 0, available: true, lit: 0 },
                { tag: "unavailable", peak: 1, available: false, lit: 0 },
                { tag: "-48 dBFS", peak: Math.pow(10, -48 / 20), available: true, lit: 0 },
                { tag: "-24 dBFS: half", peak: Math.pow(10, -24 / 20), available: true, lit: 9 },
                { tag: "-1 dBFS", peak: Math.pow(10, -1 / 20), available: true, lit: 17 },
                { tag: "full scale", peak: 1, available: true, lit: 17 }
            ]
        }
        function test_limiterSegments(data) {
            const level = Rules.limiterLevel(data.peak, data.available)
            let lit = 0
            for (let k = 0; k < 17; ++k)
                lit += Rules.segmentLit(k, level) ? 1 : 0
            compare(lit, data.lit)
            if (lit > 0)
                verify(Rules.segmentLit(16, level) && (lit === 17 || !Rules.segmentLit(16 - lit, level)))
        }

        // The library opens above its buttons, inside the work area and the window.
        function test_placement_data() {
            const screen = { x: 0, y: 0, width: 600, height: 360 }
            return [
                { tag: "room enough", area: screen, window: screen, buttons: { x: 100, y: 300, width: 300, height: 31 }, height: 200,
                  expected: { x: 0, y: -204, room: 296 } },
                { tag: "short screen: the room above", area: screen, window: screen, buttons: { x: 100, y: 150, width: 300, height: 31 }, height: 400,
                  expected: { x: 0, y: -150, room: 146 } },
                { tag: "work area without a top panel", area: { x: 0, y: 40, width: 600, height: 320 }, window: screen,
                  buttons: { x: 100, y: 150, width: 300, height: 31 }, height: 400, expected: { x: 0, y: -110, room: 106 } },
                { tag: "buttons at the top: at least 1 px", area: screen, window: screen, buttons: { x: 100, y: 2, width: 300, height: 31 }, height: 400,
                  expected: { x: 0, y: -2, room: 1 } },
                { tag: "wider than the window's right part", area: screen, window: { x: 0, y: 0, width: 350, height: 360 },
                  buttons: { x: 100, y: 300, width: 300, height: 31 }, height: 100, expected: { x: -50, y: -104, room: 296 } }
            ]
        }
        function test_placement(data) {
            const placed = Placement.place(data.area, data.window, data.buttons, data.height)
            compare(placed.x, data.expected.x)
            compare(placed.y, data.expected.y)
            compare(placed.room, data.expected.room)
            compare(Placement.place({ x: 0, y: 0, width: 10, height: 10 }, { x: 50, y: 50, width: 10, height: 10 }, data.buttons, 10), null)
        }
    }
}
