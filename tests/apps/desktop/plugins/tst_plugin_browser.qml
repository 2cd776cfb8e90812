import QtQuick
import QtTest
import "../workspace"
import "../../../../apps/desktop/qml/plugins"

// The plug-in browser over the scripted Backend and a host playing the main window: which classes
// it lists, the add request it sends, a second add while one is pending, a refused add, and the
// completion that closes it.
Item {
    id: root
    width: 900
    height: 700

    readonly property string gainId: "0123456789abcdef0123456789ABCDEF"
    readonly property string echoId: "11111111111111111111111111111111"
    readonly property string crashId: "fedcba9876543210fedcba9876543210"

    Component { id: backendComponent; ScriptedBackend {} }
    Component {
        id: hostComponent
        Item {
            width: 900
            height: 700
            property var engineBackend: null
            property bool light: true
            property color ink: "#19191a"
            property color muted: "#666669"
            property color surface: "#f0f0f0"
            property color raised: "#e7e7e9"
            property color stroke: "#e6e6e8"
            property color cardHover: "#e0e8ef"
            property color cardSelected: "#d5d5d8"
            property color bg: "#fafafa"
            property color windowOutline: "#d0d0d4"
            property color blue: "#2563BF"
            property color red: "#d84a4a"
            property bool maximized: false
            property bool pluginScanBusy: false
            property string pluginScanError: ""
            property string pluginCompatibilityNote: "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。"
            property var blockedIds: []
            property int ensureCalls: 0
            function canAddPluginClass(modulePath, classId) { return blockedIds.indexOf(classId) < 0 }
            function ensurePluginScan(background) { ensureCalls += 1 }
            function requestPluginScan(directories, retry) {}
            function edit(action, args) { return engineBackend.command("sessionEdit", Object.assign({ action: action }, args)) }
        }
    }
    Component { id: browserComponent; FxPluginBrowser {} }

    function scan() {
        return { busy: false, cancelled: false, results: [
            { path: "/home/u/.vst3/ZolvTest.vst3", ok: true, classes: [
                { id: gainId, name: "ZolvTestGain", vendor: "Zolv", version: "1.0", architecture: "x86_64", usable: true },
                { id: echoId, name: "ZolvTestEcho", vendor: "Zolv", version: "1.0", architecture: "x86_64", usable: true },
                { id: crashId, name: "ZolvTestCrash", vendor: "Zolv", version: "1.0", usable: true },
                { id: "abc", name: "Short id", usable: true },
                { id: "0123456789abcdef0123456789abcdeg", name: "Not hex", usable: true },
                { id: "22222222222222222222222222222222", name: "Quarantined class", usable: true, quarantined: true },
                { id: "33333333333333333333333333333333", name: "Unusable", usable: false }
            ] },
            { path: "/home/u/.vst3/Off.vst3", ok: true, disabled: true, classes: [
                { id: "44444444444444444444444444444444", name: "Disabled module", usable: true }] },
            { path: "/home/u/.vst3/Broken.vst3", ok: false, classes: [
                { id: "55555555555555555555555555555555", name: "Failed module", usable: true }] }
        ] }
    }

    TestCase {
        name: "PluginBrowser"
        when: windowShown

        function setUp() {
            const backend = createTemporaryObject(backendComponent, root, { pluginsAvailable: true, pluginScan: scan() })
            const host = createTemporaryObject(hostComponent, root, { engineBackend: backend, blockedIds: [crashId] })
            const browser = createTemporaryObject(browserComponent, host, { host: host, ownerType: "channel", ownerId: "channel-mic" })
            browser.open()
            tryVerify(() => browser.opened)
            wait(0)
            return { backend: backend, host: host, browser: browser }
        }
        function addButtons(t) {
            const buttons = []
            for (let i = 0; i < t.browser.entries.length; ++i) {
                const button = findChild(t.browser.contentItem, "pluginAdd_" + i)
                if (button)
                    buttons.push(button)
            }
            return buttons
        }

        // Only usable classes of 32 hex digits that no module or instance holds back are listed.
        function test_listsOnlyUsableClasses() {
            const t = setUp()
            compare(t.browser.entries.map(entry => entry.name), ["ZolvTestGain", "ZolvTestEcho"])
            compare(t.host.ensureCalls, 1)
            compare(findChild(t.browser.contentItem, "pluginBrowserStatus").text, "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。")
            // A search narrows the list on the next turn.
            findChild(t.browser.contentItem, "pluginSearch").text = "echo"
            tryCompare(t.browser, "entries", t.browser.entries.filter(entry => entry.name === "ZolvTestEcho"))
            compare(t.browser.entries.length, 1)
        }

        // One add at a time: the request, then every button reads "正在准备" and a second add is ignored.
        function test_secondAddIgnored() {
            const t = setUp()
            t.browser.addPlugin(t.browser.entries[0])
            t.browser.addPlugin(t.browser.entries[1])
            const adds = t.backend.sentOps("sessionEdit")
            compare(adds.length, 1)
            const args = adds[0].args
            compare(args.action, "effect.add")
            compare(args.ownerType, "channel")
            compare(args.ownerId, "channel-mic")
            verify(/^vst-[0-9a-z]+[0-9a-z]{6}$/.test(args.item.id), args.item.id)
            compare(args.item.type, "vst3")
            compare(args.item.parameters, { modulePath: "/home/u/.vst3/ZolvTest.vst3", classId: gainId, name: "ZolvTestGain", state: "",
                                            values: {}, sidechainChannelId: "", latencyFrames: 1024, tailFrames: 0 })
            const buttons = addButtons(t)
            compare(buttons.length, 2)
            verify(buttons.every(button => button.text === "正在准备" && !button.enabled))
            // Success closes the dialog and names the new effect.
            let added = null
            t.browser.pluginAdded.connect((type, owner, effect) => added = [type, owner, effect])
            t.backend.acknowledge(adds[0], true)
            compare(added, ["channel", "channel-mic", args.item.id])
            tryVerify(() => !t.browser.visible)
        }

        // A refused add leaves the buttons enabled and shows the Backend's error.
        function test_refusedAdd() {
            const t = setUp()
            t.backend.refuse = { sessionEdit: "音频引擎未连接，命令未发送。" }
            t.browser.addPlugin(t.browser.entries[0])
            compare(t.browser.pendingAdd, null)
            verify(addButtons(t).every(button => button.text === "添加" && button.enabled))
            compare(findChild(t.browser.contentItem, "pluginBrowserError").text, "音频引擎未连接，命令未发送。")
        }

        // Without an owner the classes are listed but nothing is added.
        function test_noOwnerAddsNothing() {
            const t = setUp()
            t.browser.ownerId = ""
            t.browser.addPlugin(t.browser.entries[0])
            compare(t.backend.sentOps("sessionEdit").length, 0)
        }
    }
}
