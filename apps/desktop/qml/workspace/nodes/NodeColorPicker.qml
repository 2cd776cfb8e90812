import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../components"
import "../../theme"

// The in-window compact colour picker for a mix's connections: a saturation-value square, a hue
// slider, the draft's swatch and its hex text. accepted(color) hands back the chosen colour.
AppDialog {
    id: picker
    objectName: "nodeColorPicker"
    title: "自定义连线颜色"

    property real hue: 0
    property real saturation: 1
    property real brightness: 1
    property string hexText: "#000000"
    readonly property bool hexValid: /^#[0-9a-fA-F]{6}$/.test(hexText)
    readonly property color draft: Qt.hsva(hue, saturation, brightness, 1)

    signal chosen(color value)

    width: Math.min(388, (parent ? parent.width : 420) - 32)
    height: Math.min(420, (parent ? parent.height : 452) - 32)

    function hexOf(value) {
        const part = channel => ("0" + Math.round(channel * 255).toString(16)).slice(-2)
        return "#" + part(value.r) + part(value.g) + part(value.b)
    }
    function clamp(value) { return Math.max(0, Math.min(1, value)) }
    function setDraft(h, s, v) {
        hue = clamp(h)
        saturation = clamp(s)
        brightness = clamp(v)
        hexText = hexOf(draft)
    }
    // Opens on the given colour.
    function openWith(value) {
        const start = Qt.color(value)
        hue = Math.max(0, start.hsvHue)
        saturation = start.hsvSaturation
        brightness = start.hsvValue
        hexText = hexOf(start)
        open()
    }
    function accept() {
        if (!hexValid)
            return
        chosen(Qt.color(hexText))
        close()
    }

    contentItem: Column {
        spacing: 12
        Item {
            objectName: "nodeColorSquare"
            width: parent.width
            height: Math.max(80, picker.availableHeight - 12 * 3 - 24 - 38 - 38)
            focus: true
            Rectangle {
                anchors.fill: parent
                radius: 4
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "white" }
                    GradientStop { position: 1; color: Qt.hsva(picker.hue, 1, 1, 1) }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 4
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: "black" }
                }
            }
            Rectangle {
                x: picker.saturation * parent.width - 6
                y: (1 - picker.brightness) * parent.height - 6
                width: 12
                height: 12
                radius: 6
                color: "transparent"
                border.width: 2
                border.color: picker.brightness > 0.5 ? "black" : "white"
            }
            MouseArea {
                anchors.fill: parent
                function pick(mouse) {
                    parent.forceActiveFocus()
                    picker.setDraft(picker.hue, mouse.x / width, 1 - mouse.y / height)
                }
                onPressed: mouse => pick(mouse)
                onPositionChanged: mouse => pick(mouse)
            }
            Keys.onPressed: event => {
                const step = (event.modifiers & Qt.ShiftModifier) ? 0.1 : 0.01
                const moves = { [Qt.Key_Left]: [-step, 0], [Qt.Key_Right]: [step, 0], [Qt.Key_Up]: [0, step], [Qt.Key_Down]: [0, -step] }
                const move = moves[event.key]
                if (!move)
                    return
                picker.setDraft(picker.hue, picker.saturation + move[0], picker.brightness + move[1])
                event.accepted = true
            }
        }
        Controls.Slider {
            objectName: "nodeColorHue"
            width: parent.width
            height: 24
            from: 0
            to: 1
            value: picker.hue
            onMoved: picker.setDraft(value, picker.saturation, picker.brightness)
            background: Rectangle {
                y: (parent.height - height) / 2
                width: parent.width
                height: 10
                radius: 5
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#ff0000" }
                    GradientStop { position: 0.2; color: "#ffff00" }
                    GradientStop { position: 0.4; color: "#00ff00" }
                    GradientStop { position: 0.6; color: "#00ffff" }
                    GradientStop { position: 0.8; color: "#0000ff" }
                    GradientStop { position: 1; color: "#ff00ff" }
                }
            }
        }
        Row {
            spacing: 10
            Rectangle {
                objectName: "nodeColorSwatch"
                width: 38
                height: 38
                radius: 8
                color: picker.draft
                border.width: 1
                border.color: Theme.stroke
            }
            Controls.TextField {
                objectName: "nodeColorHex"
                width: 120
                height: 38
                maximumLength: 7
                placeholderText: "Hex"
                text: picker.hexText
                color: Theme.ink
                font.family: Theme.fontFamily
                onTextEdited: {
                    picker.hexText = text
                    if (picker.hexValid) {
                        const value = Qt.color(text)
                        picker.hue = Math.max(0, value.hsvHue)
                        picker.saturation = value.hsvSaturation
                        picker.brightness = value.hsvValue
                    }
                }
                onAccepted: picker.accept()
            }
        }
    }
    footer: Row {
        layoutDirection: Qt.RightToLeft
        spacing: 8
        padding: 16
        Action {
            objectName: "nodeColorAccept"
            text: "确定"
            primary: true
            enabled: picker.hexValid
            onClicked: picker.accept()
        }
        Action {
            objectName: "nodeColorCancel"
            text: "取消"
            onClicked: picker.close()
        }
    }
}
