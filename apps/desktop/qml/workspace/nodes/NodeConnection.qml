import QtQuick
import QtQuick.Shapes
import "NodeGeometry.js" as Geometry

// One connection curve from `start` to `end`, with optional end handles and a flow of two streaks
// along it. Its geometry is bounded to the curve's box, and so is its multisampled layer.
Item {
    id: connection

    required property point start
    required property point end
    property color tint: "#a58bfa"
    property bool editable: false
    property bool silenced: false
    property bool showHeads: true
    property bool endpointsEnabled: editable
    property bool activeRoute: false
    property bool animateSignal: true
    property bool ambientFlow: false
    property bool directionPreview: false
    property var peaks: [0, 0]
    property string sampleFrame: "0"
    property real controlProgress: 0.5

    readonly property real amplitude: Math.max(level(0), level(1))
    readonly property bool emphasized: directionPreview && !silenced
    readonly property real lineWidth: emphasized ? 3.1 : 2.2
    readonly property real particleSize: emphasized ? 32 : 18
    readonly property real particleOpacity: emphasized ? 0.9 : 0.24
    readonly property real bend: Geometry.bend(start, end)
    readonly property point controlPoint: {
        const point = curvePoint(controlProgress)
        return Qt.point(point.x, point.y)
    }
    property bool fresh: false
    readonly property bool flowing: visible && !silenced
                                    && (ambientFlow || directionPreview || (animateSignal && activeRoute && fresh && amplitude > 0.000016))

    signal endpointPressed(bool atOutput, point pointerPosition)
    signal endpointMoved(point pointerPosition)
    signal endpointReleased(point pointerPosition)
    signal endpointCanceled()

    function level(index) {
        const value = Array.isArray(peaks) || (peaks && peaks.length !== undefined) ? Number(peaks[index]) : NaN
        return Number.isFinite(value) ? value : 0
    }
    function curvePoint(t) { return Geometry.curvePoint(start, end, t) }
    function nearStroke(point) { return Geometry.nearStroke(start, end, point) }

    onSampleFrameChanged: {
        if (sampleFrame === "0")
            return
        fresh = true
        freshness.restart()
    }
    Timer {
        id: freshness
        interval: 750
        onTriggered: connection.fresh = false
    }

    // The curve's box with room for the stroke; painting keeps to the span between the ends when
    // the curve runs left to right.
    readonly property real pad: lineWidth + 1
    readonly property real boxLeft: Math.min(start.x, end.x - bend) - pad
    readonly property real boxRight: Math.max(end.x, start.x + bend) + pad
    readonly property real boxTop: Math.min(start.y, end.y) - pad
    readonly property real boxBottom: Math.max(start.y, end.y) + pad
    readonly property bool spanClipped: end.x > start.x

    Item {
        id: span
        x: connection.spanClipped ? connection.start.x : connection.boxLeft
        y: connection.boxTop
        width: connection.spanClipped ? connection.end.x - connection.start.x : connection.boxRight - connection.boxLeft
        height: connection.boxBottom - connection.boxTop
        clip: connection.spanClipped

        Shape {
            id: curve
            objectName: "connectionCurve"
            x: connection.boxLeft - span.x
            width: connection.boxRight - connection.boxLeft
            height: span.height
            layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software && GraphicsInfo.api !== GraphicsInfo.Unknown
            layer.samples: 4
            readonly property real originX: connection.boxLeft
            readonly property real originY: connection.boxTop
            ShapePath {
                strokeColor: Qt.rgba(connection.tint.r, connection.tint.g, connection.tint.b,
                                     connection.silenced ? 1 : connection.emphasized ? 0.68 : 0.46)
                strokeWidth: connection.lineWidth
                fillColor: "transparent"
                capStyle: ShapePath.RoundCap
                joinStyle: ShapePath.RoundJoin
                startX: connection.start.x - curve.originX
                startY: connection.start.y - curve.originY
                PathCubic {
                    control1X: connection.start.x + connection.bend - curve.originX
                    control1Y: connection.start.y - curve.originY
                    control2X: connection.end.x - connection.bend - curve.originX
                    control2Y: connection.end.y - curve.originY
                    x: connection.end.x - curve.originX
                    y: connection.end.y - curve.originY
                }
            }
        }
    }

    // The flow: two streaks half a curve apart, oriented along it.
    property real phase: 0
    NumberAnimation on phase {
        from: 0
        to: 1
        duration: 5200
        loops: Animation.Infinite
        running: connection.flowing
    }
    Repeater {
        model: connection.flowing ? 2 : 0
        delegate: Rectangle {
            required property int index
            readonly property real progress: (connection.phase + index / 2) % 1
            readonly property var at: connection.curvePoint(progress)
            readonly property var ahead: connection.curvePoint(Math.min(1, progress + 0.01))
            readonly property var behind: connection.curvePoint(Math.max(0, progress - 0.01))
            width: connection.particleSize
            height: connection.emphasized ? 3.4 : 2
            radius: height / 2
            x: at.x - width
            y: at.y - height / 2
            opacity: connection.particleOpacity
            transformOrigin: Item.Right
            rotation: Math.atan2(ahead.y - behind.y, ahead.x - behind.x) * 180 / Math.PI
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 0.35; color: Qt.rgba(connection.tint.r, connection.tint.g, connection.tint.b, 0.3) }
                GradientStop { position: 0.75; color: connection.tint }
                GradientStop { position: 1; color: "transparent" }
            }
        }
    }

    // End handles: start (the input end) and end (the output end).
    Repeater {
        model: [false, true]
        delegate: Item {
            required property bool modelData
            readonly property point centre: modelData ? connection.end : connection.start
            x: centre.x - 10
            y: centre.y - 10
            width: 20
            height: 20
            Rectangle {
                visible: connection.showHeads
                anchors.centerIn: parent
                width: 10
                height: 10
                radius: 5
                color: connection.tint
            }
            MouseArea {
                anchors.fill: parent
                enabled: connection.endpointsEnabled
                cursorShape: Qt.CrossCursor
                function canvasPoint(mouse) { return mapToItem(connection, mouse.x, mouse.y) }
                onPressed: mouse => connection.endpointPressed(parent.modelData, canvasPoint(mouse))
                onPositionChanged: mouse => connection.endpointMoved(canvasPoint(mouse))
                onReleased: mouse => connection.endpointReleased(canvasPoint(mouse))
                onCanceled: connection.endpointCanceled()
            }
        }
    }
}
