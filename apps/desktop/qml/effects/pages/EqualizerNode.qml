import QtQuick
import QtQuick.Controls.Basic as Controls
import "../controls"
import "EqualizerRules.js" as Rules

// One band's node on an equaliser's response plot. It follows the pointer through a passive
// tracker, so a pop-up that takes the exclusive grab while forwarding moves does not end the drag;
// only a real cancel drops it.
Rectangle {
    id: node

    required property var panel
    required property int band
    required property var plot
    readonly property var editor: panel.editor
    readonly property int type: Number(editor.value("eqType", band))
    readonly property bool gainType: Rules.hasGain(type)
    readonly property real storedHz: Number(editor.value("eqHz", band))
    readonly property real storedDb: gainType ? Number(editor.value("eqDb", band)) : 0
    readonly property bool bandOn: editor.value("eqBandEnabled", band) === true
    readonly property bool selected: panel.selectedBand === band
    property bool previewing: false
    property real previewHz: 0
    property real previewDb: 0
    property var lastHz: null
    property var lastDb: null
    property string stamp: ""
    property bool moved: false
    property point pressPoint: Qt.point(0, 0)
    // Where in the node the pointer took hold of it, so that the node moves with the pointer
    // without first jumping under it.
    property point grabOffset: Qt.point(0, 0)
    property bool canceled: false
    readonly property real shownHz: previewing ? previewHz : storedHz
    readonly property real shownDb: previewing ? previewDb : storedDb
    readonly property bool usable: editor.editable === true && visible && editor.visible !== false

    objectName: panel.nodePrefix + band
    visible: isFinite(storedHz)
    width: 24
    height: 24
    radius: 12
    x: plot.xOfHz(shownHz) - width / 2
    y: plot.yOfDb(isFinite(shownDb) ? shownDb : 0) - height / 2
    z: selected ? 3 : 2
    color: panel.bandColors[band % panel.bandColors.length]
    opacity: bandOn ? 1 : 0.5
    border.width: selected || activeFocus ? 2 : 0
    border.color: editor.ink
    activeFocusOnTab: true
    Accessible.role: Accessible.Slider
    Accessible.name: "均衡频段 " + (band + 1)

    Text {
        anchors.centerIn: parent
        text: String(node.band + 1)
        color: node.band === 0 ? "#e9d7ff" : "#17202b"
        font.pixelSize: 12
        font.bold: true
    }
    Controls.ToolTip {
        visible: node.previewing || hover.hovered
        text: Math.round(node.shownHz) + " Hz" + (node.gainType ? " · " + node.shownDb.toFixed(1) + " dB" : "")
    }
    HoverHandler { id: hover }

    // The preview under `scene` (a point in scene coordinates).
    function follow(scene) {
        const pointer = plot.mapFromItem(null, scene.x, scene.y)
        const at = Qt.point(pointer.x - grabOffset.x, pointer.y - grabOffset.y)
        previewHz = plot.hzAtX(at.x)
        previewDb = gainType ? plot.dbAtY(at.y) : 0
    }
    function submit() {
        if (!previewing || stamp !== editor.editContext)
            return
        panel.commitNode(band, previewHz, previewDb, lastHz, lastDb)
        lastHz = Math.round(Math.min(panel.maximumHz, Math.max(20, previewHz)))
        lastDb = Math.round(Math.min(18, Math.max(-18, previewDb)) * 10) / 10
    }
    function begin(scene) {
        panel.selectedBand = band
        forceActiveFocus()
        previewHz = storedHz
        previewDb = storedDb
        lastHz = storedHz
        lastDb = storedDb
        stamp = editor.editContext
        moved = false
        canceled = false
        pressPoint = scene
        const pointer = plot.mapFromItem(null, scene.x, scene.y)
        grabOffset = Qt.point(pointer.x - plot.xOfHz(storedHz), pointer.y - plot.yOfDb(storedDb))
        previewing = true
    }
    function move(scene) {
        if (!previewing || (scene.x === pressPoint.x && scene.y === pressPoint.y))
            return
        moved = true
        follow(scene)
        gate.submitLatest()
    }
    function release(scene) {
        if (previewing && moved && !canceled && usable && stamp === editor.editContext) {
            follow(scene)
            gate.cancel()
            submit()
        }
        discard()
    }
    function discard() {
        gate.cancel()
        previewing = false
        moved = false
        stamp = ""
    }
    onUsableChanged: if (!usable) discard()
    Connections {
        target: node.editor
        ignoreUnknownSignals: true
        function onClosed() { node.discard() }
        function onEditContextChanged() { node.discard() }
    }

    FxEditThrottle {
        id: gate
        busy: !!node.editor.pendingRequest
        onDelivered: node.submit()
    }
    PointHandler {
        id: tracker
        acceptedButtons: Qt.LeftButton
        enabled: node.usable
        property point lastScene: Qt.point(0, 0)
        onActiveChanged: {
            if (active) {
                lastScene = point.scenePressPosition
                node.begin(point.scenePressPosition)
            } else {
                node.release(lastScene)
            }
        }
        onPointChanged: {
            if (active) {
                lastScene = point.scenePosition
                node.move(point.scenePosition)
            }
        }
        onCanceled: node.canceled = true
    }

    Keys.onPressed: event => {
        const horizontal = event.key === Qt.Key_Left || event.key === Qt.Key_Right
        const vertical = event.key === Qt.Key_Up || event.key === Qt.Key_Down
        if (!horizontal && !vertical)
            return
        event.accepted = true
        if (!usable || (vertical && !gainType))
            return
        const fine = (event.modifiers & Qt.ShiftModifier) !== 0
        const hz = storedHz + (horizontal ? (event.key === Qt.Key_Right ? 1 : -1) * (fine ? 1 : 10) : 0)
        const db = storedDb + (vertical ? (event.key === Qt.Key_Up ? 0.1 : -0.1) : 0)
        panel.commitNode(band, hz, db)
    }
    onActiveFocusChanged: if (activeFocus) panel.selectedBand = band
}
