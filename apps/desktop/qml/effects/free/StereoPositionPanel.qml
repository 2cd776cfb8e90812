import QtQuick
import "../../theme"
import "../controls"
import "../pages/PageReadings.js" as Readings

// The stereo position page: the pan law, the left/right position and the correlation reading.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})

    implicitHeight: 230

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        FxSelect {
            objectName: "freePanMode"
            paletteHost: page.editor
            width: Math.min(300, parent.width)
            enabled: page.editor.editable === true
            model: Readings.records(["立体声平衡", "单声道声像（中心 −3 dB）"])
            currentId: Number(page.editor.value("panMode", -1))
            Accessible.name: "声像定律"
            onChosen: id => page.editor.commit("panMode", id, -1)
        }
        FxParameterSlider {
            editor: page.editor
            width: parent.width
            parameter: "position"
            caption: "左／右位置"
            from: -100
            to: 100
            step: 1
            scale: 100
        }
        Text {
            objectName: "freeStereoCorrelation"
            text: page.telemetry.correlationValid === true && Readings.finite(page.telemetry.correlation)
                  ? "相关性 " + page.telemetry.correlation.toFixed(2) : "相关性：无有效信号"
            color: page.editor.ink
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "单声道使用等功率声像；立体声平衡在中心保持两路原始音量。"
            color: page.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
    }
}
