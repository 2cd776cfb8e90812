import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import QtQuick.Dialogs as Dialogs
import "../components"
import "../theme"
import "Levels.js" as Levels
import "NodeGeometry.js" as Geometry
import "NodeGestures.js" as Gestures
import "NodeColors.js" as Colors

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
        onTriggered: if (!toolsHover.hovered) view.hoveredWireId = ""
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

    // A name button: click selects, double click opens, a vertical travel past the threshold
    // reorders the column.
    component CardDragArea: MouseArea {
        id: area
        property var reorder: null
        property Item column: null
        property string stableId: ""
        property real pressAt: 0
        signal selected()
        signal opened()
        hoverEnabled: true
        function along(mouse) { return mapToItem(column, mouse.x, mouse.y).y }
        onPressed: mouse => {
            pressAt = along(mouse)
            selected()
        }
        onPositionChanged: mouse => {
            if (!pressed)
                return
            const position = along(mouse)
            if (!reorder.dragging && Math.abs(position - pressAt) > reorder.dragThreshold)
                reorder.begin(stableId, pressAt)
            reorder.move(position)
        }
        onReleased: mouse => {
            if (reorder.dragging)
                reorder.finish(along(mouse))
        }
        onDoubleClicked: opened()
        onCanceled: reorder.cancel()
    }

    // A port: press starts the port drag; the drag follows in canvas coordinates.
    component Port: MouseArea {
        property color dot: Theme.muted
        property real dotSize: 11
        signal began(point at)
        width: 24
        height: 24
        cursorShape: Qt.CrossCursor
        preventStealing: true
        function at(mouse) { return mapToItem(canvas, mouse.x, mouse.y) }
        onPressed: mouse => began(at(mouse))
        onPositionChanged: mouse => view.moveDrag(at(mouse))
        onReleased: mouse => view.finishDrag(at(mouse))
        onCanceled: view.cancelDrag()
        Rectangle {
            anchors.centerIn: parent
            width: parent.dotSize
            height: parent.dotSize
            radius: width / 2
            color: parent.dot
            opacity: parent.enabled ? 1 : 0.45
            border.width: 2
            border.color: Theme.bg
        }
    }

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
                    delegate: Rectangle {
                        id: inputCard
                        required property var modelData
                        readonly property var channel: modelData
                        readonly property bool warning: view.cardWarning(channel)
                        readonly property bool selected: view.selectedCard === objectName || view.hoveredInput === channel.id
                        readonly property bool identityHovered: (identityButton.hovered || nameArea.containsMouse) && !inputReorder.dragging
                        readonly property real offset: inputReorder.offset(channel.id)
                        objectName: "nodeInput_" + channel.id
                        width: view.inputWidth
                        height: view.rowHeight
                        radius: 8
                        z: inputReorder.draggedId === channel.id ? 10 : 0
                        color: warning ? Theme.warningSurface : selected ? Theme.cardSelected : Theme.surface
                        border.width: selected ? 1 : 0
                        border.color: Theme.inputAccent
                        transform: Translate { y: inputCard.offset }
                        onYChanged: view.requestGeometry()
                        onHeightChanged: view.requestGeometry()
                        onWidthChanged: view.requestGeometry()
                        onScaleChanged: view.requestGeometry()
                        onOffsetChanged: view.requestGeometry()

                        TapHandler {
                            gesturePolicy: TapHandler.WithinBounds
                            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
                            onPressedChanged: if (pressed) view.selectedCard = inputCard.objectName
                        }
                        Rectangle {
                            objectName: "nodeInputFill_" + inputCard.channel.id
                            visible: inputFader.pressed
                            width: inputFader.visualPosition * parent.width
                            height: parent.height
                            radius: parent.radius
                            color: Theme.cardFill
                            opacity: 0.18
                        }
                        Row {
                            id: inputRow
                            anchors.fill: parent
                            anchors.leftMargin: 7
                            anchors.rightMargin: 16
                            spacing: 6
                            readonly property real faderWidth: Math.max(80, Math.min(130, 0.30 * inputCard.width))
                            Controls.AbstractButton {
                                id: identityButton
                                objectName: "nodeInputIdentity_" + inputCard.channel.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 40
                                height: 40
                                hoverEnabled: true
                                Accessible.name: "音源设置 " + view.routing.channelDisplayName(inputCard.channel)
                                onClicked: view.channelRequested(inputCard.channel)
                                contentItem: Item {
                                    SourceIdentity {
                                        anchors.centerIn: parent
                                        width: 36
                                        height: 36
                                        opacity: inputCard.identityHovered ? 0 : 1
                                        Behavior on opacity { NumberAnimation { duration: 120 } }
                                        channel: inputCard.channel
                                        prefix: "nodeChannel_" + inputCard.channel.id + "_"
                                        applications: view.routing.channelApplications(inputCard.channel)
                                        onlyEffects: view.routing.channelOnlyEffects(inputCard.channel)
                                        inactiveIdentities: view.routing.presentations ? view.routing.presentations.inactiveIdentities() : []
                                    }
                                    Rectangle {
                                        visible: inputCard.identityHovered || inputCard.warning
                                        anchors.centerIn: parent
                                        width: 32
                                        height: 32
                                        radius: 7
                                        color: "transparent"
                                        border.width: 1.5
                                        border.color: inputCard.warning ? (Theme.light ? "#c42b1c" : "#ff8a9a") : Theme.inputAccent
                                    }
                                    Symbol {
                                        visible: inputCard.identityHovered
                                        anchors.centerIn: parent
                                        width: 21
                                        height: 21
                                        name: "pencil"
                                        tint: Theme.inputAccent
                                    }
                                }
                            }
                            Item {
                                width: Math.max(100, parent.width - 40 - 24 - inputRow.faderWidth - 24 - 4 * parent.spacing)
                                height: parent.height
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width
                                    text: view.routing.channelDisplayName(inputCard.channel)
                                    elide: Text.ElideRight
                                    color: Theme.ink
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                }
                                CardDragArea {
                                    id: nameArea
                                    objectName: "nodeInputName_" + inputCard.channel.id
                                    anchors.fill: parent
                                    reorder: inputReorder
                                    column: inputColumn
                                    stableId: inputCard.channel.id
                                    onSelected: view.selectedCard = inputCard.objectName
                                    onOpened: view.channelRequested(inputCard.channel)
                                }
                            }
                            IconButton {
                                objectName: "nodeInputMute_" + inputCard.channel.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 24
                                height: 30
                                symbol: "speaker"
                                silenced: inputCard.channel.muted === true
                                text: "音源静音"
                                enabled: view.editable
                                onClicked: if (view.editable) view.routing.edit("channel.update", { id: inputCard.channel.id,
                                                                                                   patch: { muted: inputCard.channel.muted !== true } })
                            }
                            Fader {
                                id: inputFader
                                objectName: "nodeInputFader_" + inputCard.channel.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: inputRow.faderWidth
                                levelMeter: true
                                commitOnRelease: true
                                enabled: view.editable
                                silenced: inputCard.warning
                                meterFrame: view.meterFrame
                                meterValues: view.routing.channelInputPeaks(inputCard.channel)
                                meterRmsValues: view.routing.channelInputRms(inputCard.channel)
                                stateValue: Levels.volumeValue(inputCard.channel.gainDb)
                                contextKey: inputCard.channel.id
                                Accessible.name: "音源音量"
                                onPressedChanged: if (pressed) view.selectedCard = inputCard.objectName
                                onEdited: next => {
                                    if (view.editable)
                                        view.routing.edit("channel.update", { id: inputCard.channel.id, patch: { gainDb: Levels.volumeDb(next) } })
                                }
                            }
                            IconButton {
                                objectName: "nodeInputEffects_" + inputCard.channel.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 24
                                height: 30
                                symbol: "input-effects"
                                tint: view.routing.channelHasEnabledEffects(inputCard.channel) ? Theme.green : Theme.muted
                                text: "效果链"
                                onClicked: view.effectsRequested(inputCard.channel)
                            }
                        }
                        Port {
                            objectName: "nodePort_" + inputCard.channel.id
                            x: parent.width - width / 2
                            anchors.verticalCenter: parent.verticalCenter
                            enabled: view.editable
                            dot: view.inputPortColor(inputCard.channel.id)
                            dotSize: 11
                            onBegan: at => view.beginInputDrag(inputCard.channel.id, at)
                        }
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
                    delegate: Rectangle {
                        id: outputCard
                        required property var modelData
                        readonly property var mix: modelData
                        readonly property bool warning: view.cardWarning(mix)
                        readonly property bool selected: view.selectedCard === objectName || view.hoveredOutput === mix.id
                        readonly property bool identityHovered: (outputIdentity.hovered || outputName.containsMouse) && !mixReorder.dragging
                        readonly property real offset: mixReorder.offset(mix.id)
                        readonly property color wireColor: view.colorFor(mix.id)
                        objectName: "nodeOutput_" + mix.id
                        width: view.outputWidth
                        height: view.rowHeight
                        radius: 8
                        z: mixReorder.draggedId === mix.id ? 10 : 0
                        color: warning ? Theme.warningSurface : selected ? Theme.cardSelected : Theme.surface
                        border.width: selected ? 1 : 0
                        border.color: Theme.outputAccent
                        transform: Translate { y: outputCard.offset }
                        onYChanged: view.requestGeometry()
                        onHeightChanged: view.requestGeometry()
                        onWidthChanged: view.requestGeometry()
                        onScaleChanged: view.requestGeometry()
                        onOffsetChanged: view.requestGeometry()

                        TapHandler {
                            gesturePolicy: TapHandler.WithinBounds
                            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
                            onPressedChanged: if (pressed) view.selectedCard = outputCard.objectName
                        }
                        Row {
                            id: outputRow
                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 6
                            spacing: 5
                            readonly property real faderWidth: Math.max(80, Math.min(110, 0.25 * outputCard.width))
                            Controls.AbstractButton {
                                id: outputIdentity
                                objectName: "nodeOutputIdentity_" + outputCard.mix.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 28
                                height: 36
                                hoverEnabled: true
                                Accessible.name: "输出组设置 " + (outputCard.mix.name || outputCard.mix.id)
                                onClicked: view.mixRequested(outputCard.mix)
                                contentItem: Item {
                                    Rectangle {
                                        visible: outputCard.identityHovered || outputCard.warning
                                        anchors.centerIn: parent
                                        width: 32
                                        height: 32
                                        radius: 7
                                        color: "transparent"
                                        border.width: 1.5
                                        border.color: outputCard.warning ? (Theme.light ? "#c42b1c" : "#ff8a9a") : Theme.outputAccent
                                    }
                                    Symbol {
                                        anchors.centerIn: parent
                                        width: outputCard.identityHovered ? 21 : 28
                                        height: width
                                        name: outputCard.identityHovered ? "pencil" : view.routing.mixIcon(outputCard.mix)
                                        tint: Theme.outputAccent
                                    }
                                }
                            }
                            Item {
                                width: Math.max(60, parent.width - 28 - 24 - outputRow.faderWidth - 30 - 22 - 5 * parent.spacing)
                                height: parent.height
                                Column {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width
                                    Text {
                                        width: parent.width
                                        text: outputCard.mix.name || outputCard.mix.id
                                        elide: Text.ElideRight
                                        color: Theme.ink
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 14
                                    }
                                    Text {
                                        objectName: "nodeOutputStatus_" + outputCard.mix.id
                                        width: parent.width
                                        text: view.routing.outputStatus(outputCard.mix.id)
                                        elide: Text.ElideRight
                                        color: Theme.muted
                                        font.family: Theme.fontFamily
                                        font.pixelSize: 11
                                        font.bold: false
                                    }
                                }
                                CardDragArea {
                                    id: outputName
                                    objectName: "nodeOutputName_" + outputCard.mix.id
                                    anchors.fill: parent
                                    reorder: mixReorder
                                    column: outputColumn
                                    stableId: outputCard.mix.id
                                    onSelected: view.selectedCard = outputCard.objectName
                                    onOpened: view.mixRequested(outputCard.mix)
                                }
                            }
                            IconButton {
                                objectName: "nodeOutputMute_" + outputCard.mix.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 24
                                height: 30
                                symbol: "speaker"
                                silenced: outputCard.mix.muted === true
                                text: "输出组静音"
                                enabled: view.editable
                                onClicked: if (view.editable) view.routing.edit("mix.update", { id: outputCard.mix.id,
                                                                                               patch: { muted: outputCard.mix.muted !== true } })
                            }
                            Fader {
                                objectName: "nodeOutputFader_" + outputCard.mix.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: outputRow.faderWidth
                                levelMeter: true
                                commitOnRelease: true
                                enabled: view.editable
                                silenced: outputCard.warning
                                meterFrame: view.meterFrame
                                meterValues: view.routing.peaks("mixes", outputCard.mix.id)
                                meterRmsValues: view.routing.rms("mixes", outputCard.mix.id)
                                stateValue: Levels.volumeValue(outputCard.mix.gainDb)
                                contextKey: outputCard.mix.id
                                Accessible.name: "输出组音量"
                                onPressedChanged: if (pressed) view.selectedCard = outputCard.objectName
                                onEdited: next => {
                                    if (view.editable)
                                        view.routing.edit("mix.update", { id: outputCard.mix.id, patch: { gainDb: Levels.volumeDb(next) } })
                                }
                            }
                            IconButton {
                                id: previewEar
                                readonly property bool selected: view.preview !== null && view.preview.previewMixId() === outputCard.mix.id
                                objectName: "nodeOutputPreview_" + outputCard.mix.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 30
                                height: 32
                                symbol: "ear"
                                text: "监听此组"
                                tint: selected ? Theme.outputAccent : Theme.ink
                                enabled: view.preview !== null && view.preview.previewAvailable
                                background: Rectangle {
                                    radius: 5
                                    color: previewEar.selected ? (Theme.light ? "#d3f2e4" : "#214a36")
                                                               : (previewEar.hovered ? Theme.cardHover : "transparent")
                                }
                                onClicked: view.preview.previewGroup(outputCard.mix)
                            }
                            IconButton {
                                id: colorButton
                                objectName: "nodeOutputColor_" + outputCard.mix.id
                                anchors.verticalCenter: parent.verticalCenter
                                width: 22
                                height: 30
                                symbol: "dots-vertical"
                                text: "连线颜色与设置"
                                onClicked: view.openColorPopup(outputCard.mix.id, colorButton)
                            }
                        }
                        Port {
                            objectName: "nodeOutputPort_" + outputCard.mix.id
                            x: -width / 2
                            anchors.verticalCenter: parent.verticalCenter
                            enabled: view.editable
                            dot: outputCard.wireColor
                            dotSize: 12
                            onBegan: at => view.beginOutputDrag(outputCard.mix.id, at)
                        }
                    }
                }
            }

            // Restore badges of muted and silent connections.
            Item {
                anchors.fill: parent
                z: 5
                Repeater {
                    model: view.wires
                    delegate: Controls.AbstractButton {
                        id: badge
                        required property var modelData
                        readonly property point base: {
                            const stored = view.restorePositions[modelData.send.id]
                            if (stored)
                                return Qt.point(stored.x, stored.y)
                            const point = view.wireGeometry(modelData).point
                            return Qt.point(point.x, point.y - 16)
                        }
                        objectName: "nodeWireRestore_" + modelData.key
                        x: base.x - width / 2
                        y: base.y - height / 2
                        width: 20
                        height: 22
                        visible: view.sendSilent(modelData.send) && view.activeWireId !== modelData.send.id && view.connectionDrag === null
                        enabled: view.editable
                        hoverEnabled: true
                        text: "取消此连接静音"
                        Accessible.name: text
                        onClicked: view.toggleWireMute(modelData.send)
                        background: Rectangle {
                            radius: 6
                            color: badge.hovered ? Theme.warningHover : Theme.warningSurface
                            border.width: 1
                            border.color: view.mutedWireColor
                        }
                        contentItem: WireActionGlyph {
                            speaker: true
                            silenced: true
                            tint: view.mutedWireColor
                        }
                    }
                }
            }

            // Connection midpoints.
            Item {
                anchors.fill: parent
                z: 8
                Repeater {
                    model: view.wires
                    delegate: Controls.AbstractButton {
                        id: midpoint
                        required property var modelData
                        readonly property point centre: view.wireGeometry(modelData).point
                        readonly property bool lit: hovered || view.activeWireId === modelData.send.id || view.hoveredWireId === modelData.send.id
                        objectName: "nodeWirePoint_" + modelData.key
                        x: centre.x - 8
                        y: centre.y - 8
                        width: 16
                        height: 16
                        visible: view.connectionDrag === null
                        hoverEnabled: true
                        Accessible.name: "连接操作：" + view.routing.channelDisplayName(modelData.channel) + " / " + (modelData.mix.name || modelData.mix.id)
                        onClicked: view.toggleTools(modelData.send.id)
                        background: Item {}
                        contentItem: Item {
                            Rectangle {
                                anchors.centerIn: parent
                                width: midpoint.lit ? 9 : 7
                                height: width
                                radius: width / 2
                                color: view.routeMuted(midpoint.modelData) ? view.mutedWireColor : view.colorFor(midpoint.modelData.mix.id)
                            }
                        }
                    }
                }
            }

            // The active connection's tools: delete, mute and, on hover, its volume strip.
            Item {
                id: tools
                objectName: "nodeWireTools"
                property real progress: 0
                property bool stripOpen: false
                readonly property var send: view.toolSend
                readonly property bool silenced: send !== null && view.sendSilent(send)
                z: 10
                width: 80
                height: 80
                x: view.toolPoint.x - width / 2
                y: view.toolPoint.y - height / 2
                visible: (view.toolSend !== null || progress > 0) && view.connectionDrag === null
                enabled: progress >= 0.99 && view.editable
                HoverHandler { id: toolsHover }

                NumberAnimation {
                    id: revealAnimation
                    target: tools
                    property: "progress"
                    easing.type: Easing.OutCubic
                }
                Timer {
                    id: stripClose
                    interval: 250
                    onTriggered: if (!wireGain.pressed && !muteButton.hovered && !strip.hovered) tools.stripOpen = false
                }

                component ToolButton: Controls.AbstractButton {
                    id: toolButton
                    property real side: -1
                    property bool speaker: false
                    property bool silencedGlyph: false
                    width: 28
                    height: 28
                    x: (tools.width - width) / 2 + side * 18 * tools.progress
                    y: (tools.height - height) / 2 - 18 * tools.progress
                    opacity: tools.progress
                    scale: 0.65 + 0.35 * tools.progress
                    hoverEnabled: true
                    Accessible.name: text
                    background: Rectangle {
                        radius: 14
                        color: toolButton.hovered ? Theme.raised : Theme.surface
                        border.width: 1
                        border.color: Theme.windowOutline
                    }
                    contentItem: WireActionGlyph {
                        speaker: toolButton.speaker
                        silenced: toolButton.silencedGlyph
                        tint: toolButton.silencedGlyph ? view.mutedWireColor : Theme.ink
                    }
                }
                ToolButton {
                    objectName: "nodeWireDelete"
                    side: -1
                    text: "删除此连接"
                    onClicked: view.deleteWire(tools.send)
                }
                ToolButton {
                    id: muteButton
                    objectName: "nodeWireMute"
                    side: 1
                    speaker: true
                    silencedGlyph: tools.silenced
                    text: tools.silenced ? "恢复此连接音量" : "静音此连接"
                    Accessible.description: "悬停调节此连接的音量"
                    onClicked: view.toggleWireMute(tools.send)
                    onHoveredChanged: {
                        if (hovered) {
                            stripClose.stop()
                            tools.stripOpen = true
                        } else {
                            stripClose.restart()
                        }
                    }
                }
                Rectangle {
                    id: strip
                    objectName: "nodeWireVolume"
                    readonly property bool hovered: stripHover.hovered
                    visible: tools.stripOpen
                    x: muteButton.x + muteButton.width + 4
                    y: muteButton.y + (muteButton.height - height) / 2
                    width: 130
                    height: 24
                    radius: 12
                    color: Theme.surface
                    border.width: 1
                    border.color: Theme.windowOutline
                    HoverHandler {
                        id: stripHover
                        onHoveredChanged: if (hovered) stripClose.stop(); else stripClose.restart()
                    }
                    Fader {
                        id: wireGain
                        objectName: "nodeWireGain"
                        x: 6
                        width: 84
                        height: parent.height
                        commitOnRelease: true
                        stateValue: tools.send === null || tools.send.muted === true ? 0 : Levels.volumeValue(tools.send.gainDb)
                        contextKey: tools.send ? tools.send.id : ""
                        Accessible.name: "连接音量"
                        onPressedChanged: if (!pressed) stripClose.restart()
                        onEdited: next => view.setWireVolume(tools.send, next)
                        background: Rectangle {
                            x: wireGain.leftPadding
                            y: (wireGain.height - height) / 2
                            width: wireGain.availableWidth
                            height: 8
                            radius: 4
                            color: Theme.light ? "#409b9da5" : "#40787a82"
                            Rectangle {
                                width: wireGain.visualPosition * parent.width
                                height: parent.height
                                radius: 4
                                color: tools.send ? view.colorFor(tools.send.mixId) : Theme.muted
                                opacity: 0.38
                            }
                        }
                        handle: Rectangle {
                            x: wireGain.leftPadding + wireGain.visualPosition * (wireGain.availableWidth - width)
                            y: (wireGain.height - height) / 2
                            width: 12
                            height: 12
                            radius: 6
                            color: Theme.ink
                        }
                    }
                    Text {
                        objectName: "nodeWireGainLabel"
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: Math.round(100 * wireGain.value) + "%"
                        color: Theme.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: 11
                    }
                }
            }
        }
    }

    // Reveals the tools at the active connection, or hides them; each reveal closes the strip.
    function revealTools() {
        tools.stripOpen = false
        revealAnimation.stop()
        if (toolSend !== null) {
            tools.progress = 0
            revealAnimation.to = 1
            revealAnimation.duration = 180
        } else {
            revealAnimation.to = 0
            revealAnimation.duration = 120
        }
        revealAnimation.start()
    }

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
