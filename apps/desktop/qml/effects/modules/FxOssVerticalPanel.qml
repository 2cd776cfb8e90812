import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"

// The module reverb's page: the meters around the mix, room and decay knobs, then the
// reflections, modulation and frequency-decay knobs in a grid.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})

    implicitHeight: 470

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar { policy: column.height > parent.height + 1 ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff }
        Column {
            id: column
            width: parent.width
            spacing: 10
            Row {
                id: mainRow
                width: parent.width
                height: 200
                readonly property real knobWidth: (width - 2 * 65) / 4
                FxOssMeter {
                    objectName: "ossInputMeter"
                    editor: page.editor
                    caption: "输入"
                    peaks: page.telemetry.inputPeak
                    width: 65
                    height: parent.height
                }
                Repeater {
                    model: ["dry", "wet", "roomMs", "rt20"]
                    FxOssParameter {
                        required property string modelData
                        editor: page.editor
                        parameter: modelData
                        width: mainRow.knobWidth
                        height: 146
                        y: (mainRow.height - height) / 2
                    }
                }
                FxOssMeter {
                    objectName: "ossOutputMeter"
                    editor: page.editor
                    caption: "输出"
                    peaks: page.telemetry.outputPeak
                    width: 65
                    height: parent.height
                }
            }
            Text {
                text: "反射 / 调制 / 频率衰减"
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
            }
            Grid {
                id: grid
                width: parent.width
                columns: Math.max(3, Math.floor(width / 112))
                Repeater {
                    model: ["early", "detune", "lowCutHz", "lowDampRate", "highCutHz", "highDampRate"]
                    FxOssParameter {
                        required property string modelData
                        editor: page.editor
                        parameter: modelData
                        width: grid.width / grid.columns
                        height: 146
                    }
                }
            }
        }
    }
}
