import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "DeviceCatalog.js" as Catalog
import "Levels.js" as Levels
import "chain"

// A new output group (name, icon, first output) or an existing one's settings (name, icon, mute,
// gain and its outputs). It edits the routing controller's draft; saving goes through the
// controller, which closes the dialog once the engine confirmed the group and its output.
AppDialog {
    id: dialog
    objectName: "outputGroupDialog"

    property var routing: null
    // The effect panel's shared state and the window's plug-in scan requests.
    property var effectPicker: null
    property var pluginScan: null
    // An existing group's tabs: its outputs (0) and its effect chain (1).
    property int tab: 0
    readonly property var controller: routing ? routing.controller : null
    readonly property var draft: routing && routing.mixDraft ? routing.mixDraft : ({ mixId: "", name: "", icon: "headphones", endpointId: "", pair: 0 })
    readonly property bool existing: draft.mixId !== ""
    readonly property var mix: existing && routing ? routing.mixById(draft.mixId) : null
    readonly property var outputs: controller ? controller.outputs : []
    readonly property var pairs: draft.endpointId !== "" && controller ? controller.outputPairs(draft.endpointId) : []
    readonly property bool pairTaken: !existing && draft.endpointId !== "" && routing !== null
                                      && routing.boundPairOwner(draft.endpointId, draft.pair) !== null
    readonly property bool canSave: routing !== null && routing.mutationsEnabled() && routing.pendingMixRequest === null
                                    && Catalog.text(draft.name).trim() !== ""
                                    && (draft.endpointId === "" || pairs.length > 0)
                                    && (existing || routing.canAddMix)
    readonly property var quickIcons: ["headphones", "broadcast", "capture", "speaker", "gamepad"]

    title: existing ? "输出组设置" : "添加输出组"
    width: Math.min(existing ? 780 : 430, (parent ? parent.width : 470) - 40)

    function setDraft(members) { routing.mixDraft = Object.assign({}, routing.mixDraft, members) }
    function showTab(next) {
        tab = next
        prepareEffects()
    }
    function prepareEffects() {
        if (!effectPicker || !visible || !existing || tab !== 1)
            return
        effectPicker.prepare("", draft.mixId)
        if (pluginScan && typeof pluginScan.ensurePluginScan === "function")
            Qt.callLater(pluginScan.ensurePluginScan, false)
    }
    onAboutToShow: tab = 0
    onOpened: prepareEffects()
    onClosed: if (effectPicker) effectPicker.cancelPickerDrag()

    contentItem: ColumnLayout {
        spacing: 10
        Text {
            text: "组名称"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Controls.TextField {
            objectName: "outputGroupName"
            Layout.fillWidth: true
            maximumLength: 20
            text: dialog.draft.name
            font.family: Theme.fontFamily
            onTextEdited: dialog.setDraft({ name: text })
        }
        Text {
            text: "组图标"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Row {
            spacing: 6
            Repeater {
                model: dialog.quickIcons
                delegate: IconButton {
                    required property string modelData
                    objectName: "newMixQuickIcon_" + modelData
                    symbol: modelData
                    text: "选择图标 " + modelData
                    tint: dialog.draft.icon === modelData ? Theme.outputAccent : Theme.ink
                    onClicked: dialog.setDraft({ icon: modelData })
                }
            }
            Action {
                objectName: dialog.existing ? "mixIconPicker" : "newMixIconPicker"
                height: 30
                text: dialog.existing ? "图标选择" : "更多图标"
                onClicked: mixIconChoices.open()
                IdentityIconPicker {
                    id: mixIconChoices
                    objectName: "mixIconChoices"
                    choicePrefix: "mixIcon_"
                    selectedIcon: dialog.draft.icon
                    onChosen: icon => dialog.setDraft({ icon: icon })
                }
            }
            Symbol {
                objectName: "mixChosenIcon"
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                name: dialog.draft.icon
                tint: Theme.outputAccent
            }
        }
        // A new group's first output.
        Text {
            visible: !dialog.existing
            text: "输出到"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        RowLayout {
            visible: !dialog.existing
            Select {
                objectName: "newMixOutputDevice"
                Layout.fillWidth: true
                // The first entry takes a chosen device back: the group is created without an output.
                model: [{ id: "", name: "可稍后添加输出设备" }].concat(dialog.outputs)
                currentId: dialog.draft.endpointId || ""
                placeholder: "可稍后添加输出设备"
                onChosen: id => {
                    const device = dialog.outputs.find(output => output.id === id)
                    const loopback = device && (device.virtual === true || Catalog.text(device.recordingEndpointNativeId) !== "")
                    dialog.setDraft(Object.assign({ endpointId: id, pair: 0 }, loopback ? { icon: "broadcast" } : {}))
                }
            }
            Select {
                objectName: "newMixOutputPair"
                visible: dialog.pairs.length > 1
                model: dialog.pairs
                currentId: dialog.draft.pair
                onChosen: id => dialog.setDraft({ pair: Number(id) })
            }
        }
        Text {
            objectName: "newMixPairTaken"
            visible: dialog.pairTaken
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "此声道已用于另一组；确定前会请你确认替换。"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        // An existing group's level and outputs.
        RowLayout {
            visible: dialog.existing
            IconButton {
                objectName: "mixDetailMute"
                symbol: "speaker"
                silenced: dialog.mix !== null && dialog.mix.muted === true
                text: dialog.mix !== null && dialog.mix.muted === true ? "取消输出组静音" : "静音此输出组"
                enabled: dialog.routing !== null && dialog.routing.mutationsEnabled()
                onClicked: dialog.routing.edit("mix.update", { id: dialog.mix.id, patch: { muted: dialog.mix.muted !== true } })
            }
            Fader {
                objectName: "mixDetailGain"
                Layout.fillWidth: true
                commitOnRelease: true
                levelMeter: true
                enabled: dialog.routing !== null && dialog.routing.mutationsEnabled()
                stateValue: dialog.mix ? Levels.volumeValue(dialog.mix.gainDb) : 0
                meterValues: dialog.mix && dialog.routing ? dialog.routing.peaks("mixes", dialog.mix.id) : [0, 0]
                contextKey: dialog.mix ? dialog.mix.id : ""
                Accessible.name: "输出组音量"
                onEdited: next => dialog.routing.edit("mix.update", { id: dialog.mix.id, patch: { gainDb: Levels.volumeDb(next) } })
            }
        }
        Row {
            visible: dialog.existing
            spacing: 4
            Repeater {
                model: ["音频输出", "效果器"]
                delegate: Action {
                    required property string modelData
                    required property int index
                    objectName: "mixSettingsTab_" + index
                    text: modelData
                    frameless: dialog.tab !== index
                    onClicked: dialog.showTab(index)
                }
            }
        }
        ProcessorContent {
            objectName: "mixEffectChain"
            visible: dialog.existing && dialog.tab === 1
            Layout.fillWidth: true
            Layout.preferredHeight: 300
            picker: dialog.effectPicker
            host: dialog.hostWindow
            scan: dialog.pluginScan
        }
        Repeater {
            model: dialog.existing && dialog.routing && dialog.tab === 0 ? dialog.routing.outputBindings(dialog.draft.mixId) : []
            delegate: RowLayout {
                required property var modelData
                objectName: "outputBindingCard_" + modelData.id
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: dialog.controller.deviceName(dialog.outputs, modelData.endpointId)
                          + (dialog.controller.outputPairs(modelData.endpointId).length > 1
                             ? " · " + (modelData.left + 1) + " / " + (modelData.right + 1) : "")
                    color: Theme.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textBody
                    elide: Text.ElideRight
                }
                IconButton {
                    objectName: "outputBindingRemove_" + modelData.id
                    symbol: "close"
                    text: "移除此输出设备"
                    enabled: dialog.routing.mutationsEnabled()
                    onClicked: dialog.routing.unbindOutput(modelData)
                }
            }
        }
        Flow {
            objectName: "availableOutputDevices"
            visible: dialog.existing && dialog.tab === 0
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: dialog.existing ? dialog.outputs : []
                delegate: Repeater {
                    id: devicePairs
                    required property var modelData
                    readonly property var device: modelData
                    model: dialog.controller.outputPairs(device.id)
                    delegate: Action {
                        required property var modelData
                        objectName: "outputPair_" + devicePairs.device.id + "_" + modelData.id
                        text: "＋ " + devicePairs.device.name + (dialog.controller.outputPairs(devicePairs.device.id).length > 1 ? " " + modelData.name : "")
                        enabled: dialog.routing.mutationsEnabled() && dialog.routing.pendingBindingRequest === null
                        onClicked: dialog.routing.requestOutputBinding(devicePairs.device.id, Number(modelData.id), false)
                    }
                }
            }
        }
        Text {
            visible: text !== ""
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: dialog.routing && dialog.routing.backend ? dialog.routing.backend.error : ""
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            Action {
                objectName: "deleteOutputGroup"
                visible: dialog.existing
                text: "删除输出组"
                danger: true
                onClicked: dialog.deleteRequested()
            }
            Action {
                objectName: "cancelOutputGroup"
                visible: !dialog.existing
                text: "取消"
                onClicked: dialog.close()
            }
            Action {
                objectName: "saveOutputGroup"
                text: "确定"
                primary: true
                enabled: dialog.canSave
                onClicked: dialog.routing.saveMix(false)
            }
        }
    }

    signal deleteRequested()
}
