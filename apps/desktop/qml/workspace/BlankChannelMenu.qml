import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../theme"

// The source picker's menu of blank channels (a system-sound channel and channels of a kind,
// without sources yet) and the built-in sound library; with a target channel only the library.
Controls.Popup {
    id: menu
    objectName: "blankChannelMenu"

    property var routing: null
    property bool withTarget: false
    property bool libraryOwned: false
    readonly property real menuWidth: 200
    readonly property real windowMargin: 8

    parent: T.Overlay.overlay
    width: menuWidth
    padding: 6
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent

    // Right of the button when the menu fits there, else left of it.
    function openBeside(button) {
        if (!parent)
            return
        const at = button.mapToItem(parent, 0, 0)
        x = at.x + button.width + menuWidth + windowMargin <= parent.width ? at.x + button.width : Math.max(windowMargin, at.x - menuWidth)
        y = Math.max(windowMargin, Math.min(at.y, parent.height - implicitHeight - windowMargin))
        open()
    }

    background: Rectangle {
        radius: 10
        color: Theme.raised
        border.color: Theme.stroke
    }
    contentItem: Column {
        spacing: 2
        Repeater {
            model: menu.withTarget || !menu.routing ? [] : menu.routing.blankChannelChoices
            delegate: PickerRow {
                required property var modelData
                objectName: "blankChannelChoice_" + modelData.key
                symbol: modelData.icon
                text: modelData.name
                onClicked: {
                    menu.close()
                    menu.routing.addBlankChannel(modelData.key)
                }
            }
        }
        PickerRow {
            objectName: "addBuiltinEffectsSource"
            visible: !menu.libraryOwned
            symbol: "music"
            text: "内置音效库"
            onClicked: {
                menu.close()
                menu.routing.addEffectsSource()
            }
        }
    }
}
