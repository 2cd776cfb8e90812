import QtQuick
import QtQuick.Controls.Basic as Controls

// The switch that turns an effect on or off. It only ever shows the confirmed state: a toggle asks
// for the change through `changeRequested` and springs back until the model confirms it.
Controls.Switch {
    id: toggle

    required property var paletteHost
    required property bool confirmedChecked
    property string editContext: paletteHost && paletteHost.editContext !== undefined ? String(paletteHost.editContext) : ""
    property string gestureContext: ""

    signal changeRequested(bool desired)

    implicitWidth: 42
    implicitHeight: 32
    padding: 0
    checked: confirmedChecked
    Accessible.onPressAction: if (enabled) changeRequested(!confirmedChecked)
    Accessible.onToggleAction: if (enabled) changeRequested(!confirmedChecked)

    onPressed: gestureContext = editContext
    onToggled: {
        const desired = checked
        checked = Qt.binding(() => toggle.confirmedChecked)
        if (gestureContext === editContext)
            changeRequested(desired)
        gestureContext = ""
    }

    indicator: Rectangle {
        x: 0
        y: (toggle.height - height) / 2
        width: 42
        height: 24
        radius: 12
        opacity: toggle.enabled ? 1 : 0.4
        color: toggle.checked ? toggle.paletteHost.accent : toggle.paletteHost.stroke
        border.width: toggle.visualFocus ? 2 : 0
        border.color: toggle.paletteHost.ink
        Rectangle {
            x: 3 + 18 * toggle.visualPosition
            y: 3
            width: 18
            height: 18
            radius: 9
            color: "white"
        }
    }
    contentItem: Item {}
}
