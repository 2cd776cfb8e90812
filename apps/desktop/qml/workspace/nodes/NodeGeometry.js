.pragma library

// The node canvas's geometry: connection curves, their hit test and midpoint stagger, the drop
// target search, restore badge placement and edge scrolling. Points are {x, y}; rectangles
// {x, y, width, height}. Nothing here reads QML state, so views, tests and benchmarks share it.

var minimumBend = 60
var bendShare = 0.48
var strokeReach = 8
var strokeChords = 24
var hoverEndClearance = 24
var cardReach = 32
var badgeWidth = 20
var badgeHeight = 22
var badgeLift = 16
var badgeStep = 20
var edgeScrollZone = 40
var edgeScrollSpeed = 14

// How far the curve's controls stand off its ends horizontally.
function bend(start, end) {
    return Math.max(minimumBend, bendShare * Math.abs(end.x - start.x))
}

// The cubic from start to end with controls (start.x + bend, start.y) and (end.x - bend, end.y).
function curvePoint(start, end, t) {
    const b = bend(start, end)
    const u = 1 - t
    const c0 = u * u * u, c1 = 3 * u * u * t, c2 = 3 * u * t * t, c3 = t * t * t
    return {
        x: c0 * start.x + c1 * (start.x + b) + c2 * (end.x - b) + c3 * end.x,
        y: c0 * start.y + c1 * start.y + c2 * end.y + c3 * end.y
    }
}

function squaredDistanceToSegment(p, a, b) {
    const dx = b.x - a.x, dy = b.y - a.y
    const length = dx * dx + dy * dy
    const t = length > 0 ? Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / length)) : 0
    const x = a.x + t * dx - p.x, y = a.y + t * dy - p.y
    return x * x + y * y
}

// Whether p lies within 8 px of the curve: a box reject, then the distance to 24 chords.
function nearStroke(start, end, p) {
    const b = bend(start, end)
    if (p.x < Math.min(start.x, end.x - b) - strokeReach || p.x > Math.max(end.x, start.x + b) + strokeReach
            || p.y < Math.min(start.y, end.y) - strokeReach || p.y > Math.max(start.y, end.y) + strokeReach)
        return false
    const limit = strokeReach * strokeReach
    let previous = start
    for (let i = 1; i <= strokeChords; ++i) {
        const next = curvePoint(start, end, i / strokeChords)
        if (squaredDistanceToSegment(p, previous, next) <= limit)
            return true
        previous = next
    }
    return false
}

// Where along its curve a connection puts its midpoint: staggered by the mix's place k among n
// card-ordered mixes, so that crossing connections keep their midpoints apart.
function controlProgress(k, n, start, end) {
    return 0.5 + (k - (n - 1) / 2) * Math.min(0.12, 16 / Math.max(1, 0.78 * Math.abs(end.x - start.x)))
}

function squaredDistanceToRect(p, rect) {
    const dx = Math.max(rect.x - p.x, 0, p.x - (rect.x + rect.width))
    const dy = Math.max(rect.y - p.y, 0, p.y - (rect.y + rect.height))
    return dx * dx + dy * dy
}

// The index of the rectangle closest to p within `reach` (0 inside one; the later wins a tie), or -1.
function nearestCard(rects, p, reach) {
    const limit = (reach === undefined ? cardReach : reach) * (reach === undefined ? cardReach : reach)
    let best = -1
    let bestDistance = Infinity
    for (let i = 0; i < rects.length; ++i) {
        const distance = squaredDistanceToRect(p, rects[i])
        if (distance <= limit && distance <= bestDistance) {
            best = i
            bestDistance = distance
        }
    }
    return best
}

function inside(p, rect) {
    return p.x >= rect.x && p.x <= rect.x + rect.width && p.y >= rect.y && p.y <= rect.y + rect.height
}

// A release point on the canvas background: inside the width, at or below max(50, scroll offset),
// not below the viewport's bottom, and in no card.
function onBlankCanvas(p, canvasWidth, scrollY, viewportHeight, cards) {
    if (p.x < 0 || p.x > canvasWidth || p.y < Math.max(50, scrollY) || p.y > scrollY + viewportHeight)
        return false
    return !cards.some(rect => inside(p, rect))
}

// The index of the hovered connection, searched from the last to the first: the pointer must be more
// than 24 px from both ends and on the stroke. `wires` are {start, end} in drawing order.
function hoverWireAt(wires, p) {
    const clearance = hoverEndClearance * hoverEndClearance
    const far = (a) => (p.x - a.x) * (p.x - a.x) + (p.y - a.y) * (p.y - a.y) > clearance
    for (let i = wires.length - 1; i >= 0; --i) {
        const wire = wires[i]
        if (far(wire.start) && far(wire.end) && nearStroke(wire.start, wire.end, p))
            return i
    }
    return -1
}

// Restore badge places. `wires` are the visible connections in channel and send order, each
// {id, point (its control point), badged (muted or silent)}; `area` is {left, right, top, bottom,
// canvasHeight}. Returns send id -> point: the first free candidate around the midpoint, spiralling
// out in rows of 20 px and columns of 20 px, clear of every midpoint and earlier badge.
function layoutRestoreBadges(wires, area) {
    const occupied = wires.map(wire => wire.point)
    const positions = {}
    const rows = Math.ceil(area.canvasHeight / badgeStep)
    const columns = Math.ceil((area.right - area.left) / badgeStep) + 1
    const free = (x, y) => !occupied.some(point => Math.abs(point.x - x) < badgeWidth && Math.abs(point.y - y) < badgeHeight)
    for (const wire of wires) {
        if (!wire.badged)
            continue
        const base = wire.point
        let chosen = null
        for (let r = 0; r <= rows && chosen === null; ++r) {
            const ys = r === 0 ? [base.y - badgeLift] : [base.y - badgeLift - badgeStep * r, base.y - badgeLift + badgeStep * r]
            for (const y of ys) {
                if (chosen !== null || y < area.top || y > area.bottom)
                    continue
                for (let c = 0; c <= columns && chosen === null; ++c) {
                    const xs = c === 0 ? [base.x] : [base.x - badgeStep * c, base.x + badgeStep * c]
                    for (const x of xs) {
                        if (x >= area.left && x <= area.right && free(x, y)) {
                            chosen = { x: x, y: y }
                            break
                        }
                    }
                }
            }
        }
        if (chosen === null)
            chosen = { x: base.x, y: base.y - badgeLift }
        positions[wire.id] = chosen
        occupied.push(chosen)
    }
    return positions
}

// The scroll step of one 16 ms tick while a port drag holds the pointer near an edge of the
// viewport: 14 * (1 - distance / 40) px towards that edge, 0 outside the 40 px zones.
function edgeScrollStep(pointerY, viewportHeight) {
    const top = pointerY
    const bottom = viewportHeight - pointerY
    if (top < edgeScrollZone && top <= bottom)
        return -edgeScrollSpeed * (1 - Math.max(0, top) / edgeScrollZone)
    if (bottom < edgeScrollZone)
        return edgeScrollSpeed * (1 - Math.max(0, bottom) / edgeScrollZone)
    return 0
}

// Column widths of the canvas for a view width.
function inputColumnWidth(viewWidth) { return Math.min(400, Math.max(304, 0.34 * viewWidth)) }
function outputColumnWidth(viewWidth) { return Math.min(450, Math.max(326, 0.36 * viewWidth)) }
