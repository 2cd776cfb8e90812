import QtQuick
import "../displays"
import "PageReadings.js" as Readings

// The expander's page: the processing waveform over the threshold, range and release knobs.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool bypassed: !!editor.effect && editor.effect.enabled === false

    implicitHeight: 340

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        FxWaveform {
            objectName: "fxProcessingWaveform"
            editor: page.editor
            width: parent.width
            height: Math.max(86, parent.height - 124 - parent.spacing)
            tint: page.bypassed ? page.editor.muted : page.editor.accent
            online: page.telemetry.available === true
            signalPresent: (Readings.peakOf(page.telemetry.inputPeak) || 0) > 0
            samples: page.telemetry.waveform || []
            inputSamples: page.telemetry.inputWaveform || []
        }
        KnobRow {
            objectName: "fxExpanderControls"
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "gateThresholdDb", caption: "门限", unit: "dB", from: -90, to: -10, step: 0.1 },
                { parameter: "gateRangeDb", caption: "清理程度", unit: "dB", from: 0, to: 80, step: 0.1 },
                { parameter: "gateReleaseMs", caption: "释放", unit: "ms", from: 10, to: 3000, step: 1 }
            ]
        }
    }
}
