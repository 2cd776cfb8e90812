import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../components"
import "../../theme"
import "../Levels.js" as Levels

// An input card of the node canvas: identity, name, mute, fader with meter, effects, and its port.
Rectangle {
    id: inputCard
    required property var modelData
    // The node canvas the card belongs to, its column's reorder, the column and the item the port
    // drag's points are in.
    required property var workspace
    required property var reorder
    required property Item column
    required property Item canvasItem
    readonly property var channel: modelData
    readonly property bool warning: workspace.cardWarning(channel)
    readonly property bool selected: workspace.selectedCard === objectName || workspace.hoveredInput === channel.id
    readonly property bool identityHovered: (identityButton.hovered || nameArea.containsMouse) && !reorder.dragging
    readonly property real offset: reorder.offset(channel.id)
    objectName: "nodeInput_" + channel.id
    width: workspace.inputWidth
    height: workspace.rowHeight
    radius: 8
    z: reorder.draggedId === channel.id ? 10 : 0
    color: warning ? Theme.warningSurface : selected ? Theme.cardSelected : Theme.surface
    border.width: selected ? 1 : 0
    border.color: Theme.inputAccent
    transform: Translate { y: inputCard.offset }
    onYChanged: workspace.requestGeometry()
    onHeightChanged: workspace.requestGeometry()
    onWidthChanged: workspace.requestGeometry()
    onScaleChanged: workspace.requestGeometry()
    onOffsetChanged: workspace.requestGeometry()

    TapHandler {
        gesturePolicy: TapHandler.WithinBounds
        grabPermissions: PointerHandler.ApprovesTakeOverByAnything
        onPressedChanged: if (pressed) workspace.selectedCard = inputCard.objectName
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
            Accessible.name: "音源设置 " + workspace.routing.channelDisplayName(inputCard.channel)
            onClicked: workspace.channelRequested(inputCard.channel)
            contentItem: Item {
                SourceIdentity {
                    anchors.centerIn: parent
                    width: 36
                    height: 36
                    opacity: inputCard.identityHovered ? 0 : 1
                    Behavior on opacity { NumberAnimation { duration: 120 } }
                    channel: inputCard.channel
                    prefix: "nodeChannel_" + inputCard.channel.id + "_"
                    applications: workspace.routing.channelApplications(inputCard.channel)
                    onlyEffects: workspace.routing.channelOnlyEffects(inputCard.channel)
                    inactiveIdentities: workspace.routing.presentations ? workspace.routing.presentations.inactiveIdentities() : []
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
                text: workspace.routing.channelDisplayName(inputCard.channel)
                elide: Text.ElideRight
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            CardDragArea {
                id: nameArea
                objectName: "nodeInputName_" + inputCard.channel.id
                anchors.fill: parent
                reorder: inputCard.reorder
                column: inputCard.column
                stableId: inputCard.channel.id
                onSelected: workspace.selectedCard = inputCard.objectName
                onOpened: workspace.channelRequested(inputCard.channel)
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
            enabled: workspace.editable
            onClicked: if (workspace.editable) workspace.routing.edit("channel.update", { id: inputCard.channel.id,
                                                                               patch: { muted: inputCard.channel.muted !== true } })
        }
        Fader {
            id: inputFader
            objectName: "nodeInputFader_" + inputCard.channel.id
            anchors.verticalCenter: parent.verticalCenter
            width: inputRow.faderWidth
            levelMeter: true
            commitOnRelease: true
            enabled: workspace.editable
            silenced: inputCard.warning
            meterFrame: workspace.meterFrame
            meterValues: workspace.routing.channelInputPeaks(inputCard.channel)
            meterRmsValues: workspace.routing.channelInputRms(inputCard.channel)
            stateValue: Levels.volumeValue(inputCard.channel.gainDb)
            contextKey: inputCard.channel.id
            Accessible.name: "音源音量"
            onPressedChanged: if (pressed) workspace.selectedCard = inputCard.objectName
            onEdited: next => {
                if (workspace.editable)
                    workspace.routing.edit("channel.update", { id: inputCard.channel.id, patch: { gainDb: Levels.volumeDb(next) } })
            }
        }
        IconButton {
            objectName: "nodeInputEffects_" + inputCard.channel.id
            anchors.verticalCenter: parent.verticalCenter
            width: 24
            height: 30
            symbol: "input-effects"
            tint: workspace.routing.channelHasEnabledEffects(inputCard.channel) ? Theme.green : Theme.muted
            text: "效果链"
            onClicked: workspace.effectsRequested(inputCard.channel)
        }
    }
    Port {
        objectName: "nodePort_" + inputCard.channel.id
        workspace: inputCard.workspace
        canvas: inputCard.canvasItem
        x: parent.width - width / 2
        anchors.verticalCenter: parent.verticalCenter
        enabled: workspace.editable
        dot: workspace.inputPortColor(inputCard.channel.id)
        dotSize: 11
        onBegan: at => workspace.beginInputDrag(inputCard.channel.id, at)
    }
}
