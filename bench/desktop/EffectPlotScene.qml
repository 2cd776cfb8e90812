import QtQuick
import "qrc:/ui/effects/displays"

// A frequency plot of an eight-band equaliser, fed the way state pushes feed it.
Item {
    id: scene
    width: 720
    height: 320

    QtObject {
        id: editor
        property var telemetry: ({})
        property var reductionHistory: []
        property real inputMeter: 0
        property string effectType: "free.equalizer8"
        property bool light: false
        property color accent: "#00B8FF"
        property color stroke: "#292a2c"
        property color muted: "#aaabad"
        property color raised: "#2b2b2e"
        function value(key, index) { return key === "eqBandEnabled" ? true : null }
    }
    FxPlot {
        id: plot
        objectName: "plot"
        anchors.fill: parent
        editor: editor
        kind: "frequency"
        bandColors: ["#ff5f5f", "#ffa05f", "#ffe25f", "#8fff5f", "#5fffd2", "#5fb4ff", "#8a5fff", "#ff5fd7"]
    }

    readonly property int paintCount: plot.paintCount
    // Telemetry with a 512-point spectrum and eight 64-point band responses; `seed` varies the values.
    function makeTelemetry(seed) {
        const spectrum = []
        for (let i = 0; i < 512; ++i)
            spectrum.push({ hz: 20 * Math.pow(1000, i / 511), db: -60 + 20 * Math.sin(i / 17 + seed) })
        const bands = []
        for (let b = 0; b < 8; ++b) {
            const curve = []
            for (let i = 0; i < 64; ++i)
                curve.push({ hz: 20 * Math.pow(1000, i / 63), db: 6 * Math.exp(-Math.pow((i - 8 * b - 4) / 4, 2)) * Math.cos(seed + b) })
            bands.push(curve)
        }
        const response = spectrum.map(p => ({ hz: p.hz, db: Math.sin(p.hz / 3000 + seed) * 3 }))
        return { available: true, spectrum: spectrum, bandResponses: bands, response: response, reductionDb: 0 }
    }
    property var prepared: [makeTelemetry(0), makeTelemetry(1)]
    // A new spectrum and band responses: a new telemetry object.
    function pushSpectrum(index) { editor.telemetry = prepared[index % 2] }
    // A meter update of the same push: the plot's inputs keep their identity.
    function pushMeter(value) { editor.inputMeter = value }
    // What a serialising comparison would do on every push.
    function serialisedLength() { return JSON.stringify(editor.telemetry).length }
}
