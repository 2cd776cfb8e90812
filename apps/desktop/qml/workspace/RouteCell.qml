import QtQuick
import "../components"
import "../theme"
import "Levels.js" as Levels

// Where a channel meets a mix in the matrix: an active send shows its mute button and fader; an
// empty or disabled one a "+" that connects it; any send can be removed from the corner.
Rectangle {
    id: cell

    property var routing: null
    property var channel: null
    property var mix: null
    property var meterFrame: 0
    // False while the matrix is hidden: the send's meter then reads nothing.
    property bool readsMeters: true
    property bool alwaysShowFaders: true
    readonly property var send: routing && channel && mix ? routing.findSend(channel.id, mix.id) : null
    readonly property bool active: send !== null && send.enabled !== false
    readonly property bool silenced: active && (send.muted === true || Levels.volumeValue(send.gainDb) <= 0)
    readonly property bool warning: silenced || (channel !== null && channel.muted === true)
    readonly property bool controlsEnabled: routing !== null && routing.mutationsEnabled()
    readonly property bool hovered: hover.hovered
    readonly property bool showControls: alwaysShowFaders || hovered || sendFader.pressed || sendFader.activeFocus || muteButton.activeFocus

    radius: 6
    color: warning ? Theme.warningSurface : Theme.surface
    implicitHeight: 54

    HoverHandler { id: hover }

    Rectangle {
        objectName: "routeCellPressFill"
        visible: sendFader.pressed
        width: sendFader.visualPosition * parent.width
        height: parent.height
        radius: parent.radius
        color: Theme.cardHover
    }

    Row {
        objectName: "routeCellControls"
        visible: cell.active
        opacity: cell.showControls ? 1 : 0
        anchors.centerIn: parent
        width: Math.min(140, cell.width - 36)
        height: 32
        spacing: 4
        IconButton {
            id: muteButton
            objectName: "routeCellMute"
            width: 24
            height: 30
            symbol: "speaker"
            silenced: cell.silenced
            text: cell.silenced ? "取消发送静音" : "静音此发送"
            enabled: cell.controlsEnabled
            onClicked: cell.routing.updateSend(cell.channel, cell.mix, { muted: !cell.silenced })
        }
        Fader {
            id: sendFader
            objectName: "routeCellFader"
            width: Math.max(30, parent.width - muteButton.width - parent.spacing)
            height: 32
            levelMeter: true
            commitOnRelease: true
            enabled: cell.controlsEnabled
            silenced: cell.warning
            meterFrame: cell.meterFrame
            meterValues: cell.readsMeters && cell.send && cell.routing ? cell.routing.peaks("sends", cell.send.id) : [0, 0]
            meterRmsValues: cell.readsMeters && cell.send && cell.routing ? cell.routing.rms("sends", cell.send.id) : null
            stateValue: cell.send ? Levels.volumeValue(cell.send.gainDb) : 0
            contextKey: cell.send ? cell.send.id : ""
            Accessible.name: "发送音量"
            onEdited: next => cell.routing.updateSend(cell.channel, cell.mix, { gainDb: Levels.volumeDb(next) })
        }
    }

    IconButton {
        objectName: "routeCellConnect"
        visible: !cell.active && (cell.hovered || activeFocus)
        anchors.centerIn: parent
        width: 32
        height: 32
        symbol: "plus"
        text: "连接到" + (cell.mix ? cell.mix.name : "")
        enabled: cell.controlsEnabled
        onClicked: cell.routing.updateSend(cell.channel, cell.mix, { enabled: true, muted: false })
    }

    IconButton {
        objectName: "routeCellRemove"
        visible: cell.send !== null && (cell.hovered || activeFocus)
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 3
        width: 24
        height: 24
        symbol: "close"
        text: "删除路由"
        enabled: cell.controlsEnabled
        onClicked: cell.routing.removeSend(cell.send)
    }
}
