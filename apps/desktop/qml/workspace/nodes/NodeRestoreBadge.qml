import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"

// The restore badge of a muted or silent connection: a click lifts its mute.
Controls.AbstractButton {
    id: badge
    required property var modelData
    // The node canvas the connection is drawn on.
    required property var workspace
    readonly property point base: {
        const stored = workspace.restorePositions[modelData.send.id]
        if (stored)
            return Qt.point(stored.x, stored.y)
        const point = workspace.wireGeometry(modelData).point
        return Qt.point(point.x, point.y - 16)
    }
    objectName: "nodeWireRestore_" + modelData.key
    x: base.x - width / 2
    y: base.y - height / 2
    width: 20
    height: 22
    visible: workspace.sendSilent(modelData.send) && workspace.activeWireId !== modelData.send.id && workspace.connectionDrag === null
    enabled: workspace.editable
    hoverEnabled: true
    text: "取消此连接静音"
    Accessible.name: text
    onClicked: workspace.toggleWireMute(modelData.send)
    background: Rectangle {
        radius: 6
        color: badge.hovered ? Theme.warningHover : Theme.warningSurface
        border.width: 1
        border.color: workspace.mutedWireColor
    }
    contentItem: WireActionGlyph {
        speaker: true
        silenced: true
        tint: workspace.mutedWireColor
    }
}
