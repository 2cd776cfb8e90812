import QtQuick
import "PageReadings.js" as Readings

// The last reduction readings as a line falling from 0 dB at the top to `rangeDb` at the bottom,
// filled toward the top; grid lines at the top, middle and bottom.
Canvas {
    id: plot

    required property var editor
    property var values: []
    property color curveColor: editor.accent
    property real rangeDb: 12
    property real fillAlpha: 0.25
    property bool labelled: true
    readonly property var points: Readings.historyPoints(values, width, height, rangeDb)

    function paintHistory() {
        const c = getContext("2d")
        c.reset()
        c.lineWidth = 1
        c.strokeStyle = plot.editor.stroke
        c.fillStyle = plot.editor.muted
        c.font = "10px sans-serif"
        const labels = ["0", "−" + (plot.rangeDb / 2), "−" + plot.rangeDb]
        for (let i = 0; i < 3; ++i) {
            const y = Math.min(height - 0.5, Math.max(0.5, i * height / 2))
            c.beginPath(); c.moveTo(0, y); c.lineTo(width, y); c.stroke()
            if (plot.labelled)
                c.fillText(labels[i], 2, Math.min(height - 2, Math.max(10, y + 4)))
        }
        const p = plot.points
        if (p.length < 2)
            return
        c.beginPath()
        c.moveTo(p[0].x, 0)
        for (const point of p) c.lineTo(point.x, point.y)
        c.lineTo(p[p.length - 1].x, 0)
        c.closePath()
        const gradient = c.createLinearGradient(0, 0, 0, height)
        gradient.addColorStop(0, Qt.rgba(plot.curveColor.r, plot.curveColor.g, plot.curveColor.b, plot.fillAlpha))
        gradient.addColorStop(1, Qt.rgba(plot.curveColor.r, plot.curveColor.g, plot.curveColor.b, 0))
        c.fillStyle = gradient
        c.fill()
        c.beginPath()
        p.forEach((point, i) => { if (i === 0) c.moveTo(point.x, point.y); else c.lineTo(point.x, point.y) })
        c.lineWidth = 1.5
        c.strokeStyle = plot.curveColor
        c.stroke()
    }
    onPaint: paintHistory()
    onPointsChanged: requestPaint()
    onCurveColorChanged: requestPaint()
    Connections {
        target: plot.editor
        ignoreUnknownSignals: true
        function onLightChanged() { plot.requestPaint() }
    }
}
