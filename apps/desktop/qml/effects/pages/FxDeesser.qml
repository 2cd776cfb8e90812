import QtQuick
import "../../theme"
import "PageReadings.js" as Readings

// The de-esser's page: the input spectrum from 1 to 16 kHz with the detection band, the detector
// peak, the reduction and its history, the peaks, and the three knobs.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property bool bypassed: !!editor.effect && editor.effect.enabled === false
    readonly property color curveColor: bypassed ? editor.muted : editor.accent
    readonly property var band: Readings.detectionBand(Number(editor.value("deessHz", -1)), Number(editor.value("deessBandwidthOct", -1)))
    readonly property var points: Readings.spectrumPoints(telemetry, 1000, 16000)
    readonly property bool detectorLive: live && telemetry.detectorAvailable === true && Readings.peakOf(telemetry.detectorPeak) !== null
    readonly property real detectorDb: detectorLive ? Readings.peakDb(telemetry.detectorPeak) : -Infinity
    readonly property string detectorText: "检测峰值  " + (detectorLive ? Readings.peakText(true, telemetry.detectorPeak) + " dBFS" : "未提供")
    readonly property string spectrumNotice: points.length >= 2 ? "" : !live ? (editor.telemetryStatus || "等待处理数据") : "频谱数据未提供"

    implicitHeight: 332

    Column {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 6
        Row {
            spacing: 10
            Text {
                text: "检测范围 · 设置"
                color: page.editor.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Text {
                objectName: "fxDeesserCentre"
                text: (page.band.centre / 1000).toFixed(1) + " kHz"
                color: page.curveColor
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Rectangle {
            id: spectrumFrame
            objectName: "fxDeesserSpectrum"
            width: parent.width
            height: Math.max(90, page.height - 28 - 22 - 60 - 136 - 24)
            radius: 6
            color: page.editor.light ? page.editor.raised : "#101112"
            border.width: 1
            border.color: page.editor.stroke
            Canvas {
                id: spectrumCanvas
                objectName: "fxDeesserSpectrumCanvas"
                anchors.fill: parent
                anchors.margins: 1
                anchors.bottomMargin: 16
                function dbY(db) { return (1 - Math.min(1, Math.max(0, (db + 90) / 90))) * height }
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    const w = width, h = height
                    const x = hz => Readings.sibilanceX(hz, w)
                    const accent = page.curveColor
                    c.fillStyle = Qt.rgba(accent.r, accent.g, accent.b, 0.16)
                    c.fillRect(x(page.band.low), 0, x(page.band.high) - x(page.band.low), h)
                    c.lineWidth = 1
                    c.strokeStyle = page.editor.stroke
                    for (const hz of [1000, 2000, 4000, 8000, 16000]) {
                        c.beginPath(); c.moveTo(x(hz), 0); c.lineTo(x(hz), h); c.stroke()
                    }
                    c.strokeStyle = accent
                    c.beginPath(); c.moveTo(x(page.band.centre), 0); c.lineTo(x(page.band.centre), h); c.stroke()
                    const p = page.points
                    if (p.length < 2)
                        return
                    c.beginPath()
                    c.moveTo(x(p[0].hz), h)
                    for (const point of p) c.lineTo(x(point.hz), dbY(point.db))
                    c.lineTo(x(p[p.length - 1].hz), h)
                    c.closePath()
                    c.fillStyle = Qt.rgba(page.editor.muted.r, page.editor.muted.g, page.editor.muted.b, 0.2)
                    c.fill()
                    c.beginPath()
                    p.forEach((point, i) => { if (i === 0) c.moveTo(x(point.hz), dbY(point.db)); else c.lineTo(x(point.hz), dbY(point.db)) })
                    c.lineWidth = 1.2
                    c.strokeStyle = page.editor.muted
                    c.stroke()
                    c.save()
                    c.beginPath(); c.rect(x(page.band.low), 0, x(page.band.high) - x(page.band.low), h); c.clip()
                    c.beginPath()
                    p.forEach((point, i) => { if (i === 0) c.moveTo(x(point.hz), dbY(point.db)); else c.lineTo(x(point.hz), dbY(point.db)) })
                    c.lineWidth = 1.3
                    c.strokeStyle = accent
                    c.stroke()
                    c.restore()
                }
                Connections {
                    target: page
                    function onPointsChanged() { spectrumCanvas.requestPaint() }
                    function onBandChanged() { spectrumCanvas.requestPaint() }
                    function onCurveColorChanged() { spectrumCanvas.requestPaint() }
                }
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
            }
            Repeater {
                model: [[1000, "1k"], [2000, "2k"], [4000, "4k"], [8000, "8k"], [16000, "16k"]]
                Text {
                    required property var modelData
                    objectName: "fxDeesserAxis_" + modelData[1]
                    text: modelData[1]
                    color: page.editor.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 10
                    x: Math.min(spectrumFrame.width - width - 2, Math.max(2, 1 + Readings.sibilanceX(modelData[0], spectrumCanvas.width) - width / 2))
                    y: spectrumFrame.height - 15
                }
            }
            Text {
                objectName: "fxDeesserSpectrumNotice"
                visible: page.spectrumNotice !== ""
                anchors.centerIn: parent
                text: page.spectrumNotice
                color: page.editor.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        Row {
            spacing: 10
            height: 22
            Text {
                objectName: "fxDeesserDetector"
                width: 170
                text: page.detectorText
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Rectangle {
                width: 120
                height: 6
                anchors.verticalCenter: parent.verticalCenter
                radius: 3
                color: page.editor.stroke
                Rectangle {
                    objectName: "fxDeesserDetectorBar"
                    readonly property real fraction: page.detectorLive ? Readings.levelFraction(page.detectorDb) : 0
                    width: parent.width * fraction
                    height: parent.height
                    radius: 3
                    color: page.curveColor
                }
            }
            Text {
                objectName: "fxReductionReadout"
                text: "模块内衰减  " + Readings.reductionText(page.live, page.telemetry.reductionDb)
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            ReductionHistory {
                objectName: "fxDeesserReduction"
                editor: page.editor
                width: 120
                height: 20
                labelled: false
                fillAlpha: 0.12
                values: page.editor.reductionHistory || []
                curveColor: page.curveColor
            }
        }
        PeakRow {
            editor: page.editor
            height: 20
            captionShown: page.width > 460
        }
        KnobRow {
            objectName: "fxDeesserControls"
            editor: page.editor
            width: parent.width
            height: 136
            fine: false
            specs: [
                { parameter: "deessAmount", caption: "柔和程度", unit: "%", from: 0, to: 100, step: 1, scale: 100 },
                { parameter: "deessHz", caption: "齿音频率", unit: "Hz", from: 1000, to: 16000, step: 10 },
                { parameter: "deessThresholdDb", caption: "触发音量", unit: "dB", from: -60, to: 0, step: 0.1 }
            ]
        }
    }
}
