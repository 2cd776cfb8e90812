import QtQuick
import "../effects/displays"

// A plug-in's picture: the artwork its bundle carries, else a tile generated from its class id (or
// module path), so that the same plug-in keeps the same glyph and colour through rescans.
Item {
    id: artwork

    property string modulePath: ""
    property string fingerprint: ""
    property string classId: ""
    property bool bypassed: false

    readonly property bool providerAvailable: typeof pluginArtworkAvailable !== "undefined" && pluginArtworkAvailable === true
    readonly property string hash: Qt.md5(classId !== "" ? classId.toUpperCase() : modulePath)
    readonly property var glyphs: ["expander", "equalizer", "stereo", "softclip", "adaptiveeq", "transform", "resonance"]
    readonly property var colours: ["#2563BF", "#7044B3", "#A83069", "#A94E1C", "#237539", "#13766D", "#A03B38", "#635F22"]
    readonly property string tileGlyph: glyphs[parseInt(hash.substr(0, 2), 16) % 7]
    readonly property color tileColour: colours[parseInt(hash.substr(2, 2), 16) % 8]
    // The provider answers a bundle without artwork with a single transparent pixel.
    readonly property bool vendorArtwork: image.status === Image.Ready && image.sourceSize.width > 1

    implicitWidth: 28
    implicitHeight: 28

    Image {
        id: image
        objectName: "pluginArtworkImage"
        anchors.fill: parent
        source: artwork.providerAvailable && artwork.modulePath !== ""
                ? "image://pluginartwork/" + encodeURIComponent(artwork.modulePath) + "?" + encodeURIComponent(artwork.fingerprint) : ""
        asynchronous: true
        fillMode: Image.PreserveAspectFit
        smooth: true
        visible: artwork.vendorArtwork
        opacity: artwork.bypassed ? 0.65 : 1
    }
    FxEffectTile {
        objectName: "pluginArtworkTile"
        anchors.fill: parent
        visible: !artwork.vendorArtwork && image.status !== Image.Loading
        effectType: artwork.tileGlyph
        color: artwork.tileColour
        bypassed: artwork.bypassed
    }
}
