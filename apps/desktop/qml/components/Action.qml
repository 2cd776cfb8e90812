import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// The window's push button; `disabledReason` tells the window's recovery advice why it is unavailable.
Controls.Button {
    id: action
    property string disabledReason: ""
    property bool primary: false
    property bool success: false
    property bool danger: false
    property bool frameless: false
    property bool neutral: false
    property real cornerRadius: 8
    property string iconName: ""
    property int textAlignment: Text.AlignHCenter
    property real iconInset: 12

    readonly property bool filled: primary || success || danger
    readonly property color textColor: filled ? "white" : (enabled ? Theme.ink : Theme.muted)

    implicitHeight: 38
    implicitWidth: Math.max(72, label.implicitWidth + (iconName !== "" ? 23 : 0) + 28)
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    font.bold: true
    opacity: enabled ? 1 : 0.5
    Accessible.name: text

    function backgroundColor() {
        if (neutral) {
            if (danger)
                return down ? "#c91c39" : (hovered ? "#f13b58" : "#e92545")
            return "transparent"
        }
        if (danger)
            return down ? "#c91c39" : (hovered ? "#f13b58" : "#e92545")
        if (success)
            return down ? "#087a50" : "#119663"
        if (primary)
            return down ? "#1d3bd6" : Theme.primary
        if (down || activeFocus)
            return Theme.cardSelected
        if (hovered)
            return Theme.cardHover
        return frameless ? "transparent" : Theme.surface
    }

    contentItem: Item {
        implicitWidth: label.implicitWidth
        implicitHeight: label.implicitHeight
        Symbol {
            visible: action.iconName !== ""
            name: action.iconName
            tint: action.textColor
            width: 18
            height: 18
            x: action.iconInset - action.leftPadding
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            anchors.fill: parent
            anchors.leftMargin: action.iconName !== "" ? 23 : 0
            text: action.text
            font: action.font
            color: action.textColor
            horizontalAlignment: action.textAlignment
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
    background: Rectangle {
        radius: action.cornerRadius
        color: action.backgroundColor()
        border.width: action.neutral && action.visualFocus ? 1 : 0
        border.color: Theme.muted
    }
}
