import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// A read-only field that records a key combination: the keys pressed in it become its text through
// the hotkeys object; Backspace and Delete empty it. It blocks the window's sound shortcuts while
// it has the keyboard. Saving is left to the caller.
Controls.TextField {
    id: field
    property var hotkeys: null
    readonly property bool recordingShortcut: true

    readOnly: true
    selectByMouse: false
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    color: Theme.ink
    placeholderTextColor: Theme.muted
    background: Rectangle {
        radius: 8
        color: Theme.bg
        border.width: 1
        border.color: field.activeFocus ? Theme.selectionAccent : Theme.stroke
    }
    Component.onCompleted: {
        if (hotkeys && typeof hotkeys.prepareRecorder === "function")
            hotkeys.prepareRecorder(field)
    }
    Keys.priority: Keys.BeforeItem
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab || event.key === Qt.Key_Escape) {
            event.accepted = false
            return
        }
        event.accepted = true
        if (event.key === Qt.Key_Backspace || event.key === Qt.Key_Delete) {
            field.text = ""
            return
        }
        const sequence = hotkeys ? hotkeys.sequenceFromKey(event.key, event.modifiers) : ""
        if (sequence !== "")
            field.text = sequence
    }
}
