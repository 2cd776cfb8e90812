import QtQuick
import QtQuick.Shapes
import "../../theme"

// The connection tools' glyph, a 24 x 24 drawing scaled to the item: a minus stroke, or a speaker
// with sound arcs or, silenced, a slash.
Item {
    id: glyph

    property bool speaker: false
    property bool silenced: false
    property color tint: Theme.ink

    implicitWidth: 24
    implicitHeight: 24

    Shape {
        width: 24
        height: 24
        scale: Math.min(glyph.width, glyph.height) / 24
        transformOrigin: Item.TopLeft
        x: (glyph.width - 24 * scale) / 2
        y: (glyph.height - 24 * scale) / 2

        ShapePath {
            strokeColor: glyph.speaker ? "transparent" : glyph.tint
            strokeWidth: 2.8
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: "M 5 12 L 19 12" }
        }
        ShapePath {
            strokeColor: glyph.speaker ? glyph.tint : "transparent"
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: "M 3 9 L 8 9 L 13 5 L 13 19 L 8 15 L 3 15 Z" }
        }
        ShapePath {
            strokeColor: glyph.speaker && glyph.silenced ? glyph.tint : "transparent"
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathSvg { path: "M 4 3 L 21 21" }
        }
        ShapePath {
            strokeColor: glyph.speaker && !glyph.silenced ? glyph.tint : "transparent"
            strokeWidth: 2
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathSvg { path: "M 17 8 Q 21 12 17 16 M 20 5 Q 26 12 20 19" }
        }
    }
}
