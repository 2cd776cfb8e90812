import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// A sidebar entry: the symbol alone while the sidebar is collapsed, symbol and text when expanded.
Controls.Button {
    id: nav
    property string symbol: ""
    property bool selected: false
    property bool expanded: false
    property string disabledReason: ""

    implicitHeight: 48
    leftPadding: expanded ? 14 : 7
    rightPadding: expanded ? 12 : 7
    opacity: enabled ? 1 : 0.45
    Accessible.name: text
    Hint {
        visible: nav.hovered && nav.text !== ""
        delay: 600
        text: nav.text
    }

    contentItem: Row {
        spacing: 10
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.iconStandard
            height: Theme.iconStandard
            name: nav.symbol
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: nav.expanded
            text: nav.text
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.bold: true
        }
    }
    background: Rectangle {
        anchors.centerIn: parent
        width: nav.expanded ? parent.width : 36
        height: nav.expanded ? Math.min(40, nav.height - 4) : 36
        radius: 8
        color: nav.selected ? Theme.cardSelected : (nav.hovered || nav.activeFocus ? Theme.cardHover : "transparent")
    }
}
