import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../components"
import "../../theme"
import "../Levels.js" as Levels

// An output card of the node canvas: identity, name and status, mute, fader with meter, preview ear,
// colour menu, and its port.
Rectangle {
    id: outputCard
    required property var modelData
    // The node canvas the card belongs to, its column's reorder, the column and the item the port
    // drag's points are in.
    required property var workspace
    required property var reorder
    required property Item column
    required property Item canvasItem
    readonly property var mix: modelData
    readonly property bool warning: workspace.cardWarning(mix)
    readonly property bool selected: workspace.selectedCard === objectName || workspace.hoveredOutput === mix.id
    readonly property bool identityHovered: (outputIdentity.hovered || outputName.containsMouse) && !reorder.dragging
    readonly property real offset: reorder.offset(mix.id)
    readonly property color wireColor: workspace.colorFor(mix.id)
    objectName: "nodeOutput_" + mix.id
    width: workspace.outputWidth
    height: workspace.rowHeight
    radius: 8
    z: reorder.draggedId === mix.id ? 10 : 0
    color: warning ? Theme.warningSurface : selected ? Theme.cardSelected : Theme.surface
    border.width: selected ? 1 : 0
    border.color: Theme.outputAccent
    transform: Translate { y: outputCard.offset }
    onYChanged: workspace.requestGeometry()
    onHeightChanged: workspace.requestGeometry()
    onWidthChanged: workspace.requestGeometry()
    onScaleChanged: workspace.requestGeometry()
    onOffsetChanged: workspace.requestGeometry()

    TapHandler {
        gesturePolicy: TapHandler.WithinBounds
        grabPermissions: PointerHandler.ApprovesTakeOverByAnything
        onPressedChanged: if (pressed) workspace.selectedCard = outputCard.objectName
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
            onClicked: workspace.mixRequested(outputCard.mix)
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
                    name: outputCard.identityHovered ? "pencil" : workspace.routing.mixIcon(outputCard.mix)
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
                    text: workspace.routing.outputStatus(outputCard.mix.id)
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
                reorder: outputCard.reorder
                column: outputCard.column
                stableId: outputCard.mix.id
                onSelected: workspace.selectedCard = outputCard.objectName
                onOpened: workspace.mixRequested(outputCard.mix)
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
            enabled: workspace.editable
            onClicked: if (workspace.editable) workspace.routing.edit("mix.update", { id: outputCard.mix.id,
                                                                           patch: { muted: outputCard.mix.muted !== true } })
        }
        Fader {
            objectName: "nodeOutputFader_" + outputCard.mix.id
            anchors.verticalCenter: parent.verticalCenter
            width: outputRow.faderWidth
            levelMeter: true
            commitOnRelease: true
            enabled: workspace.editable
            silenced: outputCard.warning
            meterFrame: workspace.meterFrame
            meterValues: workspace.routing.peaks("mixes", outputCard.mix.id)
            meterRmsValues: workspace.routing.rms("mixes", outputCard.mix.id)
            stateValue: Levels.volumeValue(outputCard.mix.gainDb)
            contextKey: outputCard.mix.id
            Accessible.name: "输出组音量"
            onPressedChanged: if (pressed) workspace.selectedCard = outputCard.objectName
            onEdited: next => {
                if (workspace.editable)
                    workspace.routing.edit("mix.update", { id: outputCard.mix.id, patch: { gainDb: Levels.volumeDb(next) } })
            }
        }
        IconButton {
            id: previewEar
            readonly property bool selected: workspace.preview !== null && workspace.preview.previewMixId() === outputCard.mix.id
            objectName: "nodeOutputPreview_" + outputCard.mix.id
            anchors.verticalCenter: parent.verticalCenter
            width: 30
            height: 32
            symbol: "ear"
            text: "监听此组"
            tint: selected ? Theme.outputAccent : Theme.ink
            enabled: workspace.preview !== null && workspace.preview.previewAvailable
            background: Rectangle {
                radius: 5
                color: previewEar.selected ? (Theme.light ? "#d3f2e4" : "#214a36")
                                           : (previewEar.hovered ? Theme.cardHover : "transparent")
            }
            onClicked: workspace.preview.previewGroup(outputCard.mix)
        }
        IconButton {
            id: colorButton
            objectName: "nodeOutputColor_" + outputCard.mix.id
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 30
            symbol: "dots-vertical"
            text: "连线颜色与设置"
            onClicked: workspace.openColorPopup(outputCard.mix.id, colorButton)
        }
    }
    Port {
        objectName: "nodeOutputPort_" + outputCard.mix.id
        workspace: outputCard.workspace
        canvas: outputCard.canvasItem
        x: -width / 2
        anchors.verticalCenter: parent.verticalCenter
        enabled: workspace.editable
        dot: outputCard.wireColor
        dotSize: 12
        onBegan: at => workspace.beginOutputDrag(outputCard.mix.id, at)
    }
}
