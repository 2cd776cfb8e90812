import QtQuick
import "../../theme"
import "../displays"
import "PageReadings.js" as Readings

// The compressor's page: the processing waveform, the reduction reading and its history, the
// peaks, and the threshold, ratio and make-up gain knobs.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property bool bypassed: !!editor.effect && editor.effect.enabled === false
    readonly property color curveColor: bypassed ? editor.muted : editor.accent
    readonly property string reductionText: (bypassed ? "模块内衰减  " : "实际衰减  ") + Readings.reductionText(live, telemetry.reductionDb)

    implicitHeight: 344

    Column {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 8
        Rectangle {
            id: frame
            objectName: "fxCompressorWaveform"
            width: parent.width
            height: Math.max(164, page.height - 152)
            radius: 6
            color: page.editor.light ? page.editor.raised : "#101112"
            border.width: 1
            border.color: page.editor.stroke
            FxWaveform {
                objectName: "fxProcessingWaveform"
                editor: page.editor
                x: 8
                y: 8
                width: parent.width - 16
                height: Math.max(72, frame.height - 112)
                compact: true
                fillWaveform: true
                splitRows: true
                scrollingEnvelope: true
                tint: page.curveColor
                online: page.live
                samples: page.telemetry.waveform || []
                inputSamples: page.telemetry.inputWaveform || []
                envelope: page.telemetry.waveformEnvelope || []
                inputEnvelope: page.telemetry.inputEnvelope || []
            }
            Text {
                objectName: "fxReductionReadout"
                x: 12
                y: frame.height - 100
                text: page.reductionText
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            ReductionHistory {
                objectName: "fxCompressorReduction"
                editor: page.editor
                x: 12
                y: frame.height - 80
                width: frame.width - 24
                height: 48
                values: page.editor.reductionHistory || []
                curveColor: page.curveColor
            }
            PeakRow {
                editor: page.editor
                x: 12
                y: frame.height - 24
                captionShown: frame.width > 460
            }
        }
        KnobRow {
            objectName: "fxCompressorControls"
            editor: page.editor
            width: parent.width
            height: 136
            fine: false
            specs: [
                { parameter: "thresholdDb", caption: "触发音量", unit: "dB", from: -60, to: 0, step: 0.1 },
                { parameter: "ratio", caption: "压缩比例", unit: ":1", from: 1, to: 20, step: 0.1 },
                { parameter: "makeupGain", caption: "补偿增益", unit: "dB", from: -24, to: 24, step: 0.1, gainDecibels: true }
            ]
        }
    }
}
