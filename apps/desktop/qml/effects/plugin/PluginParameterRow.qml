import QtQuick
import QtQuick.Controls.Basic as Controls
import "../controls"
import "PluginPanelRules.js" as Rules

// One parameter of a hosted plug-in: its title and kind, a slider over the normalised 0..1 value and
// a field with the confirmed value. A drag goes through the 16 ms edit gate and is sent only for the
// parameter address captured at its press.
Item {
    id: row

    required property var panel
    required property var parameterId
    readonly property var record: Rules.parameterRecord(panel.instance, parameterId)
    readonly property real steps: Number(record.steps) > 0 ? Number(record.steps) : 0
    readonly property real confirmed: Rules.confirmedValue(panel.effect, record)
    readonly property bool writable: panel.ready && record.readOnly !== true && isFinite(confirmed)
    readonly property string title: Rules.text(record.title)
    property alias throttle: gate
    property string capturedTarget: ""
    property real latest: 0

    width: parent ? parent.width : 0
    height: 66

    // A press starts a gesture against the current parameter address; moves go through the gate,
    // and the release sends what waits.
    function beginGesture() {
        gate.cancel()
        capturedTarget = panel.parameterTarget
    }
    function gestureMoved(value) {
        latest = value
        gate.submitLatest()
    }
    function endGesture() { gate.finish() }
    function step(direction, large) {
        const unit = steps > 0 ? 1 / steps : 0.001
        panel.setParameter(parameterId, panel.parameterTarget, slider.value + direction * (large ? 0.1 : unit))
    }

    FxEditThrottle {
        id: gate
        interval: 16
        onDelivered: row.panel.setParameter(row.parameterId, row.capturedTarget, row.latest)
    }

    Column {
        anchors.left: parent.left
        anchors.right: field.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Row {
            spacing: 8
            Text { text: row.title; color: row.panel.editor.ink; font.pixelSize: 13; font.bold: true; textFormat: Text.PlainText }
            Text { text: Rules.unitLine(row.record); color: row.panel.editor.muted; font.pixelSize: 11; textFormat: Text.PlainText }
        }
        Controls.Slider {
            id: slider
            objectName: "pluginParameter_" + row.parameterId
            width: parent.width
            from: 0
            to: 1
            stepSize: row.steps > 0 ? 1 / row.steps : 0.001
            enabled: row.writable
            value: isFinite(row.confirmed)
                   ? row.panel.parameterValue(row.parameterId, row.confirmed) : 0
            onPressedChanged: pressed ? row.beginGesture() : row.endGesture()
            onMoved: row.gestureMoved(value)
            Keys.onLeftPressed: event => row.step(-1, (event.modifiers & Qt.ShiftModifier) !== 0)
            Keys.onRightPressed: event => row.step(1, (event.modifiers & Qt.ShiftModifier) !== 0)
        }
    }
    Controls.TextField {
        id: field
        objectName: "pluginParameterValue_" + row.parameterId
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 75
        enabled: row.writable
        text: isFinite(row.confirmed) ? row.confirmed.toFixed(3) : "—"
        Accessible.name: row.title + " 归一化数值"
        validator: DoubleValidator { bottom: 0; top: 1; decimals: 6; locale: "C"; notation: DoubleValidator.StandardNotation }
        onAccepted: row.panel.setParameter(row.parameterId, row.panel.parameterTarget, Number(text))
    }
}
