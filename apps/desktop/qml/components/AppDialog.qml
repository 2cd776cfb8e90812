import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Basic as Controls
import "../theme"

// The base of the main window's dialogs: a modal in-window popup with a draggable header, a title
// and a close button. Taps on its content or footer explain disabled controls, and while visible it
// blocks the window's effect shortcuts.
Controls.Dialog {
    id: dialog
    property real titleHeight: 48
    property real titleSize: 18
    property int titleTextFormat: Text.PlainText
    property string closeText: "关闭"
    property bool closeEnabled: true
    property bool maximized: false
    // The main window, read through the header, which lives in the window's scene.
    readonly property var hostWindow: header && header.hostWindow !== undefined ? header.hostWindow : null

    function explainTap(item, position) {
        if (hostWindow && typeof hostWindow.explainUnavailableAt === "function")
            hostWindow.explainUnavailableAt(item, position, true)
    }
    // A closing dialog may already have left the window's scene (and lost hostWindow) when it hears
    // of it, so it leaves the gate of the window it joined.
    property var gateHost: null
    function registerWithGate(active) {
        const host = active ? hostWindow : (gateHost || hostWindow)
        if (host && typeof host.setEffectShortcutGate === "function")
            host.setEffectShortcutGate(dialog, active, false)
        gateHost = active ? host : null
    }
    onVisibleChanged: registerWithGate(visible)
    Component.onDestruction: registerWithGate(false)
    // A scroll area takes the presses inside it, so its content gets a tap handler of its own.
    function attachExplainTaps(item) {
        if (!item)
            return
        if (item instanceof Flickable)
            attachExplainTap(item.contentItem)
        for (let i = 0; i < item.children.length; ++i)
            attachExplainTaps(item.children[i])
    }
    // A handler made at run time works only once it is in its item's data.
    function attachExplainTap(target) {
        target.data.push(explainTapComponent.createObject(target))
    }
    Component.onCompleted: {
        for (const target of [contentItem, footer]) {
            if (target)
                attachExplainTap(target)
            attachExplainTaps(target)
        }
    }
    Component {
        id: explainTapComponent
        TapHandler {
            gesturePolicy: TapHandler.DragThreshold
            onTapped: eventPoint => dialog.explainTap(parent, eventPoint.position)
        }
    }

    parent: T.Overlay.overlay
    modal: true
    focus: true
    padding: 16
    width: Math.min(500, (parent ? parent.width : 532) - 32)
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.max(16, Math.round((parent.height - height) / 2)) : 16
    palette.text: Theme.ink
    palette.placeholderText: Theme.muted
    palette.window: Theme.surface
    palette.buttonText: Theme.ink
    palette.base: Theme.raised
    palette.highlight: Theme.selectionAccent

    T.Overlay.modal: Rectangle {
        radius: dialog.maximized ? 0 : 12
        color: Theme.light ? "#18000000" : "#28000000"
    }
    background: Rectangle {
        radius: 12
        color: Theme.bg
        border.width: 1
        border.color: Theme.windowOutline
    }
    header: Item {
        readonly property var hostWindow: Window.window
        implicitHeight: dialog.titleHeight
        DialogDragHandle {
            anchors.fill: parent
            anchors.rightMargin: 48
            popup: dialog
        }
        Text {
            objectName: dialog.objectName + "Title"
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 64
            text: dialog.title
            textFormat: dialog.titleTextFormat
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: dialog.titleSize
            font.bold: true
            elide: Text.ElideRight
        }
        IconButton {
            objectName: dialog.objectName + "Close"
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            anchors.rightMargin: 10
            symbol: "close"
            text: dialog.closeText
            visible: dialog.closeEnabled
            onClicked: dialog.close()
        }
    }
}
