import QtQuick
import "../../theme"

// A framed, collapsible group of module parameters: a header with the title and "−" or "+" (a
// click, Space or Return toggles it) over a flow of parameter cells.
Rectangle {
    id: section

    required property var editor
    property string title: ""
    property var ids: []
    property bool open: false
    readonly property real cellWidth: Math.max(108, (width - 14) / Math.max(1, Math.floor(width / 112)))

    height: header.height + (open ? cells.height + 12 : 0)
    radius: 6
    color: "transparent"
    border.width: 1
    border.color: editor.stroke

    Item {
        id: header
        objectName: "ossSectionHeader_" + section.title
        width: parent.width
        height: 30
        activeFocusOnTab: true
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                section.open = !section.open
                event.accepted = true
            }
        }
        Text {
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            text: section.title
            color: section.editor.ink
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
        }
        Text {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: section.open ? "−" : "+"
            color: header.activeFocus ? section.editor.accent : section.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 16
        }
        TapHandler { onTapped: section.open = !section.open }
    }
    Flow {
        id: cells
        visible: section.open
        x: 7
        y: header.height
        width: section.width - 14
        Repeater {
            model: section.open ? section.ids : []
            FxOssParameter {
                required property string modelData
                editor: section.editor
                parameter: modelData
                width: section.cellWidth
                height: 134
            }
        }
    }
}
