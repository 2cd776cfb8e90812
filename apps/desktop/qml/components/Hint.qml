import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// A hint inside the window, shown after a short rest of the pointer.
Controls.ToolTip {
    id: hint
    padding: 7
    delay: 500
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textSmall
    contentItem: Text {
        text: hint.text
        font: hint.font
        color: Theme.ink
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 3
        color: Theme.raised
    }
}
