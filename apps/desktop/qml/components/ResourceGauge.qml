import QtQuick
import "../theme"

// One load figure: a label, the percentage and a short bar whose colour runs from green to the load
// colour of the value.
Row {
    id: gauge
    property string label: ""
    property real value: 0
    property bool available: true
    property real barWidth: 60
    spacing: 4

    readonly property string valueText: !available ? "—"
                                                   : (value > 0 && value < 1 ? value.toFixed(1) : String(Math.round(value))) + "%"
    readonly property real fillWidth: !available || !(value > 0) ? 0 : Math.max(2, Math.min(1, value / 100) * barWidth)

    // Green while the load is low, through amber to red at full load.
    function loadColor(percent) {
        const t = Math.max(0, Math.min(1, percent / 100))
        return Qt.rgba(t < 0.5 ? 1.8 * t : 0.9, t < 0.5 ? 0.8 : 0.8 - 1.35 * (t - 0.5), 0.32, 1)
    }

    Text {
        width: 25
        anchors.verticalCenter: parent.verticalCenter
        text: gauge.label
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: 11
    }
    Text {
        objectName: "resourceGaugeValue"
        width: 36
        anchors.verticalCenter: parent.verticalCenter
        text: gauge.valueText
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: 11
    }
    Rectangle {
        width: gauge.barWidth
        height: 5
        radius: 2
        anchors.verticalCenter: parent.verticalCenter
        color: Theme.raised
        Rectangle {
            objectName: "resourceGaugeBar"
            width: gauge.fillWidth
            height: parent.height
            radius: 2
            visible: width > 0
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0; color: Theme.green }
                GradientStop { position: 1; color: gauge.loadColor(gauge.value) }
            }
        }
    }
}
