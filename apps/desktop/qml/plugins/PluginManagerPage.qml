import QtQuick
import QtQuick.Controls.Basic as Controls
import "PluginScanAdapter.js" as Adapter

// The plug-in manager page: extra scan folders, scan, rescan and cancel, a search, and the card grid
// of the scanned classes with each one's health, faults of running instances included. `host` is the
// main window (palette, the Backend, the scan members, `recoveryText`).
Item {
    id: page
    objectName: "pluginManagerPage"

    required property var host
    readonly property var backend: host && host.engineBackend ? host.engineBackend : null
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property bool stateReady: connected && backend.stateReady === true
    readonly property bool scanAvailable: host.pluginScanAvailable === true
    readonly property bool scanBusy: host.pluginScanBusy === true
    readonly property string scanError: pageError !== "" ? pageError : Adapter.text(host.pluginScanError)
    readonly property var scanValue: backend ? backend.pluginScan : null
    readonly property var scanObject: Adapter.isObject(scanValue) ? scanValue : ({})
    property string pageError: ""

    // The card state, replaced only when its watch text or its number of entries changes.
    property string scanState: "unknown"
    property var entries: []
    property string appliedWatch: ""
    property int replacements: 0
    readonly property string watch: [stateReady, scanAvailable, host.pendingPluginScan !== null && host.pendingPluginScan !== undefined,
                                     scanError, scanObject.busy === true, scanObject.cancelled === true,
                                     Adapter.list(scanObject.results).length, faultSignature].join("|")
    // Hard faults and recoveries of running instances, so that a crash shows without a rescan while
    // counter updates of healthy instances change nothing.
    readonly property string faultSignature: backend ? Adapter.blockedClassSignature(backend.pluginScanSession, backend.pluginInstances,
                                                                                      Qt.platform.os) : "{}"

    function evaluateNow() {
        const result = Adapter.evaluate(scanValue, { ready: stateReady, available: scanAvailable, error: scanError,
                                                     pending: host.pendingPluginScan !== null && host.pendingPluginScan !== undefined,
                                                     platform: Qt.platform.os },
                                        backend ? backend.pluginScanSession : null, backend ? backend.pluginInstances : null)
        for (const entry of result.entries) {
            if (Adapter.text(entry.description) === "")
                entry.description = Adapter.categoryDescription(entry.category)
        }
        if (watch === appliedWatch && result.entries.length === entries.length)
            return
        appliedWatch = watch
        scanState = result.scanState
        entries = result.entries
        replacements += 1
    }
    function requestEvaluation() { Qt.callLater(evaluateNow) }
    onWatchChanged: requestEvaluation()
    Component.onCompleted: requestEvaluation()
    onVisibleChanged: if (visible && typeof host.ensurePluginScan === "function") Qt.callLater(() => page.host.ensurePluginScan(false))
    Connections {
        target: page.backend
        ignoreUnknownSignals: true
        function onPluginScanChanged() { page.requestEvaluation() }
        function onPluginScanSessionChanged() { page.requestEvaluation() }
    }

    function saveDirectories() {
        if (!backend)
            return false
        const saved = backend.setPluginScanDirectories(folderField.text.split("\n").map(line => line.trim()).filter(line => line !== ""))
        if (!saved)
            pageError = Adapter.text(backend.error)
        else
            folderField.text = Adapter.list(backend.pluginScanDirectories).join("\n")
        return saved
    }
    function startScan(retry) {
        pageError = ""
        if (saveDirectories())
            host.requestPluginScan(backend.pluginScanDirectories, retry === true)
    }
    function showDetails(entry) {
        const shown = Object.assign({}, entry, { status: Adapter.detailStatus(entry) })
        details.entry = shown
        details.open()
    }

    Column {
        id: top
        width: parent.width
        spacing: 8
        Text { objectName: "pluginPageTitle"; text: "插件"; color: page.host.ink; font.pixelSize: 22; font.bold: true }
        Text {
            objectName: "pluginManagerCompatibility"
            text: Adapter.text(page.host.pluginCompatibilityNote)
            color: page.host.muted
            font.pixelSize: 13
        }
        Row {
            width: parent.width
            spacing: 8
            Controls.ScrollView {
                objectName: "pluginDirectoryViewport"
                width: parent.width - 3 * 100 - 24
                height: 36
                Controls.TextArea {
                    id: folderField
                    objectName: "pluginScanDirectories"
                    placeholderText: "自动扫描系统和用户目录；每行可添加一个目录"
                    Accessible.name: "自定义插件目录，每行一个；系统和用户目录自动扫描"
                    text: page.backend ? Adapter.list(page.backend.pluginScanDirectories).join("\n") : ""
                    onActiveFocusChanged: if (!activeFocus) page.saveDirectories()
                }
            }
            Controls.Button {
                objectName: "pluginChooseDirectory"
                text: "选择目录"
                enabled: !page.scanBusy
                onClicked: {
                    const chosen = page.backend ? page.backend.choosePluginDirectory(page.host) : ""
                    if (!chosen)
                        return
                    folderField.text = folderField.text.trim() === "" ? chosen : folderField.text + "\n" + chosen
                    page.saveDirectories()
                }
            }
            Controls.Button {
                objectName: "pluginScanStart"
                text: "扫描"
                highlighted: true
                enabled: page.scanAvailable && !page.scanBusy
                onClicked: page.startScan(false)
            }
            Controls.Button {
                objectName: "pluginScanRetry"
                text: "重新扫描"
                enabled: page.scanAvailable && !page.scanBusy
                onClicked: page.startScan(true)
            }
            Controls.Button {
                objectName: "pluginScanCancel"
                text: "取消"
                visible: page.scanBusy
                onClicked: page.backend.command("pluginScanCancel", {})
            }
        }
        Controls.TextField {
            id: searchField
            objectName: "pluginManagerSearch"
            width: Math.min(360, parent.width)
            placeholderText: "搜索扫描插件"
            Accessible.name: "搜索扫描插件"
        }
        Text {
            objectName: "pluginScanStatus"
            visible: page.scanError === ""
            text: !page.connected ? "音频引擎未连接" : !page.scanAvailable ? "插件扫描暂不可用" : page.scanBusy ? "正在隔离扫描…"
                : "扫描结果与各输入、输出组的实例状态分别显示"
            color: page.host.muted
            font.pixelSize: 12
        }
        Text {
            objectName: "pluginScanError"
            width: parent.width
            visible: page.scanError !== ""
            text: typeof page.host.recoveryText === "function" ? page.host.recoveryText(page.scanError, "plugin") : page.scanError
            color: page.host.red
            font.pixelSize: 12
            wrapMode: Text.Wrap
            HoverHandler { id: errorHover }
            Controls.ToolTip.visible: errorHover.hovered
            Controls.ToolTip.text: text
        }
    }
    PluginManagerContent {
        id: content
        anchors.top: top.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom
        width: parent.width
        host: page.host
        scannedEntries: page.entries
        scanState: page.scanState
        searchQuery: searchField.text
        onDetailsRequested: entry => page.showDetails(entry)
    }
    PluginPreviewDialog {
        id: details
        host: page.host
    }
}
