import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// The small round mark beside the audio status: a green check while audio is ready, else a grey
// cross. A click opens the audio devices.
Controls.AbstractButton {
    id: button
    property bool ready: false

    implicitWidth: 16
    implicitHeight: 16
    text: "音频设置"
    Accessible.name: text

    Hint {
        visible: button.hovered
        delay: 500
        text: button.text
    }

    contentItem: Canvas {
        id: mark
        onPaint: {
            const context = getContext("2d")
            context.reset()
            context.scale(width / 16, height / 16)
            context.lineWidth = 1.3
            context.lineCap = "round"
            context.lineJoin = "round"
            context.strokeStyle = button.ready ? Theme.green : Theme.muted
            context.beginPath()
            context.arc(8, 8, 6.4, 0, 2 * Math.PI)
            context.stroke()
            context.beginPath()
            if (button.ready) {
                context.moveTo(4.7, 8)
                context.lineTo(7.1, 10.4)
                context.lineTo(11.2, 5.7)
            } else {
                context.moveTo(5.6, 5.6)
                context.lineTo(10.4, 10.4)
                context.moveTo(10.4, 5.6)
                context.lineTo(5.6, 10.4)
            }
            context.stroke()
        }
    }
    onReadyChanged: mark.requestPaint()
    Connections {
        target: Theme
        function onLightChanged() { mark.requestPaint() }
    }
}
