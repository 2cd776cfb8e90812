import QtQuick
import "FxIdentity.js" as Identity

// An effect's coloured tile: a rounded square in the identity colour with the glyph in white.
Rectangle {
    id: tile
    objectName: "effectTileSurface"

    required property string effectType
    property bool bypassed: false

    implicitWidth: 28
    implicitHeight: 28
    radius: Math.min(6, 0.22 * width)
    antialiasing: true
    color: Identity.get(effectType).color
    opacity: bypassed ? 0.45 : 1

    FxEffectIcon {
        objectName: "effectTileGlyph"
        anchors.centerIn: parent
        width: parent.width * 0.68
        height: parent.height * 0.68
        effectType: tile.effectType
        foregroundColor: "white"
    }
}
