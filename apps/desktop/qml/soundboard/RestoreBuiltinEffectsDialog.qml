import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"

// Puts the twelve supplied sounds back and their order with them; the user's own sounds stay.
NoticeDialog {
    id: dialog
    objectName: "restoreBuiltinEffectsDialog"
    property var backend: null
    property var host: null
    property string restoreError: ""
    title: "恢复内置音效"
    width: Math.min(440, (parent ? parent.width : 472) - 32)
    onAboutToShow: restoreError = ""

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "补齐 12 个内置音效并恢复默认顺序。自定义音效、已有音效设置和全局快捷键均保留。"
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
            font.bold: false
        }
        Text {
            objectName: "restoreBuiltinEffectsError"
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            text: dialog.restoreError === "" ? "" : dialog.host ? dialog.host.recoveryText(dialog.restoreError, "sound") : dialog.restoreError
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Action {
                text: "取消"
                onClicked: dialog.close()
            }
            Action {
                objectName: "confirmRestoreBuiltinEffects"
                text: "恢复内置"
                primary: true
                onClicked: {
                    if (dialog.backend.restoreBuiltinEffects())
                        dialog.close()
                    else
                        dialog.restoreError = dialog.backend.error !== "" ? dialog.backend.error : "恢复失败，请重试。"
                }
            }
        }
    }
}
