import QtQuick

// Moves its popup with the pointer, keeping 8 pixels free on every side of the popup's parent.
MouseArea {
    property var popup
    property point pressPosition
    property point popupPosition
    readonly property int margin: 8
    cursorShape: Qt.SizeAllCursor

    onPressed: mouse => {
        pressPosition = mapToItem(null, mouse.x, mouse.y)
        popupPosition = Qt.point(popup.x, popup.y)
    }
    onPositionChanged: mouse => {
        if (!pressed || !popup.parent)
            return
        const now = mapToItem(null, mouse.x, mouse.y)
        const maxX = popup.parent.width - popup.width - margin
        const maxY = popup.parent.height - popup.height - margin
        popup.x = Math.max(margin, Math.min(maxX, popupPosition.x + now.x - pressPosition.x))
        popup.y = Math.max(margin, Math.min(maxY, popupPosition.y + now.y - pressPosition.y))
    }
}
