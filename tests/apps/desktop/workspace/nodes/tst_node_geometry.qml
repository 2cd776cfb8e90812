import QtQuick
import QtTest
import "../../../../../apps/desktop/qml/workspace/nodes/NodeGeometry.js" as Geometry
import "../../../../../apps/desktop/qml/workspace/nodes/NodeColors.js" as Colors

// The node canvas's geometry against hand-worked values and brute-force models.
TestCase {
    name: "NodeGeometry"

    function p(x, y) { return { x: x, y: y } }

    function test_bend_and_curve_point_data() {
        return [
            // |dx| 200: bend 96; the controls (96, 0) and (104, 100) put t = 0.5 at (100, 50).
            { tag: "wide", start: p(0, 0), end: p(200, 100), t: 0.5, bend: 96, x: 100, y: 50 },
            // |dx| 100: 0.48 * 100 is below 60, so bend 60; at t = 0.25 x = 0.421875*60 + 0.140625*40 + 0.015625*100.
            { tag: "short: at least 60", start: p(0, 0), end: p(100, 0), t: 0.25, bend: 60, x: 32.5, y: 0 },
            { tag: "ends", start: p(10, 20), end: p(410, 300), t: 1, bend: 192, x: 410, y: 300 },
            // Reversed: bend from |dx|; control 1 at (300 + 144, 0), control 2 at (0 - 144, 100).
            { tag: "reversed", start: p(300, 0), end: p(0, 100), t: 0.5, bend: 144, x: 150, y: 50 }
        ]
    }
    function test_bend_and_curve_point(data) {
        compare(Geometry.bend(data.start, data.end), data.bend)
        const point = Geometry.curvePoint(data.start, data.end, data.t)
        fuzzyCompare(point.x, data.x, 1e-9)
        fuzzyCompare(point.y, data.y, 1e-9)
    }

    // The hit test against the distance to 1200 points of the true curve: points clearly inside or
    // outside 8 px agree (the 24 chords may differ from the curve by a fraction of a pixel).
    function test_near_stroke_matches_the_curve_data() {
        return [
            { tag: "rising", start: p(300, 80), end: p(900, 420) },
            { tag: "falling", start: p(300, 420), end: p(700, 60) },
            { tag: "short", start: p(100, 100), end: p(150, 160) },
            { tag: "reversed", start: p(500, 100), end: p(200, 300) }
        ]
    }
    function test_near_stroke_matches_the_curve(data) {
        const dense = []
        for (let i = 0; i <= 1200; ++i)
            dense.push(Geometry.curvePoint(data.start, data.end, i / 1200))
        let near = 0, far = 0
        for (let x = Math.min(data.start.x, data.end.x) - 120; x <= Math.max(data.start.x, data.end.x) + 120; x += 13) {
            for (let y = Math.min(data.start.y, data.end.y) - 30; y <= Math.max(data.start.y, data.end.y) + 30; y += 4) {
                let squared = Infinity
                for (const q of dense)
                    squared = Math.min(squared, (q.x - x) * (q.x - x) + (q.y - y) * (q.y - y))
                const distance = Math.sqrt(squared)
                if (Math.abs(distance - 8) < 1)
                    continue
                const expected = distance < 8
                compare(Geometry.nearStroke(data.start, data.end, p(x, y)), expected, "at " + x + "," + y + " distance " + distance)
                expected ? ++near : ++far
            }
        }
        verify(near > 20 && far > 20)
    }
    function test_near_stroke_edges() {
        // A straight curve at y 100: 8 px away is near, 8.5 px is not; the box ends 8 px past it.
        verify(Geometry.nearStroke(p(0, 100), p(300, 100), p(150, 108)))
        verify(!Geometry.nearStroke(p(0, 100), p(300, 100), p(150, 108.5)))
        verify(Geometry.nearStroke(p(0, 100), p(300, 100), p(-8, 100)))
        verify(!Geometry.nearStroke(p(0, 100), p(300, 100), p(-8.5, 100)))
    }

    function test_control_progress_data() {
        return [
            // 16 / (0.78 * 400) = 0.05128..., below the 0.12 cap.
            { tag: "first of three, wide", k: 0, n: 3, dx: 400, value: 0.5 - 16 / 312 },
            { tag: "middle of three", k: 1, n: 3, dx: 400, value: 0.5 },
            { tag: "last of two, narrow: capped at 0.12", k: 1, n: 2, dx: 100, value: 0.5 + 0.5 * 0.12 },
            { tag: "fifth of five", k: 4, n: 5, dx: 600, value: 0.5 + 2 * 16 / 468 },
            { tag: "zero span", k: 0, n: 2, dx: 0, value: 0.5 - 0.5 * 0.12 }
        ]
    }
    function test_control_progress(data) {
        fuzzyCompare(Geometry.controlProgress(data.k, data.n, p(100, 0), p(100 + data.dx, 50)), data.value, 1e-12)
    }

    function test_nearest_card_data() {
        const cards = [{ x: 0, y: 0, width: 100, height: 54 }, { x: 0, y: 61, width: 100, height: 54 }]
        return [
            { tag: "inside", cards: cards, point: p(50, 20), index: 0 },
            { tag: "tie between two: the later", cards: cards, point: p(50, 57.5), index: 1 },
            { tag: "closer to the first", cards: cards, point: p(50, 57), index: 0 },
            { tag: "at the reach", cards: cards, point: p(50, -32), index: 0 },
            { tag: "past the reach", cards: cards, point: p(50, -32.5), index: -1 },
            { tag: "diagonal past the reach", cards: cards, point: p(124, -24), index: -1 },
            { tag: "diagonal within", cards: cards, point: p(122, -22), index: 0 },
            { tag: "no cards", cards: [], point: p(0, 0), index: -1 }
        ]
    }
    function test_nearest_card(data) {
        compare(Geometry.nearestCard(data.cards, data.point), data.index)
    }

    function test_blank_canvas_data() {
        const cards = [{ x: 0, y: 50, width: 300, height: 54 }]
        return [
            { tag: "between the columns", point: p(500, 300), scroll: 0, blank: true },
            { tag: "above the columns' top", point: p(500, 49), scroll: 0, blank: false },
            { tag: "at the columns' top", point: p(500, 50), scroll: 0, blank: true },
            { tag: "above the scroll offset", point: p(500, 99), scroll: 100, blank: false },
            { tag: "below the viewport", point: p(500, 601), scroll: 100, blank: false },
            { tag: "in a card", point: p(100, 70), scroll: 0, blank: false },
            { tag: "right of the canvas", point: p(1001, 300), scroll: 0, blank: false }
        ].map(row => Object.assign(row, { cards: cards }))
    }
    function test_blank_canvas(data) {
        compare(Geometry.onBlankCanvas(data.point, 1000, data.scroll, 500, data.cards), data.blank)
    }

    function test_hover_skips_the_ends() {
        const wires = [{ start: p(300, 100), end: p(800, 100) }, { start: p(300, 100), end: p(800, 400) }]
        compare(Geometry.hoverWireAt(wires, p(550, 102)), 0)
        compare(Geometry.hoverWireAt(wires, p(310, 100)), -1, "within 24 px of the shared start")
        compare(Geometry.hoverWireAt(wires, p(325, 100)), 1, "both match past the start: the later wins")
        compare(Geometry.hoverWireAt(wires, p(550, 300)), -1)
    }

    function test_badges_data() {
        const area = { left: 320, right: 700, top: 12, bottom: 588, canvasHeight: 600 }
        return [
            // Its own midpoint blocks the spot 16 px above it, so the first column to the left.
            { tag: "alone", area: area,
              wires: [{ id: "a", point: p(500, 200), badged: true }], expected: { a: p(480, 184) } },
            { tag: "another midpoint on the left: the right", area: area,
              wires: [{ id: "a", point: p(500, 200), badged: true }, { id: "b", point: p(480, 184), badged: false }],
              expected: { a: p(520, 184) } },
            { tag: "two muted on one midpoint: the second moves", area: area,
              wires: [{ id: "a", point: p(500, 200), badged: true }, { id: "b", point: p(500, 200), badged: true }],
              expected: { a: p(480, 184), b: p(520, 184) } },
            { tag: "above the usable top: the next row down", area: area,
              wires: [{ id: "a", point: p(500, 20), badged: true }], expected: { a: p(480, 24) } },
            { tag: "left of the usable range: the right", area: area,
              wires: [{ id: "a", point: p(330, 200), badged: true }], expected: { a: p(350, 184) } },
            { tag: "nowhere free: 16 px above", area: { left: 500, right: 500, top: 184, bottom: 184, canvasHeight: 20 },
              wires: [{ id: "a", point: p(500, 200), badged: true }], expected: { a: p(500, 184) } }
        ]
    }
    function test_badges(data) {
        compare(Geometry.layoutRestoreBadges(data.wires, data.area), data.expected)
    }
    // Many muted connections in a small area: every badge is inside it and clear of every midpoint
    // and every other badge by 20 x 22 px.
    function test_badges_keep_apart() {
        const area = { left: 320, right: 640, top: 12, bottom: 388, canvasHeight: 400 }
        const wires = []
        for (let i = 0; i < 40; ++i)
            wires.push({ id: "w" + i, point: p(400 + (i % 5) * 30, 100 + Math.floor(i / 5) * 25), badged: i % 3 !== 0 })
        const placed = Geometry.layoutRestoreBadges(wires, area)
        const badges = Object.keys(placed).map(id => placed[id])
        compare(badges.length, wires.filter(wire => wire.badged).length)
        const apart = (a, b) => Math.abs(a.x - b.x) >= 20 || Math.abs(a.y - b.y) >= 22
        for (let i = 0; i < badges.length; ++i) {
            verify(badges[i].x >= area.left && badges[i].x <= area.right && badges[i].y >= area.top && badges[i].y <= area.bottom)
            for (const wire of wires)
                verify(apart(badges[i], wire.point), JSON.stringify([badges[i], wire.point]))
            for (let j = i + 1; j < badges.length; ++j)
                verify(apart(badges[i], badges[j]), JSON.stringify([badges[i], badges[j]]))
        }
    }

    function test_edge_scroll_data() {
        return [
            { tag: "at the top", y: 0, step: -14 },
            { tag: "halfway into the top zone", y: 20, step: -7 },
            { tag: "at the zone's end", y: 40, step: 0 },
            { tag: "middle", y: 250, step: 0 },
            { tag: "near the bottom", y: 490, step: 14 * (1 - 10 / 40) },
            { tag: "below the bottom", y: 520, step: 14 }
        ]
    }
    function test_edge_scroll(data) {
        fuzzyCompare(Geometry.edgeScrollStep(data.y, 500), data.step, 1e-12)
    }

    function test_columns_data() {
        return [
            { tag: "narrow", width: 800, input: 304, output: 326 },
            { tag: "middle", width: 1000, input: 340, output: 360 },
            { tag: "wide", width: 1600, input: 400, output: 450 }
        ]
    }
    function test_columns(data) {
        fuzzyCompare(Geometry.inputColumnWidth(data.width), data.input, 1e-9)
        fuzzyCompare(Geometry.outputColumnWidth(data.width), data.output, 1e-9)
    }

    function test_colors_data() {
        const mixes = [{ id: "m1" }, { id: "m2" }, { id: "m3" }]
        return [
            { tag: "by document place", saved: "{}", mixes: mixes, id: "m2", color: "#ff922b" },
            { tag: "saved", saved: '{"m2":"#123abc"}', mixes: mixes, id: "m2", color: "#123abc" },
            { tag: "unparsable text is empty", saved: "{oops", mixes: mixes, id: "m3", color: "#39d353" },
            { tag: "an array is empty", saved: '["#123abc"]', mixes: mixes, id: "m1", color: "#438bff" },
            { tag: "a bad saved colour", saved: '{"m1":"red"}', mixes: mixes, id: "m1", color: "#438bff" },
            { tag: "unknown mix: the first", saved: "{}", mixes: mixes, id: "gone", color: "#438bff" },
            { tag: "the eleventh wraps", saved: "{}", mixes: Array.from({ length: 11 }, (_, i) => ({ id: "x" + i })), id: "x10", color: "#438bff" }
        ]
    }
    function test_colors(data) {
        compare(Colors.colorFor(data.saved, data.mixes, data.id), data.color)
    }
}
