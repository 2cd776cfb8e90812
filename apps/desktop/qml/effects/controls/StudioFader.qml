import QtQuick
import QtQuick.Controls.Basic as Controls

// The vertical fader of the legacy voice and equaliser dialogs: every move publishes through
// `edited`, without a gate, and the confirmed `value` shows again 350 ms after the last edit.
Item {
    id: fader

    required property var host
    property string label: ""
    property string suffix: ""
    property string contextKey: label
    property color accent: host.blue
    property real from: 0
    property real to: 1
    property real value: 0
    property int decimals: 1
    property real displayScale: 1

    property real localValue: 0
    property bool editing: false
    readonly property real current: editing ? localValue : value
    readonly property alias slider: sliderControl
    readonly property alias field: valueField

    signal edited(real next)

    implicitWidth: 86
    implicitHeight: 183
    opacity: enabled ? 1 : 0.45

    function publish(v) {
        if (!enabled || !visible || !isFinite(v))
            return
        localValue = Math.max(Math.min(from, to), Math.min(Math.max(from, to), v))
        editing = true
        edited(localValue)
        settle.restart()
    }
    onContextKeyChanged: { settle.stop(); editing = false }

    Timer {
        id: settle
        interval: 350
        onTriggered: if (!sliderControl.pressed) fader.editing = false
    }

    Text {
        id: caption
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: fader.label
        textFormat: Text.PlainText
        color: fader.host.muted
        font.pixelSize: 12
        elide: Text.ElideRight
    }
    Controls.Slider {
        id: sliderControl
        objectName: fader.objectName + "Slider"
        orientation: Qt.Vertical
        anchors.horizontalCenter: parent.horizontalCenter
        y: caption.height + 4
        width: 40
        height: fader.height - caption.height - 40
        from: fader.from
        to: fader.to
        stepSize: (fader.to - fader.from) / 1000
        wheelEnabled: false
        focusPolicy: Qt.StrongFocus
        Accessible.name: fader.label
        Binding on value {
            when: !sliderControl.pressed
            value: fader.current
            restoreMode: Binding.RestoreNone
        }
        onMoved: fader.publish(value)
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => {
                const delta = wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : wheel.angleDelta.x !== 0 ? wheel.angleDelta.x : wheel.pixelDelta.y
                if (!fader.enabled || delta === 0) {
                    wheel.accepted = false
                    return
                }
                const stepSize = (fader.to - fader.from) * ((wheel.modifiers & Qt.ShiftModifier) ? 0.001 : 0.02)
                fader.publish(fader.current + Math.sign(delta) * stepSize)
            }
        }
        background: Item {
            Repeater {
                model: 22
                Rectangle {
                    required property int index
                    readonly property int tick: index % 11
                    width: tick % 5 === 0 ? 10 : 6
                    height: 1
                    color: fader.host.stroke
                    x: index < 11 ? sliderControl.width / 2 - 8 - width : sliderControl.width / 2 + 8
                    y: sliderControl.topPadding + tick / 10 * sliderControl.availableHeight
                }
            }
            Rectangle {
                x: (sliderControl.width - width) / 2
                y: sliderControl.topPadding
                width: 8
                height: sliderControl.availableHeight
                radius: 4
                color: fader.host.light === true ? "#aab7c6" : "#080d15"
                Rectangle {
                    anchors.bottom: parent.bottom
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 4
                    height: (1 - sliderControl.visualPosition) * parent.height
                    radius: 2
                    color: fader.accent
                }
            }
        }
        handle: Rectangle {
            x: (sliderControl.width - width) / 2
            y: sliderControl.topPadding + sliderControl.visualPosition * (sliderControl.availableHeight - height)
            width: 28
            height: 17
            radius: 3
            color: fader.host.raised
            border.width: 1
            border.color: sliderControl.activeFocus ? fader.accent : (fader.host.light === true ? "#8799b0" : "#94a6bf")
            Rectangle {
                anchors.centerIn: parent
                width: 21
                height: 2
                color: fader.accent
            }
        }
    }
    StudioField {
        id: valueField
        objectName: fader.objectName + "Number"
        host: fader.host
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: 64
        shown: fader.current
        from: fader.from
        to: fader.to
        decimals: fader.decimals
        displayScale: fader.displayScale
        enabled: fader.enabled
        Accessible.name: fader.label + " " + fader.suffix
        onTyped: next => fader.publish(next)
    }
}
