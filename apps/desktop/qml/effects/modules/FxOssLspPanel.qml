import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../controls"
import "../displays"
import "OssGroups.js" as Groups

// The generated page of a DSP-library module (compressor, de-esser, limiter, autogain and any
// other): a row of the main graph, the transfer curve, the meters and the reduction, then the
// module's parameter groups as collapsible sections, the secondary ones behind one button.
Item {
    id: page
    objectName: "ossLspPage"

    required property var editor
    readonly property string type: editor.effectType
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property string graph: Groups.mainGraph(type)
    readonly property var sections: Groups.sections(type, editor.catalog)
    property bool secondaryOpen: false
    // Level samples {input, output, reduction}, the last 80, and the frame count of the newest.
    property var levels: []
    property real levelFrame: -1

    implicitHeight: type === "oss.autogain" ? 570 : type === "oss.compressor" ? 540 : type === "oss.deesser" ? 600
                  : type === "oss.limiter" ? 540 : 400

    function rmsDb(value) {
        const list = Array.isArray(value) ? value : [value]
        let largest = 0
        for (const entry of list) if (isFinite(Number(entry))) largest = Math.max(largest, Math.abs(Number(entry)))
        return 20 * Math.log10(Math.max(0.000001, largest))
    }
    function clearLevels() {
        levels = []
        levelFrame = -1
    }
    function sample() {
        if (telemetry.available !== true) {
            clearLevels()
            return
        }
        const frames = Number(telemetry.processedFrames)
        if (!isFinite(frames) || frames === levelFrame)
            return
        const restart = frames < levelFrame
        const next = (restart ? [] : levels).concat([{ input: rmsDb(telemetry.inputRms), output: rmsDb(telemetry.outputRms),
                                                      reduction: Number(telemetry.reductionDb) }])
        levelFrame = frames
        levels = next.length > 80 ? next.slice(next.length - 80) : next
    }
    onTelemetryChanged: if (graph === "levels" && visible) sample()
    onVisibleChanged: if (!visible) clearLevels()
    Connections {
        target: page.editor
        ignoreUnknownSignals: true
        function onEditContextChanged() { page.clearLevels() }
        function onVisibleChanged() { if (page.editor.visible === false) page.clearLevels() }
    }
    // The trace's y for a level: +12 dBFS at the top, −72 at the bottom.
    function levelY(db, h) { return (1 - Math.min(1, Math.max(0, (db + 72) / 84))) * h }
    function spectrumX(hz, w) { return Math.log(hz / 20) / Math.log(1000) * w }
    function spectrumY(db, h) { return (1 - Math.min(1, Math.max(0, (db + 90) / 90))) * h }
    function curveX(db, w) { return (db + 72) / 96 * w }
    function curveY(db, h) { return (24 - db) / 96 * h }

    Flickable {
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar { policy: column.height > parent.height + 1 ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff }

        Column {
            id: column
            width: parent.width
            spacing: 10

            Row {
                id: topRow
                width: parent.width
                height: 190
                spacing: 8
                readonly property real graphWidth: width - (curveBox.visible ? curveBox.width + spacing : 0) - 2 * (62 + spacing) - 62 - spacing

                Rectangle {
                    id: mainGraph
                    objectName: "ossLspMainGraph"
                    width: topRow.graphWidth
                    height: parent.height
                    radius: 6
                    color: page.editor.light === true ? page.editor.raised : "#101112"
                    border.width: 1
                    border.color: page.editor.stroke
                    readonly property string title: page.graph === "waveform" ? "前 / 后 · 实时波形"
                                                  : page.graph === "spectrum" ? "输入 / 输出 · 实时频谱" : "输入 / 输出电平 · 时间"
                    readonly property string waitingText: !page.live ? "等待实时音频"
                                                        : page.graph === "levels" && page.levels.length < 2 ? "采集电平历史…" : ""
                    Text {
                        x: 8; y: 6
                        text: mainGraph.title
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    FxWaveform {
                        objectName: "ossVoiceWaveform"
                        visible: page.graph === "waveform"
                        editor: page.editor
                        x: 4; y: 24
                        width: parent.width - 8
                        height: parent.height - 28
                        compact: true
                        fillWaveform: true
                        splitRows: true
                        scrollingEnvelope: true
                        online: page.live
                        samples: page.telemetry.waveform || []
                        inputSamples: page.telemetry.inputWaveform || []
                        envelope: page.telemetry.envelope || []
                        inputEnvelope: page.telemetry.inputEnvelope || []
                    }
                    Canvas {
                        id: trace
                        objectName: "ossLspTrace"
                        visible: page.graph !== "waveform"
                        x: 34; y: 26
                        width: parent.width - 44
                        height: parent.height - 52
                        onPaint: {
                            const c = getContext("2d")
                            c.reset()
                            const w = width, h = height
                            c.lineWidth = 1
                            c.strokeStyle = page.editor.stroke
                            for (let i = 0; i < 5; ++i) {
                                const gy = i * h / 4, gx = i * w / 4
                                c.beginPath(); c.moveTo(0, gy); c.lineTo(w, gy); c.stroke()
                                c.beginPath(); c.moveTo(gx, 0); c.lineTo(gx, h); c.stroke()
                            }
                            const accent = page.editor.accent, muted = page.editor.muted
                            if (page.graph === "spectrum") {
                                const t = page.telemetry
                                const hz = Array.isArray(t.spectrumHz) ? t.spectrumHz : []
                                const draw = (db, colour) => {
                                    if (!page.live || !Array.isArray(db)) return
                                    const points = []
                                    for (let i = 0; i < Math.min(hz.length, db.length); ++i)
                                        if (hz[i] >= 20 && hz[i] <= 20000 && isFinite(db[i])) points.push([page.spectrumX(hz[i], w), page.spectrumY(db[i], h)])
                                    if (points.length < 2) return
                                    c.beginPath(); c.moveTo(points[0][0], h)
                                    for (const p of points) c.lineTo(p[0], p[1])
                                    c.lineTo(points[points.length - 1][0], h); c.closePath()
                                    c.fillStyle = Qt.rgba(colour.r, colour.g, colour.b, 0.12); c.fill()
                                    c.beginPath()
                                    points.forEach((p, i) => { if (i === 0) c.moveTo(p[0], p[1]); else c.lineTo(p[0], p[1]) })
                                    c.lineWidth = 1.6; c.strokeStyle = colour; c.stroke()
                                }
                                draw(t.inputSpectrumDb, muted)
                                draw(t.outputSpectrumDb, accent)
                            } else {
                                const list = page.levels
                                const drawLevels = (member, colour) => {
                                    if (list.length < 2) return
                                    c.beginPath()
                                    list.forEach((s, i) => {
                                        const x = i / 79 * w, y = page.levelY(s[member], h)
                                        if (i === 0) c.moveTo(x, y); else c.lineTo(x, y)
                                    })
                                    c.lineWidth = 1.6; c.strokeStyle = colour; c.stroke()
                                }
                                drawLevels("input", muted)
                                drawLevels("output", accent)
                            }
                        }
                        Connections {
                            target: page
                            function onLevelsChanged() { trace.requestPaint() }
                            function onTelemetryChanged() { if (page.graph === "spectrum") trace.requestPaint() }
                        }
                    }
                    Repeater {
                        model: page.graph === "spectrum" ? ["0", "-30", "-60", "-90"] : page.graph === "levels" ? ["12", "-12", "-36", "-60"] : []
                        Text {
                            required property string modelData
                            required property int index
                            x: 4
                            y: trace.y + (page.graph === "spectrum" ? index / 3 * trace.height : page.levelY(Number(modelData), trace.height)) - 7
                            text: modelData
                            color: page.editor.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 10
                        }
                    }
                    Repeater {
                        model: page.graph === "spectrum" ? [20, 100, 1000, 10000, 20000] : []
                        Text {
                            required property int modelData
                            x: trace.x + page.spectrumX(modelData, trace.width) - width / 2
                            y: trace.y + trace.height + 4
                            text: modelData >= 1000 ? (modelData / 1000) + "k" : String(modelData)
                            color: page.editor.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 10
                        }
                    }
                    Text {
                        visible: page.graph === "spectrum"
                        anchors.right: parent.right; anchors.rightMargin: 6
                        y: parent.height - 18
                        text: "Hz"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 10
                    }
                    Text {
                        visible: page.graph === "levels"
                        x: trace.x
                        y: parent.height - 20
                        text: "电平 dBFS · 采样自实时处理"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                    Text {
                        objectName: "ossLspWaiting"
                        visible: text !== "" && page.graph !== "waveform"
                        anchors.centerIn: parent
                        text: page.graph === "spectrum" && page.live ? "" : mainGraph.waitingText
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                    }
                }
                Rectangle {
                    id: curveBox
                    objectName: "ossTransferCurve"
                    visible: Groups.hasTransferCurve(page.type)
                    width: 170
                    height: parent.height
                    radius: 6
                    color: page.editor.light === true ? page.editor.raised : "#101112"
                    border.width: 1
                    border.color: page.editor.stroke
                    // Drawn from the stage's settings: live audio is not needed.
                    readonly property var points: Array.isArray(page.telemetry.transferCurve) ? page.telemetry.transferCurve : []
                    Text {
                        x: 8; y: 6
                        text: page.type === "oss.deesser" ? "检测器压缩曲线" : "设置传递曲线"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Canvas {
                        id: curve
                        objectName: "ossTransferCanvas"
                        x: 8; y: 26
                        width: parent.width - 16
                        height: parent.height - 52
                        onPaint: {
                            const c = getContext("2d")
                            c.reset()
                            const w = width, h = height
                            c.lineWidth = 1
                            c.strokeStyle = page.editor.stroke
                            c.strokeRect(0.5, 0.5, w - 1, h - 1)
                            const list = curveBox.points
                            if (list.length < 2) return
                            c.save()
                            c.beginPath(); c.rect(0, 0, w, h); c.clip()
                            c.beginPath()
                            list.forEach((p, i) => {
                                const x = page.curveX(Number(p.inputDb), w), y = page.curveY(Number(p.outputDb), h)
                                if (i === 0) c.moveTo(x, y); else c.lineTo(x, y)
                            })
                            c.lineWidth = 2; c.strokeStyle = page.editor.accent; c.stroke()
                            c.restore()
                        }
                        Connections {
                            target: curveBox
                            function onPointsChanged() { curve.requestPaint() }
                        }
                    }
                    Text {
                        objectName: "ossTransferWaiting"
                        visible: curveBox.points.length < 2
                        anchors.centerIn: curve
                        text: "无法显示曲线"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        x: 8
                        y: parent.height - 20
                        text: page.type === "oss.deesser" ? "检测电平 · dB" : "输入 → 输出 · dB"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
                FxOssMeter {
                    objectName: "ossInputMeter"
                    editor: page.editor
                    caption: "输入"
                    peaks: page.telemetry.inputPeak
                    width: 62
                    height: parent.height
                }
                FxOssMeter {
                    objectName: "ossOutputMeter"
                    editor: page.editor
                    caption: "输出"
                    peaks: page.telemetry.outputPeak
                    width: 62
                    height: parent.height
                }
                Column {
                    width: 62
                    height: parent.height
                    spacing: 6
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: "实际衰减"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "ossReductionReadout"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: page.live && isFinite(Number(page.telemetry.reductionDb)) && page.telemetry.reductionDb !== null
                              ? Number(page.telemetry.reductionDb).toFixed(1) : "—"
                        color: page.editor.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: "dB"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
            }

            Repeater {
                model: page.sections.filter(section => !section.secondary)
                OssSection {
                    required property var modelData
                    required property int index
                    editor: page.editor
                    width: column.width
                    title: modelData.title
                    ids: modelData.ids
                    open: index === Groups.initiallyOpen(page.type)
                }
            }
            FxButton {
                objectName: "ossMoreParameters"
                paletteHost: page.editor
                visible: page.sections.some(section => section.secondary && section.ids.length > 0)
                text: page.secondaryOpen ? "收起侧链与高级参数" : "侧链 / 混合 / 高级参数"
                onClicked: page.secondaryOpen = !page.secondaryOpen
            }
            Repeater {
                model: page.secondaryOpen ? page.sections.filter(section => section.secondary && section.ids.length > 0) : []
                OssSection {
                    required property var modelData
                    editor: page.editor
                    width: column.width
                    title: modelData.title
                    ids: modelData.ids
                    open: true
                }
            }
        }
    }
}
