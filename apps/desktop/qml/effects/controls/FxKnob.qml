import QtQuick
import QtQuick.Controls.Basic as Controls
import "ParameterValue.js" as Value

// A rotary knob for one effect parameter. It shows the editor's confirmed value except while the
// user's own drag, wheel step or typed number is in progress, and hands every accepted value to the
// editor's commit: drags through the edit gate, wheel bursts folded per 16 ms, keys and typed
// numbers at once.
Item {
    id: knob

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
    property bool captionVisible: true
    property real captionOffsetY: 0
    property bool fineTune: false
    property bool large: false
    property bool horizontal: false
    property bool knobOnRight: false
    property bool logarithmic: fineTune && minimum > 0 && (unit === "Hz" || unit === "ms" || unit === "s")
    property string valuePosition: large ? "above" : "below"
    property real dialDiameter: fineTune ? 64 : large ? 128 : editor.compactCard === true ? 76 : 64
    property int valueFontSize: fineTune ? 17 : editor.compactCard === true ? 22 : large ? 20 : 15
    property real valueHeight: fineTune ? 24 : large ? 36 : 26
    property real valueOffsetY: 0
    property bool unitInline: large || fineTune
    property color accent: fineTune ? fineTuneAccent() : editor.accent
    property string valueObjectName: Value.objectName("fxValue_", parameter, arrayIndex)
    // Decimals of the shown value when the owner fixes them; -1 takes them from the step.
    property int decimals: -1

    readonly property var stored: parameter === "" ? null : editor.value(parameter, arrayIndex)
    readonly property bool available: Value.available(stored)
    readonly property real actual: available ? Value.toShown(stored, gainDecibels, scale) : from
    readonly property real minimum: Value.bound(editor, parameter, "min", from, gainDecibels, scale)
    readonly property real maximum: Value.bound(editor, parameter, "max", to, gainDecibels, scale)
    readonly property bool controlEnabled: editor.editable === true && available
    readonly property string controlIdentity: Value.identity(editor.editContext, parameter, arrayIndex)
    readonly property string valueText: fineTuneText()

    // Gesture state: whose drag, wheel step, typed number or tap is running.
    property string gestureContext: ""
    property real dragPosition: 0
    property bool wheelWaiting: false
    property real wheelValue: 0
    property string wheelContext: ""
    property string editingContext: ""
    property string tapContext: ""
    property real tapTime: 0
    property bool dragMoved: false
    readonly property alias throttle: gate
    readonly property alias dial: dialControl
    readonly property alias field: valueField

    implicitWidth: horizontal ? 196 : large ? 180 : 100
    implicitHeight: horizontal ? Math.max(dialDiameter, 76) : fineTune ? 124 : large ? (valuePosition === "inside" ? 220 : 250)
                                                                                  : dialDiameter + (unitInline ? 64 : 80)
    opacity: controlEnabled ? 1 : 0.72

    function fineTuneAccent() {
        if (unit === "Hz")
            return "#58cddd"
        if (unit === "ms" || unit === "s")
            return "#efbc70"
        if (/range|knee|ratio|hysteresis|bandwidth|width|slope|eqq/i.test(parameter))
            return "#bb9aee"
        if (unit === "%")
            return "#65d6ad"
        return "#7eafff"
    }
    function fineTuneText() {
        if (decimals >= 0)
            return available ? Number(actual).toFixed(decimals) : "—"
        const plain = Value.text(available, actual, step)
        if (!fineTune || !available)
            return plain
        const places = Value.decimals(step)
        if (Math.abs(Number(plain) - actual) > 1e-8 && places < 3)
            return Number(actual).toFixed(places + 1)
        return plain
    }
    function position(v) {
        if (maximum <= minimum)
            return 0
        let p
        if (logarithmic && minimum > 0)
            p = Math.log(Math.max(minimum, v) / minimum) / Math.log(maximum / minimum)
        else
            p = (v - minimum) / (maximum - minimum)
        return Math.min(1, Math.max(0, p))
    }
    function valueAt(p) {
        if (logarithmic && minimum > 0)
            return minimum * Math.pow(maximum / minimum, p)
        return minimum + (maximum - minimum) * p
    }
    function submit(v) {
        if (!controlEnabled || !visible || editor.visible === false || !isFinite(v))
            return
        const value = Value.prepared(v, minimum, maximum, parameter)
        editor.commit(parameter, Value.toStored(value, gainDecibels, scale), arrayIndex)
    }
    function cancelWheel() {
        wheelTimer.stop()
        wheelWaiting = false
        wheelContext = ""
    }
    // Drops every gesture in progress; nothing that waited is sent.
    function cancelAll() {
        gate.cancel()
        cancelWheel()
        gestureContext = ""
        editingContext = ""
        tapContext = ""
        valueField.userEdited = false
        valueField.text = Qt.binding(() => knob.valueText)
    }
    function wheelUnits(wheel) {
        if (wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0)
            return (wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.pixelDelta.x) / 40
        return (wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x) / 120
    }
    function wheelStep(units, shift) {
        const base = wheelWaiting ? wheelValue : actual
        wheelValue = Math.min(maximum, Math.max(minimum, base + units * step * (shift ? 0.1 : 1)))
        wheelWaiting = true
        wheelContext = controlIdentity
        if (!wheelTimer.running)
            wheelTimer.start()
    }
    function restoreDefault() {
        cancelWheel()
        gate.cancel()
        gestureContext = ""
        if (!controlEnabled || !visible)
            return
        const defaults = editor.catalog && editor.catalog.defaults ? editor.catalog.defaults : {}
        let value = defaults[parameter]
        if (arrayIndex >= 0)
            value = Array.isArray(value) && arrayIndex < value.length ? value[arrayIndex] : undefined
        if (typeof value === "number" && isFinite(value))
            editor.commit(parameter, value, arrayIndex)
    }

    onControlIdentityChanged: cancelAll()
    onControlEnabledChanged: if (!controlEnabled) cancelAll()
    onVisibleChanged: if (!visible) cancelAll()
    onActualChanged: if (wheelWaiting) cancelWheel()
    Connections {
        target: knob.editor
        ignoreUnknownSignals: true
        function onClosed() { knob.cancelAll() }
        function onVisibleChanged() { if (knob.editor.visible === false) knob.cancelAll() }
    }

    FxEditThrottle {
        id: gate
        busy: !!knob.editor.pendingRequest
        onDelivered: {
            if (knob.gestureContext === knob.controlIdentity)
                knob.submit(knob.valueAt(knob.dragPosition))
        }
    }
    Timer {
        id: wheelTimer
        interval: 16
        onTriggered: {
            const waiting = knob.wheelWaiting && knob.wheelContext === knob.controlIdentity
            const value = knob.wheelValue
            knob.wheelWaiting = false
            if (waiting)
                knob.submit(value)
        }
    }

    Text {
        id: captionText
        objectName: "fxCaption_" + knob.parameter
        visible: knob.captionVisible && knob.caption !== ""
        text: knob.caption
        textFormat: Text.PlainText
        color: knob.editor.muted
        font.pixelSize: 12
        elide: Text.ElideRight
        width: knob.horizontal ? knob.width - knob.dialDiameter - 8 : knob.width
        horizontalAlignment: knob.horizontal ? Text.AlignLeft : Text.AlignHCenter
        x: knob.horizontal && !knob.knobOnRight ? knob.dialDiameter + 8 : 0
        y: knob.captionOffsetY + (knob.horizontal ? 4 : 0)
    }

    Controls.Dial {
        id: dialControl
        objectName: Value.objectName("fxKnob_", knob.parameter, knob.arrayIndex)
        width: knob.dialDiameter
        height: knob.dialDiameter
        x: knob.horizontal ? (knob.knobOnRight ? knob.width - width : 0) : (knob.width - width) / 2
        y: knob.horizontal ? (knob.height - height) / 2
                           : (knob.valuePosition === "above" ? knob.valueHeight + 24 : 20 + knob.captionOffsetY)
        from: 0
        to: 1
        stepSize: 0
        inputMode: Controls.Dial.Vertical
        wheelEnabled: false
        focusPolicy: Qt.StrongFocus
        enabled: knob.controlEnabled
        Accessible.name: knob.caption
        background: Canvas {
            id: face
            implicitWidth: 64
            implicitHeight: 64
            onPaint: {
                const c = getContext("2d")
                c.reset()
                const w = width
                const r = 0.41 * w
                const cx = w / 2, cy = height / 2
                const start = 0.75 * Math.PI, sweep = 1.5 * Math.PI
                const light = knob.editor.light === true
                c.lineCap = "round"
                c.lineWidth = Math.max(4, 0.060 * w)
                c.strokeStyle = light ? "#c5c8ce" : "#484b52"
                c.beginPath(); c.arc(cx, cy, r, start, start + sweep, false); c.stroke()
                const angle = start + sweep * dialControl.position
                if (dialControl.position > 0) {
                    c.strokeStyle = knob.accent
                    c.beginPath(); c.arc(cx, cy, r, start, angle, false); c.stroke()
                }
                c.fillStyle = light ? "#3d4047" : "#303238"
                c.lineWidth = Math.max(1.5, 0.026 * w)
                c.strokeStyle = dialControl.visualFocus ? knob.accent : "#101114"
                c.beginPath(); c.arc(cx, cy, 0.8 * r, 0, 2 * Math.PI, false); c.fill(); c.stroke()
                c.strokeStyle = "#f7f8fa"
                c.lineWidth = Math.max(3, 0.048 * w)
                c.beginPath()
                c.moveTo(cx + Math.cos(angle) * 0.32 * r, cy + Math.sin(angle) * 0.32 * r)
                c.lineTo(cx + Math.cos(angle) * 0.72 * r, cy + Math.sin(angle) * 0.72 * r)
                c.stroke()
            }
            Connections {
                target: dialControl
                function onPositionChanged() { face.requestPaint() }
                function onVisualFocusChanged() { face.requestPaint() }
            }
            Connections {
                target: knob
                function onAccentChanged() { face.requestPaint() }
            }
            Connections {
                target: knob.editor
                ignoreUnknownSignals: true
                function onLightChanged() { face.requestPaint() }
                function onRaisedChanged() { face.requestPaint() }
                function onStrokeChanged() { face.requestPaint() }
                function onInkChanged() { face.requestPaint() }
            }
            onWidthChanged: requestPaint()
            onVisibleChanged: requestPaint()
        }
        handle: null
        onEnabledChanged: face.requestPaint()

        Binding on value {
            when: !dialControl.pressed
            value: knob.position(knob.wheelWaiting ? knob.wheelValue : knob.actual)
            restoreMode: Binding.RestoreNone
        }
        onPressedChanged: {
            if (pressed) {
                knob.cancelWheel()
                // A second tap soon after a first one on the same control restores the default.
                if (knob.tapContext === knob.controlIdentity && Date.now() - knob.tapTime <= Qt.styleHints.mouseDoubleClickInterval) {
                    knob.tapContext = ""
                    knob.restoreDefault()
                    return
                }
                knob.gestureContext = knob.controlIdentity
                knob.dragPosition = value
                knob.dragMoved = false
            } else {
                const tapped = knob.gestureContext === knob.controlIdentity && !knob.dragMoved
                gate.finish()
                knob.gestureContext = ""
                knob.tapContext = tapped ? knob.controlIdentity : ""
                knob.tapTime = Date.now()
            }
        }
        onMoved: {
            if (!pressed || knob.gestureContext !== knob.controlIdentity || Math.abs(value - knob.dragPosition) <= 1e-9)
                return
            knob.dragPosition = value
            knob.dragMoved = true
            gate.submitLatest()
        }
        Keys.onPressed: event => {
            const up = event.key === Qt.Key_Right || event.key === Qt.Key_Up
            const down = event.key === Qt.Key_Left || event.key === Qt.Key_Down
            if (!up && !down)
                return
            event.accepted = true
            if (!knob.controlEnabled)
                return
            knob.cancelWheel()
            const delta = knob.step * ((event.modifiers & Qt.ShiftModifier) ? 0.1 : 1)
            knob.submit(knob.actual + (up ? delta : -delta))
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                const units = knob.wheelUnits(wheel)
                if (!knob.controlEnabled || !knob.visible || knob.editor.visible === false || dialControl.pressed || units === 0) {
                    wheel.accepted = false
                    return
                }
                knob.wheelStep(units, (wheel.modifiers & Qt.ShiftModifier) !== 0)
            }
        }
    }

    Row {
        id: valueRow
        spacing: 4
        x: knob.horizontal ? (knob.knobOnRight ? 0 : knob.dialDiameter + 8) : (knob.width - width) / 2
        y: knob.valueOffsetY + (knob.horizontal ? knob.height - knob.valueHeight - 4
                                : knob.valuePosition === "inside" ? dialControl.y + (dialControl.height - knob.valueHeight) / 2
                                : knob.valuePosition === "above" ? 20 : dialControl.y + dialControl.height + 4)
        Controls.TextField {
            id: valueField
            property bool userEdited: false
            objectName: knob.valueObjectName
            enabled: knob.controlEnabled
            width: knob.unitInline || knob.horizontal ? Math.min(80, Math.max(knob.large ? 52 : 30, contentWidth + 8)) : 80
            height: knob.valueHeight
            padding: 0
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: knob.valueFontSize
            color: knob.valuePosition === "inside" && knob.large ? "#f7f8fa" : knob.editor.ink
            text: knob.valueText
            selectByMouse: true
            Accessible.name: knob.caption + " " + knob.unit
            validator: DoubleValidator {
                bottom: knob.minimum
                top: knob.maximum
                decimals: 3
                notation: DoubleValidator.StandardNotation
                locale: "C"
            }
            background: Rectangle {
                color: valueField.activeFocus ? knob.editor.cardSelected : "transparent"
                border.width: valueField.activeFocus ? 1 : 0
                border.color: knob.accent
                radius: 3
            }
            onActiveFocusChanged: {
                if (activeFocus) {
                    knob.editingContext = knob.controlIdentity
                    knob.cancelWheel()
                } else {
                    Qt.callLater(valueField.restore)
                }
            }
            onTextEdited: { userEdited = true; knob.cancelWheel() }
            onEditingFinished: {
                if (userEdited && acceptableInput && knob.editingContext === knob.controlIdentity)
                    knob.submit(Number(text))
                restore()
            }
            function restore() {
                userEdited = false
                text = Qt.binding(() => knob.valueText)
            }
        }
        Text {
            objectName: "fxUnit_" + knob.parameter
            visible: knob.unit !== "" && knob.unitInline
            text: knob.unit
            color: knob.editor.muted
            font.pixelSize: knob.large ? 18 : 12
            height: knob.valueHeight
            verticalAlignment: Text.AlignVCenter
        }
    }
    Text {
        visible: knob.unit !== "" && !knob.unitInline
        text: knob.unit
        color: knob.editor.muted
        font.pixelSize: 12
        width: knob.width
        horizontalAlignment: knob.horizontal ? Text.AlignLeft : Text.AlignHCenter
        x: knob.horizontal ? valueRow.x + valueRow.width + 4 : 0
        y: knob.horizontal ? valueRow.y + 4 : valueRow.y + knob.valueHeight + 2
    }
}
