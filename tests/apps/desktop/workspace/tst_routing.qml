import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/Levels.js" as Levels
import "../../../../apps/desktop/qml/workspace/CardOrder.js" as CardOrder
import "../../../../apps/desktop/qml/workspace/DeviceCatalog.js" as Catalog
import "../../../../apps/desktop/qml/workspace/RoutingModel.js" as Model

Item {
    id: root
    width: 400
    height: 300

    Component {
        id: backendComponent
        ScriptedBackend {}
    }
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
    Component {
        id: controllerComponent
        AudioStartController {}
    }
    Component {
        id: routingComponent
        RoutingController {}
    }
    SignalSpy {
        id: closeSpy
        signalName: "sourceDialogsCloseRequested"
    }
    SignalSpy {
        id: mixCloseSpy
        signalName: "mixDialogCloseRequested"
    }
    SignalSpy {
        id: replaceSpy
        signalName: "replaceConfirmationRequested"
    }

    TestCase {
        name: "Levels"

        function test_gain_mapping_data() {
            return [
                { tag: "volumeValue(undefined) is the default 0.8", actual: () => Levels.volumeValue(undefined), expected: 0.8 },
                { tag: "volumeValue(null) is silence", actual: () => Levels.volumeValue(null), expected: 0 },
                { tag: "volumeValue(6) is full", actual: () => Levels.volumeValue(6), expected: 1 },
                { tag: "volumeValue(-20)", actual: () => Levels.volumeValue(-20), expected: 0.1 },
                { tag: "volumeDb(1) is 0 dB", actual: () => Levels.volumeDb(1), expected: 0 },
                { tag: "volumeDb(0.5)", actual: () => Levels.volumeDb(0.5), expected: -6.020599913279624 },
                { tag: "volumeDb(0) is silence", actual: () => Levels.volumeDb(0), expected: null },
                { tag: "gainValue(null) is the floor", actual: () => Levels.gainValue(null), expected: -120 },
                { tag: "gainValue(undefined) is 0", actual: () => Levels.gainValue(undefined), expected: 0 },
                { tag: "gainLabel(null)", actual: () => Levels.gainLabel(null), expected: "−∞ dB" },
                { tag: "gainLabel(-1.94)", actual: () => Levels.gainLabel(-1.94), expected: "-1.9 dB" },
                { tag: "db(1)", actual: () => Levels.db(1), expected: "0.0 dB" },
                { tag: "db below the floor", actual: () => Levels.db(0.00002), expected: "−∞ dB" }
            ]
        }
        function test_gain_mapping(data) {
            const actual = data.actual()
            if (typeof data.expected === "number")
                fuzzyCompare(actual, data.expected, 1e-9)
            else
                compare(actual, data.expected)
        }

        function test_device_lookups() {
            const model = [{ id: "five", engineFormat: { channels: 5 } }, { id: "huge", engineFormat: { channels: 64 } }]
            compare(Catalog.outputPairs(model, "five").map(pair => pair.name), ["1 / 2", "3 / 4"])
            compare(Catalog.deviceChannels(model, "huge"), 32)
            compare(Model.deviceSourceIdentity("interface-a", 2, 3), "interface-a#channels=2,3")
            compare(Model.parseDeviceSourceIdentity("a#b#channels=0,1"), { endpointId: "a#b", left: 0, right: 1 })
            compare(Model.parseDeviceSourceIdentity("interface-a"), null)
        }
    }

    TestCase {
        name: "CardOrder"

        readonly property var items: [{ id: "a" }, { id: "b" }, { id: "c" }, { id: "d" }]

        function ids(list) { return list.map(item => item.id) }

        function test_ordered_data() {
            return [
                { tag: "saved order first", saved: '["c","a"]', expected: ["c", "a", "b", "d"] },
                { tag: "a doubled id keeps its first place", saved: '["b","a","b"]', expected: ["b", "a", "c", "d"] },
                { tag: "unknown ids are ignored", saved: '["x","d","y"]', expected: ["d", "a", "b", "c"] },
                { tag: "unparsable text: document order", saved: "[c", expected: ["a", "b", "c", "d"] },
                { tag: "not an array: document order", saved: '{"a":1}', expected: ["a", "b", "c", "d"] },
                { tag: "non-text entries are ignored", saved: '[3,"c",null]', expected: ["c", "a", "b", "d"] }
            ]
        }
        function test_ordered(data) {
            compare(ids(CardOrder.ordered(items, data.saved)), data.expected)
        }

        function test_moved_data() {
            return [
                { tag: "down", from: "a", to: "c", expected: ["b", "c", "a", "d"] },
                { tag: "up", from: "d", to: "b", expected: ["a", "d", "b", "c"] },
                { tag: "onto its own place", from: "b", to: "b", expected: ["a", "b", "c", "d"] },
                { tag: "unknown target", from: "b", to: "z", expected: ["a", "b", "c", "d"] }
            ]
        }
        function test_moved(data) {
            compare(JSON.parse(CardOrder.moved(items, data.from, data.to)), data.expected)
        }
    }

    TestCase {
        name: "Routing"

        function mix(id, name, extra) { return Object.assign({ id: id, name: name, icon: "output" }, extra || {}) }
        function baseSession() {
            return {
                sources: [{ id: "source-mic", name: "麦克风", kind: "device", identity: "mic-a#channels=0,0", microphone: true }],
                channels: [{ id: "channel-mic", name: "麦克风", sourceIds: ["source-mic"] }],
                sends: [],
                mixes: [mix("mix-monitor", "监听"), mix("mix-live", "直播")]
            }
        }
        function baseState(members) {
            return Object.assign({
                running: false,
                emergency: false,
                deviceDiscovery: { ready: true },
                sessionCapabilities: { available: true },
                session: baseSession(),
                devices: { inputs: [{ id: "mic-a", name: "麦克风 A", engineFormat: { channels: 2 } },
                                    { id: "iface", name: "四声道接口", engineFormat: { channels: 4 } }],
                           outputs: [{ id: "hp", name: "耳机", engineFormat: { channels: 2 } },
                                     { id: "five", name: "五声道", engineFormat: { channels: 5 } }] },
                sessionBindings: [{ id: "bind-hp", mixId: "mix-monitor", endpointId: "hp", left: 0, right: 1, online: true }],
                sourceBindings: [{ sourceId: "source-mic", endpointId: "mic-a", left: 0, right: 0 }],
                startupRouting: { valid: true, initialized: true, ready: true, revision: 1 }
            }, members || {})
        }

        function setUp(stateMembers) {
            const backend = createTemporaryObject(backendComponent, root)
            backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: true }
            backend.state = baseState(stateMembers)
            const preferences = createTemporaryObject(preferencesComponent, root)
            const controller = createTemporaryObject(controllerComponent, root, {
                backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
            const routing = createTemporaryObject(routingComponent, root, {
                controller: controller, preferences: preferences,
                clock: () => 1700000000000, random: () => 0.123456789 })
            for (const spy of [closeSpy, mixCloseSpy, replaceSpy]) {
                spy.clear()
                spy.target = routing
            }
            wait(0)
            backend.sent = []
            return { backend: backend, controller: controller, routing: routing, preferences: preferences }
        }
        function push(fixture, members) {
            const backend = fixture.backend
            backend.stateRevision += 1
            backend.state = JSON.parse(JSON.stringify(Object.assign({}, backend.state, members)))
            wait(0)
        }
        function ops(fixture) { return fixture.backend.sent.map(entry => entry.op === "sessionEdit" ? entry.args.action : entry.op) }
        function last(fixture) { return fixture.backend.sent[fixture.backend.sent.length - 1] }
        function ackLast(fixture, ok, error) { fixture.backend.acknowledge(last(fixture), ok, ok ? {} : { error: error || "" }) }

        readonly property string suffix: (1700000000000).toString(36) + (0.123456789).toString(36).slice(2, 8)
        readonly property var player: ({ identity: "/usr/bin/player", name: "Player A", pid: 4242, running: true, supported: true })

        function test_adding_an_application_data() {
            return [
                { tag: "stopped: select", state: { running: false }, capture: "sourceSelect" },
                { tag: "running: attach", state: { running: true, emergency: false }, capture: "sourceAttach" },
                { tag: "running in emergency mute: select", state: { running: true, emergency: true }, capture: "sourceSelect" },
                { tag: "not running: select", state: { running: true }, row: { running: false }, capture: "sourceSelect" }
            ]
        }
        function test_adding_an_application(data) {
            const f = setUp(data.state)
            const row = Object.assign({}, player, data.row || {})
            verify(f.routing.addApplication(row, "") > 0)
            compare(last(f).args, { action: "source.add", item: { id: "source-" + suffix, name: "Player A", kind: "application",
                                                                  identity: "/usr/bin/player", microphone: false } })
            compare(f.routing.addApplication(row, ""), 0, "one source request at a time")
            ackLast(f, true)
            compare(last(f).args, { action: "channel.add", item: { id: "channel-" + suffix, name: "Player A", icon: "music",
                                                                   sourceIds: ["source-" + suffix] } })
            ackLast(f, true)
            compare(last(f).op, data.capture)
            compare(last(f).args, { sourceId: "source-" + suffix, pid: 4242 })
            compare(closeSpy.count, 0)
            ackLast(f, true)
            compare(ops(f), ["source.add", "channel.add", data.capture])
            compare(f.routing.pendingSource, null)
            compare(closeSpy.count, 1)
        }

        function test_failed_stage_rolls_back_data() {
            return [
                { tag: "capture refused: channel then source", failAt: 2, target: "",
                  rollback: [["channel.remove", "channel-"], ["source.remove", "source-"]] },
                { tag: "capture refused with a target: source only", failAt: 2, target: "channel-mic",
                  rollback: [["source.remove", "source-"]] },
                { tag: "channel refused: source only", failAt: 1, target: "", rollback: [["source.remove", "source-"]] },
                { tag: "source refused: nothing to undo", failAt: 0, target: "", rollback: [] }
            ]
        }
        function test_failed_stage_rolls_back(data) {
            const f = setUp({ running: true })
            f.routing.addApplication(player, data.target)
            for (let stage = 0; stage < data.failAt; ++stage)
                ackLast(f, true)
            const before = f.backend.sent.length
            ackLast(f, false, "attach refused")
            const rollback = f.backend.sent.slice(before)
            compare(rollback.map(entry => [entry.args.action, entry.args.id.replace(suffix, "")]), data.rollback)
            compare(f.routing.sourceNotice, "attach refused")
            compare(f.routing.pendingSource, null)
            compare(closeSpy.count, 0)
            f.backend.acknowledge(rollback.length ? rollback[0] : last(f), true)
            compare(f.backend.sent.length, before + rollback.length, "rollback edits are not tracked")
        }

        function test_target_channel_gains_the_source() {
            const f = setUp({ running: true })
            f.routing.addApplication(player, "channel-mic")
            ackLast(f, true)
            compare(last(f).args, { action: "channel.update", id: "channel-mic", patch: { sourceIds: ["source-mic", "source-" + suffix] } })
        }

        function test_existing_application_moves_instead_of_doubling() {
            const session = baseSession()
            session.sources.push({ id: "source-p", name: "Player A", kind: "application", identity: "/usr/bin/player" })
            session.channels.push({ id: "channel-p", name: "Player A", sourceIds: ["source-p"] })
            const f = setUp({ session: session })
            f.controller.backend.audioMutationsEnabled = true
            f.routing.addApplication(player, "")
            compare(last(f).op, "sourceTransfer")
            compare(last(f).args.sourceId, "source-p")
            compare(last(f).args.newChannel.icon, "music")
        }

        function test_device_sources_data() {
            return [
                { tag: "overlapping pair refused", pair: [0, 1], ops: [], notice: "这些输入声道已在使用，请打开已有音源的声道设置。" },
                { tag: "exact pair reuses the source", pair: [0, 0], ops: ["channel.add"], notice: "" },
                { tag: "free pair: new source", endpoint: "iface", pair: [2, 3], ops: ["source.add"], notice: "" }
            ]
        }
        function test_device_sources(data) {
            const f = setUp()
            f.routing.addDeviceSource("话筒", true, { endpointId: data.endpoint || "mic-a", left: data.pair[0], right: data.pair[1] }, "")
            compare(ops(f), data.ops)
            compare(f.routing.sourceNotice, data.notice)
            if (data.tag.startsWith("exact"))
                compare(last(f).args.item.sourceIds, ["source-mic"])
            if (data.tag.startsWith("free")) {
                compare(last(f).args.item.identity, "iface#channels=2,3")
                ackLast(f, true)
                ackLast(f, true)
                compare(last(f).op, "sourceInputBind")
                compare(last(f).args, { sourceId: "source-" + suffix, endpointId: "iface", left: 2, right: 3 })
            }
        }

        function test_picked_devices() {
            const f = setUp({ sourceBindings: [] })
            verify(!f.routing.addPickedDevice({ id: "iface", name: "四声道接口" }), "four channels open the mapping dialog")
            compare(ops(f), [])
            verify(f.routing.addPickedDevice({ id: "mic-a", name: "麦克风 A" }))
            compare(last(f).args.item.identity, "mic-a#channels=0,0")
            compare(last(f).args.item.microphone, true)
        }

        function test_sends() {
            const session = baseSession()
            session.sources.push({ id: "source-p", name: "播放器", kind: "application", identity: "/usr/bin/p" })
            session.channels = [{ id: "channel-a", name: "甲", sourceIds: ["source-mic", "source-p"] },
                                { id: "channel-b", name: "乙", sourceIds: ["source-p"] },
                                { id: "channel-c", name: "丙", sourceIds: [] }]
            session.sends = [{ id: "send-a-live", channelId: "channel-a", mixId: "mix-live", enabled: true, muted: false },
                             { id: "send-c-live", channelId: "channel-c", mixId: "mix-live", enabled: false, muted: false }]
            const f = setUp({ session: session })
            const live = f.routing.mixById("mix-live")
            const b = f.routing.channelById("channel-b")
            const c = f.routing.channelById("channel-c")

            compare(f.routing.updateSend(b, live, { enabled: true, muted: false }), false)
            compare(f.controller.deviceError, "播放器已通过“甲”连接到“直播”。请先移除重复音源或删除原路由，再连接此通道。")
            compare(ops(f), [], "refused before sending")

            verify(f.routing.updateSend(b, f.routing.mixById("mix-monitor"), { enabled: true, muted: false }) > 0)
            compare(last(f).args, { action: "send.add", item: { channelId: "channel-b", mixId: "mix-monitor", enabled: true, muted: false } })
            compare(f.controller.deviceError, "")

            verify(f.routing.updateSend(c, live, { enabled: true, muted: false }) > 0)
            compare(last(f).args, { action: "send.update", id: "send-c-live", patch: { enabled: true, muted: false } })

            f.routing.removeSend(f.routing.findSend("channel-c", "mix-live"))
            compare(last(f).args, { action: "send.remove", id: "send-c-live" })
        }

        function test_new_group_binds_before_closing() {
            const f = setUp()
            f.routing.openMix(null)
            f.routing.mixDraft = Object.assign({}, f.routing.mixDraft, { name: " 录制 ", icon: "capture", endpointId: "five", pair: 2 })
            verify(f.routing.saveMix(false) > 0)
            compare(last(f).args, { action: "mix.add", item: { id: "mix-capture", name: "录制", icon: "capture" } })
            ackLast(f, true)
            compare(last(f).op, "sessionBind")
            compare(last(f).args, { mixId: "mix-capture", endpointId: "five", left: 2, right: 3, replace: false })
            compare(mixCloseSpy.count, 0, "still open until the binding is confirmed")
            ackLast(f, true)
            compare(mixCloseSpy.count, 1)
        }

        function test_new_group_on_a_bound_pair_asks_first() {
            const f = setUp()
            f.routing.openMix(null)
            f.routing.mixDraft = Object.assign({}, f.routing.mixDraft, { name: "耳机二", icon: "headphones", endpointId: "hp", pair: 0 })
            compare(f.routing.saveMix(false), 0)
            compare(ops(f), [])
            compare(replaceSpy.count, 1)
            compare(replaceSpy.signalArguments[0][0].purpose, "newMix")
            compare(replaceSpy.signalArguments[0][0].previousOwner, "监听")
            f.routing.saveMix(true)
            compare(last(f).args.item.id, "mix-" + suffix, "mix-monitor exists already")
            ackLast(f, true)
            compare(last(f).args.replace, true)
        }

        function test_sixth_group_refused() {
            const session = baseSession()
            for (let i = 3; i <= 5; ++i)
                session.mixes.push(mix("mix-" + i, "组 " + i))
            const f = setUp({ session: session })
            verify(!f.routing.canAddMix)
            f.routing.openMix(null)
            compare(f.routing.saveMix(false), 0)
            compare(ops(f), [])
            session.mixes.pop()
            push(f, { session: session })
            verify(f.routing.canAddMix)
            verify(f.routing.saveMix(false) > 0, "the fifth can be made")
        }

        function test_output_status_data() {
            return [
                { tag: "no bindings", mix: "mix-live", bindings: [], expected: "未绑定输出" },
                { tag: "one of two online, nothing sent", mix: "mix-monitor", sends: [],
                  bindings: [{ id: "1", mixId: "mix-monitor", endpointId: "hp", left: 0, online: true },
                             { id: "2", mixId: "mix-monitor", endpointId: "five", left: 0, online: false }],
                  expected: "1 / 2 输出在线 · 无音源发送" },
                { tag: "offline, fed", mix: "mix-monitor",
                  sends: [{ id: "s", channelId: "channel-mic", mixId: "mix-monitor", enabled: true, muted: false }],
                  bindings: [{ id: "1", mixId: "mix-monitor", endpointId: "hp", left: 0, online: false }],
                  expected: "0 / 1 输出离线" },
                { tag: "disconnected", mix: "mix-monitor", connected: false,
                  bindings: [{ id: "1", mixId: "mix-monitor", endpointId: "hp", left: 0, online: true }], expected: "输出离线" }
            ]
        }
        function test_output_status(data) {
            const session = baseSession()
            session.sends = data.sends || []
            const f = setUp({ session: session, sessionBindings: data.bindings })
            if (data.connected === false)
                f.backend.connected = false
            compare(f.routing.outputStatus(data.mix), data.expected)
        }

        function test_mix_ids() {
            const f = setUp()
            compare(f.routing.nextMixId("headphones"), "mix-" + suffix)
            compare(f.routing.nextMixId("capture"), "mix-capture")
            compare(f.routing.nextMixId("broadcast"), "mix-" + suffix)
            compare(Model.mixIcon({ id: "mix-live", icon: "output" }), "broadcast")
            compare(Model.mixIcon({ id: "mix-x", icon: "output" }), "speaker")
            compare(Model.newSuffix(35, 0.5), "z" + "i")
        }

        function test_channel_removal() {
            const f = setUp()
            f.routing.askDeleteChannel(f.routing.channelById("channel-mic"))
            verify(f.routing.submitChannelRemoval() > 0)
            compare(f.routing.submitChannelRemoval(), 0, "one at a time")
            ackLast(f, false, "")
            compare(f.routing.channelRemovalError, "删除未完成，请稍后重试")
            f.routing.submitChannelRemoval()
            f.backend.connected = false
            wait(0)
            compare(f.routing.channelRemovalError, "连接已中断，请重新连接后检查通道")
            f.backend.connected = true
            f.backend.refuse = { sessionEdit: "" }
            f.routing.submitChannelRemoval()
            compare(f.routing.channelRemovalError, "删除请求未提交，请稍后重试")
        }

        function test_card_order_follows_the_preference() {
            const session = baseSession()
            session.channels.push({ id: "channel-b", name: "B", sourceIds: [] })
            const f = setUp({ session: session })
            compare(f.routing.channels.map(c => c.id), ["channel-mic", "channel-b"])
            f.routing.saveCardOrder(false, "channel-b", "channel-mic")
            compare(f.preferences.channelCardOrder, '["channel-b","channel-mic"]')
            compare(f.routing.channels.map(c => c.id), ["channel-b", "channel-mic"])
            f.routing.saveCardOrder(true, "mix-live", "mix-monitor")
            compare(f.routing.mixes.map(m => m.id), ["mix-live", "mix-monitor"])
            const before = f.routing.channels
            push(f, { sessionMeters: { frame: 9 } })
            verify(f.routing.channels === before, "a meter push keeps the lists")
        }

        function test_hidden_mix_faders() {
            const f = setUp()
            verify(f.routing.alwaysShowMixFaders("mix-live"))
            f.routing.setMixFadersVisible("mix-live", false)
            verify(!f.routing.alwaysShowMixFaders("mix-live"))
            f.routing.setMixFadersVisible("mix-live", true)
            compare(f.preferences.hiddenMixFaders, "[]")
            f.preferences.hiddenMixFaders = "{bad"
            verify(f.routing.alwaysShowMixFaders("mix-live"))
        }
    }
}
