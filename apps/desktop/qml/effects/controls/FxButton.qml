import QtQuick
import QtQuick.Controls.Basic as Controls

// The push button of the effect editors, coloured from its palette host's accent.
Controls.Button {
    id: button

    required property var paletteHost
    property int labelSize: 14

    // The host may go first when a window closes; its colours are then read as absent.
    readonly property var colours: paletteHost ? paletteHost : ({})
    readonly property color actionAccent: colours.selectionAccent !== undefined ? colours.selectionAccent : colours.accent
    readonly property color filledLabel: luminance(actionAccent) > 0.18 ? "#111318" : "#ffffff"
    property bool destroying: false

    // The relative luminance of a colour.
    function luminance(c) {
        function channel(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    function tinted(base, tint, alpha) { return Qt.tint(base, Qt.rgba(tint.r, tint.g, tint.b, alpha)) }

    implicitHeight: 32
    implicitWidth: Math.max(30, label.implicitWidth + 18)
    leftPadding: 9
    rightPadding: 9
    hoverEnabled: true
    opacity: enabled || highlighted ? 1 : 0.5
    Component.onDestruction: destroying = true

    contentItem: Text {
        id: label
        text: button.text
        textFormat: Text.PlainText
        font.pixelSize: button.labelSize
        font.family: button.font.family
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        opacity: button.enabled || button.highlighted ? 1 : 0.4
        color: button.highlighted ? (button.enabled ? button.filledLabel : button.colours.muted) : button.colours.ink
    }
    background: Rectangle {
        radius: 4
        color: {
            if (button.destroying)
                return "transparent"
            if (button.highlighted) {
                if (!button.enabled) return button.tinted(button.colours.surface, button.actionAccent, 0.22)
                if (button.pressed) return Qt.darker(button.actionAccent, 1.15)
                if (button.visualFocus) return Qt.lighter(button.actionAccent, 1.3)
                if (button.hovered) return Qt.lighter(button.actionAccent, 1.12)
                return button.actionAccent
            }
            if (button.pressed) return button.colours.raised
            if (button.checked) return button.tinted(button.colours.surface, button.actionAccent, 0.16)
            if (button.hovered) return button.colours.cardHover !== undefined ? button.colours.cardHover : button.colours.raised
            if (button.flat) return "transparent"
            return button.colours.surface
        }
        border.width: button.highlighted || (button.flat && !button.hovered && !button.visualFocus && !button.checked) ? 0 : 1
        border.color: button.visualFocus || button.checked ? button.actionAccent : button.colours.stroke
    }
}
