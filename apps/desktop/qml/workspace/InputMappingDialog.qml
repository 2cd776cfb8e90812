import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "../shell/RecoveryAdvice.js" as Advice
import "DeviceCatalog.js" as Catalog
import "RoutingModel.js" as Model

// Which input channels of a device feed the two sides of a device source: a new source (which
// may reuse an existing one on exactly the same pair) or an existing source's binding.
AppDialog {
    id: dialog
    objectName: "inputSourceBindDialog"

    property var routing: null
    readonly property var controller: routing ? routing.controller : null
    property string sourceId: ""
    property string targetChannelId: ""
    property string endpointId: ""
    property int leftChannel: 0
    property int rightChannel: 0
    property string sourceName: ""
    property bool microphone: true

    readonly property var source: routing && sourceId !== "" ? routing.sourceById(sourceId) : null
    readonly property bool existing: sourceId !== ""
    readonly property var inputs: controller ? controller.inputs : []
    readonly property int channelCount: controller && endpointId !== "" ? controller.deviceChannels(inputs, endpointId) : 0
    readonly property var channelOptions: controller && endpointId !== "" ? controller.channelOptions(inputs, endpointId) : []
    readonly property var overlap: routing && endpointId !== "" ? routing.inputOverlap(endpointId, leftChannel, rightChannel, sourceId) : null
    readonly property bool reuse: !existing && overlap !== null && overlap.left === leftChannel && overlap.right === rightChannel
    readonly property var binding: existing && controller
                                   ? Catalog.list(controller.confirmedInputBindings).find(entry => entry.sourceId === sourceId) || null : null
    readonly property bool requestPending: routing !== null && (routing.sourceRequestPending || routing.pendingInputRequest !== null)
    readonly property bool canSave: routing !== null && routing.mutationsEnabled()
                                    && routing.v("sessionCapabilities.inputBindings", false) === true
                                    && !requestPending && (overlap === null || reuse) && sourceName.trim() !== ""
                                    && channelCount > 0 && leftChannel < channelCount && rightChannel < channelCount

    title: existing ? "输入声道设置" : "添加设备音源"
    width: Math.min(490, (parent ? parent.width : 530) - 40)
    height: Math.min(implicitHeight, 410, (parent ? parent.height : 450) - 40)

    onReuseChanged: {
        if (reuse) {
            const owner = routing.sourceById(overlap.sourceId)
            microphone = owner !== null && owner.microphone === true
        }
    }

    // The pair a fresh choice starts from: both sides on the first channel for a microphone, else
    // the first two channels.
    function firstPair(endpoint, forMicrophone) {
        const count = controller.deviceChannels(inputs, endpoint)
        leftChannel = 0
        rightChannel = forMicrophone ? 0 : Math.min(1, Math.max(0, count - 1))
    }
    // Fills the dialog for `source` (null for a new one) on `device` (else the source's own input).
    function openFor(source, device, pickerTargetChannelId) {
        const record = Catalog.isObject(source) ? source : null
        sourceId = record ? record.id : ""
        targetChannelId = Catalog.text(pickerTargetChannelId)
        const bound = record ? Catalog.list(controller.confirmedInputBindings).find(entry => entry.sourceId === record.id) || null : null
        const stored = record ? Model.parseDeviceSourceIdentity(record.identity) : null
        if (Catalog.isObject(device))
            endpointId = device.id
        else if (bound)
            endpointId = bound.endpointId
        else if (stored)
            endpointId = stored.endpointId
        else
            endpointId = record && Catalog.text(record.identity) !== "" ? record.identity : Catalog.text(controller.selectedInput)
        microphone = record ? record.microphone === true : true
        if (bound) {
            leftChannel = bound.left
            rightChannel = bound.right
        } else if (stored && stored.endpointId === endpointId) {
            leftChannel = stored.left
            rightChannel = stored.right
        } else {
            firstPair(endpointId, microphone)
        }
        sourceName = record ? Catalog.text(record.name) : Catalog.isObject(device) ? Catalog.text(device.name) : ""
        routing.sourceNotice = ""
        open()
    }
    function save() {
        if (existing)
            routing.bindInput(sourceId, endpointId, leftChannel, rightChannel)
        else
            routing.addDeviceSource(sourceName.trim(), microphone, { endpointId: endpointId, left: leftChannel, right: rightChannel },
                                    targetChannelId)
    }

    contentItem: Flickable {
        objectName: "inputMapScroll"
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        clip: true
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8
            Text {
                text: "音源名称"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Controls.TextField {
                objectName: "inputSourceName"
                Layout.fillWidth: true
                maximumLength: 48
                readOnly: dialog.existing
                text: dialog.sourceName
                font.family: Theme.fontFamily
                onTextEdited: dialog.sourceName = text
            }
            Select {
                objectName: "inputMapDevice"
                Layout.fillWidth: true
                model: dialog.inputs
                currentId: dialog.endpointId
                placeholder: "选择输入设备"
                onChosen: id => {
                    dialog.endpointId = id
                    dialog.firstPair(id, dialog.microphone)
                }
            }
            Text {
                objectName: "inputMapChannelCount"
                text: dialog.channelCount > 0 ? "设备提供 " + dialog.channelCount + " 个输入声道" : "当前设备不可用"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            GridLayout {
                columns: 2
                columnSpacing: 10
                Text {
                    text: "软件左侧"
                    color: Theme.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textBody
                }
                Select {
                    objectName: "inputMapLeft"
                    Layout.fillWidth: true
                    model: dialog.channelOptions
                    currentId: dialog.leftChannel
                    onChosen: id => dialog.leftChannel = Number(id)
                }
                Text {
                    text: "软件右侧"
                    color: Theme.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textBody
                }
                Select {
                    objectName: "inputMapRight"
                    Layout.fillWidth: true
                    model: dialog.channelOptions
                    currentId: dialog.rightChannel
                    onChosen: id => dialog.rightChannel = Number(id)
                }
            }
            Text {
                objectName: "inputChannelHelp"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "左侧和右侧是软件的两侧，数字是声卡或设备的输入编号。话筒接输入 1 时，两边都选 1，即可将同一支话筒送入软件两侧。"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Toggle {
                objectName: "inputFollowsMicrophoneMute"
                visible: !dialog.existing && dialog.overlap === null
                text: "跟随麦克风静音"
                checked: dialog.microphone
                onToggled: dialog.microphone = checked
            }
            Text {
                objectName: "inputMapOverlap"
                visible: dialog.overlap !== null
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: dialog.reuse ? "此映射已存在。将复用已有音源创建通道，并沿用它的麦克风静音设置。"
                                   : "所选声道已由其他音源使用，请调整声道或打开已有设置。"
                color: dialog.reuse ? Theme.muted : Theme.red
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Action {
                objectName: "openExistingInputBinding"
                visible: dialog.overlap !== null && !dialog.reuse
                text: "打开已有音源设置"
                onClicked: dialog.openFor(dialog.routing.sourceById(dialog.overlap.sourceId), null, "")
            }
            Text {
                objectName: "inputMapError"
                visible: text !== ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: dialog.routing && dialog.routing.sourceNotice !== "" ? Advice.recoveryText(dialog.routing.sourceNotice, "route")
                      : dialog.routing && dialog.routing.backend ? dialog.routing.backend.error : ""
                color: Theme.red
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
        }
    }

    footer: Item {
        implicitHeight: 56
        RowLayout {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            Action {
                objectName: "unbindInputSource"
                visible: dialog.existing && dialog.binding !== null && !dialog.requestPending
                text: "解除输入绑定"
                danger: true
                onClicked: dialog.routing.unbindInput(dialog.sourceId)
            }
            Action {
                objectName: "cancelInputBinding"
                text: "取消"
                enabled: !dialog.requestPending
                onClicked: dialog.close()
            }
            Action {
                objectName: "saveInputBinding"
                text: dialog.routing && dialog.routing.sourceRequestPending ? "连接中…" : "确定"
                primary: true
                enabled: dialog.canSave
                onClicked: dialog.save()
            }
        }
    }
}
