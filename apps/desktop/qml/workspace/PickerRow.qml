import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// One choice of the source picker or its blank-channel menu: a glyph or an application icon, the
// name and, at the right, a short status.
Controls.ItemDelegate {
    id: row

    property string symbol: ""
    property string imageSource: ""
    property string status: ""

    width: parent ? parent.width : implicitWidth
    implicitHeight: 36
    leftPadding: 8
    rightPadding: 8
    opacity: enabled ? 1 : 0.5
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    Accessible.name: text

    background: Rectangle {
        radius: 8
        color: row.down || row.visualFocus ? Theme.cardSelected : row.hovered ? Theme.cardHover : "transparent"
    }
    contentItem: Row {
        spacing: 8
        Item {
            width: 24
            height: 24
            anchors.verticalCenter: parent.verticalCenter
            Symbol {
                visible: row.imageSource === ""
                anchors.fill: parent
                name: row.symbol
                tint: Theme.ink
            }
            Image {
                visible: row.imageSource !== ""
                anchors.fill: parent
                source: row.imageSource
                sourceSize: Qt.size(24, 24)
                asynchronous: true
            }
        }
        Text {
            width: row.availableWidth - 32 - (statusText.visible ? statusText.implicitWidth + 8 : 0)
            anchors.verticalCenter: parent.verticalCenter
            text: row.text
            color: Theme.ink
            font: row.font
            elide: Text.ElideRight
        }
        Text {
            id: statusText
            visible: row.status !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: row.status
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
    }
}
