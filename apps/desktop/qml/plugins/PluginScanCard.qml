import QtQuick
import QtQuick.Controls.Basic as Controls
import "PluginScanAdapter.js" as Adapter

// One scanned class: a placeholder picture, its name and vendor line, its health labels, the
// description, the instance summary, the error and the details button.
Rectangle {
    id: card

    required property var host
    required property var entry
    property string cardKey: ""
    readonly property var labels: Adapter.healthLabels(entry)
    readonly property string displayName: Adapter.text(entry.name) || "未命名插件"
    readonly property string vendorLine: [Adapter.text(entry.vendor) || "厂商未知", Adapter.text(entry.version), Adapter.text(entry.architecture)]
        .filter(part => part !== "").join(" · ")
    readonly property color red: host && host.red !== undefined ? host.red : "#d84a4a"

    signal detailsRequested(var entry)
    signal actionFocused(var button)

    implicitWidth: 288
    implicitHeight: body.implicitHeight + 20
    radius: 12
    color: host ? host.surface : "#f0f0f0"
    Accessible.name: displayName
    Accessible.description: [vendorLine, labels.join("，"), Adapter.text(entry.description), Adapter.text(entry.instanceSummary),
                             Adapter.text(entry.error)].filter(part => part !== "").join("。")

    Column {
        id: body
        x: 10
        y: 10
        width: parent.width - 20
        spacing: 6
        Row {
            width: parent.width
            spacing: 10
            Rectangle {
                objectName: "scanPreviewFrame"
                width: 60
                height: 52
                radius: 7
                color: "#161619"
                Rectangle {
                    objectName: "scanPreviewPlaceholder"
                    anchors.centerIn: parent
                    width: 42
                    height: 38
                    radius: 8
                    color: "#343438"
                    Accessible.name: "通用占位图，并非插件真实界面"
                    Text { anchors.centerIn: parent; text: "FX"; font.pixelSize: 15; font.bold: true; color: "#c7c7cd" }
                }
            }
            Column {
                width: parent.width - 70
                spacing: 2
                Text {
                    objectName: "scanName"
                    width: parent.width
                    text: card.displayName
                    color: card.host ? card.host.ink : "#19191a"
                    font.pixelSize: 14
                    font.bold: true
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "scanVendor"
                    width: parent.width
                    text: card.vendorLine
                    color: card.host ? card.host.muted : "#666669"
                    font.pixelSize: 11
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
            }
        }
        Flow {
            objectName: "scanHealth"
            width: parent.width
            height: Math.min(52, implicitHeight)
            clip: true
            spacing: 6
            Repeater {
                model: card.labels
                delegate: Rectangle {
                    required property string modelData
                    height: 23
                    width: label.implicitWidth + 14
                    radius: 5
                    color: card.host ? card.host.raised : "#e7e7e9"
                    Text {
                        id: label
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.pixelSize: 11
                        color: parent.modelData === "已隔离" || parent.modelData.indexOf("失败") >= 0 ? card.red
                               : card.host ? card.host.ink : "#19191a"
                    }
                }
            }
        }
        Text {
            objectName: "scanDescription"
            width: parent.width
            text: Adapter.text(card.entry.description)
            color: card.host ? card.host.muted : "#666669"
            font.pixelSize: 12
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Text {
            objectName: "scanInstanceStatus"
            width: parent.width
            visible: text !== ""
            text: Adapter.text(card.entry.instanceSummary)
            color: card.host ? card.host.ink : "#19191a"
            font.pixelSize: 11
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            objectName: "scanError"
            width: parent.width
            visible: text !== ""
            text: Adapter.text(card.entry.error)
            color: card.red
            font.pixelSize: 11
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Controls.Button {
            id: details
            objectName: "scanDetails_" + card.cardKey
            width: parent.width
            height: 28
            text: "查看详情"
            Accessible.name: "查看 %1 的扫描详情".arg(card.displayName)
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: card.detailsRequested(card.entry)
            onActiveFocusChanged: if (activeFocus) card.actionFocused(details)
            background: Rectangle {
                radius: 5
                color: details.visualFocus ? (card.host ? card.host.selectionAccent || card.host.blue : "#2563BF")
                     : details.down || details.hovered ? (card.host ? card.host.cardHover : "#e0e8ef") : (card.host ? card.host.raised : "#e7e7e9")
            }
            contentItem: Text {
                text: details.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 12
                color: details.visualFocus ? "white" : card.host ? card.host.ink : "#19191a"
            }
        }
    }
}
