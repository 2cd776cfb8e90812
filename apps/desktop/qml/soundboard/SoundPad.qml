import QtQuick
import "../theme"
import "SoundPadIcons.js" as Icons

// One pad of the sound board: a click plays the sound, a press of a "hold" sound plays it until
// let go, a drag moves the pad (through `reorderHost`), a right click or the menu key opens its
// settings. Space and Return play it from the keyboard.
Rectangle {
    id: pad
    objectName: "managedEffect_" + (pad.pad.id !== undefined ? pad.pad.id : "")

    property var pad: ({})
    property int padIndex: -1
    property var reorderHost: null
    // The grid whose coordinates the reorder controller works in.
    property Item gridItem: parent
    // The page that owns the selection, the playing sounds and the details dialog.
    property var board: null
    property bool consumedDrag: false
    property var heldId: null
    readonly property bool hold: pad.pad.behavior === "hold"
    readonly property bool playing: board ? board.effectPlaying(pad.pad.id, false) : false
    readonly property bool selected: board ? board.selectedEffectId === pad.pad.id : false
    readonly property bool moving: reorderHost !== null && reorderHost.gesture !== null && reorderHost.gesture.id === pad.pad.id
                                   && reorderHost.dragging
    readonly property string iconName: Icons.iconName(pad.pad)

    // Pads slide aside while another is dragged; the dragged one follows the pointer, then lands.
    // A pad made for a list that the controller has not taken in yet stays in its cell.
    readonly property point shift: reorderHost && reorderHost.ids[padIndex] === pad.pad.id ? reorderHost.offset(pad.pad.id)
                                                                                           : Qt.point(0, 0)
    readonly property bool following: moving && !reorderHost.completing
    z: moving ? 10 : 0
    scale: moving ? 1.025 : 1
    Behavior on scale { NumberAnimation { duration: 130 } }
    transform: Translate {
        x: pad.shift.x
        y: pad.shift.y
        Behavior on x { enabled: !pad.following; NumberAnimation { duration: 170; easing.type: Easing.OutCubic } }
        Behavior on y { enabled: !pad.following; NumberAnimation { duration: 170; easing.type: Easing.OutCubic } }
    }

    radius: 12
    color: selected ? Theme.cardSelected : mouse.containsMouse ? Theme.cardHover : Theme.raised
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Theme.selectionAccent : selected ? Theme.selectionAccent : Theme.stroke
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: pad.pad.title ? pad.pad.title : "音效"
    Accessible.onPressAction: trigger()

    function trigger() {
        if (!board)
            return
        board.selectEffect(pad.pad.id)
        board.backend.triggerEffect(board.effectIndex(pad.pad.id))
    }
    function press() {
        if (!board || !hold)
            return
        board.selectEffect(pad.pad.id)
        heldId = pad.pad.id
        board.backend.pressEffect(board.effectIndex(pad.pad.id))
    }
    function release() {
        if (heldId === null || heldId === undefined)
            return
        const id = heldId
        heldId = null
        if (board)
            board.backend.stopEffect(id, false)
    }

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (!event.isAutoRepeat) {
                if (hold)
                    press()
                else
                    trigger()
            }
            event.accepted = true
        } else if (event.key === Qt.Key_Menu) {
            if (board)
                board.openDetails(pad.pad.id)
            event.accepted = true
        }
    }
    Keys.onReleased: event => {
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (!event.isAutoRepeat)
                release()
            event.accepted = true
        }
    }

    Component.onDestruction: release()
    Connections {
        target: pad.Window.window
        ignoreUnknownSignals: true
        function onActiveChanged() {
            if (pad.Window.window && !pad.Window.window.active) {
                pad.release()
                if (pad.reorderHost)
                    pad.reorderHost.cancel()
            }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        preventStealing: pad.reorderHost !== null
        function gridPoint(mouseEvent) {
            return mouse.mapToItem(pad.gridItem, mouseEvent.x, mouseEvent.y)
        }
        onPressed: mouseEvent => {
            pad.forceActiveFocus()
            if (mouseEvent.button !== Qt.LeftButton)
                return
            pad.consumedDrag = false
            pad.press()
            if (pad.reorderHost)
                pad.reorderHost.begin(pad.pad.id, gridPoint(mouseEvent))
        }
        onPositionChanged: mouseEvent => {
            if (!(mouseEvent.buttons & Qt.LeftButton) || !pad.reorderHost)
                return
            pad.reorderHost.move(gridPoint(mouseEvent))
            if (pad.moving)
                pad.release()
        }
        onReleased: mouseEvent => {
            if (mouseEvent.button !== Qt.LeftButton)
                return
            pad.release()
            pad.consumedDrag = pad.reorderHost ? pad.reorderHost.finish(gridPoint(mouseEvent)) : false
        }
        onCanceled: {
            pad.release()
            if (pad.reorderHost)
                pad.reorderHost.cancel()
        }
        onClicked: mouseEvent => {
            if (mouseEvent.button === Qt.RightButton) {
                if (pad.board)
                    pad.board.openDetails(pad.pad.id)
            } else if (!pad.consumedDrag && !pad.hold) {
                pad.trigger()
            }
        }
    }

    Image {
        objectName: pad.objectName + "Icon"
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 52
        height: 52
        sourceSize: Qt.size(52, 52)
        source: "qrc:/assets/icons/" + pad.iconName + (Theme.light ? "-light" : "") + ".svg"
    }
    Column {
        x: 78
        width: parent.width - x - 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            width: parent.width
            text: pad.pad.title || ""
            elide: Text.ElideRight
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 15
            font.bold: true
        }
        Text {
            objectName: pad.objectName + "Hint"
            width: parent.width
            text: pad.board ? pad.board.effectShortcutHint(pad.pad) : ""
            elide: Text.ElideRight
            color: pad.playing ? Theme.green : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            font.bold: false
        }
    }
}
