import QtQuick
import "../../theme"
import "../controls"
import "../displays"
import "PageReadings.js" as Readings

// The reverb's page: a rail of the mix, decay and pre-delay knobs; a sketch of the decay drawn
// from those parameters (not from measured audio) and the output waveform.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool bypassed: !!editor.effect && editor.effect.enabled === false
    readonly property color curveColor: bypassed ? editor.muted : editor.accent
    readonly property var sketch: Readings.reverbSketch(Number(editor.value("reverbSeconds", -1)), Number(editor.value("preDelayMs", -1)),
                                                        space.width, space.height)

    implicitHeight: 308

    Column {
        id: rail
        objectName: "fxReverbRail"
        x: 12
        y: 8
        width: 196
        height: page.height - 16
        readonly property real third: (height - 2) / 3
        Repeater {
            model: [
                { parameter: "reverbMix", caption: "混响量", unit: "%", from: 0, to: 100, step: 1, scale: 100 },
                { parameter: "reverbSeconds", caption: "空间衰减", unit: "s", from: 0.1, to: 10, step: 0.1, linear: true },
                { parameter: "preDelayMs", caption: "预延迟", unit: "ms", from: 0, to: 200, step: 1 }
            ]
            Column {
                required property var modelData
                required property int index
                width: rail.width
                Rectangle { visible: index > 0; width: parent.width; height: 1; color: page.editor.divider !== undefined ? page.editor.divider : page.editor.stroke }
                FxKnob {
                    editor: page.editor
                    width: rail.width
                    height: rail.third
                    fineTune: true
                    horizontal: true
                    dialDiameter: 72
                    parameter: modelData.parameter
                    caption: modelData.caption
                    unit: modelData.unit
                    from: modelData.from
                    to: modelData.to
                    step: modelData.step
                    scale: modelData.scale || 1
                    logarithmic: modelData.linear === true ? false : minimum > 0 && (unit === "Hz" || unit === "ms" || unit === "s")
                }
            }
        }
    }
    Column {
        x: rail.x + rail.width + 14
        y: 8
        width: page.width - x - 14
        height: page.height - 16
        spacing: 4
        Text {
            text: "空间衰减 · 设置示意"
            color: page.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Canvas {
            id: space
            objectName: "fxReverbSpace"
            width: parent.width
            height: Math.max(60, (parent.height - 16 - 16 - 16) * 0.55)
            onPaint: {
                const c = getContext("2d")
                c.reset()
                const s = page.sketch
                const w = width, h = height
                c.lineWidth = 1
                c.strokeStyle = page.editor.stroke
                for (let i = 1; i < 3; ++i) { c.beginPath(); c.moveTo(i * w / 3, 0); c.lineTo(i * w / 3, h); c.stroke() }
                c.beginPath(); c.moveTo(0, h - 2); c.lineTo(w, h - 2); c.stroke()
                const accent = page.curveColor
                c.strokeStyle = Qt.rgba(accent.r, accent.g, accent.b, 0.45)
                for (const stroke of s.strokes) {
                    c.beginPath(); c.moveTo(stroke.x, h - 2); c.lineTo(stroke.x, h - 2 - stroke.height); c.stroke()
                }
                c.beginPath()
                c.moveTo(s.start, h - 2)
                for (const p of s.curve) c.lineTo(Math.min(w, p.x), h - 2 - p.level * (h - 3))
                c.lineTo(Math.min(w, s.curve[s.curve.length - 1].x), h - 2)
                c.closePath()
                c.fillStyle = Qt.rgba(accent.r, accent.g, accent.b, 0.12)
                c.fill()
                c.beginPath()
                s.curve.forEach((p, i) => { const y = h - 2 - p.level * (h - 3); if (i === 0) c.moveTo(p.x, y); else c.lineTo(Math.min(w, p.x), y) })
                c.lineWidth = 1.5
                c.strokeStyle = accent
                c.stroke()
            }
            Connections {
                target: page
                function onSketchChanged() { space.requestPaint() }
                function onCurveColorChanged() { space.requestPaint() }
            }
        }
        Item {
            width: parent.width
            height: 16
            Repeater {
                model: page.sketch.labels
                Text {
                    required property string modelData
                    required property int index
                    objectName: "fxReverbTime_" + index
                    text: modelData
                    x: index === 3 ? parent.width - width : index * parent.width / 3
                    color: page.editor.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
        }
        Text {
            text: "输出波形"
            color: page.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        FxWaveform {
            objectName: "fxReverbOutput"
            editor: page.editor
            width: parent.width
            height: parent.height - space.height - 16 - 16 - 16 - 12
            compact: true
            tint: page.curveColor
            online: page.telemetry.available === true
            signalPresent: (Readings.peakOf(page.telemetry.outputPeak) || 0) > 0.000001
            samples: page.telemetry.waveform || []
        }
    }
}
