import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import QtQuick.Dialogs as Dialogs
import "../components"
import "../theme"
import "nodes"
import "Levels.js" as Levels
import "nodes/NodeColors.js" as Colors
import "nodes/NodeGeometry.js" as Geometry
import "nodes/NodeGestures.js" as Gestures

// The node canvas of the mix page: input cards on the left, output cards on the right and one curve
// per enabled send between their ports. Dragging a port creates, moves or removes a send; a curve's
// midpoint opens its tools. Every change is a session edit; the canvas redraws from the next push.
FocusScope {
    id: view

    property var routing: null
    // The preview choice, for the ear on each output card.
    property var preview: null
    property bool connected: false
    property bool workspaceSilent: false
    // The platform the view draws for: "windows" uses the in-window colour picker.
    property string platformOs: Qt.platform.os
    // Another view's card drag, during which geometry waits as it does for this view's own.
    property bool externalCardDrag: false

    signal channelRequested(var channel)
    signal mixRequested(var mix)
    signal effectsRequested(var channel)
    // `anchor`: the button the picker opens beside.
    signal sourcePickerRequested(var anchor)

    readonly property var channels: routing ? routing.channels : []
    readonly property var mixes: routing ? routing.mixes : []
    readonly property var documentMixes: routing && Array.isArray(routing.session.mixes) ? routing.session.mixes : []
    readonly property var sends: routing && Array.isArray(routing.session.sends) ? routing.session.sends : []
    readonly property var meterFrame: routing ? routing.v("sessionMeters.frame", 0) : 0
    readonly property bool editable: routing !== null && routing.mutationsEnabled()
    readonly property var preferences: routing ? routing.preferences : null

    // Layout metrics.
    readonly property real rowHeight: 54
    readonly property real gap: 7
    readonly property real inputWidth: Geometry.inputColumnWidth(width)
    readonly property real outputWidth: Geometry.outputColumnWidth(width)
    readonly property real outputX: canvas.width - outputWidth - 12
    readonly property color mutedWireColor: Theme.light ? "#d6243f" : "#ff4058"

    // Geometry revision: every port point and curve end depends on it alone.
    property int cardRevision: 0
    property bool cardMotionPending: false
    readonly property bool cardDragging: inputReorder.dragging || mixReorder.dragging || externalCardDrag
    property alias nodeInputReorder: inputReorder
    property alias nodeMixReorder: mixReorder

    property string selectedCard: ""
    // The port drag: {atOutput, sendId, channelId, mixId} or null.
    property var connectionDrag: null
    property point dragStart: Qt.point(0, 0)
    property point dragEnd: Qt.point(0, 0)
    property point dragPointer: Qt.point(0, 0)
    property string hoveredInput: ""
    property string hoveredOutput: ""
    property string activeWireId: ""
    property string hoveredWireId: ""
    // Mutes this view asked for and the engine has not shown yet: send id -> {requestId, commitRevision}.
    property var pendingWireMutes: ({})
    property var restorePositions: ({})

    // The drawn connections: enabled sends whose channel and mix exist, per channel in card order,
    // then in document order.
    readonly property var wires: {
        const list = []
        for (const channel of channels) {
            for (const send of sends) {
                if (!send || send.channelId !== channel.id || send.enabled === false)
                    continue
                const mix = mixes.find(entry => entry.id === send.mixId)
                if (mix)
                    list.push({ send: send, channel: channel, mix: mix, key: channel.id + "_" + mix.id })
            }
        }
        return list
    }
    readonly property var wireSends: wires.map(wire => wire.send)
    readonly property var hoveredSend: wireSends.find(send => send.id === hoveredWireId) || null
    readonly property var toolSend: wireSends.find(send => send.id === activeWireId) || null
    readonly property var toolWire: toolSend ? wires.find(wire => wire.send.id === toolSend.id) : null
    readonly property point toolPoint: toolWire ? wireGeometry(toolWire).point : Qt.point(0, 0)

    function sendSilent(send) { return send.muted === true || Levels.volumeValue(send.gainDb) <= 0 }
    function routeMuted(wire) {
        return sendSilent(wire.send) || wire.channel.muted === true || wire.mix.muted === true
    }
    function cardWarning(item) { return item.muted === true || Levels.volumeValue(item.gainDb) <= 0 }
    function hasChannel(id) { return channels.some(channel => channel.id === id) }
    function hasMix(id) { return mixes.some(mix => mix.id === id) }
    function channelOf(id) { return channels.find(channel => channel.id === id) || null }
    function mixOf(id) { return mixes.find(mix => mix.id === id) || null }

    // ---- Colours ----

    function colorFor(mixId) {
        return Colors.colorFor(preferences ? preferences.nodeColors : "{}", documentMixes, mixId)
    }
    function storeColor(mixId, value) {
        if (!preferences || !hasMix(mixId))
            return false
        preferences.nodeColors = Colors.stored(preferences.nodeColors, mixId, value)
        return true
    }
    function inputPortColor(channelId) {
        const selectedMix = selectedCard.startsWith("nodeOutput_") ? selectedCard.slice("nodeOutput_".length) : ""
        const send = Gestures.portSend(sends, channelId, id => hasMix(id), selectedMix, activeWireId, hoveredWireId)
        return send ? colorFor(send.mixId) : Theme.muted
    }

    // ---- Card geometry ----

    function inputCard(id) {
        const index = channels.findIndex(channel => channel.id === id)
        return index >= 0 ? inputCards.itemAt(index) : null
    }
    function outputCard(id) {
        const index = mixes.findIndex(mix => mix.id === id)
        return index >= 0 ? outputCards.itemAt(index) : null
    }
    function inputPort(id) {
        void cardRevision
        const card = inputCard(id)
        return card ? card.mapToItem(canvas, card.width, card.height / 2) : Qt.point(0, 0)
    }
    function outputPort(id) {
        void cardRevision
        const card = outputCard(id)
        return card ? card.mapToItem(canvas, 0, card.height / 2) : Qt.point(0, 0)
    }
    function cardRect(card) {
        const corner = card.mapToItem(canvas, 0, 0)
        return { x: corner.x, y: corner.y, width: card.width, height: card.height }
    }
    function cardRects(output) {
        const list = []
        const repeater = output ? outputCards : inputCards
        for (let i = 0; i < repeater.count; ++i)
            list.push(cardRect(repeater.itemAt(i)))
        return list
    }
    function wireGeometry(wire) {
        const start = inputPort(wire.channel.id)
        const end = outputPort(wire.mix.id)
        const progress = Geometry.controlProgress(mixes.findIndex(mix => mix.id === wire.mix.id), mixes.length, start, end)
        const point = Geometry.curvePoint(start, end, progress)
        return { start: start, end: end, progress: progress, point: Qt.point(point.x, point.y) }
    }

    // A card moved: the revision follows once per frame, or after the card drag.
    function requestGeometry() {
        if (cardDragging) {
            cardMotionPending = true
            if (!motionRetry.running)
                motionRetry.start()
            return
        }
        if (!frameRefresh.running)
            frameRefresh.start()
    }
    Timer {
        id: frameRefresh
        interval: 16
        onTriggered: view.cardRevision += 1
    }
    Timer {
        id: motionRetry
        interval: 32
        repeat: true
        onTriggered: {
            if (view.cardDragging)
                return
            stop()
            view.cardMotionPending = false
            view.requestGeometry()
        }
    }
    onWidthChanged: requestGeometry()
    onWiresChanged: Qt.callLater(() => { view.cardRevision += 1 })

    // ---- Restore badges ----

    function scheduleBadgeLayout() {
        if (visible)
            badgeLayout.restart()
    }
    function layoutRestoreBadges() {
        if (!visible || cardDragging)
            return
        const placed = wires.map(wire => ({ id: wire.send.id, point: wireGeometry(wire).point, badged: sendSilent(wire.send) }))
        restorePositions = Geometry.layoutRestoreBadges(placed, { left: inputWidth + 10, right: outputX - 10, top: 12,
                                                                  bottom: canvas.height - 12, canvasHeight: canvas.height })
    }
    Timer {
        id: badgeLayout
        interval: 0
        onTriggered: view.layoutRestoreBadges()
    }
    onCardRevisionChanged: scheduleBadgeLayout()
    onHeightChanged: scheduleBadgeLayout()
    onSendsChanged: scheduleBadgeLayout()
    onChannelsChanged: scheduleBadgeLayout()
    onMixesChanged: scheduleBadgeLayout()

    // ---- Port drag ----

    function beginInputDrag(channelId, point) {
        if (!editable || connectionDrag !== null)
            return
        connectionDrag = { atOutput: true, sendId: "", channelId: channelId, mixId: "" }
        dragStart = inputPort(channelId)
        dragEnd = dragStart
        selectedCard = "nodeInput_" + channelId
        startedDrag(point)
    }
    function beginOutputDrag(mixId, point) {
        if (!editable || connectionDrag !== null)
            return
        const selectedChannel = selectedCard.startsWith("nodeInput_") ? selectedCard.slice("nodeInput_".length) : ""
        const send = Gestures.pickUpSend(wireSends, mixId, selectedChannel, activeWireId, hoveredWireId)
        if (send) {
            connectionDrag = { atOutput: true, sendId: send.id, channelId: send.channelId, mixId: send.mixId }
            dragStart = inputPort(send.channelId)
            selectedCard = "nodeInput_" + send.channelId
        } else {
            connectionDrag = { atOutput: false, sendId: "", channelId: "", mixId: mixId }
            selectedCard = "nodeOutput_" + mixId
        }
        dragEnd = outputPort(mixId)
        if (!send)
            dragStart = dragEnd
        startedDrag(point)
    }
    function startedDrag(point) {
        activeWireId = ""
        hoveredWireId = ""
        forceActiveFocus()
        moveDrag(point)
    }
    function dropTarget(point) {
        const output = connectionDrag.atOutput
        const index = Geometry.nearestCard(cardRects(output), point)
        return index < 0 ? "" : (output ? mixes[index].id : channels[index].id)
    }
    function moveDrag(point) {
        if (connectionDrag === null)
            return
        dragPointer = Qt.point(point.x, point.y - scroll.contentY)
        const target = dropTarget(point)
        if (connectionDrag.atOutput) {
            hoveredOutput = target
            dragEnd = target !== "" ? outputPort(target) : point
        } else {
            hoveredInput = target
            dragStart = target !== "" ? inputPort(target) : point
        }
    }
    function cancelDrag() {
        connectionDrag = null
        hoveredInput = ""
        hoveredOutput = ""
    }
    function finishDrag(point) {
        if (connectionDrag === null)
            return
        const drag = connectionDrag
        const target = dropTarget(point)
        cancelDrag()
        if (!editable)
            return
        const blank = Geometry.onBlankCanvas(point, canvas.width, scroll.contentY, scroll.height,
                                             cardRects(false).concat(cardRects(true)))
        const exists = (kind, id) => kind === "channel" ? hasChannel(id) : hasMix(id)
        const request = Gestures.dropRequest(sends, drag, target, blank, exists)
        if (request.kind === "remove") {
            routing.removeSend(request.send)
        } else if (request.kind === "duplicate") {
            routing.controller.deviceError = "此输入已经连接到该输出"
        } else if (request.kind === "retarget") {
            routing.controller.deviceError = ""
            routing.edit("send.update", { id: request.send.id, patch: { channelId: request.channelId, mixId: request.mixId } })
        } else if (request.kind === "add") {
            routing.updateSend(channelOf(request.channelId), mixOf(request.mixId),
                               { enabled: true, muted: false, gainDb: Levels.volumeDb(0.88) })
        } else if (request.kind === "enable") {
            routing.updateSend(channelOf(request.channelId), mixOf(request.mixId), { enabled: true, muted: false })
        }
    }
    // Near an edge of the viewport the canvas scrolls towards it, and the drag follows.
    Timer {
        id: edgeScroll
        interval: 16
        repeat: true
        running: view.connectionDrag !== null
        onTriggered: {
            const step = Geometry.edgeScrollStep(view.dragPointer.y, scroll.height)
            if (step === 0)
                return
            const limit = Math.max(0, scroll.contentHeight - scroll.height)
            scroll.contentY = Math.max(0, Math.min(limit, scroll.contentY + step))
            view.moveDrag(Qt.point(view.dragPointer.x, view.dragPointer.y + scroll.contentY))
        }
    }

    // ---- Connection edits ----

    function markMute(sendId, muted, requestId) {
        const next = Object.assign({}, pendingWireMutes)
        if (muted)
            next[sendId] = { requestId: requestId, commitRevision: -1 }
        else
            delete next[sendId]
        pendingWireMutes = next
    }
    function toggleWireMute(send) {
        if (!editable || !send)
            return 0
        const restore = sendSilent(send) || pendingWireMutes[send.id] !== undefined
        const patch = { muted: !restore }
        if (restore && Levels.volumeValue(send.gainDb) <= 0)
            patch.gainDb = Levels.volumeDb(0.88)
        const id = routing.edit("send.update", { id: send.id, patch: patch })
        if (id > 0)
            markMute(send.id, !restore, id)
        return id
    }
    function setWireVolume(send, value) {
        if (!editable || !send)
            return 0
        const patch = value <= 0 ? { muted: true } : { gainDb: Levels.volumeDb(value) }
        if (value > 0 && (send.muted === true || pendingWireMutes[send.id] !== undefined))
            patch.muted = false
        const id = routing.edit("send.update", { id: send.id, patch: patch })
        if (id > 0)
            markMute(send.id, value <= 0, id)
        return id
    }
    function deleteWire(send) {
        if (!editable || !send)
            return 0
        activeWireId = ""
        hoveredWireId = ""
        return routing.removeSend(send)
    }
    function toggleTools(sendId) {
        if (connectionDrag !== null)
            return
        activeWireId = activeWireId === sendId ? "" : sendId
        forceActiveFocus()
    }

    // ---- Hover ----

    function faderEditing() {
        const host = Window.window
        return host !== null && host.effectShortcutEditors !== undefined && host.effectShortcutEditors.length > 0
    }
    function hoverWireAt(point) {
        if (connectionDrag !== null || tools.contains(tools.mapFromItem(canvas, point.x, point.y)) || faderEditing())
            return
        const index = Geometry.hoverWireAt(wires.map(wire => wireGeometry(wire)), point)
        if (index >= 0) {
            hoverClear.stop()
            hoveredWireId = wires[index].send.id
        } else if (hoveredWireId !== "") {
            hoverClear.restart()
        }
    }
    Timer {
        id: hoverClear
        interval: 180
        onTriggered: if (!tools.hovered) view.hoveredWireId = ""
    }

    // ---- Lifecycle ----

    function clearTransient() {
        cancelDrag()
        activeWireId = ""
        hoveredWireId = ""
    }
    onVisibleChanged: {
        if (visible) {
            scheduleBadgeLayout()
        } else {
            clearTransient()
            badgeLayout.stop()
        }
    }
    onSelectedCardChanged: activeWireId = ""
    onActiveWireIdChanged: Qt.callLater(revealTools)
    onToolSendChanged: if (toolSend === null && activeWireId !== "") activeWireId = ""
    Keys.onEscapePressed: {
        if (connectionDrag !== null)
            cancelDrag()
        else if (activeWireId !== "")
            activeWireId = ""
        else
            selectedCard = ""
    }
    Connections {
        target: view.routing ? view.routing.backend : null
        ignoreUnknownSignals: true
        function onConnectedChanged() {
            if (view.routing.backend.connected)
                return
            view.cancelDrag()
            view.activeWireId = ""
            view.pendingWireMutes = ({})
        }
        function onCommandFinished(id, op, ok, error, result) {
            if (Object.keys(view.pendingWireMutes).length === 0)
                return
            view.pendingWireMutes = Gestures.acknowledgeMute(view.pendingWireMutes, id, ok, result ? result.sessionRevision : undefined)
        }
        function onStateChanged() {
            if (Object.keys(view.pendingWireMutes).length === 0)
                return
            view.pendingWireMutes = Gestures.settleMutes(view.pendingWireMutes, view.routing.v("sessionRevision", -1))
        }
    }
    Component.onDestruction: {
        inputReorder.cancel()
        mixReorder.cancel()
    }

    CardReorder {
        id: inputReorder
        ids: view.channels.map(channel => channel.id)
        cellExtent: view.rowHeight
        spacing: view.gap
        onMoveRequested: (fromId, toId) => view.routing.saveCardOrder(false, fromId, toId)
    }
    CardReorder {
        id: mixReorder
        ids: view.mixes.map(mix => mix.id)
        cellExtent: view.rowHeight
        spacing: view.gap
        onMoveRequested: (fromId, toId) => view.routing.saveCardOrder(true, fromId, toId)
    }
    onCardDraggingChanged: if (!cardDragging) scheduleBadgeLayout()

    Flickable {
        id: scroll
        objectName: "nodeWorkspaceScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: canvas.height
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        interactive: view.connectionDrag === null && !inputReorder.dragging && !mixReorder.dragging
        Controls.ScrollBar.vertical: Controls.ScrollBar {
            policy: canvas.height > scroll.height ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
        }

        Item {
            id: canvas
            objectName: "nodeCanvas"
            width: scroll.width
            height: Math.max(scroll.height, inputColumn.height + 62, outputColumn.height + 62)
            onHeightChanged: view.scheduleBadgeLayout()

            // The background: presses clear the tools, moves look for the connection under the pointer.
            MouseArea {
                id: background
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton
                onPressed: mouse => {
                    view.activeWireId = ""
                    view.forceActiveFocus()
                    mouse.accepted = false
                }
                onPositionChanged: mouse => view.hoverWireAt(Qt.point(mouse.x, mouse.y))
                onExited: if (view.hoveredWireId !== "") hoverClear.restart()
            }

            Action {
                id: addInput
                objectName: "nodeAddInput"
                x: 0
                y: 0
                width: view.inputWidth
                height: 38
                text: "＋ 添加输入音源"
                onClicked: view.sourcePickerRequested(addInput)
            }
            Action {
                objectName: "nodeAddOutput"
                x: view.outputX
                y: 0
                width: view.outputWidth
                height: 38
                text: "＋ 添加输出组"
                enabled: view.editable && view.mixes.length < 5
                onClicked: view.mixRequested(null)
            }

            // Connections.
            Item {
                anchors.fill: parent
                z: 2
                Repeater {
                    model: view.wires
                    delegate: NodeConnection {
                        required property var modelData
                        readonly property var geometry: view.wireGeometry(modelData)
                        objectName: "nodeLine_" + modelData.key
                        anchors.fill: parent
                        start: geometry.start
                        end: geometry.end
                        controlProgress: geometry.progress
                        silenced: view.routeMuted(modelData)
                        tint: silenced ? view.mutedWireColor : view.colorFor(modelData.mix.id)
                        directionPreview: view.selectedCard === "nodeInput_" + modelData.channel.id
                                          || view.selectedCard === "nodeOutput_" + modelData.mix.id
                        opacity: view.connectionDrag !== null && view.connectionDrag.sendId === modelData.send.id ? 0.25 : 1
                        showHeads: false
                        endpointsEnabled: false
                        animateSignal: false
                        ambientFlow: false
                    }
                }
            }

            NodeConnection {
                objectName: "nodeDragPreview"
                anchors.fill: parent
                z: 3
                visible: view.connectionDrag !== null
                start: view.dragStart
                end: view.dragEnd
                directionPreview: true
                showHeads: false
                endpointsEnabled: false
                animateSignal: false
                tint: view.hoveredOutput !== "" ? view.colorFor(view.hoveredOutput)
                      : view.connectionDrag !== null && view.connectionDrag.mixId !== "" ? view.colorFor(view.connectionDrag.mixId)
                      : Theme.muted
            }

            // Input cards.
            Column {
                id: inputColumn
                objectName: "nodeInputColumn"
                x: 0
                y: 50
                z: 4
                width: view.inputWidth
                spacing: view.gap
                onXChanged: view.requestGeometry()
                onYChanged: view.requestGeometry()

                Text {
                    objectName: "nodeInputHint"
                    visible: view.channels.length === 0
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "添加麦克风或应用声音，连接到右侧输出"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textBody
                }
                Repeater {
                    id: inputCards
                    model: view.channels
                    onItemAdded: view.cardRevision += 1
                    onItemRemoved: view.cardRevision += 1
                    delegate: NodeInputCard {
                        workspace: view
                        reorder: inputReorder
                        column: inputColumn
                        canvasItem: canvas
                    }
                }
            }

            // Output cards.
            Column {
                id: outputColumn
                objectName: "nodeOutputColumn"
                x: view.outputX
                y: 50
                z: 4
                width: view.outputWidth
                spacing: view.gap
                onXChanged: view.requestGeometry()
                onYChanged: view.requestGeometry()

                Repeater {
                    id: outputCards
                    model: view.mixes
                    onItemAdded: view.cardRevision += 1
                    onItemRemoved: view.cardRevision += 1
                    delegate: NodeOutputCard {
                        workspace: view
                        reorder: mixReorder
                        column: outputColumn
                        canvasItem: canvas
                    }
                }
            }

            // Restore badges of muted and silent connections.
            Item {
                anchors.fill: parent
                z: 5
                Repeater {
                    model: view.wires
                    delegate: NodeRestoreBadge { workspace: view }
                }
            }

            // Connection midpoints.
            Item {
                anchors.fill: parent
                z: 8
                Repeater {
                    model: view.wires
                    delegate: NodeWirePoint { workspace: view }
                }
            }

            // The active connection's tools: delete, mute and, on hover, its volume strip.
            NodeWireTools {
                id: tools
                workspace: view
            }
        }
    }

    // Reveals the tools at the active connection, or hides them.
    function revealTools() { tools.revealTools() }

    // ---- Colours of a mix ----

    property string colorMixId: ""
    function openColorPopup(mixId, anchor) {
        colorMixId = mixId
        const point = anchor.mapToItem(view, 0, anchor.height)
        colorPopup.x = Math.max(0, Math.min(view.width - colorPopup.width, point.x + anchor.width - colorPopup.width))
        colorPopup.y = point.y + 4
        colorPopup.open()
    }
    function openCustomColor() {
        const mixId = colorMixId
        colorPopup.close()
        if (platformOs === "windows") {
            compactPicker.mixId = mixId
            compactPicker.openWith(colorFor(mixId))
        } else {
            platformPicker.mixId = mixId
            platformPicker.selectedColor = colorFor(mixId)
            platformPicker.open()
        }
    }
    Controls.Popup {
        id: colorPopup
        objectName: "nodeColorPopup"
        width: 216
        padding: 12
        background: Rectangle {
            radius: 10
            color: Theme.bg
            border.width: 1
            border.color: Theme.windowOutline
        }
        contentItem: Column {
            spacing: 12
            Grid {
                columns: 5
                spacing: 12
                Repeater {
                    model: Colors.palette
                    delegate: Controls.AbstractButton {
                        id: swatch
                        required property string modelData
                        required property int index
                        objectName: "nodeColorSwatch_" + (index + 1)
                        width: 28
                        height: 28
                        Accessible.name: "连线颜色 " + (index + 1)
                        onClicked: {
                            view.storeColor(view.colorMixId, modelData)
                            colorPopup.close()
                        }
                        background: Rectangle {
                            radius: 14
                            color: swatch.modelData
                            border.width: swatch.hovered ? 2 : 0
                            border.color: Theme.ink
                        }
                        contentItem: Text {
                            text: Qt.colorEqual(view.colorFor(view.colorMixId), swatch.modelData) ? "✓" : ""
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: "white"
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                }
            }
            Action {
                objectName: "nodeCustomColor"
                width: parent.width
                height: 32
                text: "自定义颜色"
                onClicked: view.openCustomColor()
            }
        }
    }
    NodeColorPicker {
        id: compactPicker
        property string mixId: ""
        onChosen: value => view.storeColor(mixId, compactPicker.hexOf(value))
    }
    Dialogs.ColorDialog {
        id: platformPicker
        objectName: "nodePlatformColorDialog"
        property string mixId: ""
        title: "自定义连线颜色"
        onAccepted: view.storeColor(mixId, compactPicker.hexOf(selectedColor))
    }
}
