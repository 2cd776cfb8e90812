import QtQuick
import "../theme"
import "SourceIconColors.js" as IconColors

// A channel's picture: the icons of its (up to four) applications, or its glyph on a coloured
// rounded square. A "custom:" icon always shows the glyph.
Item {
    id: identity

    property var channel: null
    // Application sources of the channel (kind "application" with an identity).
    property var applications: []
    // Whether every source of the channel is the sound library.
    property bool onlyEffects: false
    // Identities of applications that are known but not running.
    property var inactiveIdentities: []
    property string prefix: ""
    property bool editing: false
    property bool silenced: false

    readonly property real extent: Math.min(width, height)
    readonly property string icon: channel && typeof channel.icon === "string" ? channel.icon : ""
    readonly property bool custom: icon.startsWith("custom:")
    readonly property var shownApplications: custom ? [] : applications.slice(0, 4)
    readonly property string glyph: custom ? icon.slice(7) : onlyEffects ? "music" : (icon !== "" ? icon : "wave-sine")

    implicitWidth: 40
    implicitHeight: 40

    function iconColor(name) { return IconColors.sourceIconColor(name, Theme.primary) }
    function imageSource(application) {
        const inactive = inactiveIdentities.indexOf(application.identity) >= 0
        return "image://process/" + (inactive ? "inactive/" : "") + "path/" + encodeURIComponent(application.identity)
    }

    Rectangle {
        objectName: identity.prefix + "identitySquare"
        visible: identity.shownApplications.length === 0
        opacity: identity.editing ? 0 : 1
        anchors.centerIn: parent
        width: identity.extent
        height: identity.extent
        radius: Math.max(8, 0.23 * identity.extent)
        color: identity.iconColor(identity.glyph)
        Symbol {
            anchors.centerIn: parent
            width: 0.68 * identity.extent
            height: width
            name: identity.glyph
            tint: "white"
            forceWhite: true
        }
    }
    Grid {
        objectName: identity.prefix + "identityApplications"
        visible: identity.shownApplications.length > 0
        opacity: identity.editing ? 0 : 1
        anchors.centerIn: parent
        columns: identity.shownApplications.length > 1 ? 2 : 1
        spacing: 2
        Repeater {
            model: identity.shownApplications
            delegate: Image {
                required property var modelData
                readonly property real side: identity.shownApplications.length > 1 ? (identity.extent - 2) / 2 : identity.extent
                width: side
                height: side
                sourceSize: Qt.size(side, side)
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                source: identity.imageSource(modelData)
            }
        }
    }
}
