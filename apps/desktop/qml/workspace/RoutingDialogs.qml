import QtQuick
import "DeviceCatalog.js" as Catalog

// The routing controller's dialogs: the source picker, the input mapping dialog, the channel and
// output-group dialogs and the two delete confirmations. They open and close as the controller's
// requests start and end; the replace confirmation is the window's shared one.
Item {
    id: dialogs

    property var routing: null
    property var replaceConfirmation: null
    property var presentations: null
    property var effectPicker: null
    property var pluginScan: null
    readonly property var backend: routing ? routing.backend : null
    property alias mixDialog: mixDialog
    property alias sourcePicker: sourcePicker
    property alias inputDialog: inputDialog
    property alias channelDialog: channelDialog
    // Whether the channel dialog is open: a picker opened from it for its channel is inline.
    property bool channelDialogOpen: channelDialog.visible

    // The channel dialog's way out to the sound library, which lives elsewhere in the window.
    signal soundboardRequested()

    function openMix(mix) {
        routing.openMix(mix)
        mixDialog.open()
    }
    // An existing group's dialog on its effects tab.
    function openMixEffects(mix) {
        openMix(mix)
        mixDialog.showTab(1)
    }
    function openChannel(channel, tab) { channelDialog.openChannel(channel, tab) }
    function askDeleteChannel(channel) { routing.askDeleteChannel(channel) }
    function openSourcePicker(channelId, anchor) { sourcePicker.openFor(channelId, anchor, channelDialogOpen) }
    function positionSourcePicker() { sourcePicker.reposition() }
    // The mapping dialog for `source` (null: a new one) on `device`; its target is the open picker's.
    function openInputSource(source, device) {
        inputDialog.openFor(source, device, sourcePicker.visible ? routing.pickerTargetChannelId : "")
    }

    SourcePicker {
        id: sourcePicker
        routing: dialogs.routing
        onInputMappingRequested: device => dialogs.openInputSource(null, device)
    }
    InputMappingDialog {
        id: inputDialog
        routing: dialogs.routing
    }

    ChannelDialog {
        id: channelDialog
        routing: dialogs.routing
        presentations: dialogs.presentations
        effectPicker: dialogs.effectPicker
        pluginScan: dialogs.pluginScan
        onInputSourceRequested: source => dialogs.openInputSource(source, null)
        onSourcePickerRequested: (channelId, anchor) => dialogs.openSourcePicker(channelId, anchor)
        onInlinePickerCloseRequested: if (sourcePicker.inline) sourcePicker.close()
        onSoundboardRequested: dialogs.soundboardRequested()
    }

    OutputGroupDialog {
        id: mixDialog
        routing: dialogs.routing
        effectPicker: dialogs.effectPicker
        pluginScan: dialogs.pluginScan
        onDeleteRequested: deleteMixDialog.open()
    }
    RemovalConfirmation {
        id: deleteMixDialog
        objectName: "deleteOutputGroupConfirmation"
        title: "删除输出组"
        width: Math.min(460, (parent ? parent.width : 500) - 40)
        confirmName: "confirmDeleteOutputGroup"
        readonly property var mix: dialogs.routing && mixDialog.draft.mixId !== "" ? dialogs.routing.mixById(mixDialog.draft.mixId) : null
        message: "删除“" + (mix ? (mix.name || mix.id) : "") + "”后，相关发送与输出设备绑定也会移除。"
        detail: mix ? "将移除 " + Catalog.list(dialogs.routing.session.sends).filter(send => send.mixId === mix.id).length
                      + " 路发送、" + dialogs.routing.outputBindings(mix.id).length + " 个输出绑定。" : ""
        error: dialogs.backend ? dialogs.backend.error : ""
        pending: dialogs.routing !== null && dialogs.routing.pendingMixRemoval !== null
        mutationsEnabled: dialogs.routing !== null && dialogs.routing.mutationsEnabled()
        onConfirmed: dialogs.routing.removeMix(mix.id)
    }
    RemovalConfirmation {
        id: deleteChannelDialog
        objectName: "deleteInputChannelConfirmation"
        title: "删除输入通道"
        width: Math.min(420, (parent ? parent.width : 460) - 40)
        confirmName: "confirmDeleteInputChannel"
        readonly property var channel: dialogs.routing ? dialogs.routing.channelById(dialogs.routing.channelToDelete) : null
        message: "删除“" + (channel ? dialogs.routing.channelDisplayName(channel) : "") + "”及其发送？独占的输入音源也会移除。"
        error: dialogs.routing ? dialogs.routing.channelRemovalError : ""
        pending: dialogs.routing !== null && dialogs.routing.pendingChannelRemoval !== null
        mutationsEnabled: dialogs.routing !== null && dialogs.routing.mutationsEnabled()
        onConfirmed: dialogs.routing.submitChannelRemoval()
    }

    Connections {
        target: dialogs.routing
        function onMixDialogCloseRequested() { mixDialog.close() }
        function onSourceDialogsCloseRequested() {
            inputDialog.close()
            sourcePicker.close()
            channelDialog.close()
        }
        function onSourcePickerCloseRequested() { sourcePicker.close() }
        function onInputDialogCloseRequested() { inputDialog.close() }
        function onReplaceConfirmationRequested(request) { dialogs.replaceConfirmation.ask(request) }
        function onReplaceConfirmationSettled() { dialogs.replaceConfirmation.close() }
        function onChannelRemovalConfirmationRequested() { deleteChannelDialog.open() }
        function onChannelRemovalSettled() {
            deleteChannelDialog.close()
            channelDialog.close()
        }
        function onMixRemovalSettled() {
            deleteMixDialog.close()
            mixDialog.close()
        }
    }
    // The replace confirmation repeats, with replace set, whichever request asked for it.
    Connections {
        target: dialogs.replaceConfirmation
        function onConfirmed(request) {
            if (request.purpose === "newMix")
                dialogs.routing.saveMix(true)
            else if (request.purpose === "mix")
                dialogs.routing.applyOutputBinding(true)
        }
    }
}
