import QtQuick
import QtQuick.Controls.Basic as Controls

// The typed value under a studio knob or fader: the value times `displayScale` with `decimals`
// places, accepted only inside the control's range. `accepted(next)` carries a typed value in the
// control's own units.
Controls.TextField {
    id: field

    required property var host
    property real shown: 0
    property real from: 0
    property real to: 1
    property int decimals: 1
    property real displayScale: 1
    property bool userEdited: false
    readonly property string shownText: (shown * displayScale).toFixed(decimals)

    signal typed(real next)

    function restore() {
        userEdited = false
        text = Qt.binding(() => field.shownText)
    }

    text: shownText
    horizontalAlignment: Text.AlignHCenter
    font.pixelSize: 13
    color: host.ink
    selectByMouse: true
    validator: DoubleValidator {
        bottom: Math.min(field.from, field.to) * field.displayScale
        top: Math.max(field.from, field.to) * field.displayScale
        decimals: field.decimals
        notation: DoubleValidator.StandardNotation
        locale: "C"
    }
    background: Rectangle {
        radius: 3
        color: field.activeFocus ? field.host.raised : "transparent"
        border.width: field.activeFocus ? 1 : 0
        border.color: field.host.stroke
    }
    onTextEdited: userEdited = true
    onEditingFinished: {
        if (userEdited && acceptableInput)
            typed(Number(text) / displayScale)
        restore()
    }
    onActiveFocusChanged: if (!activeFocus) Qt.callLater(restore)
}
