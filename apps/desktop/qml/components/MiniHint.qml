import QtQuick
import QtQuick.Window

// A hint in a window of its own (the mini console is too small to hold one): a capsule under its
// anchor, shown once the pointer has rested 500 ms and everything it depends on is still there.
Window {
    id: hint
    property Item anchorItem: null
    property string text: ""
    property bool hovered: false
    property color backgroundColor: "#29292d"
    property color textColor: "white"
    property string fontFamily: ""
    property int textSize: 13

    readonly property Window ownerWindow: anchorItem ? anchorItem.Window.window : null
    readonly property bool wanted: hovered && text !== "" && anchorItem !== null && anchorItem.visible
                                   && anchorItem.enabled && ownerWindow !== null && ownerWindow.visible
                                   && ownerWindow.visibility !== Window.Minimized

    flags: Qt.ToolTip | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowTransparentForInput
    transientParent: ownerWindow
    color: "transparent"
    width: Math.ceil(label.implicitWidth + 20)
    height: Math.ceil(label.implicitHeight + 12)
    visible: false

    function place() {
        if (!anchorItem || !ownerWindow)
            return
        const origin = anchorItem.mapToGlobal(0, 0)
        const area = ownerWindow.screen
        const left = area ? area.virtualX : 0
        const top = area ? area.virtualY : 0
        const right = area ? left + area.width : Number.MAX_VALUE
        const bottom = area ? top + area.height : Number.MAX_VALUE
        x = Math.max(left + 4, Math.min(right - 4 - width, origin.x + (anchorItem.width - width) / 2))
        const below = origin.y + anchorItem.height + 6
        y = below + height <= bottom - 4 ? below : origin.y - 6 - height
    }

    // Any change restarts the rest period.
    onWantedChanged: restartRest()
    onTextChanged: restartRest()
    onAnchorItemChanged: restartRest()
    function restartRest() {
        visible = false
        if (wanted)
            rest.restart()
        else
            rest.stop()
    }

    Timer {
        id: rest
        interval: 500
        onTriggered: if (hint.wanted) { hint.place(); hint.visible = true }
    }
    Timer {
        interval: 16
        repeat: true
        running: hint.visible
        onTriggered: hint.place()
    }
    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: hint.backgroundColor
        opacity: 0.82
    }
    Text {
        id: label
        anchors.centerIn: parent
        text: hint.text
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        color: hint.textColor
        font.family: hint.fontFamily
        font.pixelSize: hint.textSize
    }
}
