import QtQuick
import "../controls"

// A switch bound to one boolean parameter: it shows the confirmed value and commits a flip at once;
// a flip the engine does not take springs back with the next state.
FxToggle {
    id: toggle

    required property var editor
    property string parameter: ""
    readonly property var stored: editor.value(parameter, -1)
    readonly property bool confirmed: stored === true

    paletteHost: editor
    enabled: editor.editable === true && typeof stored === "boolean"
    checked: confirmed
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => toggle.confirmed)
        editor.commit(parameter, wanted, -1)
    }
}
