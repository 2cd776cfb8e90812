import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../controls"
import "../displays"
import "OssPresentation.js" as Presentation

// The module equaliser's page: the response plot with one handle per band, dragged on the plot;
// the band buttons, the selected band's parameters and, behind a button, the global ones.
// A drag previews under the pointer and keeps only its newest point while an edit is in flight.
Item {
    id: page
    objectName: "ossEqPage"

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property var baseColours: ["#00b8ff", "#73d5b2", "#e99abb", "#e5bd61", "#b294e9", "#6fc5cb", "#e7ae82", "#89a4ed"]
    readonly property var bandColours: baseColours.map(c => editor.light === true ? Qt.darker(c, 1.25) : Qt.color(c))
    readonly property var bandPrefixes: ["ft_", "fm_", "s_", "f_", "g_", "q_", "w_", "xs_", "xm_"]
    readonly property var globalIds: globalParameters()
    property int selectedBand: 0
    property bool globalsOpen: false
    readonly property alias plot: response
    readonly property alias gesture: drag

    implicitHeight: 570

    function descriptor(id) { return Presentation.descriptorOf(editor.catalog, id) }
    function stored(id) { return descriptor(id) ? Number(editor.value(id, -1)) : NaN }
    function bandOn(band) { return stored("ft_" + band) > 0 }
    function globalParameters() {
        const catalog = editor.catalog
        const order = catalog && Array.isArray(catalog.parameterOrder) ? catalog.parameterOrder
                    : catalog && catalog.parameters ? Object.keys(catalog.parameters) : []
        return order.filter(id => { const d = descriptor(id); return d && d.visible !== false && !/_[0-7]$/.test(id) })
    }
    // Where a band's handle sits: its preview while this page's gesture holds one, else the confirmed value.
    function bandPoint(band) {
        const preview = drag.preview[band]
        const hz = preview ? preview.f : stored("f_" + band)
        const gain = preview ? preview.g : stored("g_" + band)
        return { hz: hz, db: 20 * Math.log10(Math.max(0.0001, isFinite(gain) ? gain : 1)) }
    }
    function handleCentre(band) {
        const p = bandPoint(band)
        return { x: response.x + response.xOfHz(p.hz), y: response.y + response.yOfDb(p.db) }
    }

    // The point drag: the band under a press, its preview, the queued patch and the last one sent.
    QtObject {
        id: drag
        property int band: -1
        property string context: ""
        property real pressX: 0
        property real pressY: 0
        property bool dragging: false
        property bool moved: false
        property var preview: ({})
        property var queued: null
        property string lastSubmitted: ""
        property bool submitting: false
        readonly property alias submitTimer: submitTimer
        readonly property alias settleTimer: settleTimer

        function current() { return context === String(page.editor.editContext) && page.editor.visible !== false && page.editor.editable === true }
        function cancel() {
            submitTimer.stop()
            settleTimer.stop()
            preview = ({})
            queued = null
            lastSubmitted = ""
            dragging = false
            moved = false
            band = -1
        }
        // The band whose handle centre lies nearest to the point, within 19 px, or -1.
        function bandAt(x, y) {
            let best = -1, bestDistance = 361
            for (let b = 0; b < 8; ++b) {
                const hz = page.bandPoint(b).hz
                if (!isFinite(hz) || hz === 0)
                    continue
                const c = page.handleCentre(b)
                const distance = (c.x - x) * (c.x - x) + (c.y - y) * (c.y - y)
                if (distance < bestDistance) {
                    best = b
                    bestDistance = distance
                }
            }
            return best
        }
        function press(x, y) {
            if (page.editor.editable !== true)
                return false
            const found = bandAt(x, y)
            if (found < 0)
                return false
            // An earlier gesture's queued drop may still wait for its acknowledgement: keep it.
            submitTimer.stop()
            settleTimer.stop()
            band = found
            page.selectedBand = found
            context = String(page.editor.editContext)
            pressX = x
            pressY = y
            moved = false
            dragging = true
            return true
        }
        function move(x, y) {
            if (!dragging)
                return
            if (!moved && Math.abs(x - pressX) <= 1 && Math.abs(y - pressY) <= 1)
                return
            moved = true
            update(x, y)
        }
        function update(x, y) {
            if (!current()) {
                cancel()
                return
            }
            const fd = page.descriptor("f_" + band), gd = page.descriptor("g_" + band)
            if (!fd || !gd)
                return
            const hz = Math.min(Number(fd.max), Math.max(Number(fd.min), response.hzAtX(x - response.x)))
            const gain = Math.min(Number(gd.max), Math.max(Number(gd.min), Math.pow(10, response.dbAtY(y - response.y) / 20)))
            const nextPreview = Object.assign({}, preview)
            nextPreview[band] = { f: hz, g: gain }
            preview = nextPreview
            const patch = Object.assign({}, queued || {})
            patch["f_" + band] = hz
            patch["g_" + band] = gain
            if (page.descriptor("ft_" + band) && page.stored("ft_" + band) === 0)
                patch["ft_" + band] = 1
            queued = patch
            if (!submitTimer.running) {
                submitTimer.start()
                submit()
            }
        }
        function submit() {
            if (!current()) {
                cancel()
                return
            }
            if (queued === null)
                return
            const pending = page.editor.pendingRequest
            if (typeof pending === "number" && pending > 0)
                return
            const patch = queued
            queued = null
            const text = JSON.stringify(patch)
            if (text !== lastSubmitted) {
                lastSubmitted = text
                submitting = true
                page.editor.patchParameters(patch)
                submitting = false
            }
            if (!dragging)
                settleTimer.restart()
        }
        function release(x, y) {
            if (!dragging)
                return
            if (moved)
                update(x, y)
            dragging = false
            submitTimer.stop()
            submit()
            if (queued === null && Object.keys(preview).length > 0)
                settleTimer.restart()
        }
    }
    Timer {
        id: submitTimer
        interval: 16
        onTriggered: drag.submit()
    }
    Timer {
        id: settleTimer
        interval: 2000
        onTriggered: drag.cancel()
    }
    Connections {
        target: page.editor
        ignoreUnknownSignals: true
        function onPendingRequestChanged() {
            const pending = page.editor.pendingRequest
            if (!(typeof pending === "number" && pending > 0) && drag.queued !== null && !submitTimer.running)
                submitTimer.start()
        }
        function onDefaultsRequested() { drag.cancel() }
        function onParametersEditRequested(parameters) { if (!drag.submitting) drag.cancel() }
        function onEditContextChanged() { drag.cancel() }
        function onVisibleChanged() { if (page.editor.visible === false) drag.cancel() }
        function onClosed() { drag.cancel() }
    }
    onVisibleChanged: if (!visible) drag.cancel()

    FxPlot {
        id: response
        objectName: "ossEqResponse"
        editor: page.editor
        kind: "frequency"
        x: 0
        y: 0
        width: page.width - 2 * (62 + 8)
        height: 230
        bandColors: page.bandColours
        selectedBand: page.selectedBand
    }
    Repeater {
        model: 8
        Rectangle {
            required property int index
            objectName: "ossEqHandle_" + index
            readonly property var centre: page.handleCentre(index)
            visible: isFinite(centre.x) && isFinite(centre.y) && !!page.descriptor("f_" + index)
            x: centre.x - 12
            y: centre.y - 12
            width: 24
            height: 24
            radius: 12
            color: page.bandColours[index]
            opacity: page.bandOn(index) ? 1 : 0.5
            border.width: index === page.selectedBand ? 2 : 0
            border.color: page.editor.ink
            Text {
                anchors.centerIn: parent
                text: String(index + 1)
                color: "#111318"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: true
            }
        }
    }
    MouseArea {
        objectName: "ossEqGesture"
        x: response.x
        y: response.y
        width: response.width
        height: response.height
        enabled: page.editor.editable === true
        preventStealing: true
        onPressed: mouse => { mouse.accepted = drag.press(mouse.x + x, mouse.y + y) }
        onPositionChanged: mouse => drag.move(mouse.x + x, mouse.y + y)
        onReleased: mouse => drag.release(mouse.x + x, mouse.y + y)
        onCanceled: drag.cancel()
    }
    Row {
        x: response.x + response.width + 8
        y: 0
        height: response.height
        spacing: 8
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
    }

    Flickable {
        id: bandControls
        objectName: "ossEqBandControls"
        x: 0
        y: 240
        width: page.width
        height: page.height - y - 8
        contentWidth: width
        contentHeight: controlsColumn.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar { policy: controlsColumn.height > bandControls.height + 1 ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff }
        Column {
            id: controlsColumn
            width: parent.width
            spacing: 8
            Row {
                spacing: 6
                Repeater {
                    model: 8
                    Controls.Button {
                        required property int index
                        objectName: "ossEqBand_" + index
                        text: "频段 " + (index + 1)
                        opacity: page.bandOn(index) ? 1 : 0.5
                        implicitHeight: 28
                        onClicked: page.selectedBand = index
                        contentItem: Text {
                            text: parent.text
                            color: page.editor.ink
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 4
                            color: Qt.rgba(page.bandColours[index].r, page.bandColours[index].g, page.bandColours[index].b, 0.28)
                            border.width: index === page.selectedBand ? 2 : 1
                            border.color: index === page.selectedBand ? page.editor.ink : page.bandColours[index]
                        }
                    }
                }
            }
            Grid {
                objectName: "ossEqBandGrid"
                columns: Math.max(4, Math.floor(controlsColumn.width / 120))
                Repeater {
                    model: page.bandPrefixes.map(prefix => prefix + page.selectedBand).filter(id => !!page.descriptor(id))
                    FxOssParameter {
                        required property string modelData
                        editor: page.editor
                        parameter: modelData
                        accent: page.bandColours[page.selectedBand]
                        width: controlsColumn.width / Math.max(4, Math.floor(controlsColumn.width / 120))
                        height: 146
                    }
                }
            }
            FxButton {
                objectName: "ossMoreParameters"
                paletteHost: page.editor
                visible: page.globalIds.length > 0
                text: page.globalsOpen ? "收起信号与频谱设置" : "信号与频谱设置"
                onClicked: page.globalsOpen = !page.globalsOpen
            }
            Grid {
                objectName: "ossEqGlobalGrid"
                visible: page.globalsOpen
                columns: Math.max(4, Math.floor(controlsColumn.width / 120))
                Repeater {
                    model: page.globalsOpen ? page.globalIds : []
                    FxOssParameter {
                        required property string modelData
                        editor: page.editor
                        parameter: modelData
                        width: controlsColumn.width / Math.max(4, Math.floor(controlsColumn.width / 120))
                        height: 146
                    }
                }
            }
        }
    }
}
