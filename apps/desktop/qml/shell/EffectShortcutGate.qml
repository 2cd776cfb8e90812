import QtQuick
import QtQuick.Templates as T

// Whether the control that has the keyboard takes keys that would otherwise play a sound effect:
// text being typed, a number being entered, a shortcut being recorded, a slider or dial being
// dragged, a combo box with its list open. The window's own dialog and editor lists come on top.
QtObject {
    property Item focusItem: null
    property bool windowActive: false
    readonly property bool typing: windowActive && takesKeys(focusItem)

    function takesKeys(item) {
        for (let at = item; at; at = at.parent) {
            if (at instanceof TextInput || at instanceof TextEdit || at instanceof T.SpinBox)
                return true
            if (at.effectShortcutBlock === true || at.recordingShortcut === true)
                return true
            if ((at instanceof T.Slider || at instanceof T.Dial) && at.pressed)
                return true
            if (at instanceof T.RangeSlider && (at.first.pressed || at.second.pressed))
                return true
            if (at instanceof T.ComboBox && at.popup && at.popup.visible)
                return true
        }
        return false
    }
}
