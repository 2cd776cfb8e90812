import QtQuick
import QtQuick.Controls.Basic as Controls
import "ParameterValue.js" as Value

// A caption, a typed number and its unit for one effect parameter. Up and Down step it; a typed
// number is sent when editing ends, only if the user typed it and it lies in range.
Row {
    id: number

    required property var editor
    property string parameter: ""
    property int arrayIndex: -1
    property string caption: ""
    property string unit: ""
    property real from: 0
    property real to: 1
    property real step: 0.1
    property real scale: 1
    property bool gainDecibels: false

    readonly property var stored: editor.value(parameter, arrayIndex)
    readonly property bool available: Value.available(stored)
    readonly property real actual: available ? Value.toShown(stored, gainDecibels, scale) : from
    readonly property real minimum: Value.bound(editor, parameter, "min", from, gainDecibels, scale)
    readonly property real maximum: Value.bound(editor, parameter, "max", to, gainDecibels, scale)
    readonly property bool controlEnabled: editor.editable === true && available
    readonly property string valueText: Value.text(available, actual, step)
    property string editingContext: ""
    readonly property alias field: numberField

    spacing: 6
    opacity: controlEnabled ? 1 : 0.72

    function submit(v) {
        if (!controlEnabled || !isFinite(v))
            return
        const value = Value.prepared(v, minimum, maximum, parameter)
        editor.commit(parameter, Value.toStored(value, gainDecibels, scale), arrayIndex)
    }

    Text {
        text: number.caption
        textFormat: Text.PlainText
        color: number.editor.muted
        font.pixelSize: 12
        elide: Text.ElideRight
        width: Math.min(implicitWidth, 120)
        height: numberField.height
        verticalAlignment: Text.AlignVCenter
    }
    Controls.TextField {
        id: numberField
        property bool userEdited: false
        objectName: Value.objectName("fxValue_", number.parameter, number.arrayIndex)
        width: 66
        enabled: number.controlEnabled
        horizontalAlignment: Text.AlignRight
        font.pixelSize: 14
        color: number.editor.ink
        text: number.valueText
        selectByMouse: true
        Accessible.name: number.caption + " " + number.unit
        validator: DoubleValidator {
            bottom: number.minimum
            top: number.maximum
            decimals: 3
            notation: DoubleValidator.StandardNotation
            locale: "C"
        }
        background: Rectangle {
            color: numberField.activeFocus ? number.editor.raised : "transparent"
            border.width: numberField.activeFocus ? 1 : 0
            border.color: number.editor.accent
            radius: 3
        }
        function restore() {
            userEdited = false
            text = Qt.binding(() => number.valueText)
        }
        onActiveFocusChanged: {
            if (activeFocus)
                number.editingContext = String(number.editor.editContext)
            else
                Qt.callLater(restore)
        }
        onTextEdited: userEdited = true
        onEditingFinished: {
            if (userEdited && acceptableInput && number.editingContext === String(number.editor.editContext))
                number.submit(Number(text))
            restore()
        }
        Keys.onUpPressed: number.submit(number.actual + number.step)
        Keys.onDownPressed: number.submit(number.actual - number.step)
    }
    Text {
        text: number.unit
        color: number.editor.muted
        font.pixelSize: 12
        width: number.unit === "dB/oct" ? 40 : 26
        height: numberField.height
        verticalAlignment: Text.AlignVCenter
    }
}
