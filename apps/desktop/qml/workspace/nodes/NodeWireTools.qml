import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../components"
import "../../theme"
import "../Levels.js" as Levels

// The active connection's tools: delete, mute and, on hover, its volume strip.
Item {
    id: tools
    objectName: "nodeWireTools"
    // The node canvas whose active connection the tools act on.
    required property var workspace
    property real progress: 0
    property bool stripOpen: false
    readonly property var send: workspace.toolSend
    readonly property bool silenced: send !== null && workspace.sendSilent(send)
    // The pointer over the tools keeps their connection hovered.
    readonly property alias hovered: toolsHover.hovered
    z: 10
    width: 80
    height: 80
    x: workspace.toolPoint.x - width / 2
    y: workspace.toolPoint.y - height / 2
    visible: (workspace.toolSend !== null || progress > 0) && workspace.connectionDrag === null
    enabled: progress >= 0.99 && workspace.editable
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
            tint: toolButton.silencedGlyph ? workspace.mutedWireColor : Theme.ink
        }
    }
    ToolButton {
        objectName: "nodeWireDelete"
        side: -1
        text: "删除此连接"
        onClicked: workspace.deleteWire(tools.send)
    }
    ToolButton {
        id: muteButton
        objectName: "nodeWireMute"
        side: 1
        speaker: true
        silencedGlyph: tools.silenced
        text: tools.silenced ? "恢复此连接音量" : "静音此连接"
        Accessible.description: "悬停调节此连接的音量"
        onClicked: workspace.toggleWireMute(tools.send)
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
            onEdited: next => workspace.setWireVolume(tools.send, next)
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
                    color: tools.send ? workspace.colorFor(tools.send.mixId) : Theme.muted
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

    // Reveals the tools at the active connection, or hides them; each reveal closes the strip.
    function revealTools() {
        tools.stripOpen = false
        revealAnimation.stop()
        if (workspace.toolSend !== null) {
            tools.progress = 0
            revealAnimation.to = 1
            revealAnimation.duration = 180
        } else {
            revealAnimation.to = 0
            revealAnimation.duration = 120
        }
        revealAnimation.start()
    }
}
