import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// The third-party licences. On Windows the complete document is shown in pages; elsewhere the short
// notices are shown, with the complete document a click away in the desktop's viewer.
AppDialog {
    id: dialog
    objectName: "thirdPartyNoticesDialog"
    title: "Third-Party Licenses"
    closeText: "Close"
    readonly property bool paged: hostWindow !== null && hostWindow.platformOs === "windows"
    property string summaryText: ""
    property string noticeText: ""
    property string licenseError: ""
    property int licensePage: -1
    property int pageCount: 0
    width: Math.min(780, (parent ? parent.width : 808) - 28)
    height: Math.min(620, (parent ? parent.height : 648) - 28)

    function scrollToTop() { scroll.Controls.ScrollBar.vertical.position = 0 }
    function showSummary() {
        noticeText = summaryText
        licensePage = -1
        pageCount = 0
        licenseError = ""
        scrollToTop()
    }
    function showPage(page) {
        const result = backend.thirdPartyLicensePage(page)
        if (!result || result.ok !== true) {
            licenseError = result && result.error ? result.error
                                                  : "Unable to read the complete third-party license document. Please use the complete installer."
            return
        }
        noticeText = result.text
        licensePage = result.page
        pageCount = result.pages
        licenseError = ""
        scrollToTop()
    }
    // Fills the dialog afresh from the files beside the program.
    function load() {
        if (paged) {
            summaryText = ""
            showSummary()
            showPage(0)
            return
        }
        summaryText = backend.thirdPartyNoticesText() || backend.error
                      || "Third-party license information is unavailable. Please use the complete installer."
        showSummary()
    }
    onAboutToShow: load()

    ColumnLayout {
        anchors.fill: parent
        spacing: 10
        Text {
            objectName: "thirdPartyVendorLinks"
            Layout.fillWidth: true
            visible: dialog.paged
            textFormat: Text.RichText
            wrapMode: Text.Wrap
            text: "The VB-CABLE driver is donationware by VB-Audio Software: "
                  + "<a href=\"https://vb-audio.com/Cable/\">official website</a> · "
                  + "<a href=\"https://vb-audio.com/Services/support.htm\">donation page</a>"
            color: Theme.muted
            linkColor: Theme.blue
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            onLinkActivated: link => Qt.openUrlExternally(link)
        }
        Controls.ScrollView {
            id: scroll
            objectName: "thirdPartyNoticesScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            Controls.TextArea {
                objectName: "thirdPartyNoticesText"
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                textFormat: TextEdit.PlainText
                text: dialog.noticeText
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
                font.bold: false
                background: null
            }
        }
        Text {
            objectName: "thirdPartyLicenseError"
            Layout.fillWidth: true
            visible: dialog.licenseError !== ""
            text: dialog.licenseError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.light ? "#c42b1c" : "#ff453a"
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        RowLayout {
            Layout.fillWidth: true
            visible: dialog.paged && dialog.licensePage >= 0
            Action {
                objectName: "thirdPartyLicensePrevious"
                text: "Previous"
                enabled: dialog.licensePage > 0
                property bool explainWhenDisabled: false
                onClicked: dialog.showPage(dialog.licensePage - 1)
            }
            Text {
                objectName: "thirdPartyLicensePageLabel"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Page %1 of %2".arg(dialog.licensePage + 1).arg(dialog.pageCount)
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Action {
                objectName: "thirdPartyLicenseNext"
                text: "Next"
                enabled: dialog.licensePage + 1 < dialog.pageCount
                property bool explainWhenDisabled: false
                onClicked: dialog.showPage(dialog.licensePage + 1)
            }
        }
    }

    footer: Item {
        implicitHeight: 58
        Action {
            objectName: "fullThirdPartyLicenseText"
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            visible: !dialog.paged
            text: "Open Complete Licenses"
            onClicked: backend.openThirdPartyNotices()
        }
        Action {
            objectName: "thirdPartyNoticesCloseAction"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "Close"
            primary: true
            onClicked: dialog.close()
        }
    }
}
