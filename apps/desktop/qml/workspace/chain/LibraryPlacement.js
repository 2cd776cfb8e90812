.pragma library

// Where the effect library opens: above its button row, inside both the screen's work area and the
// window's content. All rectangles {x, y, width, height} in global coordinates; answers the popup's
// offset from the button row, its width limit and the room above, or null to keep the old place.
function place(workArea, content, buttons, height) {
    const left = Math.max(workArea.x, content.x)
    const top = Math.max(workArea.y, content.y)
    const right = Math.min(workArea.x + workArea.width, content.x + content.width)
    const bottomEdge = Math.min(workArea.y + workArea.height, content.y + content.height)
    if (right <= left || bottomEdge <= top)
        return null
    const width = right - left
    const bottom = Math.min(buttons.y - 4, bottomEdge)
    const room = Math.max(1, Math.floor(bottom - top))
    const shown = Math.min(height, room)
    const popupWidth = Math.min(buttons.width, width)
    return {
        widthLimit: width,
        room: room,
        x: Math.round(Math.max(left, Math.min(buttons.x, right - popupWidth)) - buttons.x),
        y: Math.round(Math.max(top, bottom - shown) - buttons.y)
    }
}

// The popup's preferred height for `rows` rows of `rowHeight`, with the plug-in header and an error line.
function preferredHeight(rows, rowHeight, pluginKind, headerHeight, noteHeight, errorHeight) {
    const shown = Math.max(1, Math.min(10, rows))
    let height = 2 * 5 + shown * rowHeight + (shown - 1) * 4
    if (pluginKind)
        height += headerHeight + noteHeight + 2 * 6
    if (errorHeight > 0)
        height += errorHeight + 6
    return height
}
