import QtQuick
import "../theme"

// A square symbol button; its text is the hint and the accessible name.
Action {
    id: button
    property string symbol: "more"
    property bool silenced: false
    property real volume: 1
    property color tint: Theme.ink
    // False while something the button opened (a menu) would lie under the hint.
    property bool hintAllowed: true

    implicitWidth: 30
    implicitHeight: 30
    width: 30
    height: 30
    frameless: true
    padding: 3
    opacity: 1

    Hint {
        objectName: "iconButtonHint"
        visible: button.hovered && button.text !== "" && button.hintAllowed
        delay: 700
        text: button.text
    }

    contentItem: Item {
        Symbol {
            anchors.centerIn: parent
            width: button.symbol === "speaker" ? 20 : Theme.iconSmall
            height: width
            name: button.symbol
            tint: button.tint
            silenced: button.silenced
            volume: button.volume
            opacity: button.enabled ? 1 : 0.4
        }
    }
    background: Rectangle {
        radius: 5
        color: button.silenced ? "#33ff1738" : (button.hovered ? Theme.cardHover : "transparent")
        border.width: button.silenced ? 1 : 0
        border.color: Theme.red
    }
}
