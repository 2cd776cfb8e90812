import QtQuick
import QtQuick.Controls.Basic as Controls

// A labelled switch of the effect editors.
Controls.Switch {
    id: toggle

    required property var paletteHost

    implicitHeight: 32
    spacing: 8
    font.pixelSize: 14
    indicator: Rectangle {
        x: toggle.leftPadding
        y: (toggle.height - height) / 2
        width: 42
        height: 24
        radius: 12
        opacity: toggle.enabled ? 1 : 0.4
        color: toggle.checked ? toggle.paletteHost.accent : toggle.paletteHost.stroke
        border.width: toggle.visualFocus ? 2 : 0
        border.color: toggle.paletteHost.ink
        Rectangle {
            x: 3 + 18 * toggle.visualPosition
            y: 3
            width: 18
            height: 18
            radius: 9
            color: "white"
        }
    }
    contentItem: Text {
        leftPadding: toggle.indicator.width + toggle.spacing
        text: toggle.text
        textFormat: Text.PlainText
        font: toggle.font
        color: toggle.paletteHost.ink
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
