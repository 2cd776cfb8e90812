import QtQuick
import "../../theme"
import "../displays"
import "../pages"

// The input shaping page: the high-pass switch beside the title, the live spectrum, and the gain
// and low-cut knobs.
Item {
    id: page

    required property var editor

    implicitHeight: 360

    Column {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        Row {
            spacing: 16
            height: 28
            Text {
                text: "输入整形"
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
                anchors.verticalCenter: parent.verticalCenter
            }
            FreeSwitch {
                objectName: "freeInputHighpass"
                editor: page.editor
                parameter: "highpass"
                text: "高通滤波"
            }
        }
        FxPlot {
            objectName: "freeInputSpectrum"
            editor: page.editor
            compact: true
            kind: "frequency"
            width: parent.width
            height: Math.max(100, parent.height - 28 - 124 - 2 * parent.spacing)
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "gainDb", caption: "软件增益", unit: "dB", from: -60, to: 24, step: 0.1 },
                { parameter: "cutoffHz", caption: "低切频率", unit: "Hz", from: 20, to: 300, step: 1 }
            ]
        }
    }
}
