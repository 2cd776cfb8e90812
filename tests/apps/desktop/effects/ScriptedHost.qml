import QtQuick
import QtQuick.Window

// The main window as the effect editor windows see it, played by the test: the session document,
// the state document behind `v`, and a backend that records every command it is handed.
Window {
    id: host
    width: 1000
    height: 700
    visible: true

    property var session: ({ channels: [], sends: [], mixes: [] })
    property var stateDocument: ({ running: true, effectCatalog: { effects: [] }, effectTelemetry: {}, sessionHistory: {} })
    property QtObject engineBackend: QtObject {
        property bool connected: true
        property var stateReady: true
        property string error: ""
        property bool audioPending: false
        property var sent: []
        property int nextId: 1
        signal commandFinished(var id, string op, bool ok, string error, var result)
        function command(op, args) {
            sent = sent.concat([{ op: op, args: JSON.parse(JSON.stringify(args || {})) }])
            return nextId++
        }
        function sentOps(op) { return sent.filter(entry => entry.op === op) }
    }

    function v(path, fallback) {
        let value = stateDocument
        for (const part of path.split(".")) {
            if (value === undefined || value === null || value[part] === undefined)
                return fallback
            value = value[part]
        }
        return value
    }
    function edit(action, args) { return engineBackend.command("sessionEdit", Object.assign({ action: action }, args)) }
}
