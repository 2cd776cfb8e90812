import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"

// The in-app support page: two cards with a support code each, and what support does not buy.
AppDialog {
    id: dialog
    objectName: "authorSupportDialog"
    title: "支持作者"
    width: Math.min(440, (parent ? parent.width : 472) - 32)
    height: Math.min(360, (parent ? parent.height : 392) - 32)
    // The cards, both lines and the footer fill the fixed height between them.
    topPadding: 2
    bottomPadding: 2

    component SupportCard: Rectangle {
        property string channel
        property string heading
        property string image
        Layout.fillWidth: true
        Layout.preferredHeight: 196
        radius: 14
        color: Theme.raised
        Text {
            x: 14
            y: 12
            text: parent.channel
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 10
            font.bold: true
            font.letterSpacing: 1.6
        }
        Text {
            anchors.right: parent.right
            anchors.rightMargin: 14
            y: 10
            text: parent.heading
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.bold: true
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            y: 36
            width: 148
            height: 148
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.06)
            Image {
                anchors.fill: parent
                anchors.margins: 10
                source: parent.parent.image
                sourceSize: Qt.size(640, 640)
                fillMode: Image.PreserveAspectFit
                asynchronous: false
                smooth: false
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            SupportCard {
                objectName: "authorSupportCardA"
                channel: "CODE A"
                heading: "支持码一"
                image: "qrc:/assets/support-code-a.png"
            }
            SupportCard {
                objectName: "authorSupportCardB"
                channel: "CODE B"
                heading: "支持码二"
                image: "qrc:/assets/support-code-b.png"
            }
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "打赏完全自愿，不绑定软件功能，也不提供专属特权。无论是否打赏，都可以免费使用 Zolv 的全部内置功能。"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "感谢每一份支持，也感谢你的使用与反馈。"
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 13
        }
    }

    footer: Item {
        implicitHeight: 48
        Action {
            objectName: "authorSupportClose"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "关闭"
            primary: true
            onClicked: dialog.close()
        }
    }
}
