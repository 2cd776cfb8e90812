import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/Levels.js" as Levels

// The node canvas over a scripted Backend: port drags, connection tools and badges, colours and the
// geometry revision, each judged by the session edits it sends.
Item {
    id: root
    width: 1280
    height: 640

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
            property string nodeColors: "{}"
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
        id: viewComponent
        NodeWorkspace {
            width: 1200
            height: 600
        }
    }

    TestCase {
        id: testCase
        name: "NodeWorkspace"
        when: windowShown

        readonly property real addGainDb: 20 * Math.log10(0.88)

        // c1 has only a disabled send (to m3); m2 has two sends (c2's, then c3's); c2's send to m1 is muted.
        function session() {
            return {
                sources: [],
                channels: [{ id: "c1", name: "话筒", sourceIds: [] }, { id: "c2", name: "音乐", sourceIds: [] },
                           { id: "c3", name: "游戏", sourceIds: [] }],
                sends: [{ id: "s22", channelId: "c2", mixId: "m2", enabled: true, muted: false, gainDb: -3 },
                        { id: "s32", channelId: "c3", mixId: "m2", enabled: true, muted: false, gainDb: -6 },
                        { id: "s21", channelId: "c2", mixId: "m1", enabled: true, muted: true, gainDb: -2 },
                        { id: "s13", channelId: "c1", mixId: "m3", enabled: false, muted: false }],
                mixes: [{ id: "m1", name: "监听" }, { id: "m2", name: "直播" }, { id: "m3", name: "录制" }]
            }
        }
        function stateOf(sessionValue, revision) {
            return { running: true, deviceDiscovery: { ready: true }, session: sessionValue, sessionRevision: revision || 1,
                     sessionCapabilities: { independentPreview: true }, sessionMeters: { frame: 1 } }
        }

        function setUp(sessionValue, extra) {
            const backend = createTemporaryObject(backendComponent, root)
            backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: false }
            backend.state = stateOf(sessionValue || session())
            const preferences = createTemporaryObject(preferencesComponent, root, extra || {})
            const controller = createTemporaryObject(controllerComponent, root, {
                backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
            const routing = createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
            const view = createTemporaryObject(viewComponent, root, { routing: routing, connected: true })
            waitForRendering(view)
            tryVerify(() => view.cardRevision > 0 && (view.wires.length === 0 || findChild(view, "nodeLine_" + view.wires[0].key) !== null))
            wait(40)
            backend.sent = []
            return { backend: backend, routing: routing, view: view, preferences: preferences, controller: controller }
        }
        // A state push; the turn after it lets the replaced cards go.
        function push(f, sessionValue, revision) {
            f.backend.state = stateOf(sessionValue, revision)
            wait(0)
        }
        function reorder(f, output, fromId, toId) {
            f.routing.saveCardOrder(output, fromId, toId)
            wait(0)
        }
        function edits(f) { return f.backend.sentOps("sessionEdit").map(entry => entry.args) }
        function item(f, name) {
            const found = findChild(f.view, name)
            verify(found !== null, name)
            return found
        }
        // A press on a port, a walk to the target point and a release there.
        function dragPort(f, portName, target, tx, ty) {
            const port = item(f, portName)
            mousePress(port, 12, 12)
            const from = port.mapToItem(f.view, 12, 12)
            const to = target.mapToItem(f.view, tx, ty)
            for (let i = 1; i <= 6; ++i)
                mouseMove(f.view, from.x + (to.x - from.x) * i / 6, from.y + (to.y - from.y) * i / 6)
            mouseRelease(f.view, to.x, to.y)
        }
        function openTools(f, key) {
            mouseClick(item(f, "nodeWirePoint_" + key))
            const tools = item(f, "nodeWireTools")
            tryCompare(tools, "progress", 1)
            return tools
        }

        function test_drop_a_new_connection_data() {
            return [
                { tag: "input port onto an output, no send", port: "nodePort_c1", target: "nodeOutput_m2",
                  edit: { action: "send.add", item: { channelId: "c1", mixId: "m2", enabled: true, muted: false, gainDb: 20 * Math.log10(0.88) } } },
                { tag: "input port onto an output, a disabled send", port: "nodePort_c1", target: "nodeOutput_m3",
                  edit: { action: "send.update", id: "s13", patch: { enabled: true, muted: false } } },
                { tag: "input port onto an output, an enabled send", port: "nodePort_c2", target: "nodeOutput_m2", edit: null },
                { tag: "free output port onto an input, no send", port: "nodeOutputPort_m3", target: "nodeInput_c2",
                  edit: { action: "send.add", item: { channelId: "c2", mixId: "m3", enabled: true, muted: false, gainDb: 20 * Math.log10(0.88) } } },
                { tag: "free output port onto an input, a disabled send", port: "nodeOutputPort_m3", target: "nodeInput_c1",
                  edit: { action: "send.update", id: "s13", patch: { enabled: true, muted: false } } },
                { tag: "input port dropped in the open", port: "nodePort_c1", target: "nodeCanvas", edit: null }
            ]
        }
        function test_drop_a_new_connection(data) {
            const f = setUp()
            const target = item(f, data.target)
            dragPort(f, data.port, target, data.target === "nodeCanvas" ? 600 : 40, data.target === "nodeCanvas" ? 400 : 27)
            compare(edits(f), data.edit ? [data.edit] : [])
            verify(f.view.connectionDrag === null)
            fuzzyCompare(testCase.addGainDb, -1.1103, 1e-4)
        }

        // m2's port picks up c3's send, the later of its two.
        function test_move_a_picked_up_send_data() {
            return [
                { tag: "onto blank canvas", target: "nodeCanvas", x: 620, y: 420, edit: { action: "send.remove", id: "s32" } },
                { tag: "onto another output", target: "nodeOutput_m1", x: 60, y: 27,
                  edit: { action: "send.update", id: "s32", patch: { channelId: "c3", mixId: "m1" } } },
                { tag: "onto its own output", target: "nodeOutput_m2", x: 60, y: 27, edit: null },
                { tag: "onto an input card", target: "nodeInput_c1", x: 100, y: 27, edit: null },
                { tag: "onto the add-input action above the columns", target: "nodeAddInput", x: 30, y: 10, edit: null },
                { tag: "a pair that has a send", select: "c2", target: "nodeOutput_m1", x: 60, y: 27, edit: null,
                  error: "此输入已经连接到该输出" }
            ]
        }
        function test_move_a_picked_up_send(data) {
            const f = setUp()
            if (data.select)
                mouseClick(item(f, "nodeInputName_" + data.select))
            dragPort(f, "nodeOutputPort_m2", item(f, data.target), data.x, data.y)
            compare(edits(f), data.edit ? [data.edit] : [])
            compare(f.controller.deviceError, data.error || "")
        }

        function test_pick_up_order() {
            const f = setUp()
            const port = item(f, "nodeOutputPort_m2")
            const pickUp = () => {
                mousePress(port, 12, 12)
                const id = f.view.connectionDrag.sendId
                mouseRelease(port, 12, 12)
                return id
            }
            compare(pickUp(), "s32", "the later in document order")
            f.view.selectedCard = ""
            f.view.hoveredWireId = "s22"
            compare(pickUp(), "s22", "the hovered one")
            f.view.selectedCard = ""
            openTools(f, "c2_m2")
            f.view.hoveredWireId = "s32"
            compare(pickUp(), "s22", "the active one before the hovered one")
            f.view.selectedCard = "nodeInput_c3"
            f.view.hoveredWireId = ""
            compare(pickUp(), "s32", "the selected input's send")
            compare(edits(f), [])
        }

        // A send that changes while it is dragged is dropped silently.
        function test_a_send_changed_during_the_drag_sends_nothing() {
            const f = setUp()
            const port = item(f, "nodeOutputPort_m2")
            mousePress(port, 12, 12)
            compare(f.view.connectionDrag.sendId, "s32")
            const changed = session()
            changed.sends[1].channelId = "c1"
            push(f, changed, 2)
            const target = item(f, "nodeOutput_m1").mapToItem(f.view, 60, 27)
            mouseMove(f.view, target.x, target.y)
            mouseRelease(f.view, target.x, target.y)
            compare(edits(f), [])
        }

        function test_tools() {
            const f = setUp()
            const tools = openTools(f, "c2_m2")
            verify(tools.visible)
            mouseClick(item(f, "nodeWireMute"))
            compare(edits(f).pop(), { action: "send.update", id: "s22", patch: { muted: true } })
            // Before the push shows it, the next click restores.
            mouseClick(item(f, "nodeWireMute"))
            compare(edits(f).pop(), { action: "send.update", id: "s22", patch: { muted: false } })
            mouseClick(item(f, "nodeWireDelete"))
            compare(edits(f).pop(), { action: "send.remove", id: "s22" })
            compare(f.view.activeWireId, "")

            // A muted send's badge restores it; a silent gain comes back at 0.88.
            const badge = item(f, "nodeWireRestore_c2_m1")
            verify(badge.visible)
            mouseClick(badge)
            compare(edits(f).pop(), { action: "send.update", id: "s21", patch: { muted: false } })
            const silent = session()
            silent.sends[2] = { id: "s21", channelId: "c2", mixId: "m1", enabled: true, muted: false, gainDb: null }
            push(f, silent, 2)
            tryCompare(item(f, "nodeWireRestore_c2_m1"), "visible", true)
            mouseClick(item(f, "nodeWireRestore_c2_m1"))
            compare(edits(f).pop(), { action: "send.update", id: "s21", patch: { muted: false, gainDb: 20 * Math.log10(0.88) } })
        }

        function test_volume_strip() {
            const f = setUp()
            openTools(f, "c2_m2")
            const mute = item(f, "nodeWireMute")
            mouseMove(mute, 14, 14)
            const strip = item(f, "nodeWireVolume")
            tryCompare(strip, "visible", true)
            const gain = item(f, "nodeWireGain")
            fuzzyCompare(gain.value, Levels.volumeValue(-3), 0.011)
            mouseMove(gain, gain.width / 2, gain.height / 2)
            gain.value = 0
            gain.moved()
            tryVerify(() => edits(f).length === 1)
            compare(edits(f).pop(), { action: "send.update", id: "s22", patch: { muted: true } })
            gain.value = 0.9
            gain.moved()
            tryVerify(() => edits(f).length === 2)
            const raised = edits(f).pop()
            compare(raised.patch.muted, false)
            fuzzyCompare(raised.patch.gainDb, 20 * Math.log10(0.9), 1e-9)
            // Away from the strip and the button, it closes a quarter second later.
            mouseMove(f.view, 20, 580)
            verify(strip.visible)
            tryCompare(strip, "visible", false, 1000)
        }

        // A pending mute lives only while its request is in flight.
        function test_pending_mute_ends_with_its_request_data() {
            return [
                { tag: "unmuted from elsewhere after the push confirmed it", refuse: false },
                { tag: "the engine refused it", refuse: true }
            ]
        }
        function test_pending_mute_ends_with_its_request(data) {
            const f = setUp()
            openTools(f, "c2_m2")
            mouseClick(item(f, "nodeWireMute"))
            const request = f.backend.lastSent("sessionEdit")
            compare(request.args.patch, { muted: true })
            if (data.refuse) {
                f.backend.acknowledge(request, false, { error: "refused" })
            } else {
                f.backend.acknowledge(request, true, { sessionRevision: 5 })
                const muted = session()
                muted.sends[0].muted = true
                push(f, muted, 5)
                push(f, session(), 6)
            }
            compare(f.view.pendingWireMutes, {})
            mouseClick(item(f, "nodeWireMute"))
            compare(edits(f).pop().patch, { muted: true }, "the audible connection mutes")
        }
        // The mark stays while the push has not reached the acknowledged revision.
        function test_pending_mute_waits_for_its_revision() {
            const f = setUp()
            openTools(f, "c2_m2")
            mouseClick(item(f, "nodeWireMute"))
            f.backend.acknowledge(f.backend.lastSent("sessionEdit"), true, { sessionRevision: 7 })
            push(f, session(), 6)
            mouseClick(item(f, "nodeWireMute"))
            compare(edits(f).pop().patch, { muted: false })
        }

        function test_disabled_mutations_send_nothing() {
            const f = setUp()
            f.backend.audioMutationsEnabled = false
            verify(!item(f, "nodePort_c1").enabled)
            verify(!item(f, "nodeOutputPort_m2").enabled)
            verify(!item(f, "nodeInputMute_c1").enabled)
            verify(!item(f, "nodeOutputMute_m1").enabled)
            verify(!item(f, "nodeAddOutput").enabled)
            verify(!item(f, "nodeWireRestore_c2_m1").enabled)
            f.view.beginInputDrag("c1", Qt.point(0, 0))
            verify(f.view.connectionDrag === null)
            f.view.toggleWireMute(f.view.sends[0])
            f.view.setWireVolume(f.view.sends[0], 0.5)
            f.view.deleteWire(f.view.sends[0])
            compare(edits(f), [])
        }

        function test_silenced_curves_and_badges() {
            const f = setUp()
            const value = session()
            value.channels[2].muted = true
            push(f, value, 2)
            const mutedColor = f.view.mutedWireColor
            tryVerify(() => item(f, "nodeLine_c3_m2").silenced)
            verify(Qt.colorEqual(item(f, "nodeLine_c3_m2").tint, mutedColor))
            verify(!item(f, "nodeWireRestore_c3_m2").visible, "a muted channel's send shows no badge")
            verify(item(f, "nodeLine_c2_m1").silenced)
            verify(item(f, "nodeWireRestore_c2_m1").visible)
            verify(!item(f, "nodeLine_c2_m2").silenced)
            verify(Qt.colorEqual(item(f, "nodeLine_c2_m2").tint, "#ff922b"))
            verify(findChild(f.view, "nodeLine_c1_m3") === null, "a disabled send draws no curve")
        }

        function test_colors_follow_the_document() {
            const f = setUp()
            compare(f.view.colorFor("m1"), "#438bff")
            compare(f.view.colorFor("m3"), "#39d353")
            reorder(f, true, "m3", "m1")
            compare(f.routing.mixes.map(mix => mix.id), ["m3", "m1", "m2"])
            compare(f.view.colorFor("m3"), "#39d353", "reordering keeps the default colour")

            mouseClick(item(f, "nodeOutputColor_m1"))
            const popup = item(f, "nodeColorPopup")
            tryCompare(popup, "opened", true)
            compare(findChild(popup.contentItem, "nodeColorSwatch_1").contentItem.text, "✓")
            mouseClick(findChild(popup.contentItem, "nodeColorSwatch_5"))
            compare(JSON.parse(f.preferences.nodeColors), { m1: "#a371f7" })
            compare(f.view.colorFor("m1"), "#a371f7")
            reorder(f, true, "m1", "m2")
            compare(f.view.colorFor("m1"), "#a371f7", "a saved colour survives reordering")
            verify(Qt.colorEqual(item(f, "nodeLine_c2_m1").tint, f.view.mutedWireColor), "muted curves keep the muted colour")

            verify(!f.view.storeColor("gone", "#123456"), "no colour for a removed mix")
            compare(JSON.parse(f.preferences.nodeColors), { m1: "#a371f7" })
            f.preferences.nodeColors = "{not json"
            compare(f.view.colorFor("m1"), "#438bff")
        }

        function test_custom_color_for_a_removed_mix_is_not_stored() {
            const f = setUp()
            f.view.platformOs = "windows"
            mouseClick(item(f, "nodeOutputColor_m3"))
            tryCompare(item(f, "nodeColorPopup"), "opened", true)
            mouseClick(item(f, "nodeCustomColor"))
            const picker = item(f, "nodeColorPicker")
            tryCompare(picker, "opened", true)
            compare(picker.hexText, "#39d353")
            const hex = item(f, "nodeColorHex")
            hex.text = "#12345"
            hex.textEdited()
            verify(!item(f, "nodeColorAccept").enabled)
            hex.text = "#123456"
            hex.textEdited()
            verify(item(f, "nodeColorAccept").enabled)
            const removed = session()
            removed.mixes.pop()
            removed.sends.pop()
            push(f, removed, 2)
            mouseClick(item(f, "nodeColorAccept"))
            compare(f.preferences.nodeColors, "{}")
            // The same for an existing mix stores it.
            mouseClick(item(f, "nodeOutputColor_m1"))
            tryCompare(item(f, "nodeColorPopup"), "opened", true)
            mouseClick(item(f, "nodeCustomColor"))
            tryCompare(picker, "opened", true)
            hex.text = "#abcdef"
            hex.textEdited()
            mouseClick(item(f, "nodeColorAccept"))
            compare(f.preferences.nodeColors, JSON.stringify({ m1: "#abcdef" }))
        }

        // Card moves within a frame raise the revision once; a reorder drag holds it back.
        function test_card_revision() {
            const f = setUp()
            const before = f.view.cardRevision
            for (let i = 0; i < 10; ++i)
                f.view.requestGeometry()
            wait(60)
            compare(f.view.cardRevision, before + 1)

            f.view.nodeInputReorder.begin("c1", 0)
            for (let i = 0; i < 10; ++i)
                f.view.nodeInputReorder.move(10 * i)
            wait(80)
            compare(f.view.cardRevision, before + 1, "none during a reorder drag")
            verify(f.view.cardMotionPending)
            f.view.nodeInputReorder.cancel()
            tryCompare(f.view, "cardRevision", before + 2)
            verify(!f.view.cardMotionPending)
        }
        // The curve's ends follow the card after the revision.
        function test_curve_ends_are_the_ports() {
            const f = setUp()
            let line = item(f, "nodeLine_c2_m1")
            const input = item(f, "nodeInput_c2")
            const output = item(f, "nodeOutput_m1")
            const canvas = item(f, "nodeCanvas")
            compare(line.start, input.mapToItem(canvas, input.width, input.height / 2))
            compare(line.end, output.mapToItem(canvas, 0, output.height / 2))
            // k in card order: m1 first of three.
            fuzzyCompare(line.controlProgress, 0.5 - Math.min(0.12, 16 / (0.78 * Math.abs(line.end.x - line.start.x))), 1e-9)
            reorder(f, true, "m1", "m3")
            tryVerify(() => f.view.cardRevision > 0 && item(f, "nodeOutput_m1") !== output)
            const moved = item(f, "nodeOutput_m1")
            line = item(f, "nodeLine_c2_m1")
            tryCompare(line, "end", moved.mapToItem(canvas, 0, moved.height / 2))
            fuzzyCompare(line.controlProgress, 0.5 + Math.min(0.12, 16 / (0.78 * Math.abs(line.end.x - line.start.x))), 1e-9)
        }

        function test_drag_is_cancelled_by_hiding_and_disconnecting_data() {
            return [{ tag: "hidden", hide: true }, { tag: "disconnected", hide: false }]
        }
        function test_drag_is_cancelled_by_hiding_and_disconnecting(data) {
            const f = setUp()
            const port = item(f, "nodePort_c1")
            mousePress(port, 12, 12)
            verify(f.view.connectionDrag !== null)
            if (data.hide)
                f.view.visible = false
            else
                f.backend.connected = false
            verify(f.view.connectionDrag === null)
            const target = item(f, "nodeOutput_m2").mapToItem(root, 60, 27)
            mouseRelease(root, target.x, target.y)
            compare(edits(f), [])
        }

        function test_empty_canvas_and_full_outputs() {
            const empty = session()
            empty.channels = []
            empty.sends = []
            const f = setUp(empty)
            verify(item(f, "nodeInputHint").visible)
            compare(item(f, "nodeInputHint").text, "添加麦克风或应用声音，连接到右侧输出")
            verify(item(f, "nodeAddOutput").enabled)
            const full = session()
            for (let i = 4; i <= 5; ++i)
                full.mixes.push({ id: "m" + i, name: "组" + i })
            push(f, full, 2)
            tryCompare(item(f, "nodeAddOutput"), "enabled", false)
            verify(!item(f, "nodeInputHint").visible)
        }

        // Esc ends a port drag first, then the tools, then the selection.
        function test_escape_order() {
            const f = setUp()
            openTools(f, "c2_m2")
            f.view.selectedCard = "nodeInput_c1"
            f.view.activeWireId = "s22"
            mousePress(item(f, "nodePort_c1"), 12, 12)
            keyClick(Qt.Key_Escape)
            verify(f.view.connectionDrag === null)
            mouseRelease(item(f, "nodePort_c1"), 12, 12)
            f.view.activeWireId = "s22"
            f.view.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(f.view.activeWireId, "")
            compare(f.view.selectedCard, "nodeInput_c1")
            keyClick(Qt.Key_Escape)
            compare(f.view.selectedCard, "")
        }

        // The pointer near the viewport's bottom scrolls the canvas during a drag.
        function test_edge_scroll_during_a_drag() {
            const value = session()
            for (let i = 4; i <= 14; ++i)
                value.channels.push({ id: "c" + i, name: "音源" + i, sourceIds: [] })
            const f = setUp(value)
            const scroll = item(f, "nodeWorkspaceScroll")
            verify(scroll.contentHeight > scroll.height)
            mousePress(item(f, "nodePort_c1"), 12, 12)
            mouseMove(f.view, 600, f.view.height - 4)
            tryVerify(() => scroll.contentY > 40, 2000)
            verify(!scroll.interactive)
            keyClick(Qt.Key_Escape)
            mouseRelease(f.view, 600, f.view.height - 4)
            verify(scroll.interactive)
        }
    }
}
