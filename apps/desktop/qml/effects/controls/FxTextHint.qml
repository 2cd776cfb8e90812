import QtQuick
import QtQuick.Controls.Basic as Controls

// The full text of an elided label, shown after a moment while the label is hovered or focused.
Controls.ToolTip {
    id: hint
    objectName: "fxTextHint"

    required property var paletteHost
    required property Item target
    // Set by the label's owner from its hover handler.
    property bool hovered: false

    readonly property var hostWindow: target ? target.Window.window : null
    readonly property bool wanted: target !== null && target.truncated === true && (hovered || target.activeFocus === true)

    delay: 500
    padding: 8
    margins: 8
    text: target ? target.text : ""
    visible: wanted
    width: hostWindow ? Math.min(implicitWidth, hostWindow.width - 16) : Math.min(implicitWidth, 360)
    contentItem: Text {
        text: hint.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 12
        color: hint.paletteHost.ink
    }
    background: Rectangle {
        radius: 6
        color: hint.paletteHost.light === true ? Qt.rgba(0.88, 0.88, 0.88, 0.94) : Qt.rgba(0.22, 0.22, 0.22, 0.94)
    }
    parent: target
    x: {
        if (!hostWindow || !target)
            return 0
        const left = target.mapToItem(null, 0, 0).x
        const shifted = Math.min(left, hostWindow.width - 8 - width)
        return Math.max(8, shifted) - left
    }
    y: {
        if (!hostWindow || !target)
            return target ? target.height + 6 : 0
        const top = target.mapToItem(null, 0, 0).y
        const below = top + target.height + 6
        return below + height <= hostWindow.height - 8 ? target.height + 6 : -height - 6
    }
}
