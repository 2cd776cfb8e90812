import QtQuick
import "DeviceCatalog.js" as Catalog

// The routing controller's dialogs: the source picker, the input mapping dialog, the channel and
// output-group dialogs and the two delete confirmations. They open and close as the controller's
// requests start and end; the replace confirmation is the window's shared one. The four dialogs
// are made when one is first opened: most runs of the window never open them, and they hold more
// items than the rest of the window.
Item {
    id: dialogs

    property var routing: null
    property var replaceConfirmation: null
    property var presentations: null
    property var effectPicker: null
    property var pluginScan: null
    readonly property var backend: routing ? routing.backend : null
    // Each dialog, or null until it is first opened.
    readonly property var mixDialog: mixDialogLoader.item
    readonly property var sourcePicker: sourcePickerLoader.item
    readonly property var inputDialog: inputDialogLoader.item
    readonly property var channelDialog: channelDialogLoader.item
    // Whether the channel dialog is open: a picker opened from it for its channel is inline.
    property bool channelDialogOpen: channelDialog !== null && channelDialog.visible

    // The channel dialog's way out to the sound library, which lives elsewhere in the window.
    signal soundboardRequested()

    // The dialog of `loader`, made on the first call.
    function made(loader) {
        loader.active = true
        return loader.item
    }
    function openMix(mix) {
        routing.openMix(mix)
        made(mixDialogLoader).open()
    }
    // An existing group's dialog on its effects tab.
    function openMixEffects(mix) {
        openMix(mix)
        mixDialog.showTab(1)
    }
    function openChannel(channel, tab) { made(channelDialogLoader).openChannel(channel, tab) }
    function askDeleteChannel(channel) { routing.askDeleteChannel(channel) }
    function openSourcePicker(channelId, anchor) { made(sourcePickerLoader).openFor(channelId, anchor, channelDialogOpen) }
    function positionSourcePicker() {
        if (sourcePicker)
            sourcePicker.reposition()
    }
    // The mapping dialog for `source` (null: a new one) on `device`; its target is the open picker's.
    function openInputSource(source, device) {
        const target = sourcePicker && sourcePicker.visible ? routing.pickerTargetChannelId : ""
        made(inputDialogLoader).openFor(source, device, target)
    }
    function closeDialog(dialog) {
        if (dialog)
            dialog.close()
    }

    Loader {
        id: sourcePickerLoader
        active: false
        sourceComponent: SourcePicker {
            routing: dialogs.routing
            onInputMappingRequested: device => dialogs.openInputSource(null, device)
        }
    }
    Loader {
        id: inputDialogLoader
        active: false
        sourceComponent: InputMappingDialog {
            routing: dialogs.routing
        }
    }
    Loader {
        id: channelDialogLoader
        active: false
        sourceComponent: ChannelDialog {
            routing: dialogs.routing
            presentations: dialogs.presentations
            effectPicker: dialogs.effectPicker
            pluginScan: dialogs.pluginScan
            onInputSourceRequested: source => dialogs.openInputSource(source, null)
            onSourcePickerRequested: (channelId, anchor) => dialogs.openSourcePicker(channelId, anchor)
            onInlinePickerCloseRequested: if (dialogs.sourcePicker && dialogs.sourcePicker.inline) dialogs.sourcePicker.close()
            onSoundboardRequested: dialogs.soundboardRequested()
        }
    }
    Loader {
        id: mixDialogLoader
        active: false
        sourceComponent: OutputGroupDialog {
            routing: dialogs.routing
            effectPicker: dialogs.effectPicker
            pluginScan: dialogs.pluginScan
            onDeleteRequested: deleteMixDialog.open()
        }
    }
    RemovalConfirmation {
        id: deleteMixDialog
        objectName: "deleteOutputGroupConfirmation"
        title: "删除输出组"
        width: Math.min(460, (parent ? parent.width : 500) - 40)
        confirmName: "confirmDeleteOutputGroup"
        readonly property var mix: dialogs.routing && dialogs.mixDialog && dialogs.mixDialog.draft.mixId !== ""
                                  ? dialogs.routing.mixById(dialogs.mixDialog.draft.mixId) : null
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
        function onMixDialogCloseRequested() { dialogs.closeDialog(dialogs.mixDialog) }
        function onSourceDialogsCloseRequested() {
            dialogs.closeDialog(dialogs.inputDialog)
            dialogs.closeDialog(dialogs.sourcePicker)
            dialogs.closeDialog(dialogs.channelDialog)
        }
        function onSourcePickerCloseRequested() { dialogs.closeDialog(dialogs.sourcePicker) }
        function onInputDialogCloseRequested() { dialogs.closeDialog(dialogs.inputDialog) }
        function onReplaceConfirmationRequested(request) { dialogs.replaceConfirmation.ask(request) }
        function onReplaceConfirmationSettled() { dialogs.replaceConfirmation.close() }
        function onChannelRemovalConfirmationRequested() { deleteChannelDialog.open() }
        function onChannelRemovalSettled() {
            deleteChannelDialog.close()
            dialogs.closeDialog(dialogs.channelDialog)
        }
        function onMixRemovalSettled() {
            deleteMixDialog.close()
            dialogs.closeDialog(dialogs.mixDialog)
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
