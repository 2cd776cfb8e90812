import QtQuick

// One row or column of cards that the user reorders by dragging: where the dragged card is, which
// place it would land on, and how far every other card moves aside. A drop asks for the move
// through moveRequested; the saved order then changes the ids and the offsets clear.
QtObject {
    id: reorder

    property var ids: []
    property bool horizontal: false
    property real cellExtent: 54
    property real spacing: 7
    // How far the pointer must travel before a press becomes a drag.
    readonly property real dragThreshold: 8

    property string draggedId: ""
    property real pressPosition: 0
    property real pointerPosition: 0
    property int targetIndex: -1
    readonly property bool dragging: draggedId !== ""
    readonly property real pitch: cellExtent + spacing

    signal moveRequested(string fromId, string toId)

    function begin(id, position) {
        if (ids.indexOf(id) < 0)
            return
        draggedId = id
        pressPosition = position
        pointerPosition = position
        targetIndex = ids.indexOf(id)
    }
    function move(position) {
        if (!dragging)
            return
        pointerPosition = position
        const from = ids.indexOf(draggedId)
        const steps = Math.round((pointerPosition - pressPosition) / pitch)
        targetIndex = Math.max(0, Math.min(ids.length - 1, from + steps))
    }
    function finish(position) {
        if (!dragging)
            return
        move(position)
        const fromId = draggedId
        const toId = ids[targetIndex]
        cancel()
        if (toId !== undefined && toId !== fromId)
            moveRequested(fromId, toId)
    }
    function cancel() {
        draggedId = ""
        targetIndex = -1
    }
    // The translation of a card while a drag is under way.
    function offset(id) {
        if (!dragging)
            return 0
        if (id === draggedId)
            return pointerPosition - pressPosition
        const from = ids.indexOf(draggedId)
        const index = ids.indexOf(id)
        if (from < targetIndex && index > from && index <= targetIndex)
            return -pitch
        if (from > targetIndex && index < from && index >= targetIndex)
            return pitch
        return 0
    }
}
