import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// A number with "−" and "+" buttons. The field keeps a half-typed value while focused; finishing the
// edit sends an acceptable value through `edited` and then shows the bound value again either way.
Row {
    id: stepper
    property real value: 0
    property real from: 0
    property real to: 100
    property real step: 1
    property int decimals: 0
    property string title: ""
    property string suffix: ""
    property string placeholderText: ""
    signal edited(real next)

    spacing: 4
    readonly property bool editing: field.activeFocus

    function shownText() {
        return value >= from && value <= to ? Number(value).toFixed(decimals) : ""
    }

    // A number in [from, to] with at most `decimals` decimals, written in the C locale.
    function parsedValue(text) {
        const pattern = decimals > 0 ? new RegExp("^-?\\d+(\\.\\d{1," + decimals + "})?$") : /^-?\d+$/
        const trimmed = text.trim()
        if (!pattern.test(trimmed))
            return NaN
        const number = Number(trimmed)
        return number >= from && number <= to ? number : NaN
    }

    function commit() {
        const number = parsedValue(field.text)
        if (!isNaN(number))
            stepper.edited(number)
        field.text = Qt.binding(shownText)
    }

    Action {
        objectName: "stepperDecrease"
        text: "−"
        implicitWidth: 30
        width: 30
        height: 32
        enabled: stepper.value > stepper.from
        Accessible.name: "减少" + stepper.title
        onClicked: stepper.edited(Math.max(stepper.from, stepper.value - stepper.step))
    }
    Controls.TextField {
        id: field
        objectName: "stepperField"
        width: 64
        height: 32
        horizontalAlignment: TextInput.AlignHCenter
        text: stepper.shownText()
        placeholderText: stepper.placeholderText
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textBody
        color: Theme.ink
        Accessible.name: stepper.title
        // Emitted for Enter and for focus loss alike.
        onEditingFinished: stepper.commit()
    }
    Action {
        objectName: "stepperIncrease"
        text: "+"
        implicitWidth: 30
        width: 30
        height: 32
        enabled: stepper.value < stepper.to
        Accessible.name: "增加" + stepper.title
        onClicked: stepper.edited(Math.max(stepper.from, Math.min(stepper.to, stepper.value + stepper.step)))
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        visible: stepper.suffix !== ""
        text: stepper.suffix
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }
}
