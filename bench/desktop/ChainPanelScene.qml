import QtQuick
import "qrc:/ui/workspace/chain"

// The effect chain panel over a stand-in engine: a channel with twelve effects, pushed meter frames.
Item {
    id: scene
    width: 640
    height: 480

    property bool shown: false
    readonly property var document: ({
        sources: [{ id: "source-mic", name: "麦克风", kind: "device", microphone: true }],
        channels: [{ id: "channel-mic", name: "麦克风", sourceIds: ["source-mic"], effects: chain() }],
        sends: [], mixes: [{ id: "mix-monitor", name: "监听", effects: [] }]
    })
    function chain() {
        const types = ["oss.compressor", "oss.equalizer", "oss.reverb", "oss.limiter", "oss.denoise", "voicechanger"]
        const effects = []
        for (let i = 0; i < 12; ++i)
            effects.push({ id: "fx-" + i, type: types[i % types.length], enabled: i % 3 !== 0, parameters: { gainDb: i } })
        return effects
    }
    readonly property var catalogEffects: ["voicechanger", "oss.denoise", "oss.equalizer", "oss.compressor", "oss.reverb", "oss.limiter"]
        .map(type => ({ typeId: type, name: type, productEntry: true, available: true }))

    QtObject {
        id: engine
        property bool connected: true
        property bool stateReady: true
        property bool audioMutationsEnabled: true
        property bool pluginsAvailable: false
        property var pluginInstances: ({})
        property var pluginScan: ({})
        property string error: ""
        property var state: ({})
        signal commandFinished(var id, string op, bool ok, string error, var result)
        function command(op, args) { return 0 }
    }
    // What the routing controller offers the panel: the committed document, kept while only meters change.
    QtObject {
        id: routing
        readonly property var backend: engine
        property var session: scene.document
        property var mixes: session.mixes
        function v(path, fallback) {
            let value = engine.state
            for (const part of path.split(".")) {
                if (value === undefined || value === null)
                    return fallback
                value = value[part]
            }
            return value === undefined ? fallback : value
        }
        function channelById(id) { return session.channels.find(c => c.id === id) || null }
        function mixById(id) { return session.mixes.find(m => m.id === id) || null }
        function findSend(channelId, mixId) { return null }
        function edit(action, args) { return 0 }
    }
    EffectRequests { id: requests; routing: routing; picker: chainPicker }
    ProcessorPicker { id: chainPicker; routing: routing; requests: requests; channelId: "channel-mic"; mixId: "" }
    // As in the window: a closed dialog keeps its panel, hidden.
    ProcessorContent {
        anchors.fill: parent
        visible: scene.shown
        picker: chainPicker
    }

    function pushMeter(frame) {
        engine.state = { running: true, sessionRevision: 5, session: scene.document, effectCatalog: { effects: scene.catalogEffects },
                         sessionMeters: { frame: frame, sources: { "source-mic": { online: true, peak: [frame % 7 / 10, 0.2] } } } }
    }
    function rowsObject() { return chainPicker.entries }
}
