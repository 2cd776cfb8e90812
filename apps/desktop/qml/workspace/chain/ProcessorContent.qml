import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "ChainRules.js" as Rules

// The effect chain of the picker's owner: its rows (reordered by dragging a grip), the two buttons
// that open the library of built-in effects or plug-ins, and the status line. The channel dialog,
// the output-group dialog and the standalone picker host it.
Item {
    id: content

    property var picker: null
    property var host: null
    property var scan: null
    property bool showSourcePanel: false

    readonly property real rowHeight: 44
    readonly property real stride: rowHeight + 5
    // The frozen rows while a grip is dragged; else the picker's.
    property var dragRows: null
    property var gesture: null
    property bool dragging: false
    property bool landing: false
    property bool awaitingMove: false
    property int targetIndex: -1
    property point pointer: Qt.point(0, 0)
    readonly property alias list: effectList
    readonly property alias library: library
    readonly property alias rowMenu: rowMenu

    readonly property string statusText: {
        if (!picker)
            return ""
        if (picker.actionError !== "")
            return message(picker.actionError)
        if (picker.inFlight)
            return "正在更新效果链…"
        if (scan && Rules.text(scan.pluginScanError) !== "")
            return message(scan.pluginScanError)
        if (scan && scan.pluginScanBusy === true)
            return "正在扫描 VST3…"
        if (scan && scan.pluginScanAvailable === false)
            return "插件扫描暂不可用"
        return ""
    }
    readonly property bool statusError: picker !== null && (picker.actionError !== "" || (scan !== null && Rules.text(scan.pluginScanError) !== ""))

    function message(text) { return host && typeof host.userMessage === "function" ? host.userMessage(text) : text }

    // ---- Rows and scrolling ----

    property var rows: []
    function showRows() {
        const next = dragRows !== null ? dragRows : picker ? picker.entries : []
        if (next === rows)
            return
        const offset = effectList.contentY
        rows = next
        effectList.contentY = Math.max(0, Math.min(offset, effectList.contentHeight - effectList.height))
        scrollToPending()
    }
    function scrollToPending() {
        if (!picker || picker.pendingScrollId === "")
            return
        const at = rows.findIndex(row => row.effectId === picker.pendingScrollId)
        if (at < 0)
            return
        picker.pendingScrollId = ""
        effectList.positionViewAtIndex(at, ListView.Contain)
    }
    onDragRowsChanged: showRows()
    Connections {
        target: content.picker
        function onEntriesChanged() {
            if (content.gesture !== null && !content.landing)
                content.cancelDrag()
            content.showRows()
        }
        function onDragCancelRequested() { content.cancelDrag() }
        function onOwnerIdChanged() { rowMenu.close() }
        function onInFlightChanged() { if (!content.picker.inFlight && content.awaitingMove) content.endDrag() }
    }
    Connections {
        target: content.picker ? content.picker.requests : null
        function onEffectMoveEpochChanged() { content.cancelDrag() }
    }
    Component.onCompleted: showRows()

    // ---- Reordering ----

    function gestureCurrent() {
        if (!gesture || !picker || picker.ownerId !== gesture.ownerId || picker.ownerType !== gesture.ownerType)
            return false
        const live = picker.requests.effectMoveSnapshot(gesture.ownerType, gesture.ownerId)
        return live.epoch === gesture.snapshot.epoch && live.context === gesture.snapshot.context
            && JSON.stringify(live.ids) === JSON.stringify(gesture.snapshot.ids)
    }
    function beginDrag(row, scenePoint) {
        if (landing || awaitingMove || !picker || !picker.chainEditable)
            return
        const local = effectList.mapFromItem(null, scenePoint.x, scenePoint.y)
        dragRows = picker.entries
        gesture = { key: row.entry.key, catalogKey: row.entry.catalogKey, effectId: row.entry.effectId,
                    ownerType: picker.ownerType, ownerId: picker.ownerId,
                    snapshot: picker.requests.effectMoveSnapshot(picker.ownerType, picker.ownerId),
                    press: local, index: row.index, hotY: local.y + effectList.contentY - row.index * stride }
        targetIndex = row.index
        pointer = local
    }
    function moveDrag(scenePoint) {
        if (!gesture || landing)
            return
        if (!gestureCurrent()) {
            cancelDrag()
            return
        }
        const local = effectList.mapFromItem(null, scenePoint.x, scenePoint.y)
        pointer = local
        if (!dragging && Math.hypot(local.x - gesture.press.x, local.y - gesture.press.y) < 8)
            return
        dragging = true
        if (local.x < 0 || local.y < 0 || local.x > effectList.width || local.y > effectList.height) {
            targetIndex = -1
            return
        }
        const at = Math.floor((local.y + effectList.contentY - gesture.hotY + rowHeight / 2) / stride)
        targetIndex = Math.max(0, Math.min(rows.length - 1, at))
    }
    function finishDrag(scenePoint) {
        if (!gesture || landing)
            return
        if (!dragging || targetIndex < 0 || targetIndex === gesture.index || !gestureCurrent()) {
            cancelDrag()
            return
        }
        landing = true
        landingTimer.restart()
    }
    function land() {
        if (!gesture || !gestureCurrent()) {
            cancelDrag()
            return
        }
        const target = rows[targetIndex]
        const id = target ? picker.requests.moveChannelEffect(gesture.ownerType, gesture.ownerId, gesture.effectId,
                                                              target.effectId, gesture.snapshot) : 0
        if (!id)
            endDrag()
        else
            awaitingMove = true
    }
    function cancelDrag() {
        landingTimer.stop()
        endDrag()
    }
    function endDrag() {
        gesture = null
        dragging = false
        landing = false
        awaitingMove = false
        targetIndex = -1
        dragRows = null
    }
    // Where a row sits while another is dragged: rows between the source and the target make room.
    function rowShift(index) {
        if (!gesture || !dragging || targetIndex < 0 || index === gesture.index)
            return 0
        const from = gesture.index
        if (from < targetIndex && index > from && index <= targetIndex)
            return -stride
        if (from > targetIndex && index < from && index >= targetIndex)
            return stride
        return 0
    }
    function step(row, direction) {
        if (!picker || !picker.chainEditable)
            return 0
        const neighbour = picker.entries[row.index + direction]
        if (!neighbour)
            return 0
        return picker.requests.moveChannelEffect(picker.ownerType, picker.ownerId, row.entry.effectId, neighbour.effectId,
                                                 picker.requests.effectMoveSnapshot(picker.ownerType, picker.ownerId))
    }
    Timer {
        id: landingTimer
        interval: 190
        onTriggered: content.land()
    }
    Timer {
        interval: 35
        repeat: true
        running: content.dragging && !content.landing
        onTriggered: {
            const room = effectList.contentHeight - effectList.height
            if (content.pointer.y < 20 && effectList.contentY > 0)
                effectList.contentY = Math.max(0, effectList.contentY - 12)
            else if (content.pointer.y > effectList.height - 20 && effectList.contentY < room)
                effectList.contentY = Math.min(room, effectList.contentY + 12)
        }
    }

    ListView {
        id: effectList
        objectName: "effectCardList"
        x: content.showSourcePanel ? 184 + 28 : 0
        y: content.showSourcePanel ? 52 : 0
        width: parent.width - x - (content.showSourcePanel ? 16 : 0)
        height: footer.y - 8 - y
        clip: true
        spacing: 5
        cacheBuffer: 96
        reuseItems: true
        flickDeceleration: 2500
        maximumFlickVelocity: 2500
        boundsBehavior: Flickable.StopAtBounds
        model: content.rows
        delegate: EffectRow {
            id: rowItem
            picker: content.picker
            host: content.host
            listWidth: effectList.width
            dropTarget: content.dragging && content.targetIndex === index && content.gesture !== null && content.gesture.index !== index
            opacity: content.dragging && content.gesture !== null && content.gesture.index === index ? 0.25 : 1
            transform: Translate {
                y: content.rowShift(rowItem.index)
                Behavior on y { enabled: content.landing; NumberAnimation { duration: 80 } }
            }
            onGripPressed: (row, point) => content.beginDrag(row, point)
            onGripMoved: point => content.moveDrag(point)
            onGripReleased: point => content.finishDrag(point)
            onGripCancelled: content.cancelDrag()
            onStepRequested: (row, direction) => content.step(row, direction)
            onMenuRequested: (row, position) => rowMenu.openFor(row, position)
        }
        // The slot the dragged row lands in and the row itself following the pointer.
        Rectangle {
            objectName: "effectDropSlot"
            visible: content.dragging && content.targetIndex >= 0
            y: content.targetIndex * content.stride - effectList.contentY
            width: effectList.width
            height: content.rowHeight
            radius: 5
            color: Qt.rgba(Theme.cardSelected.r, Theme.cardSelected.g, Theme.cardSelected.b, 0.45)
            border.width: 1
            border.color: Theme.muted
            z: -1
        }
        Rectangle {
            objectName: "effectDragImage"
            visible: content.dragging
            readonly property real followY: content.gesture ? content.pointer.y - content.gesture.hotY + effectList.contentY - effectList.contentY : 0
            y: content.landing ? content.targetIndex * content.stride - effectList.contentY : followY
            Behavior on y { enabled: content.landing; NumberAnimation { duration: 100 } }
            width: effectList.width
            height: content.rowHeight
            radius: 5
            opacity: 0.65
            color: Theme.raised
            border.width: 1
            border.color: Theme.ink
            z: 10
            Text {
                x: 82
                anchors.verticalCenter: parent.verticalCenter
                text: content.gesture && content.rows[content.gesture.index] ? content.rows[content.gesture.index].name : ""
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
        }
    }

    Item {
        id: footer
        objectName: "effectPanelFooter"
        x: effectList.x
        width: effectList.width
        y: parent.height - height
        height: 31 + 6 + statusLine.height
        Row {
            id: buttonRow
            objectName: "effectLibraryButtons"
            width: parent.width
            spacing: 8
            Action {
                objectName: "effectAddBuiltin"
                width: (buttonRow.width - 8) / 2
                height: 31
                iconName: "plus"
                text: "效果器"
                Accessible.description: "添加内置效果器"
                onClicked: library.toggle("builtin")
            }
            Action {
                objectName: "effectAddPlugin"
                width: (buttonRow.width - 8) / 2
                height: 31
                iconName: "plus"
                text: "插件"
                Accessible.description: "添加 VST3 插件"
                onClicked: library.toggle("plugin")
            }
        }
        Text {
            id: statusLine
            objectName: "effectPanelStatus"
            y: 31 + 6
            width: parent.width
            height: 16
            text: content.statusText
            elide: Text.ElideRight
            color: content.statusError ? Theme.red : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
            font.bold: false
        }
    }

    EffectLibrary {
        id: library
        parent: content
        picker: content.picker
        host: content.host
        scan: content.scan
        buttons: buttonRow
    }

    Controls.Menu {
        id: rowMenu
        objectName: "effectRowMenu"
        property var row: null
        function openFor(target, position) {
            row = target
            const at = target.mapToItem(content, position.x, position.y)
            popup(content, at.x, at.y)
        }
        onVisibleChanged: if (content.host && typeof content.host.setEffectShortcutGate === "function")
                              content.host.setEffectShortcutGate(rowMenu, visible, false)
        Controls.MenuItem {
            objectName: "effectDuplicate"
            text: "复制到效果链"
            font.family: Theme.fontFamily
            enabled: rowMenu.row !== null && content.picker.chainEditable && !content.picker.addPending
                     && content.picker.canDuplicate(content.picker.owner, rowMenu.row.entry.effectId)
            onTriggered: content.picker.duplicateEffect(rowMenu.row.entry)
        }
    }
}
