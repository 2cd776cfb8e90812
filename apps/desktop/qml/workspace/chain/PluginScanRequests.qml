import QtQuick
import "ChainRules.js" as Rules

// The window's plug-in scan requests: one scan asked for in the background once the state is
// current, and in the foreground when a plug-in view opens; the catalog keys the user took off the
// list until the next successful scan.
QtObject {
    id: scan

    property var backend: null
    // Whether a view that lists plug-ins is open; a foreground request needs one.
    property bool pluginViewOpen: false
    property string platformOs: Qt.platform.os

    property bool pluginScanAttempted: false
    property var pendingPluginScan: null
    property var hiddenPluginScanKeys: []
    property bool pluginScanSubmitting: false
    property string pluginScanError: ""
    property var heldAcknowledgement: null
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property bool pluginScanAvailable: connected && backend.pluginsAvailable === true
    readonly property bool pluginScanBusy: connected && (pluginScanSubmitting || pendingPluginScan !== null
                                                         || (Rules.isObject(backend.pluginScan) && backend.pluginScan.busy === true))
    readonly property string systemName: platformOs === "windows" ? "Windows" : platformOs === "osx" || platformOs === "macos" ? "macOS"
                                         : platformOs === "linux" ? "Linux" : platformOs
    readonly property string pluginCompatibilityNote: "支持 %1 的 VST3 音频效果插件，如均衡、混响。"
        .arg(systemName + (backend && Rules.text(backend.pluginHostArchitecture) !== "" ? " " + backend.pluginHostArchitecture : ""))

    function ensurePluginScan(background) {
        if (pluginScanAttempted || !pluginScanAvailable || (!background && !pluginViewOpen))
            return
        const state = Rules.isObject(backend.pluginScan) ? backend.pluginScan : {}
        if (state.busy === true || Rules.list(state.results).length > 0 || state.cancelled === true) {
            pluginScanAttempted = true
            return
        }
        requestPluginScan(backend.pluginScanDirectories, false)
    }
    function requestPluginScan(directories, retry) {
        if (!pluginScanAvailable || pluginScanBusy)
            return
        pluginScanAttempted = true
        pluginScanError = ""
        pluginScanSubmitting = true
        heldAcknowledgement = null
        const id = backend.command("pluginScan", { directories: Rules.list(directories), retry: retry === true })
        pluginScanSubmitting = false
        const sent = id > 0 && connected
        pendingPluginScan = sent ? id : null
        // An acknowledgement that overtook its command settles it now, once.
        if (sent && heldAcknowledgement !== null && String(heldAcknowledgement.id) === String(id))
            pluginScanCommandFinished(heldAcknowledgement.id, heldAcknowledgement.ok, heldAcknowledgement.error)
        heldAcknowledgement = null
        if (!sent) {
            pluginScanAttempted = false
            pluginScanError = Rules.text(backend.error) || "扫描请求未发送，请手动重试"
        }
    }
    function pluginScanCommandFinished(id, ok, error) {
        if (pendingPluginScan === null || String(pendingPluginScan) !== String(id))
            return
        pendingPluginScan = null
        if (ok) {
            hiddenPluginScanKeys = []
        } else {
            pluginScanAttempted = false
            pluginScanError = Rules.text(error) || "扫描失败，请手动重试"
        }
    }
    function hide(catalogKey) {
        if (hiddenPluginScanKeys.indexOf(catalogKey) < 0)
            hiddenPluginScanKeys = hiddenPluginScanKeys.concat([catalogKey])
    }
    onPluginScanAvailableChanged: {
        if (!pluginScanAvailable)
            pluginScanAttempted = false
        else
            ensurePluginScan(false)
    }
    // A scan asked for on a connection that ended is lost with it; without one nothing was lost.
    onConnectedChanged: {
        if (connected || pendingPluginScan === null)
            return
        pendingPluginScan = null
        pluginScanAttempted = false
        pluginScanError = "扫描连接中断，请重新连接后手动扫描"
    }
    readonly property bool stateCurrent: connected && backend.stateReady === true
    onStateCurrentChanged: if (stateCurrent && pluginScanAvailable) backgroundScan.restart()
    readonly property Timer backgroundScan: Timer {
        interval: 1200
        onTriggered: scan.ensurePluginScan(true)
    }
    readonly property Connections engineWatch: Connections {
        target: scan.backend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) {
            if (op !== "pluginScan")
                return
            if (scan.pluginScanSubmitting)
                scan.heldAcknowledgement = { id: id, ok: ok, error: error }
            else
                scan.pluginScanCommandFinished(id, ok, error)
        }
    }
}
