import QtQuick
import QtQuick.Controls.Basic as Controls
import "../components"
import "../theme"
import "Levels.js" as Levels

// The classic matrix: one row per channel card, one column per mix, a RouteCell where they meet.
// Cards and columns are listed, and reordered, in the user's card order.
Item {
    id: matrix

    property var routing: null
    // The preview choice, for the ear on each mix header.
    property var preview: null
    property bool connected: false
    property bool narrow: false
    property bool shortWindow: false
    property bool workspaceSilent: false

    signal channelRequested(var channel)
    signal mixRequested(var mix)
    signal effectsRequested(var channel)
    // `anchor`: the button the picker opens beside.
    signal sourcePickerRequested(var anchor)

    readonly property var channels: routing ? routing.channels : []
    readonly property var mixes: routing ? routing.mixes : []
    readonly property int mixCount: mixes.length
    // While hidden (the node canvas shows instead) the matrix reads no meter frames: its meters show
    // nothing then, and every frame would re-run each of its meter bindings.
    readonly property bool readsMeters: visible && routing !== null
    readonly property var meterFrame: readsMeters ? routing.v("sessionMeters.frame", 0) : 0
    readonly property bool editable: routing !== null && routing.mutationsEnabled()

    // Layout metrics.
    readonly property real viewportWidth: width
    readonly property real sourceWidth: narrow ? 300 : Math.max(340, Math.min(380, viewportWidth / Math.max(3, mixCount + 1)))
    readonly property real gap: 7
    readonly property real rowHeight: 54
    readonly property real faderWidth: 108
    readonly property real slotWidth: mixCount < 5 ? 38 : 0
    readonly property real gaps: (slotWidth > 0 ? mixCount + 1 : mixCount) * gap
    readonly property real contentWidth: Math.max(viewportWidth, sourceWidth + 180 * mixCount + slotWidth + gaps)
    readonly property real mixWidth: Math.max(180, Math.max(0, (contentWidth - sourceWidth - slotWidth - gaps) / Math.max(1, mixCount)))
    readonly property real rowSpacing: shortWindow ? 6 : 5

    CardReorder {
        id: inputReorder
        ids: matrix.channels.map(channel => channel.id)
        cellExtent: matrix.rowHeight
        spacing: matrix.rowSpacing
        onMoveRequested: (fromId, toId) => matrix.routing.saveCardOrder(false, fromId, toId)
    }
    CardReorder {
        id: mixReorder
        ids: matrix.mixes.map(mix => mix.id)
        horizontal: true
        cellExtent: matrix.mixWidth
        spacing: matrix.gap
        onMoveRequested: (fromId, toId) => matrix.routing.saveCardOrder(true, fromId, toId)
    }
    property alias matrixInputReorder: inputReorder
    property alias matrixMixReorder: mixReorder

    // A press that travels past the threshold along the controller's axis becomes a drag; a
    // shorter one stays a click.
    component DragArea: MouseArea {
        id: area
        property var reorder: null
        property string stableId: ""
        property real pressAt: 0
        signal clickedWithoutDrag()
        function along(mouse) {
            const point = mapToItem(matrix, mouse.x, mouse.y)
            return reorder.horizontal ? point.x : point.y
        }
        onPressed: mouse => { pressAt = along(mouse) }
        onPositionChanged: mouse => {
            const position = along(mouse)
            if (!reorder.dragging && Math.abs(position - pressAt) > reorder.dragThreshold)
                reorder.begin(stableId, pressAt)
            reorder.move(position)
        }
        onReleased: mouse => {
            if (reorder.dragging)
                reorder.finish(along(mouse))
            else
                clickedWithoutDrag()
        }
        onCanceled: reorder.cancel()
    }

    Flickable {
        id: scroller
        objectName: "routeMatrixScroll"
        anchors.fill: parent
        contentWidth: matrix.contentWidth
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        interactive: !inputReorder.dragging && !mixReorder.dragging
        Controls.ScrollBar.horizontal: Controls.ScrollBar {
            policy: matrix.contentWidth > scroller.width ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff
        }

        Column {
            id: content
            width: matrix.contentWidth
            spacing: matrix.rowSpacing

            // Header: the corner, one header per mix, the add slot.
            Row {
                objectName: "routeMatrixHeader"
                spacing: matrix.gap
                height: matrix.rowHeight
                Rectangle {
                    objectName: "routeMatrixCorner"
                    width: matrix.sourceWidth
                    height: matrix.rowHeight
                    radius: 6
                    color: Theme.surface
                    Canvas {
                        anchors.fill: parent
                        onWidthChanged: requestPaint()
                        onHeightChanged: requestPaint()
                        onPaint: {
                            const context = getContext("2d")
                            context.reset()
                            context.strokeStyle = Theme.muted
                            context.lineWidth = 1
                            context.beginPath()
                            context.moveTo(12, 12)
                            context.lineTo(width - 12, height - 12)
                            context.stroke()
                        }
                    }
                    Text {
                        anchors.left: parent.left
                        anchors.bottom: parent.bottom
                        anchors.margins: 6
                        text: "输入音源"
                        color: Theme.inputAccent
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.bold: true
                    }
                    Text {
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 6
                        text: "输出组"
                        color: Theme.outputAccent
                        font.family: Theme.fontFamily
                        font.pixelSize: 18
                        font.bold: true
                    }
                }
                Repeater {
                    model: matrix.mixes
                    delegate: Rectangle {
                        id: header
                        required property var modelData
                        readonly property var mix: modelData
                        readonly property bool warning: mix.muted === true || Levels.volumeValue(mix.gainDb) <= 0
                        objectName: "mixHeader_" + mix.id
                        width: matrix.mixWidth
                        height: matrix.rowHeight
                        radius: 6
                        color: warning ? Theme.warningSurface : Theme.surface
                        z: mixReorder.draggedId === mix.id ? 10 : 0
                        transform: Translate { x: mixReorder.offset(header.mix.id) }
                        Row {
                            anchors.left: parent.left
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            Symbol {
                                visible: header.width >= 145
                                anchors.verticalCenter: parent.verticalCenter
                                width: 22
                                height: 22
                                name: headerArea.containsMouse ? "pencil" : matrix.routing.mixIcon(header.mix)
                                tint: Theme.outputAccent
                            }
                            Column {
                                anchors.verticalCenter: parent.verticalCenter
                                Text {
                                    text: header.mix.name || header.mix.id
                                    color: Theme.ink
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 14
                                    font.bold: true
                                    elide: Text.ElideRight
                                    width: header.width - 48
                                }
                                Text {
                                    objectName: "mixStatus_" + header.mix.id
                                    visible: header.width >= 160
                                    text: matrix.routing.outputStatus(header.mix.id)
                                    color: Theme.muted
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 11
                                }
                            }
                        }
                        DragArea {
                            id: headerArea
                            anchors.fill: parent
                            hoverEnabled: true
                            reorder: mixReorder
                            stableId: header.mix.id
                            Accessible.name: "输出组设置 " + (header.mix.name || header.mix.id)
                            onClickedWithoutDrag: matrix.mixRequested(header.mix)
                        }
                        IconButton {
                            id: previewEar
                            readonly property bool selected: matrix.preview !== null && matrix.preview.previewMixId() === header.mix.id
                            objectName: "mixPreview_" + header.mix.id
                            anchors.right: parent.right
                            anchors.rightMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            width: 30
                            height: 32
                            visible: selected || headerArea.containsMouse || hovered || activeFocus
                            symbol: "ear"
                            text: "监听此组"
                            tint: selected ? Theme.outputAccent : Theme.ink
                            enabled: matrix.preview !== null && matrix.preview.previewAvailable
                            background: Rectangle {
                                radius: 5
                                color: previewEar.selected ? (Theme.light ? "#d3f2e4" : "#214a36")
                                                           : (previewEar.hovered ? Theme.cardHover : "transparent")
                            }
                            onClicked: matrix.preview.previewGroup(header.mix)
                        }
                        Meter {
                            objectName: "mixMeter_" + header.mix.id
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.bottom: parent.bottom
                            anchors.margins: 4
                            height: 5
                            values: matrix.readsMeters ? matrix.routing.peaks("mixes", header.mix.id) : [0, 0]
                            rmsValues: matrix.readsMeters ? matrix.routing.rms("mixes", header.mix.id) : null
                            silenced: header.warning
                            workspaceSilent: matrix.workspaceSilent
                            frame: matrix.meterFrame
                        }
                    }
                }
                IconButton {
                    objectName: "addOutputGroupSlot"
                    visible: matrix.mixCount < 5
                    width: 38
                    height: matrix.rowHeight
                    symbol: "plus"
                    text: "添加输出组"
                    onClicked: matrix.mixRequested(null)
                }
            }

            // Channels.
            Item {
                id: listArea
                objectName: "sourceChannelList"
                width: matrix.contentWidth
                height: Math.min(Math.max(matrix.rowHeight, rows.implicitHeight),
                                 Math.max(0, matrix.height - matrix.rowHeight - 39 - matrix.rowSpacing * (matrix.shortWindow ? 2 : 3)))
                Flickable {
                    id: listScroll
                    anchors.fill: parent
                    contentHeight: rows.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    interactive: !inputReorder.dragging
                    Controls.ScrollBar.vertical: Controls.ScrollBar {
                        policy: rows.implicitHeight > listScroll.height ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff
                    }
                    Column {
                        id: rows
                        spacing: matrix.rowSpacing
                        Repeater {
                            model: matrix.channels
                            delegate: Row {
                                id: channelRow
                                required property var modelData
                                readonly property var channel: modelData
                                readonly property bool warning: channel.muted === true || Levels.volumeValue(channel.gainDb) <= 0
                                objectName: "channelRow_" + channel.id
                                spacing: matrix.gap
                                z: inputReorder.draggedId === channel.id ? 10 : 0
                                transform: Translate { y: inputReorder.offset(channelRow.channel.id) }

                                Rectangle {
                                    objectName: "channelCard_" + channelRow.channel.id
                                    width: matrix.sourceWidth
                                    height: matrix.rowHeight
                                    radius: 6
                                    color: channelRow.warning ? Theme.warningSurface : cardFader.pressed ? Theme.cardSelected : Theme.surface
                                    Row {
                                        anchors.fill: parent
                                        anchors.leftMargin: 7
                                        anchors.rightMargin: 6
                                        spacing: 6
                                        Item {
                                            width: 40
                                            height: parent.height
                                            SourceIdentity {
                                                anchors.centerIn: parent
                                                width: 36
                                                height: 36
                                                channel: channelRow.channel
                                                prefix: "channel_" + channelRow.channel.id + "_"
                                                applications: matrix.routing.channelApplications(channelRow.channel)
                                                onlyEffects: matrix.routing.channelOnlyEffects(channelRow.channel)
                                                inactiveIdentities: matrix.routing.presentations ? matrix.routing.presentations.inactiveIdentities() : []
                                                editing: cardArea.containsMouse
                                            }
                                            Symbol {
                                                visible: cardArea.containsMouse
                                                anchors.centerIn: parent
                                                width: 20
                                                height: 20
                                                name: "pencil"
                                                tint: Theme.inputAccent
                                            }
                                        }
                                        Text {
                                            width: parent.width - 40 - 30 - matrix.faderWidth - 30 - 4 * parent.spacing
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: matrix.routing.channelDisplayName(channelRow.channel)
                                            elide: Text.ElideRight
                                            color: Theme.ink
                                            font.family: Theme.fontFamily
                                            font.pixelSize: 14
                                        }
                                        IconButton {
                                            objectName: "channelMute_" + channelRow.channel.id
                                            anchors.verticalCenter: parent.verticalCenter
                                            symbol: "microphone"
                                            silenced: channelRow.channel.muted === true
                                            text: channelRow.channel.muted === true ? "取消音源静音" : "静音音源"
                                            enabled: matrix.editable
                                            onClicked: matrix.routing.edit("channel.update", { id: channelRow.channel.id,
                                                                                               patch: { muted: channelRow.channel.muted !== true } })
                                        }
                                        Fader {
                                            id: cardFader
                                            objectName: "channelFader_" + channelRow.channel.id
                                            anchors.verticalCenter: parent.verticalCenter
                                            width: matrix.faderWidth
                                            levelMeter: true
                                            commitOnRelease: true
                                            enabled: matrix.editable
                                            silenced: channelRow.warning
                                            meterFrame: matrix.meterFrame
                                            meterValues: matrix.readsMeters ? matrix.routing.channelInputPeaks(channelRow.channel) : [0, 0]
                                            meterRmsValues: matrix.readsMeters ? matrix.routing.channelInputRms(channelRow.channel) : null
                                            stateValue: Levels.volumeValue(channelRow.channel.gainDb)
                                            contextKey: channelRow.channel.id
                                            cardKey: channelRow.channel.id
                                            Accessible.name: "音源音量"
                                            onEdited: next => matrix.routing.edit("channel.update", { id: channelRow.channel.id,
                                                                                                       patch: { gainDb: Levels.volumeDb(next) } })
                                        }
                                        IconButton {
                                            objectName: "channelEffects_" + channelRow.channel.id
                                            anchors.verticalCenter: parent.verticalCenter
                                            symbol: "input-effects"
                                            tint: matrix.routing.channelHasEnabledEffects(channelRow.channel) ? Theme.green : Theme.ink
                                            text: "管理输入与已有发送效果"
                                            onClicked: matrix.effectsRequested(channelRow.channel)
                                        }
                                    }
                                    DragArea {
                                        id: cardArea
                                        x: 0
                                        width: 40 + 7 + 6 + parent.width - 40 - 30 - matrix.faderWidth - 30 - 24 - 7
                                        height: parent.height
                                        hoverEnabled: true
                                        reorder: inputReorder
                                        stableId: channelRow.channel.id
                                        Accessible.name: "音源设置 " + channelRow.channel.name
                                        onClickedWithoutDrag: matrix.channelRequested(channelRow.channel)
                                    }
                                }
                                Repeater {
                                    model: matrix.mixes
                                    delegate: RouteCell {
                                        required property var modelData
                                        objectName: "routeCell_" + channelRow.channel.id + "_" + modelData.id
                                        width: matrix.mixWidth
                                        height: matrix.rowHeight
                                        routing: matrix.routing
                                        channel: channelRow.channel
                                        mix: modelData
                                        meterFrame: matrix.meterFrame
                                        readsMeters: matrix.readsMeters
                                        alwaysShowFaders: matrix.routing.alwaysShowMixFaders(modelData.id)
                                        z: mixReorder.draggedId === modelData.id ? 5 : 0
                                        transform: Translate { x: mixReorder.offset(modelData.id) }
                                    }
                                }
                            }
                        }
                    }
                }
                Text {
                    objectName: "routeMatrixEmpty"
                    visible: matrix.channels.length === 0
                    anchors.centerIn: parent
                    text: matrix.connected ? "添加音源，开始配置混音" : "等待音频引擎连接…"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
            }

            Action {
                id: createChannelButton
                objectName: "createChannelButton"
                width: matrix.sourceWidth
                height: 39
                text: "＋  创建通道"
                onClicked: matrix.sourcePickerRequested(createChannelButton)
            }
        }
    }

    // Esc ends a drag without moving anything.
    Shortcut {
        sequence: "Esc"
        enabled: inputReorder.dragging || mixReorder.dragging
        onActivated: {
            inputReorder.cancel()
            mixReorder.cancel()
        }
    }
}
