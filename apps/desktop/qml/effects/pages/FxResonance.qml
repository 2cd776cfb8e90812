import QtQuick
import "../../theme"
import "../controls"

// The resonance suppressor's page: the live spectrum with the sensitivity and reduction curves
// from 20 Hz to 20 kHz, up to eight draggable detection nodes, and the strength, sharpness and mix
// knobs. A node drag shows on its marker only and commits once on release.
Item {
    id: page

    required property var editor
    property int selectedNode: 0
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property var nodes: Array.isArray(editor.value("nodes", -1)) ? editor.value("nodes", -1) : []
    readonly property var nodeColors: ["#8a9dac", "#f7cb46", "#f46d76", "#29a9f2", "#a86dea", "#59d5e9", "#69d298", "#e19c61"]
    readonly property alias graph: graph

    implicitHeight: 440

    // The node edit: a copy of every node with `patch` merged into the selected one (the last when
    // the selection is past the end), committed as the whole array.
    function patchNode(patch) {
        if (nodes.length === 0 || editor.editable !== true || !visible || editor.visible === false)
            return
        const copy = nodes.map(node => Object.assign({}, node))
        const at = Math.min(selectedNode, copy.length - 1)
        copy[at] = Object.assign(copy[at], patch)
        editor.commit("nodes", copy, -1)
    }

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        Rectangle {
            width: parent.width
            height: parent.height - 124 - parent.spacing
            radius: 6
            color: page.editor.light ? page.editor.raised : "#101112"
            border.width: 1
            border.color: page.editor.stroke
            Item {
                id: graph
                objectName: "fxResonanceGraph"
                anchors.fill: parent
                anchors.margins: 8
                function xOf(hz) { return Math.log(Math.max(20, Math.min(20000, hz)) / 20) / Math.log(1000) * width }
                function yOfSensitivity(db) { return (12 - db) / 30 * height }
                function hzAt(x) { return 20 * Math.pow(1000, Math.min(1, Math.max(0, x / width))) }
                function sensitivityAt(y) { return Math.min(12, Math.max(-12, 12 - 30 * y / height)) }
                Canvas {
                    id: curves
                    anchors.fill: parent
                    onPaint: {
                        const c = getContext("2d")
                        c.reset()
                        const w = width, h = height, t = page.telemetry
                        c.lineWidth = 1
                        c.strokeStyle = page.editor.stroke
                        for (const hz of [20, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 20000]) {
                            c.beginPath(); c.moveTo(graph.xOf(hz), 0); c.lineTo(graph.xOf(hz), h); c.stroke()
                        }
                        for (let i = 1; i < 5; ++i) { c.beginPath(); c.moveTo(0, i * h / 5); c.lineTo(w, i * h / 5); c.stroke() }
                        const grid = Array.isArray(t.frequencyHz) ? t.frequencyHz : []
                        const curve = (values, y, colour, width) => {
                            if (!Array.isArray(values) || values.length !== grid.length || grid.length < 2)
                                return
                            c.beginPath()
                            for (let i = 0; i < grid.length; ++i) {
                                if (i === 0) c.moveTo(graph.xOf(grid[i]), y(values[i])); else c.lineTo(graph.xOf(grid[i]), y(values[i]))
                            }
                            c.lineWidth = width
                            c.strokeStyle = colour
                            c.stroke()
                        }
                        if (page.live)
                            curve(t.spectrumDb, db => h - Math.min(1, Math.max(0, (db + 90) / 90)) * h, page.editor.muted, 1)
                        curve(t.sensitivityDb, graph.yOfSensitivity, page.editor.accent, 2)
                        if (page.live)
                            curve(t.reductionCurveDb, graph.yOfSensitivity, "#ef7d87", 2)
                    }
                    Connections {
                        target: page
                        function onTelemetryChanged() { curves.requestPaint() }
                    }
                    onWidthChanged: requestPaint()
                    onHeightChanged: requestPaint()
                }
                Text {
                    objectName: "fxResonanceWaiting"
                    visible: !page.live
                    anchors.centerIn: parent
                    text: "暂无实时频谱"
                    color: page.editor.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Repeater {
                    model: Math.min(8, page.nodes.length)
                    Rectangle {
                        id: marker
                        required property int index
                        readonly property var node: page.nodes[index] || {}
                        property bool dragging: false
                        property real dragHz: 0
                        property real dragDb: 0
                        property string stamp: ""
                        readonly property real shownHz: dragging ? dragHz : Number(node.frequencyHz)
                        readonly property real shownDb: dragging ? dragDb : Number(node.sensitivityDb)
                        objectName: "fxResonancePoint_" + index
                        visible: node.enabled !== false
                        width: 18
                        height: 18
                        radius: 9
                        x: Math.min(graph.width - width, Math.max(0, graph.xOf(shownHz) - width / 2))
                        y: Math.min(graph.height - height, Math.max(0, graph.yOfSensitivity(shownDb) - height / 2))
                        color: page.nodeColors[index]
                        border.width: page.selectedNode === index ? 2 : 0
                        border.color: page.editor.ink
                        activeFocusOnTab: true
                        Accessible.name: "检测节点 " + (index + 1)
                        MouseArea {
                            anchors.fill: parent
                            enabled: page.editor.editable === true
                            preventStealing: true
                            onPressed: mouse => {
                                marker.stamp = page.editor.editContext
                                page.selectedNode = marker.index
                                marker.forceActiveFocus()
                                marker.dragHz = Number(marker.node.frequencyHz)
                                marker.dragDb = Number(marker.node.sensitivityDb)
                                marker.dragging = true
                            }
                            onPositionChanged: mouse => {
                                if (!marker.dragging)
                                    return
                                const at = mapToItem(graph, mouse.x, mouse.y)
                                marker.dragHz = graph.hzAt(at.x)
                                marker.dragDb = graph.sensitivityAt(at.y)
                            }
                            onReleased: {
                                const current = marker.dragging && marker.stamp === page.editor.editContext && page.selectedNode === marker.index
                                const hz = marker.dragHz, db = marker.dragDb
                                marker.dragging = false
                                if (current)
                                    page.patchNode({ frequencyHz: hz, sensitivityDb: db })
                            }
                            onCanceled: marker.dragging = false
                        }
                        Keys.onPressed: event => {
                            const horizontal = event.key === Qt.Key_Left || event.key === Qt.Key_Right
                            const vertical = event.key === Qt.Key_Up || event.key === Qt.Key_Down
                            if (!horizontal && !vertical)
                                return
                            event.accepted = true
                            if (page.editor.editable !== true)
                                return
                            page.selectedNode = index
                            if (horizontal) {
                                const step = (event.modifiers & Qt.ShiftModifier) ? 1 : 10
                                const hz = Number(node.frequencyHz) + (event.key === Qt.Key_Right ? step : -step)
                                page.patchNode({ frequencyHz: Math.min(20000, Math.max(20, hz)) })
                            } else {
                                const db = Number(node.sensitivityDb) + (event.key === Qt.Key_Up ? 0.1 : -0.1)
                                page.patchNode({ sensitivityDb: Math.min(12, Math.max(-12, Math.round(db * 10) / 10)) })
                            }
                        }
                    }
                }
            }
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "strength", caption: "抑制强度", unit: "", from: 0, to: 10, step: 0.1 },
                { parameter: "sharpness", caption: "锐度", unit: "", from: 1, to: 10, step: 0.1 },
                { parameter: "wet", caption: "混合", unit: "%", from: 0, to: 100, step: 1, scale: 100 }
            ]
        }
    }
}
