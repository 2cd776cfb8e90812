import QtQuick
import "../../theme"
import "../controls"
import "PageReadings.js" as Readings
import "PitchHistory.js" as History

// The pitch correction page: key, scale and the correction knobs in a rail, and the history of the
// input and corrected pitch over the last eight seconds with the scale's notes behind it.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    property var samples: []
    property var lastFrame: null
    readonly property real reference: {
        const hz = Number(editor.value("referenceHz", -1))
        return isFinite(hz) && hz > 0 ? hz : 440
    }
    readonly property int key: Number(editor.value("key", -1))
    readonly property int scale: Number(editor.value("scale", -1))
    readonly property var notes: editor.value("notes", -1)
    readonly property real tolerance: Number(editor.value("toleranceCents", -1))
    readonly property var view: History.range(samples, reference)

    implicitHeight: 312

    function clear() {
        samples = []
        lastFrame = null
    }
    function take() {
        if (!visible || editor.visible === false || telemetry.available !== true) {
            if (samples.length > 0 || lastFrame !== null)
                clear()
            return
        }
        const step = History.next(samples, lastFrame, telemetry)
        if (step.samples !== samples)
            samples = step.samples
        lastFrame = step.frame
    }
    onTelemetryChanged: take()
    onVisibleChanged: if (!visible) clear()
    Connections {
        target: page.editor
        ignoreUnknownSignals: true
        function onEditContextChanged() { page.clear() }
        function onClosed() { page.clear() }
        function onVisibleChanged() { if (page.editor.visible === false) page.clear() }
    }

    Column {
        id: rail
        x: 12
        y: 10
        width: 210
        spacing: 6
        Row {
            spacing: 6
            FxSelect {
                objectName: "fxPitchKey"
                paletteHost: page.editor
                width: 70
                enabled: page.editor.editable === true
                model: Readings.records(History.names)
                currentId: page.key
                Accessible.name: "调性"
                onChosen: id => page.editor.commit("key", id, -1)
            }
            FxSelect {
                objectName: "fxPitchScale"
                paletteHost: page.editor
                width: 134
                enabled: page.editor.editable === true
                model: Readings.records(["半音音阶", "大调", "小调", "自定义"])
                currentId: page.scale
                Accessible.name: "音阶"
                onChosen: id => page.editor.commit("scale", id, -1)
            }
        }
        Repeater {
            model: [
                { parameter: "strength", caption: "校正强度", unit: "%", from: 0, to: 100, step: 1, scale: 100 },
                { parameter: "speedMs", caption: "校正速度", unit: "ms", from: 0, to: 500, step: 1 },
                { parameter: "toleranceCents", caption: "自然容差", unit: "ct", from: 0, to: 100, step: 0.1, accent: "#7eafff" }
            ]
            FxKnob {
                required property var modelData
                editor: page.editor
                width: rail.width
                height: (page.height - 20 - 32 - 3 * 6) / 3
                fineTune: true
                horizontal: true
                parameter: modelData.parameter
                caption: modelData.caption
                unit: modelData.unit
                from: modelData.from
                to: modelData.to
                step: modelData.step
                scale: modelData.scale || 1
                accent: modelData.accent ? modelData.accent : fineTuneAccent()
            }
        }
    }
    Rectangle {
        x: rail.x + rail.width + 12
        y: 10
        width: page.width - x - 12
        height: page.height - 20
        radius: 6
        color: page.editor.light ? page.editor.raised : "#101112"
        border.width: 1
        border.color: page.editor.stroke
        Canvas {
            id: plot
            objectName: "fxPitchHistory"
            anchors.fill: parent
            anchors.margins: 1
            anchors.leftMargin: 40
            anchors.topMargin: 22
            readonly property var labels: History.labels(page.view, page.scale, page.key, page.notes)
            function yOf(m) { return (page.view.high - m) / (page.view.high - page.view.low) * height }
            onPaint: {
                const c = getContext("2d")
                c.reset()
                const w = width, h = height, view = page.view
                const span = view.high - view.low
                const light = page.editor.light === true
                const band = Math.max(1, 2 * (isFinite(page.tolerance) ? page.tolerance : 0) / 100 / span * h)
                for (let n = Math.ceil(view.low); n <= Math.floor(view.high); ++n) {
                    const y = yOf(n)
                    c.lineWidth = 1
                    c.strokeStyle = page.editor.stroke
                    c.setLineDash([])
                    c.beginPath(); c.moveTo(0, y); c.lineTo(w, y); c.stroke()
                    if (!History.allowed(n, page.scale, page.key, page.notes))
                        continue
                    c.fillStyle = Qt.rgba(0.48, 0.66, 0.94, light ? 0.07 : 0.10)
                    c.fillRect(0, y - band / 2, w, band)
                    c.setLineDash([2, 3])
                    c.strokeStyle = Qt.rgba(0.48, 0.66, 0.94, 0.35)
                    c.beginPath(); c.moveTo(0, y - band / 2); c.lineTo(w, y - band / 2); c.moveTo(0, y + band / 2); c.lineTo(w, y + band / 2); c.stroke()
                }
                c.setLineDash([])
                c.strokeStyle = page.editor.stroke
                for (let i = 1; i < 8; ++i) { c.beginPath(); c.moveTo(i * w / 8, 0); c.lineTo(i * w / 8, h); c.stroke() }
                const list = page.samples
                if (list.length < 2)
                    return
                const newest = list[list.length - 1].t
                const xOf = t => w - (newest - t) / 8 * w
                const trace = (member, colour) => {
                    c.beginPath()
                    let drawing = false
                    for (const s of list) {
                        if (!(s[member] > 0)) { drawing = false; continue }
                        const x = xOf(s.t), y = yOf(History.midi(s[member], page.reference))
                        if (drawing) c.lineTo(x, y); else c.moveTo(x, y)
                        drawing = true
                    }
                    c.lineWidth = 1.6
                    c.strokeStyle = colour
                    c.stroke()
                }
                trace("input", page.editor.muted)
                trace("target", page.editor.accent)
            }
            Connections {
                target: page
                function onSamplesChanged() { plot.requestPaint() }
                function onViewChanged() { plot.requestPaint() }
                function onScaleChanged() { plot.requestPaint() }
                function onKeyChanged() { plot.requestPaint() }
                function onNotesChanged() { plot.requestPaint() }
                function onToleranceChanged() { plot.requestPaint() }
            }
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            Repeater {
                model: plot.labels
                Text {
                    required property var modelData
                    objectName: "fxPitchLabel_" + modelData.name
                    x: -width - 4
                    y: plot.yOf(modelData.note) - height / 2
                    text: modelData.name
                    color: page.editor.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 10
                }
            }
            Text {
                objectName: "fxPitchWaiting"
                visible: page.samples.length < 2
                anchors.centerIn: parent
                text: "等待可识别的人声音高"
                color: page.editor.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Row {
            x: 40
            y: 4
            spacing: 12
            Text { objectName: "fxPitchLegendInput"; text: "原始音高"; color: page.editor.muted; font.family: Theme.fontFamily; font.pixelSize: 11 }
            Text { objectName: "fxPitchLegendTarget"; text: "校正音高"; color: page.editor.accent; font.family: Theme.fontFamily; font.pixelSize: 11 }
        }
    }
}
