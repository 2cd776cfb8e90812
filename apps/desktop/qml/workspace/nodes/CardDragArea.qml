import QtQuick

// A name button: click selects, double click opens, a vertical travel past the threshold
// reorders the column.
MouseArea {
    id: area
    property var reorder: null
    property Item column: null
    property string stableId: ""
    property real pressAt: 0
    signal selected()
    signal opened()
    hoverEnabled: true
    function along(mouse) { return mapToItem(column, mouse.x, mouse.y).y }
    onPressed: mouse => {
        pressAt = along(mouse)
        selected()
    }
    onPositionChanged: mouse => {
        if (!pressed)
            return
        const position = along(mouse)
        if (!reorder.dragging && Math.abs(position - pressAt) > reorder.dragThreshold)
            reorder.begin(stableId, pressAt)
        reorder.move(position)
    }
    onReleased: mouse => {
        if (reorder.dragging)
            reorder.finish(along(mouse))
    }
    onDoubleClicked: opened()
    onCanceled: reorder.cancel()
}
