import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import "../theme"
import "SourceIconColors.js" as IconColors

// The icon choice of a channel (input palette) or an output group (output palette): a small popup
// attached to its button, above it when there is room, with a pointer at the button. It only reports
// the choice; the caller decides what the choice means.
Controls.Popup {
    id: picker

    property bool inputPalette: false
    property string choicePrefix: ""
    property string selectedIcon: "none"
    signal chosen(string icon)

    readonly property var inputChoices: [["none", "music", "browser", "system"], ["gamepad", "wave-sine", "chat", "microphone"]]
    readonly property var outputChoices: [["none", "heart", "star", "crown", "headphones"],
                                          ["smile", "gamepad", "broadcast", "podcast", "video"],
                                          ["short-video", "users", "live", "circle", "person"]]
    readonly property var rows: inputPalette ? inputChoices : outputChoices
    readonly property real choiceSize: 40
    readonly property real windowMargin: 8
    readonly property real parentGap: 10
    readonly property real pointerWidth: 16
    readonly property real pointerHeight: 9
    // Where the popup sits, relative to its button.
    property bool above: true
    property real pointerX: 16

    width: inputPalette ? 198 : 244
    height: inputPalette ? 138 : 184
    padding: 0
    modal: false
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutside

    // Above the button when that leaves `windowMargin` above, else below; kept inside the window;
    // the pointer aims at the button's centre.
    function placementFor(originX, originY, parentWidth, parentHeight, windowWidth, windowHeight) {
        const fitsAbove = originY - height - 12 >= windowMargin
        const clamp = (value, low, high) => Math.max(low, Math.min(high, value))
        const x = clamp(parentWidth / 2 - width / 2, windowMargin - originX, windowWidth - originX - width - windowMargin)
        const y = clamp(fitsAbove ? -height - parentGap : parentHeight + parentGap,
                        windowMargin - originY, windowHeight - originY - height - windowMargin)
        return { x: x, y: y, above: fitsAbove, pointerX: clamp(parentWidth / 2 - x - pointerWidth / 2, 16, width - 32) }
    }
    function place() {
        const host = parent ? parent.Window.window : null
        if (!parent || !host)
            return
        const origin = parent.mapToItem(null, 0, 0)
        const placement = placementFor(origin.x, origin.y, parent.width, parent.height, host.width, host.height)
        x = placement.x
        y = placement.y
        above = placement.above
        pointerX = placement.pointerX
    }
    onAboutToShow: place()
    onOpened: place()
    Connections {
        target: picker.parent ? picker.parent.Window.window : null
        ignoreUnknownSignals: true
        function onWidthChanged() { if (picker.visible) picker.place() }
        function onHeightChanged() { if (picker.visible) picker.place() }
    }

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: 14
            color: Theme.light ? Theme.raised : "#28282b"
            border.width: 1
            border.color: Theme.light ? Theme.windowOutline : "#454548"
        }
        // The pointer on the edge that faces the button.
        Canvas {
            id: pointer
            x: picker.pointerX
            y: picker.above ? parent.height - 1 : -picker.pointerHeight + 1
            width: picker.pointerWidth
            height: picker.pointerHeight
            onPaint: {
                const context = getContext("2d")
                context.reset()
                context.fillStyle = Theme.light ? Theme.raised : "#28282b"
                context.strokeStyle = Theme.light ? Theme.windowOutline : "#454548"
                context.beginPath()
                if (picker.above) {
                    context.moveTo(0, 0)
                    context.lineTo(width / 2, height)
                    context.lineTo(width, 0)
                } else {
                    context.moveTo(0, height)
                    context.lineTo(width / 2, 0)
                    context.lineTo(width, height)
                }
                context.fill()
                context.stroke()
            }
            Connections {
                target: picker
                function onAboveChanged() { pointer.requestPaint() }
            }
        }
    }

    contentItem: Column {
        topPadding: 10
        spacing: 6
        Text {
            x: 12
            text: "图标选择"
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
        }
        Column {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 4
            Repeater {
                model: picker.rows
                delegate: Row {
                    required property var modelData
                    spacing: 4
                    Repeater {
                        model: parent.modelData
                        delegate: Controls.AbstractButton {
                            id: choice
                            required property string modelData
                            readonly property bool selected: picker.selectedIcon === modelData
                            readonly property bool filled: picker.inputPalette && modelData !== "none"
                            objectName: picker.choicePrefix + modelData
                            width: picker.choiceSize
                            height: picker.choiceSize
                            text: "选择图标 " + modelData
                            Accessible.name: text
                            background: Rectangle {
                                radius: 9
                                color: choice.filled ? IconColors.sourceIconColor(choice.modelData, Theme.primary)
                                                     : (choice.hovered ? Theme.cardHover : "transparent")
                                border.width: choice.selected || choice.activeFocus ? 2 : 1
                                border.color: choice.selected || choice.activeFocus ? Theme.inputAccent
                                                                                    : (Theme.light ? "#8d8d91" : "#68686b")
                            }
                            contentItem: Item {
                                Symbol {
                                    anchors.centerIn: parent
                                    width: 28
                                    height: 28
                                    name: choice.modelData
                                    tint: choice.filled ? "white" : Theme.ink
                                }
                            }
                            onClicked: {
                                picker.chosen(modelData)
                                picker.close()
                            }
                        }
                    }
                }
            }
        }
    }
}
