import QtQuick
import QtQuick.Controls.Basic as Controls

// The midpoint of a connection: a click opens or closes its tools.
Controls.AbstractButton {
    id: midpoint
    required property var modelData
    // The node canvas the connection is drawn on.
    required property var workspace
    readonly property point centre: workspace.wireGeometry(modelData).point
    readonly property bool lit: hovered || workspace.activeWireId === modelData.send.id || workspace.hoveredWireId === modelData.send.id
    objectName: "nodeWirePoint_" + modelData.key
    x: centre.x - 8
    y: centre.y - 8
    width: 16
    height: 16
    visible: workspace.connectionDrag === null
    hoverEnabled: true
    Accessible.name: "连接操作：" + workspace.routing.channelDisplayName(modelData.channel) + " / " + (modelData.mix.name || modelData.mix.id)
    onClicked: workspace.toggleTools(modelData.send.id)
    background: Item {}
    contentItem: Item {
        Rectangle {
            anchors.centerIn: parent
            width: midpoint.lit ? 9 : 7
            height: width
            radius: width / 2
            color: workspace.routeMuted(midpoint.modelData) ? workspace.mutedWireColor : workspace.colorFor(midpoint.modelData.mix.id)
        }
    }
}
