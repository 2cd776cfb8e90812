import QtQuick
import QtTest
import "../workspace"
import "../../../../apps/desktop/qml/plugins"

// The plug-in manager page over the scripted Backend: the cards of a module with a crashed class,
// the card state replaced only when the scan or a fault changes (counted), the grid's columns and the
// details dialog.
Item {
    id: root
    width: 2100
    height: 900

    readonly property string gainId: "0123456789ABCDEF0123456789ABCDEF"
    readonly property string crashId: "FEDCBA9876543210FEDCBA9876543210"

    Component { id: backendComponent; ScriptedBackend {} }
    Component {
        id: hostComponent
        Item {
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
            property color selectionAccent: "#19191a"
            readonly property bool pluginScanAvailable: engineBackend !== null && engineBackend.connected && engineBackend.pluginsAvailable
            property bool pluginScanBusy: false
            property string pluginScanError: ""
            property var pendingPluginScan: null
            property string pluginCompatibilityNote: "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。"
            function ensurePluginScan(background) {}
            function requestPluginScan(directories, retry) { engineBackend.command("pluginScan", { directories: directories, retry: retry }) }
        }
    }
    Component { id: pageComponent; PluginManagerPage {} }

    function scan() {
        return { busy: false, cancelled: false, results: [{ path: "/home/u/.vst3/ZolvTest.vst3", ok: true, fingerprint: "f1", classes: [
            { id: gainId, name: "ZolvTestGain", vendor: "Zolv", version: "1.0", architecture: "x86_64", category: "Fx|Dynamics", usable: true },
            { id: crashId, name: "ZolvTestCrash", vendor: "Zolv", version: "1.0", architecture: "x86_64", category: "Fx", usable: true }] }] }
    }
    readonly property var membership: ({ channels: [{ id: "channel-mic", name: "麦克风", effects: [
        { id: "fx-gain", parameters: { modulePath: "/home/u/.vst3/ZolvTest.vst3", classId: gainId } },
        { id: "fx-crash", parameters: { modulePath: "/home/u/.vst3/ZolvTest.vst3", classId: crashId } }] }], sends: [], mixes: [] })

    TestCase {
        name: "PluginManager"
        when: windowShown

        function setUp(width, instances) {
            const backend = createTemporaryObject(backendComponent, root, { pluginsAvailable: true, pluginScan: scan(),
                                                                             pluginScanSession: membership,
                                                                             pluginInstances: instances || {} })
            const host = createTemporaryObject(hostComponent, root, { engineBackend: backend, width: width, height: 900 })
            const page = createTemporaryObject(pageComponent, host, { host: host, width: width, height: 900 })
            tryVerify(() => page.entries.length === 2)
            wait(0)
            return { backend: backend, host: host, page: page }
        }
        function labels(card) {
            const flow = findChild(card, "scanHealth")
            const shown = []
            for (let i = 0; i < flow.children.length; ++i) {
                if (flow.children[i].modelData !== undefined)
                    shown.push(flow.children[i].modelData)
            }
            return shown
        }

        // One crashed class of two shows the failure only on its own card, with the owner and reason.
        function test_crashedClassOfTwo() {
            const t = setUp(1400, { "fx-gain": { status: "ready" }, "fx-crash": { status: "crashed", error: "none" } })
            const gain = findChild(t.page, "scannedPluginCard_0")
            const crash = findChild(t.page, "scannedPluginCard_1")
            compare(labels(gain), ["扫描通过"])
            compare(findChild(gain, "scanError").visible, false)
            compare(labels(crash), ["扫描通过", "加载失败"])
            compare(findChild(crash, "scanError").text, "麦克风：插件进程退出")
            compare(findChild(crash, "scanInstanceStatus").text, "麦克风：插件进程退出")
            compare(findChild(gain, "scanDescription").text, "按声明类别：处理音量动态")
            compare(findChild(t.page, "scanHeading").text, "本机扫描插件 · 2")
            compare(findChild(t.page, "scanNotice").text, "扫描已完成。扫描通过不代表兼容性与音质验收；从效果链添加插件。")
        }

        // Instance updates of healthy plug-ins replace no card state and keep the rows; a fault does.
        function test_instanceUpdatesRebuildNoRow() {
            const t = setUp(1400, { "fx-gain": { status: "ready", lastCallbackGap: 0 }, "fx-crash": { status: "ready" } })
            const replaced = t.page.replacements
            const row = findChild(t.page, "scannedPluginRow_0")
            for (let i = 1; i <= 5; ++i)
                t.backend.pluginInstances = { "fx-gain": { status: "ready", lastCallbackGap: i, parameterTarget: "w" + i },
                                              "fx-crash": { status: "paused" } }
            wait(0)
            compare(t.page.replacements, replaced)
            compare(findChild(t.page, "scannedPluginRow_0"), row)
            t.backend.pluginInstances = { "fx-gain": { status: "ready" }, "fx-crash": { status: "crashed" } }
            tryCompare(t.page, "replacements", replaced + 1)
            compare(labels(findChild(t.page, "scannedPluginCard_1")), ["扫描通过", "加载失败"])
        }

        function test_columns_data() {
            return [{ tag: "700 px", width: 700, columns: 2, cardWidth: 300 }, { tag: "2000 px", width: 2000, columns: 6, cardWidth: 300 }]
        }
        function test_columns(data) {
            const t = setUp(data.width, {})
            const grid = findChild(t.page, "pluginManagerContent")
            compare(grid.columns, data.columns)
            compare(findChild(t.page, "scannedPluginCard_0").width, data.cardWidth)
            compare(findChild(t.page, "scannedPluginRow_0").height, findChild(t.page, "scannedPluginCard_0").height + 12)
        }

        function test_detailsDialog() {
            const t = setUp(1400, { "fx-crash": { status: "crashed" } })
            findChild(t.page, "scanDetails_1").clicked()
            const dialog = findChild(t.page, "pluginPreviewDialog")
            tryVerify(() => dialog.opened)
            compare(findChild(dialog.contentItem, "pluginDetailStatus").text, "加载失败 · 麦克风：插件进程退出")
            compare(findChild(dialog.contentItem, "pluginDetailDescription").text, "扫描未提供；请在插件中查看")
        }

        // A folder save that fails shows the Backend's error instead of scanning.
        function test_failedFolderSave() {
            const t = setUp(1400, {})
            t.backend.directorySaveFails = true
            t.page.startScan(false)
            compare(t.backend.sentOps("pluginScan").length, 0)
            compare(t.page.scanError, "插件扫描目录保存失败，请检查设置文件权限后重试")
            t.backend.directorySaveFails = false
            t.page.startScan(true)
            compare(t.backend.lastSent("pluginScan").args.retry, true)
        }

        // A rescan that adds rows keeps the place of a reader who scrolled; a query returns to the top.
        function test_viewport() {
            const t = setUp(700, {})
            const many = n => ({ busy: false, results: Array.from({ length: n }, (_, i) => ({
                path: "/x/P" + i + ".vst3", ok: true, classes: [{ id: (i + 1000000).toString(16).padStart(32, "0"), name: "P" + i, usable: true }] })) })
            t.backend.pluginScan = many(30)
            const grid = findChild(t.page, "pluginManagerContent")
            tryCompare(grid, "rowCount", 15)
            wait(0)
            grid.navigated = true
            grid.contentY = 600
            t.backend.pluginScan = many(40)
            tryCompare(grid, "rowCount", 20)
            wait(0)
            wait(0)
            compare(grid.contentY, 600)
            findChild(t.page, "pluginManagerSearch").text = "P1"
            wait(0)
            wait(0)
            compare(grid.contentY, grid.originY)
            compare(grid.navigated, false)
        }
    }
}
