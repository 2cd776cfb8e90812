import QtQuick

// An editor object as the effect controls see it, played by the test: the stored parameters, the
// catalog, and every commit recorded. With `holdRequests` each commit leaves a pending request
// until the test acknowledges it.
QtObject {
    id: editor

    property var parameters: ({})
    property var catalog: ({ defaults: {}, parameters: {} })
    property bool editable: true
    property string editContext: "channel:mic:fx1"
    property var pendingRequest: null
    property bool holdRequests: false
    property int nextRequest: 1
    property var telemetry: ({})
    property var reductionHistory: []
    property string telemetryStatus: ""
    property var host: null
    property bool visible: true
    property string effectType: ""
    property bool compactCard: false
    property var commits: []
    // Multi-key edits handed to patchParameters, each a copy of what was sent.
    property var patches: []
    property var effect: ({ id: "fx1", type: effectType, enabled: true })

    property bool light: false
    property color accent: "#00B8FF"
    property color selectionAccent: "#00B8FF"
    property color ink: "#19191a"
    property color muted: "#666669"
    property color stroke: "#e6e6e8"
    property color surface: "#f0f0f0"
    property color raised: "#e7e7e9"
    property color bg: "#fafafa"
    property color cardHover: "#e0e8ef"
    property color cardSelected: "#d5d5d8"
    property color divider: "#59e6e6e8"

    signal closed()
    // As the real editor: every parameter edit is announced before it goes out.
    signal defaultsRequested()
    signal parametersEditRequested(var parameters)

    function value(key, index) {
        let stored = parameters[key] !== undefined ? parameters[key] : (catalog.defaults || {})[key]
        if (stored === undefined)
            return null
        if (index === undefined || index < 0)
            return stored
        return Array.isArray(stored) && index < stored.length ? stored[index] : null
    }
    function commit(key, next, index) {
        parametersEditRequested({ [key]: next })
        commits = commits.concat([{ key: key, value: next, index: index }])
        const id = nextRequest++
        if (holdRequests)
            pendingRequest = id
        return id
    }
    function patchParameters(patch) {
        parametersEditRequested(patch)
        patches = patches.concat([JSON.parse(JSON.stringify(patch))])
        if (holdRequests)
            pendingRequest = nextRequest++
    }
    function presetIndex() {
        const presets = Array.isArray(catalog.presets) ? catalog.presets : []
        for (let i = 0; i < presets.length; ++i) {
            const wanted = presets[i].parameters || {}
            if (Object.keys(wanted).every(key => JSON.stringify(wanted[key]) === JSON.stringify(parameters[key])))
                return i
        }
        return -1
    }
    function acknowledge() { pendingRequest = null }
    function lastValue() { return commits.length > 0 ? commits[commits.length - 1].value : undefined }
}
