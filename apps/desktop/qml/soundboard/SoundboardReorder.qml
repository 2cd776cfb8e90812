import QtQuick

// Reordering pads by dragging. The list stays as it is while the pad is dragged; the other pads only
// slide aside. Once the dragged pad has landed it asks for the move and keeps the pads where they
// are until the list arrives in the expected order (or a while has passed), so nothing jumps back.
Item {
    id: reorder
    objectName: "soundboardReorder"
    visible: false

    property var ids: []
    property int columns: 1
    property real cellWidth: 0
    property real cellHeight: 86
    property real spacing: 8

    property var gesture: null
    property point delta: Qt.point(0, 0)
    property bool dragging: false
    property bool completing: false
    property int targetIndex: -1
    property bool committing: false
    property string commitExpect: ""
    readonly property string signature: JSON.stringify(ids)

    signal moveRequested(var fromId, var toId)

    function cancel() {
        settleTimer.stop()
        commitWatch.stop()
        committing = false
        commitExpect = ""
        gesture = null
        dragging = false
        completing = false
        targetIndex = -1
        delta = Qt.point(0, 0)
    }

    function begin(id, point) {
        if (completing || committing)
            return
        const index = ids.indexOf(id)
        if (index < 0)
            return
        gesture = { id: id, index: index, start: Qt.point(point.x, point.y), signature: signature, ids: ids.slice() }
        delta = Qt.point(0, 0)
        dragging = false
        targetIndex = index
    }

    function move(point) {
        if (!gesture || completing || committing || signature !== gesture.signature)
            return
        delta = Qt.point(point.x - gesture.start.x, point.y - gesture.start.y)
        if (delta.x * delta.x + delta.y * delta.y >= 64)
            dragging = true
        const count = ids.length
        const width = columns * (cellWidth + spacing) - spacing
        const rows = Math.ceil(count / columns)
        const height = rows * (cellHeight + spacing) - spacing
        if (!dragging || point.x < 0 || point.y < 0 || point.x > width || point.y > height) {
            targetIndex = -1
            return
        }
        const column = Math.max(0, Math.min(columns - 1, Math.floor(point.x / (cellWidth + spacing))))
        const row = Math.max(0, Math.min(rows - 1, Math.floor(point.y / (cellHeight + spacing))))
        targetIndex = Math.min(count - 1, row * columns + column)
    }

    function displacement(from, to) {
        return Qt.point((to % columns - from % columns) * (cellWidth + spacing),
                        (Math.floor(to / columns) - Math.floor(from / columns)) * (cellHeight + spacing))
    }

    // Shifts are counted from the cell a pad has in the list as it is now, so that a list that
    // arrives in the new order while the gesture is still set moves nothing on the screen.
    function offset(id) {
        if (!gesture || !dragging)
            return Qt.point(0, 0)
        const current = ids.indexOf(id)
        if (current < 0)
            return Qt.point(0, 0)
        if (id === gesture.id)
            return completing ? displacement(current, targetIndex) : delta
        if (targetIndex < 0)
            return Qt.point(0, 0)
        const index = gesture.ids.indexOf(id)
        let landing = index
        if (gesture.index < index && index <= targetIndex)
            landing = index - 1
        else if (targetIndex <= index && index < gesture.index)
            landing = index + 1
        return displacement(current, landing)
    }

    // True when the gesture was a drag (and so no click).
    function finish(point) {
        if (!gesture || completing || committing)
            return false
        move(point)
        const wasDragging = dragging
        if (wasDragging && targetIndex >= 0 && targetIndex !== gesture.index) {
            completing = true
            settleTimer.restart()
        } else {
            cancel()
        }
        return wasDragging
    }

    function finishCommit() {
        cancel()
    }

    onSignatureChanged: {
        if (committing) {
            if (commitExpect !== "" && signature === commitExpect)
                finishCommit()
        } else {
            cancel()
        }
    }

    Timer {
        id: settleTimer
        interval: 190
        onTriggered: {
            const gesture = reorder.gesture
            if (!gesture || reorder.signature !== gesture.signature || reorder.targetIndex < 0
                    || reorder.targetIndex === gesture.index) {
                reorder.cancel()
                return
            }
            const fromId = gesture.id
            const toId = reorder.ids[reorder.targetIndex]
            const expected = reorder.ids.filter(id => id !== fromId)
            expected.splice(reorder.ids.indexOf(toId), 0, fromId)
            reorder.commitExpect = JSON.stringify(expected)
            reorder.committing = true
            reorder.moveRequested(fromId, toId)
            if (reorder.signature === reorder.commitExpect)
                reorder.finishCommit()
            else
                commitWatch.restart()
        }
    }
    Timer {
        id: commitWatch
        interval: 450
        onTriggered: {
            if (reorder.committing)
                reorder.finishCommit()
        }
    }
}
