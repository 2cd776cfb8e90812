import QtQuick
import "../../theme"
import "../controls"
import "PageReadings.js" as Readings

// The stereo tool's page: the source select, the correlation reading, the width and output knobs.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property string correlationText: telemetry.available === true && telemetry.correlationValid === true
                                              && Readings.finite(telemetry.correlation)
                                              ? "相关性  " + telemetry.correlation.toFixed(2) : "相关性 · 等待有效信号"

    implicitHeight: 340

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        FxSelect {
            objectName: "fxStereoMode"
            paletteHost: page.editor
            width: Math.min(240, parent.width)
            enabled: page.editor.editable === true
            model: Readings.records(["立体声", "单声道", "左声道", "右声道", "中置", "侧声道"])
            currentId: Number(page.editor.value("mode", -1))
            Accessible.name: "声源"
            onChosen: id => page.editor.commit("mode", id, -1)
        }
        Rectangle {
            width: parent.width
            height: Math.max(80, parent.height - 32 - 124 - 2 * parent.spacing)
            radius: 6
            color: page.editor.light ? page.editor.raised : "#101112"
            border.width: 1
            border.color: page.editor.stroke
            Text {
                objectName: "fxStereoCorrelation"
                anchors.centerIn: parent
                text: page.correlationText
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 15
            }
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "width", caption: "立体宽度", unit: "%", from: 0, to: 200, step: 1, scale: 100 },
                { parameter: "outputDb", caption: "输出", unit: "dB", from: -24, to: 12, step: 0.1 }
            ]
        }
    }
}
