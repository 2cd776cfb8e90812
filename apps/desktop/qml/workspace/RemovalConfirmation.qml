import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"

// Asks before a channel or an output group is deleted; stays open, showing the engine's error,
// until the removal is confirmed.
AppDialog {
    id: dialog

    property string message: ""
    property string detail: ""
    property string error: ""
    property bool pending: false
    property bool mutationsEnabled: false
    property string confirmName: ""
    signal confirmed()

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.message
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }
        Text {
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            text: dialog.detail
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Text {
            objectName: dialog.objectName + "Error"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            text: dialog.error
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Action {
                text: "取消"
                enabled: !dialog.pending
                onClicked: dialog.close()
            }
            Action {
                objectName: dialog.confirmName
                text: "确认删除"
                danger: true
                enabled: !dialog.pending && dialog.mutationsEnabled
                onClicked: dialog.confirmed()
            }
        }
    }
}
