import QtQuick
import "../../theme"

// The soft clipper's page: its transfer curve over an 8 × 8 grid, and the drive, ceiling and mix knobs.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property var transfer: (Array.isArray(telemetry.transfer) ? telemetry.transfer : [])
                                    .filter(p => p && isFinite(p.x) && isFinite(p.y) && typeof p.x === "number" && typeof p.y === "number")

    implicitHeight: 352

    // Where a transfer point {x, y} (both −1 … 1) lands on a `width` × `height` plot.
    function place(point, width, height) { return { x: (point.x + 1) / 2 * width, y: (1 - (point.y + 1) / 2) * height } }

    Column {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 8
        Rectangle {
            width: parent.width
            height: Math.max(120, parent.height - 128 - parent.spacing)
            radius: 6
            color: page.editor.light ? page.editor.raised : "#101112"
            border.width: 1
            border.color: page.editor.stroke
            Canvas {
                id: curve
                objectName: "fxSoftclipTransfer"
                anchors.fill: parent
                anchors.margins: 1
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    c.lineWidth = 1
                    c.strokeStyle = page.editor.stroke
                    for (let i = 1; i < 8; ++i) {
                        c.beginPath(); c.moveTo(i * width / 8, 0); c.lineTo(i * width / 8, height); c.stroke()
                        c.beginPath(); c.moveTo(0, i * height / 8); c.lineTo(width, i * height / 8); c.stroke()
                    }
                    const p = page.transfer
                    if (p.length < 2)
                        return
                    c.beginPath()
                    p.forEach((point, i) => {
                        const at = page.place(point, width, height)
                        if (i === 0) c.moveTo(at.x, at.y); else c.lineTo(at.x, at.y)
                    })
                    c.lineWidth = 2
                    c.strokeStyle = "#f27788"
                    c.stroke()
                }
                Connections {
                    target: page
                    function onTransferChanged() { curve.requestPaint() }
                }
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
            }
            Text {
                objectName: "fxSoftclipNotice"
                visible: page.transfer.length < 2
                anchors.centerIn: parent
                text: "暂无传输曲线"
                color: page.editor.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 128
            specs: [
                { parameter: "driveDb", caption: "驱动", unit: "dB", from: -24, to: 36, step: 0.1 },
                { parameter: "ceilingDb", caption: "上限", unit: "dB", from: -24, to: 0, step: 0.1 },
                { parameter: "wet", caption: "混合", unit: "%", from: 0, to: 100, step: 1, scale: 100 }
            ]
        }
    }
}
