import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../components"
import "PluginScanAdapter.js" as Adapter

// The VST3 browser: the usable classes of the last scan, a new scan, and one class added as a new
// plug-in effect to the chain owner it was opened for. `host` is the main window: palette, session
// edits (`edit`), the Backend and the scan members.
Controls.Popup {
    id: browser
    objectName: "pluginBrowserDialog"

    required property var host
    property string ownerType: "send"
    property string ownerId: ""
    property string search: ""
    property var pendingAdd: null
    property var entries: []
    property string appliedWatch: ""
    property string appliedKeys: ""
    readonly property var backend: host && host.engineBackend ? host.engineBackend : null
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property bool available: connected && backend.pluginsAvailable === true
    readonly property var scanState: backend && Adapter.isObject(backend.pluginScan) ? backend.pluginScan : ({})
    readonly property bool scanBusy: host && host.pluginScanBusy === true
    readonly property string scanError: host && typeof host.pluginScanError === "string" ? host.pluginScanError : ""
    readonly property string errorText: scanError !== "" ? scanError : backend && typeof backend.error === "string" ? backend.error : ""
    readonly property string watch: [scanState.busy === true, scanState.cancelled === true, Adapter.list(scanState.results).length,
                                     available, search].join("|")

    // Palette offered to the controls.
    readonly property bool light: host.light === true
    readonly property color ink: host.ink
    readonly property color muted: host.muted
    readonly property color surface: host.surface
    readonly property color raised: host.raised
    readonly property color stroke: host.stroke
    readonly property color cardHover: host.cardHover
    readonly property color cardSelected: host.cardSelected
    readonly property color accent: host.blue
    readonly property color selectionAccent: light ? host.ink : "#ffffff"

    signal pluginAdded(string ownerType, string ownerId, string effectId)

    parent: T.Overlay.overlay
    modal: true
    focus: true
    padding: 18
    width: Math.min(580, (host ? host.width : 612) - 32)
    height: Math.min(480, (host ? host.height : 512) - 32)
    x: parent ? Math.max(16, (parent.width - width) / 2) : 16
    y: parent ? Math.max(16, (parent.height - height) / 2) : 16
    closePolicy: Controls.Popup.CloseOnEscape
    background: Rectangle { color: browser.host.bg; radius: 6; border.width: 1; border.color: browser.host.windowOutline }
    T.Overlay.modal: Rectangle {
        color: browser.light ? "#18000000" : "#28000000"
        radius: browser.host && browser.host.maximized ? 0 : 12
    }

    // Every class of every module, with its module's facts.
    function scannedClasses() {
        const found = []
        for (const module of Adapter.list(scanState.results)) {
            if (!Adapter.isObject(module))
                continue
            for (const record of Adapter.list(module.classes)) {
                if (!Adapter.isObject(record))
                    continue
                found.push(Object.assign({}, record, {
                    modulePath: Adapter.text(module.path), moduleOk: module.ok === true,
                    disabled: module.disabled === true || record.disabled === true,
                    quarantined: module.quarantined === true || record.quarantined === true
                }))
            }
        }
        return found
    }
    function canUsePlugin(entry) {
        return Adapter.isObject(entry) && entry.moduleOk === true && entry.usable === true && entry.disabled !== true
            && entry.quarantined !== true && /^[0-9a-fA-F]{32}$/.test(Adapter.text(entry.id))
            && host && typeof host.canAddPluginClass === "function" && host.canAddPluginClass(entry.modulePath, entry.id) === true
    }
    // The shown list, replaced only when the watch text or the classes' identities change.
    function rebuild() {
        const wanted = search.toLowerCase()
        const shown = scannedClasses().filter(entry => canUsePlugin(entry)
            && [Adapter.text(entry.name), Adapter.text(entry.vendor), entry.modulePath].join(" ").toLowerCase().indexOf(wanted) >= 0)
        const keys = JSON.stringify(shown.map(entry => [entry.id, entry.modulePath]))
        if (watch === appliedWatch && keys === appliedKeys)
            return
        appliedWatch = watch
        appliedKeys = keys
        entries = shown
    }
    onWatchChanged: Qt.callLater(rebuild)
    Connections {
        target: browser.backend
        ignoreUnknownSignals: true
        function onPluginScanChanged() { Qt.callLater(browser.rebuild) }
        function onCommandFinished(id, op, ok, error, result) {
            if (browser.pendingAdd === null || String(id) !== String(browser.pendingAdd.request))
                return
            const done = browser.pendingAdd
            browser.pendingAdd = null
            if (ok) {
                browser.close()
                browser.pluginAdded(done.ownerType, done.ownerId, done.id)
            }
        }
    }

    function newEffectId() {
        const digits = "0123456789abcdefghijklmnopqrstuvwxyz"
        let tail = ""
        for (let i = 0; i < 6; ++i)
            tail += digits[Math.floor(Math.random() * 36)]
        return "vst-" + Date.now().toString(36) + tail
    }
    function addPlugin(entry) {
        if (!available || pendingAdd !== null || !canUsePlugin(entry) || ownerId === "")
            return
        const id = newEffectId()
        const item = { id: id, type: "vst3", parameters: {
            modulePath: entry.modulePath, classId: entry.id, name: Adapter.text(entry.name), state: "", values: {},
            sidechainChannelId: "", latencyFrames: 1024, tailFrames: 0 } }
        const request = host.edit("effect.add", { ownerType: ownerType, ownerId: ownerId, item: item })
        if (request > 0)
            pendingAdd = { request: request, id: id, ownerType: ownerType, ownerId: ownerId }
    }
    function saveDirectories() {
        if (!visible || !backend)
            return false
        return backend.setPluginScanDirectories(folderField.text.split("\n").map(line => line.trim()).filter(line => line !== ""))
    }
    function startScan(retry) {
        if (saveDirectories())
            host.requestPluginScan(backend.pluginScanDirectories, retry === true)
    }
    onOpened: {
        folderField.text = backend ? Adapter.list(backend.pluginScanDirectories).join("\n") : ""
        Qt.callLater(() => {
            browser.rebuild()
            if (typeof browser.host.ensurePluginScan === "function")
                browser.host.ensurePluginScan(false)
        })
    }

    contentItem: Column {
        spacing: 10
        Rectangle {
            width: parent.width
            height: 54
            color: browser.surface
            radius: 4
            DialogDragHandle {
                objectName: "pluginDragHandle"
                anchors.fill: parent
                popup: browser
            }
            Text {
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                text: "VST3 插件"
                color: browser.ink
                font.pixelSize: 21
                font.bold: true
            }
            Controls.Button {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "×"
                flat: true
                Accessible.name: "关闭插件扫描"
                onClicked: browser.close()
            }
        }
        Text {
            objectName: "pluginBrowserStatus"
            width: parent.width
            text: !browser.connected ? "音频引擎未连接" : browser.available ? Adapter.text(browser.host.pluginCompatibilityNote) : "插件工作进程不可用"
            color: browser.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Row {
            width: parent.width
            spacing: 8
            Controls.ScrollView {
                width: parent.width - chooseButton.width - 8
                height: 70
                Controls.TextArea {
                    id: folderField
                    objectName: "pluginScanDirectories"
                    placeholderText: "留空扫描标准位置；也可每行添加一个自定义目录"
                    wrapMode: TextEdit.NoWrap
                    onActiveFocusChanged: if (!activeFocus) browser.saveDirectories()
                }
            }
            Controls.Button {
                id: chooseButton
                objectName: "pluginChooseDirectory"
                text: "选择目录"
                enabled: !browser.scanBusy
                onClicked: {
                    const chosen = browser.backend ? browser.backend.choosePluginDirectory(browser.host) : ""
                    if (!chosen)
                        return
                    folderField.text = folderField.text.trim() === "" ? chosen : folderField.text + "\n" + chosen
                    browser.saveDirectories()
                }
            }
        }
        Row {
            width: parent.width
            spacing: 8
            Controls.TextField {
                objectName: "pluginSearch"
                width: parent.width - 3 * 96
                placeholderText: "搜索扫描结果"
                onTextChanged: browser.search = text
            }
            Controls.Button {
                objectName: "pluginScanStart"
                text: "扫描"
                enabled: browser.available && !browser.scanBusy
                onClicked: browser.startScan(false)
            }
            Controls.Button {
                objectName: "pluginScanRetry"
                text: "重新扫描"
                enabled: browser.available && !browser.scanBusy
                onClicked: browser.startScan(true)
            }
            Controls.Button {
                objectName: "pluginScanCancel"
                text: "取消扫描"
                visible: browser.scanBusy
                onClicked: browser.backend.command("pluginScanCancel", {})
            }
        }
        Text {
            visible: text !== ""
            text: browser.scanBusy ? "正在隔离扫描…" : browser.scanState.cancelled === true ? "扫描已取消" : ""
            color: browser.muted
            font.pixelSize: 13
        }
        ListView {
            id: resultList
            objectName: "pluginScanResults"
            width: parent.width
            height: Math.max(60, browser.availableHeight - y - footerLine.height - errorLine.height - 20)
            clip: true
            spacing: 7
            model: browser.entries
            delegate: Rectangle {
                id: resultRow
                required property var modelData
                required property int index
                width: resultList.width
                height: 90
                radius: 4
                color: hover.hovered ? browser.cardHover : browser.surface
                HoverHandler { id: hover }
                Column {
                    anchors.left: parent.left
                    anchors.right: addButton.left
                    anchors.margins: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text { text: Adapter.text(resultRow.modelData.name) || "未命名插件"; color: browser.ink; font.pixelSize: 15; textFormat: Text.PlainText }
                    Text {
                        width: parent.width
                        text: "VST3 · " + (Adapter.text(resultRow.modelData.architecture) || "架构未知") + " · " + Adapter.text(resultRow.modelData.vendor)
                              + " · " + Adapter.text(resultRow.modelData.version) + " · " + "扫描通过"
                        color: browser.muted
                        font.pixelSize: 14
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                    Text {
                        width: parent.width
                        text: resultRow.modelData.modulePath
                        color: browser.muted
                        font.pixelSize: 14
                        elide: Text.ElideMiddle
                        textFormat: Text.PlainText
                    }
                }
                Controls.Button {
                    id: addButton
                    objectName: "pluginAdd_" + resultRow.index
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: browser.pendingAdd !== null ? "正在准备" : "添加"
                    enabled: browser.available && browser.pendingAdd === null && browser.canUsePlugin(resultRow.modelData)
                    onClicked: browser.addPlugin(resultRow.modelData)
                }
            }
            Text {
                objectName: "pluginScanEmpty"
                anchors.centerIn: parent
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: browser.entries.length === 0 && !browser.scanBusy && browser.available && browser.scanError === ""
                text: browser.scanState.cancelled === true ? "扫描已取消" : browser.search !== "" ? "没有匹配的插件"
                    : !Adapter.isList(browser.scanState.results) ? "点击扫描查找标准位置的 VST3" : "扫描位置未找到 VST3；可添加自定义目录"
                color: browser.muted
                font.pixelSize: 14
            }
        }
        Text {
            id: errorLine
            objectName: "pluginBrowserError"
            width: parent.width
            visible: text !== ""
            text: browser.errorText
            color: browser.host.red
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        Text {
            id: footerLine
            width: parent.width
            text: "插件不可用时，对应处理路径保持静音；恢复需手动操作。"
            color: browser.muted
            font.pixelSize: 12
        }
    }
}
