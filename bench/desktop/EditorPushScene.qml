import QtQuick
import QtQuick.Window
import "qrc:/ui/effects/editor"

// The equaliser's editor window over a stand-in main window: state pushes that carry the inspected
// equaliser's telemetry (a 512-point spectrum and response, eight band responses), with the editor
// shown or closed.
Window {
    id: host
    width: 1000
    height: 700
    visible: true

    property var session: ({ channels: [{ id: "channel-mic", name: "麦克风", effects: [effect] }], sends: [], mixes: [] })
    readonly property var effect: ({ id: "fx-eq", type: "equalizer", enabled: true, parameters: {
        eqType: [3, 1, 0, 0, 2, 4], eqHz: [80, 200, 1000, 3000, 8000, 16000], eqDb: [0, 3, 6, -4, 2, 0], eqQ: [0.7, 0.7, 1.4, 2, 0.7, 0.7],
        eqSlope: [24, 12, 12, 12, 12, 24], eqBandEnabled: [true, true, true, true, true, true], eqDynamic: [false, false, false, false, false, false] } })
    property var stateDocument: ({ running: true, effectCatalog: { effects: [{ type: "equalizer", available: true, name: "均衡", defaults: effect.parameters, parameters: {} }] },
                                   effectTelemetry: {}, sessionHistory: {} })
    property QtObject engineBackend: QtObject {
        property bool connected: true
        property var stateReady: true
        property string error: ""
        property bool audioPending: false
        signal commandFinished(var id, string op, bool ok, string error, var result)
        function command(op, args) { return 1 }
    }
    property var editor: null

    function v(path, fallback) {
        let value = stateDocument
        for (const part of path.split(".")) {
            if (value === undefined || value === null || value[part] === undefined)
                return fallback
            value = value[part]
        }
        return value
    }
    function edit(action, args) { return 1 }

    EffectEditorWindows {
        id: windows
        host: host
    }
    function show(shown) {
        if (!editor)
            editor = windows.open("channel", "channel-mic", effect, false)
        if (shown)
            editor.open()
        else
            editor.close()
    }
    function grid(count, low, high) {
        const list = []
        for (let i = 0; i < count; ++i) list.push(low * Math.pow(high / low, i / (count - 1)))
        return list
    }
    // One push: the whole state document anew, with this frame's telemetry of the equaliser.
    function push(frame) {
        const hz = grid(512, 20, 21600)
        const telemetry = {
            available: true, processedFrames: frame, sampleRate: 48000,
            spectrum: hz.map(f => ({ hz: f, db: -40 - 15 * Math.log10(f / 100) + 5 * Math.sin(f / 300 + frame) })),
            response: hz.map(f => ({ hz: f, db: 6 / (1 + Math.pow(Math.log2(f / 1000) * 2.8, 2)) })),
            bandResponses: [0, 1, 2, 3, 4, 5, 6, 7].map(b => hz.filter((f, i) => i % 8 === 0).map(f => ({ hz: f, db: b / (1 + Math.pow(Math.log2(f / (100 * (b + 1))), 2)) })))
        }
        stateDocument = Object.assign({}, stateDocument, { effectTelemetry: { "fx-eq": telemetry } })
    }
}
