import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// The window's drop-down list over records {id, name}. It shows `currentId` (or the placeholder when
// that id is not listed) and reports a choice through `chosen`; it then follows `currentId` again,
// so a choice the owner does not take shows the previous entry.
Controls.ComboBox {
    id: select
    property string disabledReason: ""
    property var currentId: ""
    property string placeholder: ""

    signal chosen(var id)

    function indexOfId(id) {
        const entries = Array.isArray(model) ? model : []
        for (let i = 0; i < entries.length; ++i) {
            if (entries[i] && entries[i].id === id)
                return i
        }
        return -1
    }

    textRole: "name"
    valueRole: "id"
    currentIndex: indexOfId(currentId)
    displayText: currentIndex >= 0 ? currentText : placeholder
    implicitHeight: 36
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textBody
    opacity: enabled ? 1 : 0.5
    palette.button: Theme.surface
    palette.buttonText: Theme.ink
    palette.text: Theme.ink
    palette.base: Theme.raised
    palette.window: Theme.surface
    palette.highlight: Theme.selectionAccent
    palette.mid: Theme.stroke
    Accessible.name: displayText

    onActivated: index => {
        const entries = Array.isArray(model) ? model : []
        const id = index >= 0 && index < entries.length ? entries[index].id : ""
        currentIndex = Qt.binding(() => indexOfId(currentId))
        chosen(id)
    }
}
