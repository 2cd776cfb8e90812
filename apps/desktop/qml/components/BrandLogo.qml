import QtQuick
import QtQuick.Window
import "../theme"

// The product's mark (compact) or its wordmark; the white artwork only on the Windows dark theme.
Item {
    id: logo
    property bool compact: false
    // The platform the window draws for (the main window's, where it has one).
    property string platformOs: Window.window && typeof Window.window.platformOs === "string"
                                         ? Window.window.platformOs : Qt.platform.os
    readonly property bool whiteArtwork: platformOs === "windows" && !Theme.light
    implicitWidth: compact ? 28 : 84
    implicitHeight: compact ? 28 : 33
    Accessible.name: "Zolv"
    Accessible.role: Accessible.Graphic

    Image {
        objectName: "brandLogoImage"
        anchors.fill: parent
        source: logo.compact ? (logo.whiteArtwork ? "qrc:/assets/zolv-mini-mark-white.png" : "qrc:/assets/zolv-mini-mark.png")
                             : (logo.whiteArtwork ? "qrc:/assets/zolv-logo-white.png" : "qrc:/assets/zolv-green-logo.png")
        sourceSize: logo.compact ? Qt.size(128, 128) : Qt.size(320, 128)
        fillMode: Image.PreserveAspectFit
        smooth: true
        mipmap: true
    }
}
