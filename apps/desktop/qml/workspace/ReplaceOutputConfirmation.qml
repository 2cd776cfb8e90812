import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"
import "DeviceCatalog.js" as Catalog

// Asks before a device pair bound to another output group is taken over. Opened with the request
// {purpose, endpointId, left, right, previousOwner}; confirming hands it back with replace set.
AppDialog {
    id: dialog
    objectName: "replaceOutputConfirmation"
    title: "替换输出分配"
    width: Math.min(490, (parent ? parent.width : 530) - 40)

    property var controller
    property var preview: null
    property var routing: null
    property var request: ({})
    signal confirmed(var request)

    function ask(next) {
        request = next
        open()
    }

    readonly property bool requestsPending: controller !== null && (controller.pendingMonitorSelect !== null
                                                                    || controller.pendingDeviceRestart !== null
                                                                    || (preview !== null && preview.requestPending)
                                                                    || (routing !== null && (routing.pendingMixRequest !== null
                                                                                             || routing.pendingBindingRequest !== null)))

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            objectName: "replaceOutputDescription"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
            text: (dialog.controller ? dialog.controller.deviceName(dialog.controller.outputs, Catalog.text(dialog.request.endpointId)) : "")
                  + " 的 " + (Number(dialog.request.left) + 1) + " / " + (Number(dialog.request.right) + 1) + " 声道已分配给“"
                  + Catalog.text(dialog.request.previousOwner) + "”。"
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            text: dialog.request.purpose === "preview" ? "确认后，这对声道将改为本机监听，原正式输出绑定会移除。"
                                                       : "替换后，原输出组将不再向这对声道发送声音。"
        }
        Text {
            Layout.fillWidth: true
            visible: text !== ""
            wrapMode: Text.Wrap
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            text: dialog.controller && dialog.controller.backend ? dialog.controller.backend.error : ""
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Action {
                objectName: "cancelReplaceOutput"
                text: "取消"
                enabled: !dialog.requestsPending
                onClicked: dialog.close()
            }
            Action {
                objectName: "confirmReplaceOutput"
                text: "确认替换"
                primary: true
                enabled: !dialog.requestsPending && dialog.controller !== null && dialog.controller.audioMutationsEnabled
                onClicked: dialog.confirmed(dialog.request)
            }
        }
    }
}
