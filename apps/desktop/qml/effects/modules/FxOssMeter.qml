import QtQuick
import "../../theme"

// A segmented two-channel peak meter: 24 segments a column, 2.5 dB apart from −60 dBFS, red at
// the top, yellow below it and the accent beneath; under it the larger peak in dBFS.
Item {
    id: meter

    required property var editor
    property string caption: ""
    property var peaks: []

    readonly property bool live: editor.telemetry !== undefined && editor.telemetry !== null && editor.telemetry.available === true
    readonly property var levels: [levelOf(0), levelOf(1)]
    readonly property string readoutText: readout()
    readonly property real columnWidth: Math.max(6, (width - 30) / 2)

    implicitWidth: 82
    implicitHeight: 280

    function peakAt(channel) {
        const list = Array.isArray(peaks) ? peaks : [peaks]
        const value = Number(list.length > channel ? list[channel] : list.length > 0 ? list[0] : 0)
        return isFinite(value) ? Math.abs(value) : 0
    }
    function levelOf(channel) { return live ? 20 * Math.log10(Math.max(0.000001, peakAt(channel))) : -120 }
    function lit(channel, segment) { return levels[channel] >= -60 + 2.5 * segment }
    function segmentColour(segment) { return segment === 23 ? "#ec606b" : segment >= 20 ? "#e4c658" : editor.accent }
    function readout() {
        if (!live)
            return "—"
        const peak = Math.max(peakAt(0), peakAt(1))
        return peak <= 0 ? "−∞" : (20 * Math.log10(peak)).toFixed(1)
    }

    Text {
        id: captionText
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        text: meter.caption
        color: meter.editor.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
    }
    Row {
        id: columns
        anchors.horizontalCenter: parent.horizontalCenter
        y: captionText.height + 6
        height: meter.height - y - readoutColumn.height - 8
        spacing: 6
        Repeater {
            model: 2
            Column {
                id: channelColumn
                required property int index
                readonly property int channel: index
                width: meter.columnWidth
                height: columns.height
                spacing: 2
                Repeater {
                    model: 24
                    Rectangle {
                        required property int index
                        // Drawn from the top: the last segment comes first.
                        readonly property int segment: 23 - index
                        objectName: "ossMeterSegment_" + channelColumn.channel + "_" + segment
                        readonly property bool on: meter.lit(channelColumn.channel, segment)
                        width: channelColumn.width
                        height: Math.max(1, (channelColumn.height - 23 * 2) / 24)
                        radius: 1
                        color: on ? meter.segmentColour(segment) : meter.editor.stroke
                    }
                }
            }
        }
    }
    Column {
        id: readoutColumn
        anchors.bottom: parent.bottom
        width: parent.width
        Text {
            objectName: "ossMeterReadout"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: meter.readoutText
            color: meter.editor.ink
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: "dBFS"
            color: meter.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
        }
    }
}
