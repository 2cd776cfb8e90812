import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// An on/off switch with its label at the right of the track.
Controls.Switch {
    id: toggle
    implicitHeight: 32
    spacing: 8
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    Accessible.name: text

    indicator: Rectangle {
        objectName: "toggleTrack"
        implicitWidth: 34
        implicitHeight: 20
        x: toggle.leftPadding
        anchors.verticalCenter: parent.verticalCenter
        radius: 10
        color: toggle.checked ? Theme.primary : Theme.stroke
        border.width: toggle.activeFocus ? 1 : 0
        border.color: Theme.ink
        Rectangle {
            objectName: "toggleKnob"
            width: 14
            height: 14
            radius: 7
            x: toggle.checked ? 17 : 3
            anchors.verticalCenter: parent.verticalCenter
            color: "white"
        }
    }
    contentItem: Text {
        leftPadding: toggle.indicator.width + toggle.spacing
        text: toggle.text
        font: toggle.font
        color: toggle.enabled ? Theme.ink : Theme.muted
        verticalAlignment: Text.AlignVCenter
    }
}
