import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import "../theme"

// The gain slider of every view: 0..1, linear amplitude with 0 dB at the top. It shows the committed
// `stateValue` except while the user edits, and reports edits through edited(next): at once, or with
// `commitOnRelease` at most every 75 ms during a drag, once more on release, and 75 ms after the last
// wheel or key step. An edit settles 350 ms after the last release or move.
Controls.Slider {
    id: fader

    property real stateValue: 0
    property bool commitOnRelease: false
    property string cardKey: ""
    // The groove becomes a stereo level meter of these values.
    property bool levelMeter: false
    property var meterValues: [0, 0]
    property var meterRmsValues: null
    property bool silenced: false
    property var meterFrame: 0
    property bool volumeControl: levelMeter
    property bool outputDeviceStyle: false
    property color tint: Theme.selectionAccent
    // What the fader edits; when it changes mid-edit the edit ends and the new thing's state shows.
    property string contextKey: Accessible.name
    property string disabledReason: ""
    signal edited(real next)

    property bool editing: false
    property real editValue: 0
    property real submittedValue: NaN
    readonly property real shownValue: editing ? editValue : stateValue

    from: 0
    to: 1
    stepSize: 0.01
    wheelEnabled: false
    implicitWidth: horizontal ? 130 : 30
    implicitHeight: horizontal ? 28 : 90
    Binding on value {
        value: fader.shownValue
        when: !fader.pressed
    }

    function clamp(next) { return Math.max(from, Math.min(to, next)) }
    function hostWindow() { return Window.window }
    function selectCard() {
        const host = hostWindow()
        if (cardKey !== "" && host && host.selectedCard !== undefined)
            host.selectedCard = cardKey
    }
    function submit() {
        if (editValue === submittedValue)
            return
        submittedValue = editValue
        edited(editValue)
    }
    function publish(next) {
        selectCard()
        if (!editing)
            submittedValue = NaN
        editValue = clamp(next)
        editing = true
        if (!commitOnRelease)
            submit()
        else if (pressed) {
            if (!throttle.running)
                throttle.start()
        } else {
            throttle.restart()
        }
        if (!pressed)
            settle.restart()
    }
    function stopEditing() {
        throttle.stop()
        settle.stop()
        editing = false
        submittedValue = NaN
    }

    onMoved: publish(value)
    onPressedChanged: {
        if (pressed) {
            selectCard()
            submittedValue = NaN
            editValue = shownValue
            editing = true
            settle.stop()
            return
        }
        if (!editing)
            return
        if (commitOnRelease) {
            throttle.stop()
            submit()
        }
        settle.restart()
    }
    onContextKeyChanged: stopEditing()
    // Pad shortcut keys stay quiet while a gain is being edited.
    onEditingChanged: {
        const host = hostWindow()
        if (host && typeof host.setEffectShortcutGate === "function")
            host.setEffectShortcutGate(fader, editing, true)
    }
    Component.onDestruction: {
        const host = hostWindow()
        if (host && typeof host.setEffectShortcutGate === "function")
            host.setEffectShortcutGate(fader, false, true)
    }

    Timer {
        id: throttle
        interval: 75
        onTriggered: fader.submit()
    }
    Timer {
        id: settle
        interval: 350
        onTriggered: if (!fader.pressed) fader.editing = false
    }
    Connections {
        target: typeof backend !== "undefined" ? backend : null
        ignoreUnknownSignals: true
        function onConnectedChanged() { if (!backend.connected) fader.stopEditing() }
    }

    WheelHandler {
        target: null
        enabled: fader.enabled
        onWheel: event => {
            const angle = event.angleDelta.y !== 0 ? event.angleDelta.y : event.angleDelta.x
            const pixel = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.pixelDelta.x
            const delta = angle !== 0 ? angle : pixel
            if (delta === 0)
                return
            const step = (event.modifiers & Qt.ShiftModifier) ? fader.stepSize : Math.max(0.01, 0.02 * (fader.to - fader.from))
            const units = angle !== 0 ? delta / 120 : delta / 40
            fader.publish(fader.shownValue + units * step)
            event.accepted = true
        }
    }

    background: Rectangle {
        readonly property real thickness: fader.outputDeviceStyle ? 13 : fader.levelMeter ? 12 : 5
        x: fader.leftPadding + (fader.horizontal ? 0 : (fader.availableWidth - width) / 2)
        y: fader.topPadding + (fader.horizontal ? (fader.availableHeight - height) / 2 : 0)
        width: fader.horizontal ? fader.availableWidth : thickness
        height: fader.horizontal ? thickness : fader.availableHeight
        radius: thickness / 2
        color: fader.outputDeviceStyle ? (Theme.light ? "#d3d3d6" : "#353638") : (Theme.light ? "#dcdce1" : "#343537")
        border.width: fader.outputDeviceStyle ? 1 : 0
        border.color: Theme.light ? "#919295" : "#7e8084"
        Meter {
            objectName: "faderMeter"
            visible: fader.levelMeter
            anchors.fill: parent
            values: fader.meterValues
            rmsValues: fader.meterRmsValues
            silenced: fader.silenced || !fader.levelMeter
            frame: fader.meterFrame
        }
        Rectangle {
            objectName: "faderFill"
            visible: !fader.outputDeviceStyle && !fader.levelMeter
            width: fader.horizontal ? fader.visualPosition * parent.width : parent.width
            height: fader.horizontal ? parent.height : (1 - fader.visualPosition) * parent.height
            y: fader.horizontal ? 0 : parent.height - height
            radius: parent.radius
            color: fader.tint
        }
    }

    handle: Rectangle {
        x: fader.leftPadding + (fader.horizontal ? fader.visualPosition * (fader.availableWidth - width) : (fader.availableWidth - width) / 2)
        y: fader.topPadding + (fader.horizontal ? (fader.availableHeight - height) / 2 : fader.visualPosition * (fader.availableHeight - height))
        width: 13
        height: 13
        radius: 6.5
        color: !fader.enabled ? Theme.muted : fader.levelMeter ? (Theme.light ? "#72777c" : "#c6c8ca") : fader.tint
        border.width: fader.visualFocus ? 2 : 0
        border.color: Theme.ink

        Rectangle {
            objectName: "faderBubble"
            visible: fader.volumeControl && fader.pressed
            anchors.horizontalCenter: parent.horizontalCenter
            y: fader.outputDeviceStyle ? parent.height + 7 : -height - 7
            width: bubbleText.implicitWidth + 10
            height: bubbleText.implicitHeight + 4
            radius: 4
            color: fader.outputDeviceStyle ? "#626468" : "#b8292c30"
            Text {
                id: bubbleText
                anchors.centerIn: parent
                text: Math.round(100 * fader.value) + "%"
                color: "white"
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
    }
}
