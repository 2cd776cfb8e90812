import QtQuick

// A thin bar filled by a dBFS level over −60 … 0.
Rectangle {
    id: bar
    required property var editor
    property real fraction: 0
    property color fill: editor.accent
    height: 6
    radius: 3
    color: editor.stroke
    Rectangle {
        width: parent.width * bar.fraction
        height: parent.height
        radius: 3
        color: bar.fill
    }
}
