import QtQuick
import QtQuick.Controls.Basic as Controls

// The rotary knob of the legacy voice and equaliser dialogs. It edits a local value that it
// publishes through `edited` at most every 75 ms while dragged or wheeled, and shows the confirmed
// `value` again 350 ms after the last edit.
Item {
    id: knob

    required property var host
    property string label: ""
    property string suffix: ""
    property string contextKey: label
    property color accent: host.blue
    property real from: 0
    property real to: 1
    property real value: 0
    property var defaultValue: null
    property int decimals: 1
    property real displayScale: 1
    property bool logarithmic: false

    property real localValue: 0
    property bool editing: false
    property bool dragMoved: false
    property bool wheelWaiting: false
    property real wheelPosition: 0
    property string gestureContext: ""
    property bool tapped: false
    property real tapTime: 0
    readonly property real current: editing ? localValue : value
    readonly property alias dial: dialControl
    readonly property alias field: valueField

    signal edited(real next)

    implicitWidth: 102
    implicitHeight: 124
    opacity: enabled ? 1 : 0.45

    function clamp01(p) { return Math.max(0, Math.min(1, p)) }
    function normalized(v) {
        if (to === from)
            return 0
        if (logarithmic && from > 0)
            return Math.log(Math.max(from, v) / from) / Math.log(to / from)
        return (v - from) / (to - from)
    }
    function denormalized(p) { return logarithmic && from > 0 ? from * Math.pow(to / from, p) : from + (to - from) * p }
    function publish(v) {
        if (!enabled || !visible || !isFinite(v))
            return
        localValue = Math.max(Math.min(from, to), Math.min(Math.max(from, to), v))
        editing = true
        edited(localValue)
        settle.restart()
    }
    // Drops everything pending: timers, the wheel value, drag flags, the editing state, the typed text.
    function cancelAll() {
        dragTimer.stop()
        wheelTimer.stop()
        settle.stop()
        wheelWaiting = false
        dragMoved = false
        editing = false
        gestureContext = ""
        valueField.restore()
    }
    onContextKeyChanged: cancelAll()
    onEnabledChanged: if (!enabled) cancelAll()
    onVisibleChanged: if (!visible) cancelAll()
    onValueChanged: if (wheelWaiting) { wheelTimer.stop(); wheelWaiting = false }

    Timer {
        id: settle
        interval: 350
        onTriggered: if (dialControl.pressed) restart(); else knob.editing = false
    }
    Timer {
        id: dragTimer
        interval: 75
        onTriggered: if (knob.gestureContext === knob.contextKey) knob.publish(knob.localValue)
    }
    Timer {
        id: wheelTimer
        interval: 75
        onTriggered: {
            const waiting = knob.wheelWaiting && knob.gestureContext === knob.contextKey
            knob.wheelWaiting = false
            if (waiting)
                knob.publish(knob.denormalized(knob.wheelPosition))
        }
    }

    Text {
        id: caption
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: knob.label
        textFormat: Text.PlainText
        color: knob.host.muted
        font.pixelSize: 12
        elide: Text.ElideRight
    }
    Controls.Dial {
        id: dialControl
        objectName: knob.objectName + "Dial"
        y: caption.height + 2
        width: Math.min(70, knob.width - 4)
        height: width
        anchors.horizontalCenter: parent.horizontalCenter
        from: 0
        to: 1
        stepSize: 0.005
        inputMode: Controls.Dial.Vertical
        wheelEnabled: false
        focusPolicy: Qt.StrongFocus
        Accessible.name: knob.label
        Binding on value {
            when: !dialControl.pressed
            value: knob.clamp01(knob.wheelWaiting ? knob.wheelPosition : knob.normalized(knob.current))
            restoreMode: Binding.RestoreNone
        }
        onPressedChanged: {
            if (pressed) {
                // A second tap soon after a first one publishes the default, on the next turn.
                const fallback = knob.defaultValue
                if (knob.tapped && Date.now() - knob.tapTime <= Qt.styleHints.mouseDoubleClickInterval
                        && typeof fallback === "number" && isFinite(fallback))
                    Qt.callLater(() => knob.publish(fallback))
                knob.gestureContext = knob.contextKey
                knob.dragMoved = false
                return
            }
            dragTimer.stop()
            knob.tapped = !knob.dragMoved
            knob.tapTime = Date.now()
            if (knob.dragMoved)
                knob.publish(knob.localValue)
            knob.dragMoved = false
        }
        onMoved: {
            if (!pressed)
                return
            knob.localValue = knob.denormalized(value)
            knob.editing = true
            knob.dragMoved = true
            if (!dragTimer.running)
                dragTimer.start()
        }
        Keys.onPressed: event => {
            let next = null
            const p = knob.normalized(knob.current)
            if (event.key === Qt.Key_Right || event.key === Qt.Key_Up) next = knob.denormalized(knob.clamp01(p + 0.005))
            else if (event.key === Qt.Key_Left || event.key === Qt.Key_Down) next = knob.denormalized(knob.clamp01(p - 0.005))
            else if (event.key === Qt.Key_Home) next = knob.from
            else if (event.key === Qt.Key_End) next = knob.to
            if (next === null)
                return
            event.accepted = true
            knob.publish(next)
        }
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                if (!knob.enabled || !knob.visible || dialControl.pressed) {
                    wheel.accepted = false
                    return
                }
                const units = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                        ? (wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.pixelDelta.x) / 40
                        : (wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x) / 120
                if (units === 0) {
                    wheel.accepted = false
                    return
                }
                const base = knob.wheelWaiting ? knob.wheelPosition : knob.normalized(knob.current)
                knob.wheelPosition = knob.clamp01(base + units * ((wheel.modifiers & Qt.ShiftModifier) ? 0.002 : 0.02))
                knob.wheelWaiting = true
                knob.gestureContext = knob.contextKey
                if (!wheelTimer.running)
                    wheelTimer.start()
            }
        }
        background: Canvas {
            id: face
            onPaint: {
                const c = getContext("2d")
                c.reset()
                const light = knob.host.light === true
                const r = width / 2
                const cx = r, cy = height / 2
                c.fillStyle = light ? "#cad3df" : "#080e15"
                c.strokeStyle = knob.host.stroke
                c.lineWidth = 1
                c.beginPath(); c.arc(cx, cy, r - 0.5, 0, 2 * Math.PI); c.fill(); c.stroke()
                for (let i = 0; i <= 24; ++i) {
                    const a = (0.75 + 1.5 * i / 24) * Math.PI
                    c.lineWidth = i % 4 === 0 ? 1.5 : 1
                    c.beginPath()
                    c.moveTo(cx + Math.cos(a) * (r - 3), cy + Math.sin(a) * (r - 3))
                    c.lineTo(cx + Math.cos(a) * r, cy + Math.sin(a) * r)
                    c.stroke()
                }
                c.lineWidth = 3
                c.beginPath(); c.arc(cx, cy, r - 7, 0.75 * Math.PI, 2.25 * Math.PI); c.stroke()
                c.strokeStyle = knob.accent
                c.beginPath(); c.arc(cx, cy, r - 7, 0.75 * Math.PI, (0.75 + 1.5 * dialControl.position) * Math.PI); c.stroke()
                c.fillStyle = knob.host.raised
                c.beginPath(); c.arc(cx, cy, Math.max(0, r - 12), 0, 2 * Math.PI); c.fill()
                const angle = (0.75 + 1.5 * dialControl.position) * Math.PI
                const length = Math.max(6, 0.15 * width), at = width / 2 - 18
                c.strokeStyle = light ? "#334253" : "#f4f8ff"
                c.lineWidth = 3
                c.beginPath()
                c.moveTo(cx + Math.cos(angle) * (at - length / 2), cy + Math.sin(angle) * (at - length / 2))
                c.lineTo(cx + Math.cos(angle) * (at + length / 2), cy + Math.sin(angle) * (at + length / 2))
                c.stroke()
            }
            Connections {
                target: dialControl
                function onPositionChanged() { face.requestPaint() }
            }
            Connections {
                target: knob.host
                ignoreUnknownSignals: true
                function onLightChanged() { face.requestPaint() }
            }
        }
        handle: null
    }
    StudioField {
        id: valueField
        objectName: knob.objectName + "Number"
        host: knob.host
        anchors.top: dialControl.bottom
        anchors.topMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(knob.width, 70)
        shown: knob.current
        from: knob.from
        to: knob.to
        decimals: knob.decimals
        displayScale: knob.displayScale
        enabled: knob.enabled
        Accessible.name: knob.label + " " + knob.suffix
        onActiveFocusChanged: if (activeFocus) knob.gestureContext = knob.contextKey
        onTyped: next => { if (knob.gestureContext === knob.contextKey) knob.publish(next) }
    }
    Text {
        anchors.left: valueField.right
        anchors.verticalCenter: valueField.verticalCenter
        text: knob.suffix
        color: knob.host.muted
        font.pixelSize: 11
    }
}
