import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// The settings of one sound: name, global shortcut, volume, loop, its file, and a headphone preview.
// Every change goes to the Backend at once; the fields follow the library as it comes back.
AppDialog {
    id: dialog
    objectName: "effectDetailsDialog"
    property var board: null
    readonly property var backend: board ? board.backend : null
    readonly property var hotkeys: board ? board.hotkeys : null
    property var padId: null
    readonly property int padIndex: board ? board.effectIndex(padId) : -1
    readonly property var pad: padIndex >= 0 && backend ? backend.effects[padIndex] : ({})
    readonly property var preparation: board ? board.effectPreparation(padId) : ({ status: "unloaded" })
    readonly property bool holdSound: pad.behavior === "hold"
    readonly property string hintError: {
        const hotkeyError = hotkeys && hotkeys.error ? hotkeys.error : ""
        if (hotkeyError !== "")
            return hotkeyError
        if (preparation.error)
            return preparation.error
        return backend && backend.error ? backend.error : ""
    }

    title: "音效设置"
    width: Math.min(520, (parent ? parent.width : 568) - 48)
    height: Math.min(370, (parent ? parent.height : 418) - 48)

    function refreshFields() {
        if (!nameField.activeFocus)
            nameField.text = pad.title || ""
        if (!shortcutField.activeFocus)
            shortcutField.text = board ? board.shortcut("effect" + padId) : ""
    }
    onAboutToShow: {
        refreshFields()
        if (board)
            board.prepareEffect(padId)
    }
    onPadChanged: {
        if (visible)
            refreshFields()
    }

    contentItem: GridLayout {
        columns: 2
        columnSpacing: 12
        rowSpacing: 10
        enabled: dialog.padIndex >= 0

        Text {
            text: "名称"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }
        Controls.TextField {
            id: nameField
            objectName: "effectNameField"
            Layout.fillWidth: true
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
            color: Theme.ink
            background: Rectangle {
                radius: 8
                color: Theme.bg
                border.width: 1
                border.color: nameField.activeFocus ? Theme.selectionAccent : Theme.stroke
            }
            Accessible.name: "音效名称"
            onEditingFinished: dialog.backend.configureEffect(dialog.padIndex, { title: text })
        }

        Text {
            text: "快捷键"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ShortcutField {
                id: shortcutField
                objectName: "effectShortcutEditor"
                Layout.fillWidth: true
                hotkeys: dialog.hotkeys
                placeholderText: "Alt+按键，例如 Alt+T"
                Accessible.name: "当前音效快捷键"
            }
            Action {
                objectName: "effectShortcutSave"
                text: "保存"
                onClicked: dialog.hotkeys.setBinding("effect" + dialog.padId, shortcutField.text)
            }
            Action {
                objectName: "effectShortcutClear"
                text: "清空"
                onClicked: {
                    if (dialog.hotkeys.setBinding("effect" + dialog.padId, ""))
                        shortcutField.text = ""
                }
            }
        }

        Text {
            text: "音量"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Fader {
                objectName: "effectPadVolume"
                Layout.fillWidth: true
                from: 0
                to: 1
                stepSize: 0.01
                stateValue: dialog.pad.gain !== undefined ? dialog.pad.gain : 0.8
                Accessible.name: "素材音量"
                contextKey: "effect." + dialog.padId + ".gain"
                onEdited: next => dialog.backend.configureEffect(dialog.padIndex, { gain: next })
            }
            Text {
                objectName: "effectPadVolumeText"
                Layout.preferredWidth: 44
                horizontalAlignment: Text.AlignRight
                text: Math.round((dialog.pad.gain !== undefined ? dialog.pad.gain : 0.8) * 100) + "%"
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textBody
            }
        }

        Item { width: 1; height: 1 }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Toggle {
                objectName: "effectPadLoop"
                text: dialog.holdSound ? "按住循环" : "循环"
                checked: dialog.holdSound || dialog.pad.loop === true
                enabled: !dialog.holdSound
                onToggled: dialog.backend.configureEffect(dialog.padIndex, { loop: checked })
            }
            Item { Layout.fillWidth: true }
            Action {
                text: "替换素材"
                onClicked: dialog.backend.importEffect(dialog.padIndex)
            }
            Action {
                objectName: "effectPadRemove"
                visible: dialog.pad.builtin !== true
                text: "删除音效"
                danger: true
                onClicked: {
                    if (dialog.backend.removeEffect(dialog.padIndex))
                        dialog.close()
                }
            }
        }

        Text {
            objectName: "effectDetailsHint"
            Layout.columnSpan: 2
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.hintError !== "" ? dialog.hintError : "新音效立即替换上一段；输出在混音矩阵中设置。"
            color: dialog.hintError !== "" ? Theme.red : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            font.bold: false
        }
        Item { Layout.columnSpan: 2; Layout.fillHeight: true }
    }

    footer: Item {
        implicitHeight: 56
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Action {
                objectName: "effectPreview"
                text: "耳机试听"
                enabled: dialog.preparation.status === "ready" && dialog.pad.available === true && dialog.board !== null
                         && dialog.board.stateMember("running") === true && dialog.board.stateMember("previewLive") !== true
                onClicked: dialog.backend.previewEffect(dialog.padIndex)
            }
            Action {
                objectName: "effectPreviewStop"
                text: "停止"
                onClicked: dialog.backend.stopEffects()
            }
            Action {
                objectName: "effectDetailsDone"
                text: "完成"
                primary: true
                onClicked: dialog.close()
            }
        }
    }
}
