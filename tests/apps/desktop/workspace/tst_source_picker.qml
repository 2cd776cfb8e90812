import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/ApplicationChoices.js" as Choices
import "../../../../apps/desktop/qml/workspace/PickerPlacement.js" as Placement

// The source picker's application list, its placement, its blank channels and the input mapping
// requests, over a scripted Backend.
Item {
    id: root
    width: 800
    height: 600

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
        id: pickerCloseSpy
        signalName: "sourcePickerCloseRequested"
    }
    SignalSpy {
        id: inputCloseSpy
        signalName: "inputDialogCloseRequested"
    }

    // A running process row of the engine's list.
    function process(identity, members) {
        return Object.assign({ identity: identity, name: identity.slice(identity.lastIndexOf("/") + 1), pid: 100, running: true,
                               supported: true, helper: false, activeSession: false, audioSession: false }, members || {})
    }

    TestCase {
        name: "ApplicationChoices"

        function identities(rows) { return rows.map(row => row.identity) }

        function test_rows_data() {
            const player = process("/opt/player/player", { pid: 10, app: "Player" })
            const browser = process("/usr/bin/zbrowser", { pid: 20, app: "zbrowser", activeSession: true, audioSession: true })
            const editor = process("/usr/bin/Editor", { pid: 30, app: "editor" })
            const installedOnly = { identity: "/opt/studio/studio", name: "Studio", running: false }
            return [
                { tag: "sound first, then by name regardless of case", processes: [player, editor, browser], installed: [], query: "",
                  expected: ["/usr/bin/zbrowser", "/usr/bin/Editor", "/opt/player/player"] },
                { tag: "same name: by identity, then by pid",
                  processes: [process("/b/x", { pid: 2, app: "x" }), process("/a/x", { pid: 9, app: "x" })],
                  installed: [], query: "", expected: ["/a/x", "/b/x"] },
                { tag: "one row per identity", processes: [player, process("/opt/player/player", { pid: 11, app: "Player" })],
                  installed: [], query: "", expected: ["/opt/player/player"] },
                { tag: "own programs and rows without identity are left out",
                  processes: [player, process("/opt/zolv/Zolv", { name: "Zolv.exe" }), process("/opt/zolv/engine", { app: "ZolvEngine" }),
                              process("  ", { name: "blank" })],
                  installed: [], query: "", expected: ["/opt/player/player"] },
                { tag: "unsupported rows are left out", processes: [player, process("/opt/x/x", { supported: false })],
                  installed: [], query: "", expected: ["/opt/player/player"] },
                { tag: "installed applications only with a search, after the running ones",
                  processes: [player, process("/opt/studio-helper/sh", { app: "Studio helper", pid: 40 })], installed: [installedOnly],
                  query: " STUDIO ", expected: ["/opt/studio-helper/sh", "/opt/studio/studio"] },
                { tag: "no search: installed rows stay out", processes: [player], installed: [installedOnly], query: "",
                  expected: ["/opt/player/player"] },
                { tag: "a search matches the last identity segment", processes: [player, browser], installed: [], query: "PLAYER",
                  expected: ["/opt/player/player"] },
                { tag: "a helper of the same process group folds into its application",
                  processes: [process("/opt/chat/chat", { pid: 50, app: "Chat" }),
                              process("/opt/chat/renderer", { pid: 51, applicationPid: 50, helper: true, activeSession: true })],
                  installed: [], query: "", expected: ["/opt/chat/chat"] },
                { tag: "a helper inside the same bundle folds into its application",
                  processes: [process("/Apps/Chat.app/Contents/MacOS/chat", { pid: 60, app: "Chat" }),
                              process("/Apps/Chat.app/Contents/Frameworks/helper", { pid: 61, helper: true })],
                  installed: [], query: "", expected: ["/Apps/Chat.app/Contents/MacOS/chat"] },
                { tag: "a lone helper shows only while it plays",
                  processes: [process("/opt/a/helper", { pid: 70, helper: true, name: "A helper" }),
                              process("/opt/b/helper", { pid: 71, helper: true, name: "B helper", activeSession: true })],
                  installed: [], query: "", expected: ["/opt/b/helper"] }
            ]
        }
        function test_rows(data) {
            compare(identities(Choices.choices(data.processes, data.installed, data.query, false)), data.expected)
        }

        function test_helper_sound_marks_its_application() {
            const rows = Choices.choices([process("/opt/chat/chat", { pid: 50, app: "Chat" }),
                                          process("/opt/chat/renderer", { pid: 51, applicationPid: 50, helper: true, activeSession: true })],
                                         [], "", false)
            compare(rows.length, 1)
            verify(rows[0].activeSession === true && rows[0].audioSession === true)
            // The engine's rows are copies: the list never edits what it was given.
            const given = process("/opt/chat/chat", { pid: 50 })
            Choices.choices([given, process("/opt/chat/r", { pid: 51, applicationPid: 50, helper: true, activeSession: true })], [], "", false)
            verify(given.activeSession === false)
        }

        function test_capture_unavailable_marks_every_row() {
            const rows = Choices.choices([process("/opt/a/a"), process("/opt/b/b", { supported: false })], [], "", true)
            compare(identities(rows), ["/opt/a/a", "/opt/b/b"])
            verify(rows.every(row => row.supported === false))
        }

        function test_choice_names_data() {
            return [
                { tag: "helper: its own name", row: { helper: true, name: "Renderer", app: "Chat", identity: "/x/r" }, expected: "Renderer" },
                { tag: "application name", row: { name: "chat.bin", app: "Chat", identity: "/x/chat.bin" }, expected: "Chat" },
                { tag: "process name", row: { name: "chat.bin", identity: "/x/chat.bin" }, expected: "chat.bin" },
                { tag: "last identity segment", row: { identity: "/x/chat.bin" }, expected: "chat.bin" }
            ]
        }
        function test_choice_names(data) { compare(Choices.choiceName(data.row), data.expected) }

        function test_already_used_data() {
            const processes = [process("/opt/chat/chat", { pid: 50 }), process("/Apps/Chat.app/Contents/MacOS/chat", { pid: 60 })]
            return [
                { tag: "same identity", row: process("/opt/player/player"), owned: ["/opt/player/player"], expected: true },
                { tag: "same bundle", row: process("/Apps/Chat.app/Contents/Frameworks/helper", { pid: 99 }),
                  owned: ["/Apps/Chat.app/Contents/MacOS/chat"], expected: true },
                { tag: "same process group", row: process("/opt/chat/renderer", { pid: 51, applicationPid: 50 }),
                  owned: ["/opt/chat/chat"], expected: true },
                { tag: "another group", row: process("/opt/chat/renderer", { pid: 51, applicationPid: 77 }),
                  owned: ["/opt/chat/chat"], expected: false },
                { tag: "nothing owned", row: process("/opt/player/player"), owned: [], expected: false }
            ].map(entry => Object.assign(entry, { processes: processes }))
        }
        function test_already_used(data) {
            const owned = data.owned.map(identity => ({ id: "source-" + identity, kind: "application", identity: identity }))
            compare(Choices.alreadyUsed(data.row, owned, data.processes), data.expected)
        }
    }

    TestCase {
        name: "PickerPlacement"

        function test_place_data() {
            return [
                { tag: "below when it fits", anchor: { x: 100, y: 100, width: 200, height: 40 }, content: 300,
                  expected: { x: 100, y: 144, height: 300, below: true } },
                { tag: "at least 130, at most 360", anchor: { x: 100, y: 100, width: 200, height: 40 }, content: 50,
                  expected: { x: 100, y: 144, height: 130, below: true } },
                { tag: "above when below is short and above is larger", anchor: { x: 100, y: 500, width: 200, height: 39 }, content: 600,
                  expected: { x: 100, y: 136, height: 360, below: false } },
                { tag: "below when it holds 240 even with more room above", anchor: { x: 100, y: 300, width: 200, height: 40 }, content: 600,
                  expected: { x: 100, y: 344, height: 242, below: true } },
                { tag: "kept 14 px inside the window", anchor: { x: 700, y: 10, width: 80, height: 30 }, content: 200,
                  expected: { x: 456, y: 44, height: 200, below: true } },
                { tag: "never left of the margin", anchor: { x: -20, y: 10, width: 80, height: 30 }, content: 200,
                  expected: { x: 14, y: 44, height: 200, below: true } }
            ]
        }
        function test_place(data) {
            compare(Placement.place(800, 600, data.anchor, 330, data.content), data.expected)
        }
    }

    TestCase {
        name: "SourcePickerEdits"

        function baseState(members) {
            return Object.assign({
                running: false,
                emergency: false,
                deviceDiscovery: { ready: true },
                sessionCapabilities: { available: true, inputBindings: true },
                session: {
                    sources: [{ id: "source-mic", name: "麦克风", kind: "device", identity: "mic-a#channels=0,0", microphone: true },
                              { id: "source-loose", name: "接口", kind: "device", identity: "iface#channels=2,3", microphone: false }],
                    channels: [{ id: "channel-mic", name: "麦克风", sourceIds: ["source-mic"] }],
                    sends: [],
                    mixes: [{ id: "mix-monitor", name: "监听" }]
                },
                devices: { inputs: [{ id: "mic-a", name: "麦克风 A", engineFormat: { channels: 2 } },
                                    { id: "mic-b", name: "麦克风 B", engineFormat: { channels: 1 } },
                                    { id: "iface", name: "四声道接口", engineFormat: { channels: 4 } }],
                           outputs: [] },
                sourceBindings: [{ sourceId: "source-mic", endpointId: "mic-a", left: 0, right: 0 },
                                 { sourceId: "source-loose", endpointId: "iface", left: 2, right: 3 }],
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
            const routing = createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
            for (const spy of [pickerCloseSpy, inputCloseSpy]) {
                spy.clear()
                spy.target = routing
            }
            wait(0)
            backend.sent = []
            return { backend: backend, routing: routing }
        }
        function edits(f) { return f.backend.sent.map(entry => entry.args) }

        function test_blank_channels_data() {
            const systemSource = { id: "source-system", name: "系统音源", kind: "system", identity: "", microphone: false }
            const systemChannel = { action: "channel.add", item: { id: "channel-system", name: "系统音源", icon: "custom:system",
                                                                 sourceIds: ["source-system"] } }
            return [
                { tag: "microphone", key: "microphone", sources: [],
                  expected: [{ action: "channel.add", item: { name: "麦克风", icon: "microphone", sourceIds: [] } }] },
                { tag: "game", key: "game", sources: [],
                  expected: [{ action: "channel.add", item: { name: "游戏", icon: "custom:gamepad", sourceIds: [] } }] },
                { tag: "system source missing", key: "system", sources: [],
                  expected: [{ action: "source.add", item: systemSource }, systemChannel] },
                { tag: "system source of another kind", key: "system",
                  sources: [{ id: "source-system", name: "旧", kind: "application", identity: "/x" }],
                  expected: [{ action: "source.update", id: "source-system",
                               patch: { name: "系统音源", kind: "system", identity: "", microphone: false } }, systemChannel] },
                { tag: "virtual system source kept", key: "system",
                  sources: [{ id: "source-system", name: "系统", kind: "virtual", identity: "builtin:system" }],
                  expected: [systemChannel] }
            ]
        }
        function test_blank_channels(data) {
            const state = baseState()
            state.session.sources = state.session.sources.concat(data.sources)
            const f = setUp({ session: state.session })
            f.routing.addBlankChannel(data.key)
            compare(edits(f), data.expected)
            compare(pickerCloseSpy.count, 1)
        }

        function test_system_source_already_owned() {
            const state = baseState()
            state.session.sources.push({ id: "source-system", name: "系统音源", kind: "system", identity: "" })
            state.session.channels.push({ id: "channel-desk", name: "桌面", sourceIds: ["source-system"] })
            const f = setUp({ session: state.session })
            f.routing.addBlankChannel("system")
            compare(f.backend.sent.length, 0)
            compare(f.routing.sourceNotice, "系统音源已绑定到“桌面”通道")
            compare(pickerCloseSpy.count, 1)
        }

        // An input is in use once an owned source captures it; an unowned binding leaves it free.
        function test_inputs_in_use_data() {
            return [
                { tag: "owned source bound to it", endpoint: "mic-a", expected: true },
                { tag: "unowned source's binding", endpoint: "iface", expected: false },
                { tag: "untouched input", endpoint: "mic-b", expected: false }
            ]
        }
        function test_inputs_in_use(data) { compare(setUp().routing.inputInUse(data.endpoint), data.expected) }

        function test_existing_source_binding() {
            const f = setUp()
            verify(f.routing.bindInput("source-loose", "iface", 0, 1) > 0)
            compare(f.backend.sent[0].op, "sourceInputBind")
            compare(f.backend.sent[0].args, { sourceId: "source-loose", endpointId: "iface", left: 0, right: 1 })
            f.backend.acknowledge(f.backend.sent[0], false, { error: "busy" })
            verify(f.routing.pendingInputRequest === null)
            compare(inputCloseSpy.count, 0, "a refusal keeps the dialog open")
            f.routing.unbindInput("source-loose")
            compare(f.backend.sent[1].op, "sourceInputUnbind")
            compare(f.backend.sent[1].args, { sourceId: "source-loose" })
            f.backend.acknowledge(f.backend.sent[1], true)
            compare(inputCloseSpy.count, 1)
        }

        function test_choices_follow_the_engine_and_the_catalog() {
            const f = setUp()
            f.backend.externalSources = { processSupported: true,
                                          processes: [process("/opt/player/player", { pid: 10, app: "Player" })] }
            f.backend.installed = [{ identity: "/opt/studio/studio", name: "Studio", running: false }]
            compare(f.routing.sourceApplicationChoices("").map(row => row.identity), ["/opt/player/player"])
            compare(f.routing.sourceApplicationChoices("stu").map(row => row.identity), ["/opt/studio/studio"])
            f.backend.state = Object.assign({}, f.backend.state, { sessionCapabilities: { applicationCaptureMode: "unavailable" } })
            verify(f.routing.sourceApplicationChoices("").every(row => row.supported === false))
        }

        function test_used_application() {
            const state = baseState()
            state.session.sources.push({ id: "source-p", name: "Player", kind: "application", identity: "/opt/player/player" },
                                       { id: "source-q", name: "Other", kind: "application", identity: "/opt/other/other" })
            state.session.channels.push({ id: "channel-p", name: "Player", sourceIds: ["source-p"] })
            const f = setUp({ session: state.session })
            verify(f.routing.applicationAlreadyUsed(process("/opt/player/player")))
            verify(!f.routing.applicationAlreadyUsed(process("/opt/other/other")), "an unowned source does not count")
        }
    }
}
