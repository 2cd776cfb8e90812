import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Layouts
import "ParameterValue.js" as Value

// A horizontal slider with caption, typed number and unit for one effect parameter. Drags go
// through the edit gate like a knob's; keys, a focused wheel and typed numbers send at once.
GridLayout {
    id: control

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
    property real labelWidth: 90
    property bool stacked: false
    property string valueObjectName: Value.objectName("fxSliderValue_", parameter, arrayIndex)

    readonly property var stored: parameter === "" ? null : editor.value(parameter, arrayIndex)
    readonly property bool available: Value.available(stored)
    readonly property real actual: available ? Value.toShown(stored, gainDecibels, scale) : from
    readonly property real minimum: Value.bound(editor, parameter, "min", from, gainDecibels, scale)
    readonly property real maximum: Value.bound(editor, parameter, "max", to, gainDecibels, scale)
    readonly property bool controlEnabled: editor.editable === true && available
    readonly property string controlIdentity: Value.identity(editor.editContext, parameter, arrayIndex)
    readonly property string valueText: Value.text(available, actual, step)
    property string gestureContext: ""
    property real dragValue: 0
    property string editingContext: ""
    readonly property alias throttle: gate
    readonly property alias slider: sliderControl
    readonly property alias field: sliderField

    columns: stacked ? 3 : 4
    rowSpacing: 4
    columnSpacing: 8
    implicitHeight: stacked ? 64 : 34
    opacity: controlEnabled ? 1 : 0.72

    function submit(v) {
        if (!controlEnabled || !visible || editor.visible === false || !isFinite(v))
            return
        const value = Value.prepared(v, minimum, maximum, parameter)
        editor.commit(parameter, Value.toStored(value, gainDecibels, scale), arrayIndex)
    }
    function cancelAll() {
        gate.cancel()
        gestureContext = ""
        editingContext = ""
        sliderField.restore()
    }
    onControlIdentityChanged: cancelAll()
    onControlEnabledChanged: if (!controlEnabled) cancelAll()
    onVisibleChanged: if (!visible) cancelAll()
    Connections {
        target: control.editor
        ignoreUnknownSignals: true
        function onClosed() { control.cancelAll() }
        function onVisibleChanged() { if (control.editor.visible === false) control.cancelAll() }
    }

    FxEditThrottle {
        id: gate
        busy: !!control.editor.pendingRequest
        onDelivered: {
            if (control.gestureContext === control.controlIdentity)
                control.submit(control.dragValue)
        }
    }

    Text {
        text: control.caption
        textFormat: Text.PlainText
        color: control.editor.muted
        font.pixelSize: 12
        elide: Text.ElideRight
        Layout.preferredWidth: control.stacked ? -1 : control.labelWidth
        Layout.fillWidth: control.stacked
        Layout.row: 0
        Layout.column: 0
    }
    Controls.Slider {
        id: sliderControl
        objectName: Value.objectName("fxSlider_", control.parameter, control.arrayIndex)
        from: control.minimum
        to: control.maximum
        stepSize: control.step
        focusPolicy: Qt.StrongFocus
        wheelEnabled: false
        enabled: control.controlEnabled
        Accessible.name: control.caption
        Layout.minimumWidth: 72
        Layout.fillWidth: true
        Layout.columnSpan: control.stacked ? 3 : 1
        Layout.row: control.stacked ? 1 : 0
        Layout.column: control.stacked ? 0 : 1
        Binding on value {
            when: !sliderControl.pressed
            value: control.actual
            restoreMode: Binding.RestoreNone
        }
        onPressedChanged: {
            if (pressed) {
                control.gestureContext = control.controlIdentity
                control.dragValue = value
            } else {
                gate.finish()
                control.gestureContext = ""
            }
        }
        onMoved: {
            if (control.gestureContext !== control.controlIdentity)
                return
            control.dragValue = value
            gate.submitLatest()
        }
        Keys.onPressed: event => {
            const fine = (event.modifiers & Qt.ShiftModifier) ? 0.1 : 1
            let next = null
            if (event.key === Qt.Key_Home) next = control.minimum
            else if (event.key === Qt.Key_End) next = control.maximum
            else if (event.key === Qt.Key_Right || event.key === Qt.Key_Up) next = control.actual + control.step * fine
            else if (event.key === Qt.Key_Left || event.key === Qt.Key_Down) next = control.actual - control.step * fine
            if (next === null)
                return
            event.accepted = true
            control.submit(next)
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                if (!sliderControl.activeFocus || !control.controlEnabled) {
                    wheel.accepted = false
                    return
                }
                const units = wheel.angleDelta.y !== 0 || wheel.angleDelta.x !== 0
                        ? (wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x) / 120
                        : (wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.pixelDelta.x) / 40
                control.submit(control.actual + units * control.step * ((wheel.modifiers & Qt.ShiftModifier) ? 0.1 : 1))
            }
        }
        background: Rectangle {
            x: sliderControl.leftPadding
            y: sliderControl.topPadding + (sliderControl.availableHeight - height) / 2
            width: sliderControl.availableWidth
            height: 3
            radius: 1.5
            color: control.editor.light === true ? "#afb3bc" : "#17191e"
            Rectangle {
                width: sliderControl.visualPosition * parent.width
                height: parent.height
                radius: 1.5
                color: control.editor.accent
            }
        }
        handle: Rectangle {
            x: sliderControl.leftPadding + sliderControl.visualPosition * (sliderControl.availableWidth - width)
            y: sliderControl.topPadding + (sliderControl.availableHeight - height) / 2
            width: 12
            height: 22
            radius: 2
            color: control.editor.light === true ? "#41444b" : "#33363d"
            border.width: 1
            border.color: sliderControl.activeFocus ? control.editor.accent : (control.editor.light === true ? "#292c32" : "#17191d")
            Rectangle {
                anchors.centerIn: parent
                width: 8
                height: 2
                color: "#f7f8fa"
            }
        }
    }
    Controls.TextField {
        id: sliderField
        property bool userEdited: false
        objectName: control.valueObjectName
        enabled: control.controlEnabled
        Layout.preferredWidth: 58
        Layout.row: 0
        Layout.column: control.stacked ? 1 : 2
        horizontalAlignment: Text.AlignRight
        font.pixelSize: 14
        color: control.editor.ink
        text: control.valueText
        selectByMouse: true
        Accessible.name: control.caption + " " + control.unit
        validator: DoubleValidator {
            bottom: control.minimum
            top: control.maximum
            decimals: 3
            notation: DoubleValidator.StandardNotation
            locale: "C"
        }
        background: Rectangle {
            color: sliderField.activeFocus ? control.editor.raised : "transparent"
            border.width: sliderField.activeFocus ? 1 : 0
            border.color: control.editor.accent
            radius: 3
        }
        function restore() {
            userEdited = false
            text = Qt.binding(() => control.valueText)
        }
        onActiveFocusChanged: {
            if (activeFocus)
                control.editingContext = control.controlIdentity
            else
                Qt.callLater(restore)
        }
        onTextEdited: userEdited = true
        onEditingFinished: {
            if (userEdited && acceptableInput && control.editingContext === control.controlIdentity)
                control.submit(Number(text))
            restore()
        }
    }
    Text {
        text: control.unit
        color: control.editor.muted
        font.pixelSize: 12
        Layout.row: 0
        Layout.column: control.stacked ? 2 : 3
    }
}
