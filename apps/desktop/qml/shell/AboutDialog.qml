import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"

// The about page: the product and its version, and the ways to the privacy policy, the support
// page, the online update (with an updater only) and the third-party licences.
AppDialog {
    id: dialog
    objectName: "aboutDialog"
    title: "关于 Zolv"
    width: 520
    height: 420
    // The updater, when this edition updates online.
    property var updateController: null
    readonly property bool hasUpdater: updateController !== null
    signal privacyRequested()
    signal supportRequested()
    signal noticesRequested()

    ColumnLayout {
        anchors.fill: parent
        spacing: 14
        BrandLogo {
            objectName: "aboutBrandLogo"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            Layout.preferredWidth: 120
            Layout.preferredHeight: 48
        }
        Text {
            objectName: "aboutProductName"
            Layout.alignment: Qt.AlignHCenter
            text: "Zolv  " + backend.version
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSection
            font.bold: true
        }
        Text {
            objectName: "aboutDevelopmentBuild"
            Layout.alignment: Qt.AlignHCenter
            visible: backend.developmentBuild
            text: "开发版本 · 音频连接和电平以实际设备状态为准。"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            spacing: 10
            Action {
                objectName: "aboutPrivacy"
                text: "隐私政策"
                onClicked: dialog.privacyRequested()
            }
            Action {
                objectName: "aboutAuthorSupport"
                text: "支持作者"
                onClicked: dialog.supportRequested()
            }
            UpdateAction {
                objectName: "aboutUpdate"
                controller: dialog.updateController
                visible: dialog.hasUpdater
            }
        }
        Action {
            objectName: "aboutNotices"
            Layout.alignment: Qt.AlignHCenter
            text: "Third-Party Licenses"
            frameless: true
            onClicked: dialog.noticesRequested()
        }
        Item { Layout.fillHeight: true }
    }
}
