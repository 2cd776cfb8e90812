import QtQuick
import "../../theme"
import "../controls"
import "../pages"
import "../pages/PageReadings.js" as Readings
import "DelaySketch.js" as Sketch

// The voice delay page: the mode beside the title, a sketch of the echoes from the set times and
// feedback, and the time, feedback and mix knobs.
Item {
    id: page

    required property var editor
    readonly property int mode: Number(editor.value("mode", -1))
    readonly property real feedback: Math.max(0, Number(editor.value("feedback", -1)))
    readonly property var times: Sketch.times(mode, Number(editor.value("leftMs", -1)), Number(editor.value("rightMs", -1)))
    readonly property var leftEchoes: Sketch.echoes(times.left, feedback, sketch.width)
    readonly property var rightEchoes: Sketch.echoes(times.right, feedback, sketch.width)

    implicitHeight: 380

    Column {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        Row {
            spacing: 16
            height: 32
            Text {
                text: "人声延迟"
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.bold: true
                anchors.verticalCenter: parent.verticalCenter
            }
            FxSelect {
                objectName: "freeDelayMode"
                paletteHost: page.editor
                width: 150
                enabled: page.editor.editable === true
                model: Readings.records(["单声道", "双延迟", "乒乓"])
                currentId: page.mode
                Accessible.name: "延迟模式"
                onChosen: id => page.editor.commit("mode", id, -1)
            }
        }
        Text {
            text: "时值与反馈示意 · 设定参数"
            color: page.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Canvas {
            id: sketch
            objectName: "freeDelaySketch"
            width: parent.width
            height: parent.height - 32 - 16 - 140 - 3 * parent.spacing
            onPaint: {
                const c = getContext("2d")
                c.reset()
                const w = width
                c.lineWidth = 1
                c.strokeStyle = page.editor.stroke
                c.fillStyle = page.editor.muted
                c.font = "10px sans-serif"
                for (let ms = 0; ms <= 1500; ms += 250) {
                    const x = 38 + (w - 52) * ms / 1500
                    c.beginPath(); c.moveTo(x, 0); c.lineTo(x, height - 14); c.stroke()
                    c.fillText(ms + " ms", x - 12, height - 2)
                }
                const rows = [[page.leftEchoes, "L", page.editor.accent, 20], [page.rightEchoes, "R", "#a77af2", 78]]
                for (const row of rows) {
                    c.fillStyle = page.editor.muted
                    c.fillText(row[1], 8, row[3] + 4)
                    c.lineWidth = 3
                    c.strokeStyle = row[2]
                    for (const echo of row[0]) {
                        c.beginPath(); c.moveTo(echo.x, row[3] + 15); c.lineTo(echo.x, row[3] + 15 - echo.height); c.stroke()
                    }
                }
            }
            Connections {
                target: page
                function onLeftEchoesChanged() { sketch.requestPaint() }
                function onRightEchoesChanged() { sketch.requestPaint() }
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            height: 140
            Repeater {
                model: [
                    { parameter: "leftMs", caption: "延迟时值", unit: "ms", from: 1, to: 1500, step: 1 },
                    { parameter: "feedback", caption: "反馈", unit: "%", from: 0, to: 85, step: 1, scale: 100 },
                    { parameter: "wet", caption: "湿声", unit: "%", from: 0, to: 100, step: 1, scale: 100 }
                ]
                FxKnob {
                    required property var modelData
                    editor: page.editor
                    width: 120
                    height: 140
                    dialDiameter: 72
                    parameter: modelData.parameter
                    caption: modelData.caption
                    unit: modelData.unit
                    from: modelData.from
                    to: modelData.to
                    step: modelData.step
                    scale: modelData.scale || 1
                }
            }
        }
    }
}
