import QtQuick
import "../../theme"
import "PageReadings.js" as Readings

// The input and output peaks of an effect in dBFS, with the "峰值 max L/R" caption when wide.
Row {
    id: row

    required property var editor
    property bool captionShown: true
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property string inputText: "入 " + Readings.peakText(live, telemetry.inputPeak) + " dBFS"
    readonly property string outputText: "出 " + Readings.peakText(live, telemetry.outputPeak) + " dBFS"

    spacing: 14
    Text {
        visible: row.captionShown
        text: "峰值 max L/R"
        color: row.editor.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Text {
        objectName: "fxInputPeak"
        text: row.inputText
        color: row.editor.ink
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Text {
        objectName: "fxOutputPeak"
        text: row.outputText
        color: row.editor.ink
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
}
