import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"

Item {
    id: root
    width: 1280
    height: 560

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
    Component {
        id: matrixComponent
        RouteMatrix {
            width: 1200
            height: 500
        }
    }
    SignalSpy {
        id: channelSpy
        signalName: "channelRequested"
    }

    TestCase {
        name: "RouteMatrix"
        when: windowShown

        function session() {
            return {
                sources: [{ id: "source-a", name: "话筒", kind: "device", identity: "mic#channels=0,0", microphone: true }],
                channels: [{ id: "channel-a", name: "话筒", sourceIds: ["source-a"] },
                           { id: "channel-b", name: "音乐", icon: "music", sourceIds: [] },
                           { id: "channel-c", name: "游戏", icon: "custom:gamepad", sourceIds: [] }],
                sends: [{ id: "send-a-live", channelId: "channel-a", mixId: "mix-live", enabled: true, muted: false, gainDb: -6 },
                        { id: "send-b-live", channelId: "channel-b", mixId: "mix-live", enabled: false, muted: false }],
                mixes: [{ id: "mix-monitor", name: "监听", icon: "output" }, { id: "mix-live", name: "直播", icon: "output" },
                        { id: "mix-capture", name: "录制", icon: "output" }]
            }
        }

        function setUp(sessionValue, connected) {
            const backend = createTemporaryObject(backendComponent, root)
            backend.connected = connected !== false
            backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: false }
            backend.state = { running: true, deviceDiscovery: { ready: true }, session: sessionValue,
                              sessionMeters: { frame: 1, mixes: { "mix-live": { peak: [0.5, 0.4] } },
                                               sends: { "send-a-live": { peak: [0.5, 0.5], rms: [0.2, 0.2] } } } }
            const preferences = createTemporaryObject(preferencesComponent, root)
            const controller = createTemporaryObject(controllerComponent, root, {
                backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
            const routing = createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
            const matrix = createTemporaryObject(matrixComponent, root, { routing: routing, connected: backend.connected })
            channelSpy.clear()
            channelSpy.target = matrix
            waitForRendering(matrix)
            backend.sent = []
            return { backend: backend, routing: routing, matrix: matrix, preferences: preferences }
        }
        function lastEdit(f) {
            const entry = f.backend.sent[f.backend.sent.length - 1]
            return entry ? entry.args : null
        }

        // Hidden (the node canvas shows instead), the matrix reads no meter frames: its meters hold
        // nothing, later frames pass it by, and shown again it reads the frame of the moment.
        function test_hidden_matrix_reads_no_meters() {
            const f = setUp(session())
            const mixMeter = findChild(f.matrix, "mixMeter_mix-live")
            const sendFader = findChild(findChild(f.matrix, "routeCell_channel-a_mix-live"), "routeCellFader")
            verify(mixMeter && sendFader)
            compare(mixMeter.values, [0.5, 0.4])
            compare(sendFader.meterValues, [0.5, 0.5])
            compare(f.matrix.meterFrame, 1)

            f.matrix.visible = false
            f.backend.state = Object.assign({}, f.backend.state, {
                sessionMeters: { frame: 2, mixes: { "mix-live": { peak: [0.25, 0.2] } },
                                 sends: { "send-a-live": { peak: [0.125, 0.125], rms: [0.1, 0.1] } } } })
            compare(f.matrix.meterFrame, 0)
            compare(mixMeter.values, [0, 0])
            compare(sendFader.meterValues, [0, 0])
            compare(sendFader.meterRmsValues, null)

            f.matrix.visible = true
            compare(f.matrix.meterFrame, 2)
            compare(mixMeter.values, [0.25, 0.2])
            compare(sendFader.meterValues, [0.125, 0.125])
            compare(sendFader.meterRmsValues, [0.1, 0.1])
        }

        function test_connect_and_remove_routes() {
            const f = setUp(session())
            const empty = findChild(f.matrix, "routeCell_channel-a_mix-monitor")
            const connect = findChild(empty, "routeCellConnect")
            mouseMove(empty, empty.width / 2, empty.height / 2)
            tryCompare(connect, "visible", true)
            mouseClick(connect)
            compare(lastEdit(f), { action: "send.add", item: { channelId: "channel-a", mixId: "mix-monitor", enabled: true, muted: false } })

            const disabled = findChild(f.matrix, "routeCell_channel-b_mix-live")
            verify(!disabled.active)
            mouseMove(disabled, disabled.width / 2, disabled.height / 2)
            mouseClick(findChild(disabled, "routeCellConnect"))
            compare(lastEdit(f), { action: "send.update", id: "send-b-live", patch: { enabled: true, muted: false } })

            const active = findChild(f.matrix, "routeCell_channel-a_mix-live")
            verify(active.active)
            verify(findChild(active, "routeCellControls").visible)
            mouseMove(active, active.width - 10, 10)
            const remove = findChild(active, "routeCellRemove")
            tryCompare(remove, "visible", true)
            mouseClick(remove)
            compare(lastEdit(f), { action: "send.remove", id: "send-a-live" })

            mouseClick(findChild(active, "routeCellMute"))
            compare(lastEdit(f), { action: "send.update", id: "send-a-live", patch: { muted: true } })
        }

        function test_empty_states_data() {
            return [
                { tag: "connected", connected: true, text: "添加音源，开始配置混音" },
                { tag: "waiting", connected: false, text: "等待音频引擎连接…" }
            ]
        }
        function test_empty_states(data) {
            const empty = session()
            empty.channels = []
            const f = setUp(empty, data.connected)
            const label = findChild(f.matrix, "routeMatrixEmpty")
            verify(label.visible)
            compare(label.text, data.text)
        }

        function test_layout_data() {
            return [
                { tag: "three mixes", width: 1200, mixes: 3, source: 340, slot: true },
                { tag: "narrow", width: 900, narrow: true, mixes: 3, source: 300, slot: true },
                { tag: "five mixes: no slot, columns at least 180", width: 1000, mixes: 5, source: 340, slot: false }
            ]
        }
        function test_layout(data) {
            const value = session()
            while (value.mixes.length < data.mixes)
                value.mixes.push({ id: "mix-" + value.mixes.length, name: "组" + value.mixes.length })
            const f = setUp(value)
            f.matrix.width = data.width
            f.matrix.narrow = data.narrow === true
            compare(f.matrix.sourceWidth, data.source)
            compare(findChild(f.matrix, "addOutputGroupSlot").visible, data.slot)
            verify(f.matrix.mixWidth >= 180)
            fuzzyCompare(f.matrix.contentWidth, Math.max(data.width, f.matrix.sourceWidth + data.mixes * f.matrix.mixWidth
                                                         + (data.slot ? 38 : 0) + (data.slot ? data.mixes + 1 : data.mixes) * 7), 1e-6)
        }

        // A drag past 8 px moves the card and saves the order; a shorter one is a click.
        function test_reorder_gesture() {
            const f = setUp(session())
            const card = findChild(f.matrix, "channelCard_channel-a")
            mousePress(card, 20, 27)
            mouseMove(card, 20, 33)
            mouseRelease(card, 20, 33)
            compare(channelSpy.count, 1, "a 6 px travel stays a click")
            compare(f.preferences.channelCardOrder, "[]")

            mousePress(card, 20, 27)
            for (let y = 27; y <= 27 + 2 * 59; y += 10)
                mouseMove(card, 20, y)
            mouseMove(card, 20, 27 + 2 * 59)
            verify(f.matrix.matrixInputReorder.dragging)
            mouseRelease(card, 20, 27 + 2 * 59)
            compare(channelSpy.count, 1)
            compare(f.preferences.channelCardOrder, '["channel-b","channel-c","channel-a"]')
            compare(f.routing.channels.map(c => c.id), ["channel-b", "channel-c", "channel-a"])

            const header = findChild(f.matrix, "mixHeader_mix-capture")
            mousePress(header, 30, 20)
            for (let x = 30; x >= 30 - 2 * f.matrix.mixWidth; x -= 20)
                mouseMove(header, x, 20)
            mouseRelease(header, 30 - 2 * (f.matrix.mixWidth + 7), 20)
            compare(f.preferences.mixCardOrder, '["mix-capture","mix-monitor","mix-live"]')
        }

        function test_escape_cancels_a_drag() {
            const f = setUp(session())
            const card = findChild(f.matrix, "channelCard_channel-a")
            mousePress(card, 20, 27)
            mouseMove(card, 20, 40)
            mouseMove(card, 20, 100)
            verify(f.matrix.matrixInputReorder.dragging)
            keyClick(Qt.Key_Escape)
            verify(!f.matrix.matrixInputReorder.dragging)
            mouseRelease(card, 20, 100)
            compare(f.preferences.channelCardOrder, "[]")
        }

        function test_custom_icon_shows_the_glyph() {
            const f = setUp(session())
            verify(findChild(f.matrix, "channel_channel-c_identitySquare").visible)
        }
    }
}
