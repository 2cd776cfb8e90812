import QtQuick

// The response plot of an equaliser-like effect (kind "frequency") or the dynamics view of a
// compressor-like one (kind "waveform"), drawn from the editor's telemetry. It repaints only when
// an input it draws changes identity; the arrays are tracked by reference, never serialised.
Rectangle {
    id: plot

    required property var editor
    property bool compact: false
    property string kind: "waveform"
    property real threshold: -18
    property bool showSpectrum: true
    property real minimumHz: 20
    property real maximumHz: 20000
    property real minimumDb: -24
    property real maximumDb: 24
    property var bandColors: []
    property int selectedBand: -1

    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property var reductionHistory: editor.reductionHistory ? editor.reductionHistory : []
    readonly property bool live: telemetry.available === true
    readonly property bool light: editor.light === true
    readonly property var spectrumPoints: live && showSpectrum ? spectrumOf(telemetry) : []
    // The response and the band curves are drawn from the stage's settings, so they show whether
    // audio runs or not; only the spectrum needs live audio.
    readonly property var responsePoints: Array.isArray(telemetry.response) ? telemetry.response : []
    readonly property var bandCurves: Array.isArray(telemetry.bandResponses) ? telemetry.bandResponses : []
    readonly property bool adaptive: live && telemetry.responseMode === "adaptive-live"
    // What the last frequency paint found: a response point outside the gain range, and whether it
    // drew the flat 0 dB line in place of any curve.
    property bool clipped: false
    property bool flatLine: false
    readonly property bool hasCurve: responsePoints.length > 0 || bandCurves.length > 0
    readonly property string statusText: adaptive ? "实时校正频响"
                                        : hasCurve && spectrumPoints.length > 0 ? "EQ 频响 · 实时频谱"
                                        : hasCurve && live ? "EQ 设置频响 · 等待实时频谱"
                                        : hasCurve ? "EQ 设置频响" : "无法显示曲线"
    property int paintCount: 0
    readonly property alias canvas: surface

    readonly property real leftMargin: 34
    readonly property real topMargin: 26
    readonly property real rightMargin: 42
    readonly property real bottomMargin: compact ? 26 : 28

    color: light ? editor.raised : "#101112"
    radius: 6
    border.width: compact ? 0 : 1
    border.color: editor.stroke

    function spectrumOf(t) {
        if (Array.isArray(t.spectrum) && t.spectrum.length > 0)
            return t.spectrum
        const hz = t.spectrumHz, db = t.inputSpectrumDb
        if (!Array.isArray(hz) || !Array.isArray(db))
            return []
        const points = []
        for (let i = 0; i < Math.min(hz.length, db.length); ++i) {
            if (isFinite(hz[i]) && isFinite(db[i]))
                points.push({ hz: hz[i], db: db[i] })
        }
        return points
    }
    function bandEnabled(index) {
        if (String(editor.effectType).indexOf("oss.") === 0)
            return Number(editor.value("ft_" + index, -1)) > 0
        return editor.value("eqBandEnabled", index) === true
    }
    // The frequency plot's mapping between item coordinates and frequency or gain, clamped to
    // the plot area; nodes drawn over the plot use it both ways.
    function plotWidth() { return Math.max(1, width - leftMargin - rightMargin) }
    function plotHeight() { return Math.max(1, height - topMargin - bottomMargin) }
    function xOfHz(hz) {
        return leftMargin + Math.log(Math.min(maximumHz, Math.max(minimumHz, hz)) / minimumHz) / Math.log(maximumHz / minimumHz) * plotWidth()
    }
    function yOfDb(db) { return topMargin + (maximumDb - Math.min(maximumDb, Math.max(minimumDb, db))) / (maximumDb - minimumDb) * plotHeight() }
    function hzAtX(x) { return minimumHz * Math.pow(maximumHz / minimumHz, Math.min(1, Math.max(0, (x - leftMargin) / plotWidth()))) }
    function dbAtY(y) { return maximumDb - Math.min(1, Math.max(0, (y - topMargin) / plotHeight())) * (maximumDb - minimumDb) }
    function frequencyLabel(hz) { return hz >= 1000 ? (hz / 1000) + "k" : String(hz) }

    function paintFrequency(c, w, h) {
        const left = leftMargin, top = topMargin
        const pw = Math.max(1, w - leftMargin - rightMargin), ph = Math.max(1, h - topMargin - bottomMargin)
        const logSpan = Math.log(maximumHz / minimumHz)
        const x = hz => left + Math.log(Math.min(maximumHz, Math.max(minimumHz, hz)) / minimumHz) / logSpan * pw
        const y = db => top + (maximumDb - db) / (maximumDb - minimumDb) * ph
        c.lineWidth = 1
        for (const hz of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
            if (hz < minimumHz || hz > maximumHz) continue
            c.strokeStyle = editor.stroke
            c.beginPath(); c.moveTo(x(hz), top); c.lineTo(x(hz), top + ph); c.stroke()
        }
        for (const db of [24, 18, 12, 6, 0, -6, -12, -18, -24]) {
            if (db < minimumDb || db > maximumDb) continue
            c.strokeStyle = db === 0 ? editor.muted : editor.stroke
            c.beginPath(); c.moveTo(left, y(db)); c.lineTo(left + pw, y(db)); c.stroke()
        }
        c.save()
        c.beginPath(); c.rect(left, top, pw, ph); c.clip()
        const spectrum = spectrumPoints
        if (spectrum.length > 0) {
            const sy = db => top + (1 - Math.min(1, Math.max(0, (db + 90) / 90))) * ph
            c.beginPath()
            let first = true, lastX = left
            for (const p of spectrum) {
                if (!(p.hz >= minimumHz && p.hz <= maximumHz) || !isFinite(p.db)) continue
                const px = x(p.hz)
                if (first) { c.moveTo(px, top + ph); first = false }
                c.lineTo(px, sy(p.db)); lastX = px
            }
            if (!first) {
                c.lineTo(lastX, top + ph); c.closePath()
                c.fillStyle = Qt.rgba(editor.muted.r, editor.muted.g, editor.muted.b, 0.09); c.fill()
                c.beginPath(); first = true
                for (const p of spectrum) {
                    if (!(p.hz >= minimumHz && p.hz <= maximumHz) || !isFinite(p.db)) continue
                    if (first) { c.moveTo(x(p.hz), sy(p.db)); first = false } else c.lineTo(x(p.hz), sy(p.db))
                }
                c.lineWidth = 1.5; c.strokeStyle = light ? "#71767a" : "#777b80"; c.stroke()
            }
        }
        const bands = bandCurves
        const colours = Array.isArray(bandColors) ? bandColors : []
        let anyBand = false
        const bandCount = String(editor.effectType).indexOf("oss.") === 0 ? 8 : Math.max(bands.length, 8)
        for (let i = 0; i < bandCount; ++i) {
            if (bandEnabled(i)) anyBand = true
        }
        let outside = false
        for (let i = 0; i < Math.min(bands.length, colours.length); ++i) {
            const curve = bands[i]
            if (!bandEnabled(i) || !Array.isArray(curve) || curve.length < 2) continue
            const base = light ? Qt.darker(colours[i], 1.3) : Qt.color(colours[i])
            const selected = i === selectedBand
            c.beginPath(); c.moveTo(x(curve[0].hz), y(0))
            for (const p of curve) c.lineTo(x(p.hz), y(p.db))
            c.lineTo(x(curve[curve.length - 1].hz), y(0)); c.closePath()
            c.fillStyle = Qt.rgba(base.r, base.g, base.b, selected ? 0.25 : 0.13); c.fill()
            c.beginPath()
            for (let k = 0; k < curve.length; ++k) {
                if (k === 0) c.moveTo(x(curve[k].hz), y(curve[k].db)); else c.lineTo(x(curve[k].hz), y(curve[k].db))
            }
            c.lineWidth = selected ? 1.75 : 1
            c.strokeStyle = Qt.rgba(base.r, base.g, base.b, selected ? 1 : 0.72); c.stroke()
        }
        const accent = light ? Qt.darker(editor.accent, 1.5) : editor.accent
        c.beginPath()
        let drawn = 0
        for (const p of responsePoints) {
            if (!isFinite(p.hz) || !isFinite(p.db) || p.hz < minimumHz || p.hz > maximumHz) continue
            if (p.db > maximumDb || p.db < minimumDb) outside = true
            if (drawn === 0) c.moveTo(x(p.hz), y(p.db)); else c.lineTo(x(p.hz), y(p.db))
            ++drawn
        }
        c.lineWidth = 2; c.strokeStyle = accent
        if (drawn > 0) c.stroke()
        const flat = drawn === 0 && !anyBand
        if (flat) {
            c.beginPath(); c.moveTo(left, y(0)); c.lineTo(left + pw, y(0)); c.stroke()
        }
        c.restore()
        c.font = "12px sans-serif"
        c.fillStyle = editor.muted
        c.textAlign = "left"; c.fillText("dB", 4, 16)
        c.textAlign = "right"
        for (const db of [24, 18, 12, 6, 0, -6, -12, -18, -24]) {
            if (db < minimumDb || db > maximumDb) continue
            c.fillText((db > 0 ? "+" : "") + db, left - 4, y(db) + 4)
        }
        c.textAlign = "center"
        for (const hz of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
            if (hz < minimumHz || hz > maximumHz) continue
            c.fillText(frequencyLabel(hz), x(hz), top + ph + 16)
        }
        c.textAlign = "right"; c.fillText("Hz", w - 4, h - 6)
        if (spectrum.length > 0) {
            c.fillText("dBFS", w - 4, 16)
            c.textAlign = "left"
            for (const db of [0, -30, -60, -90])
                c.fillText(String(db), left + pw + 4, top + (1 - (db + 90) / 90) * ph + 4)
        }
        c.textAlign = "center"; c.fillText(statusText, left + pw / 2, 16)
        if (outside) {
            c.textAlign = "right"; c.fillText("范围外曲线已裁切", w - (spectrum.length > 0 ? 44 : 4), 16)
        }
        clipped = outside
        flatLine = flat
    }

    function paintWaveform(c, w, h) {
        c.lineWidth = 1
        c.strokeStyle = editor.stroke
        for (let i = 1; i <= 9; ++i) { c.beginPath(); c.moveTo(w * i / 10, 0); c.lineTo(w * i / 10, h); c.stroke() }
        for (let i = 1; i <= 6; ++i) { c.beginPath(); c.moveTo(0, h * i / 7); c.lineTo(w, h * i / 7); c.stroke() }
        const wave = live && Array.isArray(telemetry.waveform) ? telemetry.waveform : []
        if (wave.length > 1) {
            c.beginPath()
            for (let i = 0; i < wave.length; ++i) {
                const px = i * w / (wave.length - 1), py = h / 2 - Number(wave[i]) * 0.43 * h
                if (i === 0) c.moveTo(px, py); else c.lineTo(px, py)
            }
            c.lineWidth = 2; c.strokeStyle = editor.muted; c.stroke()
        }
        const ty = h * (-threshold / 60)
        c.beginPath(); c.moveTo(0, ty); c.lineTo(w, ty); c.lineWidth = 2; c.strokeStyle = editor.accent; c.stroke()
        c.font = "12px sans-serif"; c.fillStyle = editor.accent; c.textAlign = "left"
        c.fillText(threshold.toFixed(1) + " dB", 12, Math.max(17, ty - 7))
        const history = reductionHistory
        if (live && history.length >= 2) {
            c.beginPath()
            for (let i = 0; i < history.length; ++i) {
                const px = 0.72 * w + (0.26 * w) * i / (history.length - 1)
                const py = 12 + Math.min(24, Number(history[i])) * 0.3 * h / 24
                if (i === 0) c.moveTo(px, py); else c.lineTo(px, py)
            }
            c.strokeStyle = editor.accent; c.stroke()
        }
        if (!live) {
            c.fillStyle = editor.muted; c.textAlign = "center"
            c.fillText("暂无实时波形 / 增益衰减数据", w / 2, h / 2)
        }
    }

    Canvas {
        id: surface
        objectName: "fxPlotCanvas"
        anchors.fill: parent
        onPaint: {
            const c = getContext("2d")
            c.reset()
            plot.paintCount += 1
            if (plot.kind === "frequency")
                plot.paintFrequency(c, width, height)
            else
                plot.paintWaveform(c, width, height)
        }
    }
    function repaint() { if (visible) surface.requestPaint() }
    onTelemetryChanged: repaint()
    onReductionHistoryChanged: repaint()
    onThresholdChanged: repaint()
    onShowSpectrumChanged: repaint()
    onLightChanged: repaint()
    onMinimumHzChanged: repaint()
    onMaximumHzChanged: repaint()
    onMinimumDbChanged: repaint()
    onMaximumDbChanged: repaint()
    onBandColorsChanged: repaint()
    onSelectedBandChanged: repaint()
    onKindChanged: repaint()
    onVisibleChanged: repaint()
    onWidthChanged: repaint()
    onHeightChanged: repaint()
    Connections {
        target: plot.editor
        ignoreUnknownSignals: true
        function onAccentChanged() { plot.repaint() }
    }
}
