import QtQuick
import "../controls"

// A waveform or envelope view: input ("before") and output ("after") on one centre line or in two
// rows, scaled up automatically for quiet signals, or a scrolling envelope in 256 fixed cells.
Rectangle {
    id: view

    required property var editor
    property bool compact: false
    property string caption: ""
    property string description: ""
    property var samples: []
    property var inputSamples: []
    property var envelope: []
    property var inputEnvelope: []
    property bool online: false
    property bool signalPresent: true
    property real maximumDisplayScale: 32
    property bool scrollingEnvelope: false
    property real envelopeDisplayScale: 4
    readonly property int envelopeCapacity: 256
    property color tint: editor.accent
    property bool splitRows: false
    property bool showGrid: false
    property bool showCenterLine: true
    property bool fillWaveform: false

    readonly property bool hasEnvelope: listOf(envelope).length > 0 || listOf(inputEnvelope).length > 0
    readonly property bool hasSamples: listOf(samples).length >= 2 || listOf(inputSamples).length >= 2
    readonly property real displayScale: scaleNow()
    readonly property bool statusVisible: !online || !signalPresent || (!hasEnvelope && !hasSamples)
    readonly property string statusText: !online && editor.telemetryStatus ? editor.telemetryStatus
                                        : editor.host && editor.host.v("running", false) === true ? "等待输入" : "音频未运行"
    readonly property real insetLeft: compact ? 12 : splitRows ? 36 : 12
    readonly property real insetTop: compact ? 4 : caption !== "" ? 30 : 12
    readonly property real insetBottom: compact ? 4 : description !== "" ? 30 : 12
    readonly property alias canvas: surface

    color: compact ? "transparent" : editor.light === true ? editor.raised : "#101112"
    radius: 4
    border.width: compact ? 0 : 1
    border.color: editor.stroke

    function listOf(value) { return Array.isArray(value) ? value : [] }
    function finite(value) { const n = Number(value); return isFinite(n) ? n : 0 }
    function scaleNow() {
        if (!online || !signalPresent || (!hasEnvelope && !hasSamples))
            return 1
        if (scrollingEnvelope)
            return envelopeDisplayScale
        let peak = 0
        const visit = v => { const n = Math.abs(Number(v)); if (isFinite(n)) peak = Math.max(peak, n) }
        if (hasEnvelope) {
            for (const bin of listOf(envelope).concat(listOf(inputEnvelope))) {
                if (Array.isArray(bin)) { visit(bin[0]); visit(bin[1]) }
            }
        } else {
            for (const s of listOf(samples).concat(listOf(inputSamples))) visit(s)
        }
        return peak === 0 ? 1 : Math.min(maximumDisplayScale, Math.max(1, 0.8 / peak))
    }
    // The next envelope scale after `scale`: 1, 4, 8, 32, 128, then 1 again.
    function nextEnvelopeScale(scale) {
        const steps = [1, 4, 8, 32, 128]
        const at = steps.indexOf(scale)
        return at < 0 || at === steps.length - 1 ? 1 : steps[at + 1]
    }
    // The cell of bin `index` among `count` bins of a scrolling envelope: the newest at the right.
    function envelopeCell(index, count) {
        const shown = Math.min(count, envelopeCapacity)
        return envelopeCapacity - shown + (index - (count - shown))
    }
    function scaled(v) { return Math.max(-1, Math.min(1, finite(v) * displayScale)) }

    function drawRow(c, w, data, bins, centre, amplitude, colour) {
        c.strokeStyle = colour
        c.fillStyle = colour
        if (bins.length > 0) {
            if (scrollingEnvelope) {
                const cell = w / envelopeCapacity
                const first = Math.max(0, bins.length - envelopeCapacity)
                if (fillWaveform) {
                    const half = Math.min(0.75, cell / 2)
                    c.beginPath()
                    for (let i = first; i < bins.length; ++i) {
                        const cx = (envelopeCell(i, bins.length) + 0.5) * cell
                        const hy = centre - scaled(bins[i][1]) * amplitude
                        if (i === first) c.moveTo(cx - half, hy); else c.lineTo(cx - half, hy)
                        c.lineTo(cx + half, hy)
                    }
                    for (let i = bins.length - 1; i >= first; --i) {
                        const cx = (envelopeCell(i, bins.length) + 0.5) * cell
                        const ly = centre - scaled(bins[i][0]) * amplitude
                        c.lineTo(cx + half, ly); c.lineTo(cx - half, ly)
                    }
                    c.closePath()
                    c.globalAlpha = 0.85; c.fill(); c.globalAlpha = 1
                }
                c.lineWidth = Math.max(1, 0.7 * cell)
                for (let i = first; i < bins.length; ++i) {
                    const cx = (envelopeCell(i, bins.length) + 0.5) * cell
                    const low = scaled(bins[i][0]), high = scaled(bins[i][1])
                    c.beginPath()
                    if (low === high) {
                        c.lineWidth = 1
                        const stub = fillWaveform ? cell / 2 : 0.5
                        c.moveTo(cx - stub, centre - low * amplitude); c.lineTo(cx + stub, centre - low * amplitude)
                        c.stroke()
                        c.lineWidth = Math.max(1, 0.7 * cell)
                    } else {
                        c.moveTo(cx, centre - low * amplitude); c.lineTo(cx, centre - high * amplitude); c.stroke()
                    }
                }
                return
            }
            c.beginPath()
            for (let i = 0; i < bins.length; ++i) {
                const cx = (i + 0.5) * w / bins.length
                if (i === 0) c.moveTo(cx, centre - scaled(bins[i][1]) * amplitude); else c.lineTo(cx, centre - scaled(bins[i][1]) * amplitude)
            }
            for (let i = bins.length - 1; i >= 0; --i)
                c.lineTo((i + 0.5) * w / bins.length, centre - scaled(bins[i][0]) * amplitude)
            c.closePath()
            c.lineWidth = 1; c.stroke()
            c.globalAlpha = 0.4; c.fill(); c.globalAlpha = 1
            return
        }
        if (data.length < 2)
            return
        c.beginPath()
        for (let i = 0; i < data.length; ++i) {
            const px = i * w / (data.length - 1), py = centre - scaled(data[i]) * amplitude
            if (i === 0) c.moveTo(px, py); else c.lineTo(px, py)
        }
        if (fillWaveform) {
            c.lineTo(w, centre); c.lineTo(0, centre); c.closePath()
            c.globalAlpha = 0.3; c.fill(); c.globalAlpha = 1
        }
        c.lineWidth = 1; c.stroke()
    }

    Canvas {
        id: surface
        objectName: "fxWaveformCanvas"
        x: view.insetLeft
        y: view.insetTop
        width: view.width - view.insetLeft - 12
        height: view.height - view.insetTop - view.insetBottom
        readonly property string signature: JSON.stringify([view.samples, view.inputSamples, view.envelope, view.inputEnvelope,
                                                            view.online, view.signalPresent, view.displayScale, view.scrollingEnvelope,
                                                            view.splitRows, view.showGrid, view.showCenterLine, view.fillWaveform,
                                                            String(view.tint), width, height, String(view.editor.muted),
                                                            String(view.editor.stroke)])
        onSignatureChanged: if (visible) requestPaint()
        onVisibleChanged: if (visible) requestPaint()
        onPaint: {
            const c = getContext("2d")
            c.reset()
            const w = width, h = height
            if (view.showGrid) {
                const muted = view.editor.muted
                c.strokeStyle = Qt.rgba(muted.r, muted.g, muted.b, 0.16)
                c.lineWidth = 1
                const gap = Math.max(24, w / 16)
                for (let gx = gap; gx < w; gx += gap) {
                    for (let gy = 0; gy < h; gy += 5) {
                        c.beginPath(); c.moveTo(gx, gy); c.lineTo(gx, Math.min(h, gy + 2)); c.stroke()
                    }
                }
            }
            if (view.showCenterLine) {
                c.strokeStyle = view.editor.stroke; c.lineWidth = 1
                const lines = view.splitRows ? [0.25 * h, 0.75 * h] : [h / 2]
                for (const ly of lines) { c.beginPath(); c.moveTo(0, ly); c.lineTo(w, ly); c.stroke() }
            }
            if (view.splitRows) {
                c.strokeStyle = view.editor.stroke
                c.beginPath(); c.moveTo(0, h / 2); c.lineTo(w, h / 2); c.stroke()
            }
            if (!view.online)
                return
            const muted = view.editor.muted
            const before = Qt.rgba(muted.r, muted.g, muted.b, 0.7)
            const inputCentre = view.splitRows ? 0.25 * h : h / 2
            const outputCentre = view.splitRows ? 0.75 * h : h / 2
            const amplitude = view.splitRows ? 0.23 * h : 0.48 * h
            view.drawRow(c, w, view.listOf(view.inputSamples), view.listOf(view.inputEnvelope), inputCentre, amplitude, before)
            view.drawRow(c, w, view.listOf(view.samples), view.listOf(view.envelope), outputCentre, amplitude, view.tint)
        }
    }

    Text {
        visible: view.splitRows
        x: 10; y: surface.y + 0.25 * surface.height - height / 2
        text: "前"; color: view.editor.muted; font.pixelSize: 12
    }
    Text {
        visible: view.splitRows
        x: 10; y: surface.y + 0.75 * surface.height - height / 2
        text: "后"; color: view.tint; font.pixelSize: 12
    }
    Text {
        visible: view.caption !== ""
        x: 12; y: 8
        text: view.caption; textFormat: Text.PlainText; color: view.editor.ink; font.pixelSize: 14
    }
    Text {
        visible: view.description !== ""
        x: 12; anchors.bottom: parent.bottom; anchors.bottomMargin: 8
        text: view.description; textFormat: Text.PlainText; color: view.editor.muted; font.pixelSize: 14
    }
    Text {
        visible: !view.scrollingEnvelope && view.displayScale > 1
        anchors.right: parent.right; anchors.rightMargin: 12; y: 8
        text: "显示 ×" + view.displayScale.toFixed(1); color: view.editor.muted; font.pixelSize: 12
    }
    FxButton {
        objectName: "waveformDisplayScale"
        visible: view.scrollingEnvelope
        paletteHost: view.editor
        flat: true
        labelSize: 11
        height: 20
        implicitHeight: 20
        anchors.right: parent.right; anchors.rightMargin: 8; y: 4
        text: "显示 ×" + view.envelopeDisplayScale
        Accessible.name: "波形显示放大倍数，不改变音频"
        onClicked: view.envelopeDisplayScale = view.nextEnvelopeScale(view.envelopeDisplayScale)
    }
    Text {
        objectName: "waveformStatus"
        visible: view.statusVisible
        anchors.centerIn: parent
        text: view.statusText
        textFormat: Text.PlainText
        color: view.editor.muted
        font.pixelSize: 14
    }
}
