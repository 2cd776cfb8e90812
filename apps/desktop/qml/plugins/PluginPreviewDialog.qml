import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "PluginScanAdapter.js" as Adapter

// The details of one scanned class: its description, its status and where its module lies. Kept
// with the last entry until it opens again.
Controls.Popup {
    id: dialog
    objectName: "pluginPreviewDialog"

    required property var host
    property var entry: ({})

    parent: T.Overlay.overlay
    modal: false
    closePolicy: Controls.Popup.CloseOnEscape
    padding: 18
    width: Math.min(520, (host ? host.width : 552) - 32)
    height: Math.min((host ? host.height : 600) - 48, body.implicitHeight + 2 * padding)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? (parent.height - height) / 2 : 0
    background: Rectangle { color: dialog.host.bg; radius: 8; border.width: 1; border.color: dialog.host.windowOutline }

    contentItem: Flickable {
        contentHeight: body.implicitHeight
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: 8
            Text {
                text: Adapter.text(dialog.entry.name) || "插件信息"
                color: dialog.host.ink
                font.pixelSize: 17
                font.bold: true
                textFormat: Text.PlainText
            }
            Text {
                objectName: "pluginDetailDescription"
                width: parent.width
                text: Adapter.text(dialog.entry.description)
                color: dialog.host.ink
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Text {
                objectName: "pluginDetailStatus"
                width: parent.width
                text: Adapter.text(dialog.entry.status)
                color: dialog.host.muted
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Text {
                width: parent.width
                visible: Adapter.text(dialog.entry.modulePath) !== ""
                text: [Adapter.text(dialog.entry.vendor), Adapter.text(dialog.entry.version), Adapter.text(dialog.entry.architecture)].join(" · ")
                      + "\n" + Adapter.text(dialog.entry.modulePath)
                color: dialog.host.muted
                font.pixelSize: 12
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }
}
