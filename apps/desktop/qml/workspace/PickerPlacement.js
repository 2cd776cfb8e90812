.pragma library

// Where the source picker opens beside its anchor, in window coordinates: below the anchor when
// there is room enough (or more room than above), else above; never wider than the window allows.

var edgeMargin = 14
var roomMargin = 18
var anchorGap = 4
var smallestHeight = 130
var largestHeight = 360
var largestWidth = 330
var enoughRoomBelow = 240

// `anchor` {x, y, width, height}; answers {x, y, height, below}.
function place(windowWidth, windowHeight, anchor, popupWidth, contentHeight) {
    const x = Math.max(edgeMargin, Math.min(anchor.x, windowWidth - popupWidth - edgeMargin))
    const roomBelow = windowHeight - (anchor.y + anchor.height) - roomMargin
    const roomAbove = anchor.y - roomMargin
    const wanted = Math.min(largestHeight, Math.max(smallestHeight, contentHeight))
    const below = roomBelow >= Math.min(enoughRoomBelow, wanted) || roomBelow >= roomAbove
    const height = Math.max(0, Math.min(wanted, below ? roomBelow : roomAbove))
    return { x: x, y: below ? anchor.y + anchor.height + anchorGap : anchor.y - anchorGap - height, height: height, below: below }
}
