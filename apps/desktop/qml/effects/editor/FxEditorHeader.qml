import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "../controls"
import "../displays"
import "EditorRules.js" as Rules

// The editor window's header: the drag handle that moves the window, the enable switch, the
// effect's logo and name (with the scope on a reference card) and the close button.
Item {
    id: fxHeader
    objectName: "fxHeader"
    // The editor window whose effect the header shows and switches.
    required property var editor
    width: parent.width
    height: editor.chrome.title
    MouseArea {
        objectName: "fxDragHandle"
        anchors.fill: parent
        anchors.rightMargin: 48
        onPressed: mouse => {
            const control = Rules.controlAt(editor.contentItem, editor.contentItem, mapToItem(editor.contentItem, mouse.x, mouse.y), editor.isControl)
            if (control && !control.enabled) {
                mouse.accepted = false
                return
            }
            editor.startSystemMove()
        }
    }
    Row {
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        FxEnableSwitch {
            objectName: "fxEnabled"
            paletteHost: editor
            confirmedChecked: editor.effectEnabled
            enabled: editor.editable
            anchors.verticalCenter: parent.verticalCenter
            text: editor.effectEnabled ? "已启用；滑动旁路" : "已旁路；滑动启用"
            Accessible.name: text
            onChangeRequested: desired => editor.setEnabled(desired)
        }
        Item {
            objectName: "fxLogo"
            width: 24
            height: 24
            anchors.verticalCenter: parent.verticalCenter
            FxEffectTile {
                anchors.fill: parent
                visible: editor.identity.path !== ""
                effectType: editor.effectType
                bypassed: !editor.effectEnabled
            }
            FxEffectIcon {
                anchors.fill: parent
                visible: editor.identity.path === ""
                effectType: editor.effectType
                bypassed: !editor.effectEnabled
            }
        }
        Text {
            objectName: "fxTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: editor.displayName
            textFormat: Text.PlainText
            color: editor.ink
            font.family: Theme.fontFamily
            font.pixelSize: editor.referenceCard ? 20 : 17
            font.bold: true
        }
        Text {
            objectName: "fxInlineScope"
            visible: editor.referenceCard
            anchors.verticalCenter: parent.verticalCenter
            text: editor.scopeText
            textFormat: Text.PlainText
            color: editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 13
            elide: Text.ElideRight
            width: Math.min(implicitWidth, Math.max(40, fxHeader.width - 340))
        }
    }
    Controls.ToolButton {
        objectName: "fxClose"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 32
        height: 32
        Accessible.name: "关闭效果器"
        background: Rectangle { radius: 4; color: parent.hovered ? editor.cardHover : "transparent" }
        contentItem: FxChromeIcon { name: "close"; tint: editor.muted }
        onClicked: editor.close()
    }
}
