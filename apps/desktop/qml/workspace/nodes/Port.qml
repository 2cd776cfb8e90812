import QtQuick
import "../../theme"

// A port: press starts the port drag; the drag follows in canvas coordinates.
MouseArea {
    // The node canvas whose port drag this starts, and the item the drag's points are in.
    required property var workspace
    required property Item canvas
    property color dot: Theme.muted
    property real dotSize: 11
    signal began(point at)
    width: 24
    height: 24
    cursorShape: Qt.CrossCursor
    preventStealing: true
    function at(mouse) { return mapToItem(canvas, mouse.x, mouse.y) }
    onPressed: mouse => began(at(mouse))
    onPositionChanged: mouse => workspace.moveDrag(at(mouse))
    onReleased: mouse => workspace.finishDrag(at(mouse))
    onCanceled: workspace.cancelDrag()
    Rectangle {
        anchors.centerIn: parent
        width: parent.dotSize
        height: parent.dotSize
        radius: width / 2
        color: parent.dot
        opacity: parent.enabled ? 1 : 0.45
        border.width: 2
        border.color: Theme.bg
    }
}
