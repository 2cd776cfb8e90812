import QtQuick
import QtQuick.Controls.Basic as Controls

// The switch of the free effect pages: it shows the confirmed boolean parameter and commits the
// new state when toggled.
Controls.Switch {
    id: toggle

    required property var editor
    property string parameter: ""
    readonly property var stored: editor.value(parameter, -1)
    readonly property bool confirmed: stored === true

    enabled: editor.editable === true && typeof stored === "boolean"
    checked: confirmed
    opacity: enabled ? 1 : 0.4
    implicitHeight: 28
    font.pixelSize: 14
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => toggle.confirmed)
        editor.commit(parameter, wanted, -1)
    }
    indicator: Rectangle {
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        width: 42
        height: 22
        radius: 11
        color: toggle.checked ? toggle.editor.accent : toggle.editor.stroke
        border.width: toggle.visualFocus ? 2 : 0
        border.color: toggle.editor.ink
        Rectangle {
            x: 2 + 20 * toggle.visualPosition
            y: 2
            width: 18
            height: 18
            radius: 9
            color: toggle.editor.ink
        }
    }
    contentItem: Text {
        leftPadding: 52
        text: toggle.text
        textFormat: Text.PlainText
        font: toggle.font
        color: toggle.editor.ink
        verticalAlignment: Text.AlignVCenter
    }
}
