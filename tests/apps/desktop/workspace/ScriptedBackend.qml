import QtQuick

// Plays the Backend for the workspace controller: its state members are set by the test, and its
// commands are recorded and answered with rising ids (or refused when `refuse` names the op).
QtObject {
    id: scripted

    property bool connected: true
    property bool stateReady: true
    property real stateRevision: 1
    property real connectionGeneration: 1
    property var audioSafety: ({})
    property var state: ({})
    property bool audioPending: false
    property bool audioMutationsEnabled: true
    property bool audioRecoverEnabled: false
    property string error: ""
    property bool microphonePermissionPending: false
    // The own live endpoint: its slot and the Base64 forms of its two native identifiers.
    property var liveEndpointIds: ["zolv-endpoint:live", Qt.btoa("io.zolv.live.v1"), Qt.btoa("io.zolv.live.vbcable.v1")]

    // The engine's running applications and the installed-application catalog.
    property var externalSources: ({ processSupported: true, processes: [] })
    property int applicationCatalogRevision: 0
    property var installed: []
    function installedApplications(text) {
        return installed.filter(row => (row.name + " " + row.identity).toLowerCase().indexOf(text) >= 0)
    }
    property bool presetSaving: false
    // The workspace menu's file operations, in the order they were asked for.
    property var fileOperations: []
    function exportWorkspace() { fileOperations = fileOperations.concat(["exportWorkspace"]) }
    function importWorkspace() { fileOperations = fileOperations.concat(["importWorkspace"]) }
    // Application metadata by identity, and how often it was asked for.
    property var metadata: ({})
    property int metadataCalls: 0

    property var sent: []
    property real nextId: 1
    property var refuse: ({})
    property var values: ({})
    // Run inside `command` with the entry about to be answered, before the call returns: an
    // acknowledgement that overtakes its own command id, or a disconnect during the call.
    property var during: null

    // The plug-in members the plug-in views read: the state's "plugins.scan", "plugins.instances" and
    // "plugins.available", the session's plug-in projection and the saved scan folders.
    property bool pluginsAvailable: false
    property var pluginScan: ({})
    property var pluginInstances: ({})
    property var pluginScanSession: ({})
    property var pluginScanDirectories: []
    property string pluginHostArchitecture: "x64"
    // The main window's native id ("" plays a platform without one), the folder the chooser gives,
    // whether saving folders fails, and the parameter values set, in order.
    property string windowId: "4194305"
    property string chosenDirectory: ""
    property bool directorySaveFails: false
    property var parameterSets: []
    property var queuedParameters: ({})
    function nativeWindowId(window) { return windowId }
    function choosePluginDirectory(window) { return chosenDirectory }
    function setPluginScanDirectories(directories) {
        if (directorySaveFails) {
            error = "插件扫描目录保存失败，请检查设置文件权限后重试"
            return false
        }
        pluginScanDirectories = directories.map(entry => String(entry).trim()).filter(entry => entry !== "")
        return true
    }
    function setPluginParameter(id, target, parameter, value) {
        parameterSets = parameterSets.concat([{ id: id, target: target, parameter: parameter, value: value, at: Date.now() }])
        const next = Object.assign({}, queuedParameters)
        next[id + "|" + target + "|" + parameter] = value
        queuedParameters = next
    }
    function pluginParameterValue(id, target, parameter, confirmed) {
        const queued = queuedParameters[id + "|" + target + "|" + parameter]
        return queued === undefined ? confirmed : queued
    }

    signal commandFinished(var id, string op, bool ok, string error, var result)
    signal audioStopRequested()
    signal microphonePermissionResolved(bool granted)

    function command(op, args) {
        const copy = JSON.parse(JSON.stringify(args === undefined ? {} : args))
        if (op === "stop" || op === "panic")
            audioStopRequested()
        if (refuse[op] !== undefined) {
            error = refuse[op]
            return 0
        }
        const entry = { id: nextId, op: op, args: copy }
        sent = sent.concat([entry])
        nextId += 1
        if (typeof during === "function")
            during(entry)
        return entry.id
    }
    function sentOps(op) { return sent.filter(c => c.op === op) }
    function lastSent(op) {
        const matching = sentOps(op)
        return matching.length ? matching[matching.length - 1] : null
    }
    function setValue(path, value) {
        const next = Object.assign({}, values)
        next[path] = value
        values = next
        return true
    }
    function setContinuousValue(path, value) { return setValue(path, value) }
    function applicationMetadata(identity) {
        metadataCalls += 1
        if (metadata[identity])
            return metadata[identity]
        const row = installed.find(entry => entry.identity === identity)
        return row ? { available: true, name: row.name, running: false } : { available: false, name: "", running: false }
    }
    function resume() { sent = sent.concat([{ id: 0, op: "resume", args: {} }]) }

    // The acknowledgement of a recorded command, stamped with the current identity.
    function acknowledge(entry, ok, members) {
        const result = Object.assign({
            type: "ack", id: entry.id, engineInstance: audioSafety.engineInstance,
            ownerGeneration: audioSafety.ownerGeneration, faultEpoch: audioSafety.faultEpoch, ok: ok
        }, members || {})
        commandFinished(entry.id, entry.op, ok, ok ? "" : (result.error || ""), result)
    }
}
