import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "PrivacyPolicy.js" as Policy

// The privacy policy as read-only, selectable plain text; every opening starts at its top.
AppDialog {
    id: dialog
    objectName: "privacyPolicyDialog"
    title: "隐私政策"
    readonly property bool windows: hostWindow !== null && hostWindow.platformOs === "windows"
    width: Math.min(740, (parent ? parent.width : 772) - 32)
    height: Math.min(600, (parent ? parent.height : 632) - 32)
    onAboutToShow: scroll.Controls.ScrollBar.vertical.position = 0

    Controls.ScrollView {
        id: scroll
        objectName: "privacyPolicyScroll"
        anchors.fill: parent
        clip: true
        Controls.TextArea {
            objectName: "privacyPolicyText"
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            textFormat: TextEdit.PlainText
            text: Policy.text(dialog.windows)
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
            font.bold: false
            background: null
        }
    }
}
