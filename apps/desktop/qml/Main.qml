import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import Qt.labs.settings
import "theme"
import "components"
import "shell"
import "shell/RecoveryAdvice.js" as Advice
import "workspace"
import "soundboard"
import "workspace/chain"
import "plugins"
import "effects/editor"
import "components/StateRead.js" as StateRead
import "effects/tuning"
import "effects/voice"

// The frameless main window: sidebar, title strip with the window buttons, resize edges and the pages.
Controls.ApplicationWindow {
    id: root
    objectName: "mainWindow"
    width: Math.min(1160, Screen.desktopAvailableWidth)
    height: Math.min(720, Screen.desktopAvailableHeight)
    minimumWidth: Math.min(960, Screen.desktopAvailableWidth)
    minimumHeight: Math.min(560, Screen.desktopAvailableHeight)
    visible: true
    flags: Qt.Window | Qt.FramelessWindowHint
    title: qsTr("Zolv · 直播路由混音台")
    color: "transparent"
    font.family: Theme.fontFamily
    font.pixelSize: 14
    font.bold: true

    property bool autoStartEnabled: true
    property bool compactMode: false
    property string workspacePage: "mix"
    property string workspaceSkin: "nodes"
    property string selectedCard: ""
    property alias sidebarExpanded: workspaceSettings.sidebarExpanded
    readonly property bool trayAvailable: typeof systemTrayAvailable !== "undefined" && systemTrayAvailable === true
    readonly property bool maximized: visibility === Window.Maximized
    readonly property bool narrow: width < 1080
    readonly property bool shortWindow: height < 550
    readonly property real sidebarWidth: sidebarExpanded ? Math.max(166, Math.min(184, width * 0.13)) : 58
    readonly property real pageLeftMargin: narrow ? 12 : 22
    readonly property real pageRightMargin: narrow ? 12 : 18
    readonly property real cornerRadius: maximized ? 0 : 12
    // The platform the window draws for; tests set the context property to reach other branches.
    readonly property string platformOs: typeof platformName === "string" && platformName !== "" ? platformName : Qt.platform.os

    // Dialogs and editors that block the window's effect shortcuts while shown, and the gestures and
    // focused controls that block them while the user works.
    property var effectShortcutDialogs: []
    property var effectShortcutEditors: []
    property bool cardReorderActive: routeMatrix.matrixInputReorder.dragging || routeMatrix.matrixMixReorder.dragging
                                     || (nodeWorkspace.item !== null && (nodeWorkspace.item.nodeInputReorder.dragging
                                                                         || nodeWorkspace.item.nodeMixReorder.dragging))
    // The tool windows of their own (limiter, smart tuning) block them while shown.
    readonly property bool effectShortcutsBlocked: effectShortcutDialogs.length > 0 || effectShortcutEditors.length > 0
                                                   || cardReorderActive || effectShortcutFocus.typing
                                                   || limiterDialog.visible || smartTuningCard.visible
    EffectShortcutGate {
        id: effectShortcutFocus
        focusItem: root.activeFocusItem
        windowActive: root.active
    }
    Binding {
        target: typeof effectShortcuts !== "undefined" ? effectShortcuts : null
        property: "blocked"
        value: root.effectShortcutsBlocked
    }
    readonly property bool modalHelpOwner: effectShortcutDialogs.some(dialog => dialog.visible && dialog.modal)
    function setEffectShortcutGate(item, active, editor) {
        const list = (editor ? effectShortcutEditors : effectShortcutDialogs).filter(entry => entry !== item)
        if (active)
            list.push(item)
        if (editor)
            effectShortcutEditors = list
        else
            effectShortcutDialogs = list
    }
    readonly property QtObject shortcutHotkeys: typeof hotkeys !== "undefined" ? hotkeys : null
    // The sound board's selection and its reads of the library and the engine state.
    property alias selectedEffectId: soundboardPage.selectedEffectId
    function effectIndex(id) { return soundboardPage.effectIndex(id) }
    function effectPreparation(id) { return soundboardPage.effectPreparation(id) }
    function prepareEffect(id) { soundboardPage.prepareEffect(id) }
    function selectEffect(id) { soundboardPage.selectEffect(id) }
    function effectPlaying(id, preview) { return soundboardPage.effectPlaying(id, preview) }
    function effectShortcutHint(pad) { return soundboardPage.effectShortcutHint(pad) }
    function shortcut(action) {
        const bindings = typeof hotkeys !== "undefined" && hotkeys ? hotkeys.bindings || [] : []
        const found = bindings.find(binding => binding.action === action)
        return found ? (found.displaySequence || found.sequence || "") : ""
    }

    // Recovery advice for failures and disabled controls.
    property alias operationAdvice: recoveryNotices.operationAdvice
    property alias operationContext: recoveryNotices.operationContext
    function userMessage(value) { return Advice.userMessage(value) }
    // The text with which the last workspace file operation failed: the error line then speaks of
    // the file, not of routing or audio.
    property string workspaceFileError: ""
    Connections {
        target: root.engineBackend
        function onWorkspaceFileFinished(ok, error) { root.workspaceFileError = ok ? "" : error }
    }
    function recoveryText(value, context) { return Advice.recoveryText(value, context) }
    function showRecovery(value, context) { recoveryNotices.showRecovery(value, context) }
    function unavailableReason(control) { return recoveryNotices.unavailableReason(control) }
    function controlAtPoint(item, point) { return recoveryNotices.controlAtPoint(item, point) }
    function explainUnavailableAt(parentItem, position, localDialog) {
        recoveryNotices.explainUnavailableAt(parentItem, position, localDialog)
    }

    readonly property string audioStatusText: audioStart.displayedAudioStatusText
    readonly property QtObject engineBackend: backend

    palette.window: Theme.surface
    palette.windowText: Theme.ink
    palette.base: Theme.bg
    palette.text: Theme.ink
    palette.placeholderText: Theme.muted
    palette.button: Theme.raised
    palette.buttonText: Theme.ink
    palette.mid: Theme.stroke
    palette.highlight: Theme.selectionAccent
    palette.highlightedText: "white"

    Binding {
        target: Theme
        property: "mode"
        value: backend.theme
    }

    Settings {
        id: workspaceSettings
        category: "Workspace"
        property string startupWorkspaceSkin: "nodes"
        property string closeBehavior: "tray"
        property bool sidebarExpanded: false
        property int floatingX: 200
        property int floatingY: 100
        property string inputDevice: ""
        property string monitorDevice: ""
        property string outputDevice: ""
        property string channelCardOrder: "[]"
        property string mixCardOrder: "[]"
        property string hiddenMixFaders: "[]"
        property string nodeColors: "{}"
    }

    // Created before the other command watchers, so that a staged source request sends its next
    // step before any other handler sees the acknowledgement.
    RoutingController {
        id: workspaceRouting
        objectName: "routingController"
        controller: audioStart
        preferences: workspaceSettings
        presentations: applicationPresentations
    }
    AudioStartController {
        id: audioStart
        objectName: "audioStartController"
        backend: root.engineBackend
        preferences: workspaceSettings
        autoStartEnabled: root.autoStartEnabled
        onDevicesDialogRequested: root.openDevicesDialog()
        onReplaceConfirmationRequested: request => replaceOutput.ask(request)
        onReplaceConfirmationSettled: replaceOutput.close()
    }
    PreviewSelection {
        id: previewSelection
        controller: audioStart
        onReplaceConfirmationRequested: request => replaceOutput.ask(request)
        onReplaceConfirmationSettled: replaceOutput.close()
    }
    function selectPreview(endpoint, left, mixId) { return previewSelection.selectPreview(endpoint, left, mixId) }
    function applyPreview(replace) { return previewSelection.applyPreview(replace) }
    function togglePreview() { return previewSelection.togglePreview() }
    ApplicationPresentations {
        id: applicationPresentations
        objectName: "applicationPresentations"
        backend: root.engineBackend
        sources: workspaceRouting.sources
        active: root.visible && root.visibility !== Window.Minimized
    }
    function applicationPresentation(identity) { return applicationPresentations.applicationPresentation(identity) }

    // The effect editor windows read the engine state and send edits through the main window.
    readonly property var session: workspaceRouting.session
    function v(path, fallback) { return audioStart.v(path, fallback) }
    function edit(action, args) { return audioStart.edit(action, args) }
    EffectEditorWindows {
        id: effectEditorWindows
        objectName: "effectEditorWindows"
        host: root
    }
    // The bus whose voice settings the main window's own voice-chain dialogs edit.
    readonly property string voiceBus: "monitor"
    // The main window's voice-chain dialogs in bus mode, made when first asked for.
    Loader {
        id: legacyVoiceLoader
        active: false
        sourceComponent: ProcessingDialog { host: root }
    }
    Loader {
        id: legacyEqualizerLoader
        active: false
        sourceComponent: EqualizerDialog { host: root }
    }
    function legacyVoiceEditor() {
        legacyVoiceLoader.active = true
        return legacyVoiceLoader.item
    }
    function legacyEqualizerEditor() {
        legacyEqualizerLoader.active = true
        return legacyEqualizerLoader.item
    }
    // Opens the editor of one effect of a channel, send or mix chain; nothing when it is not there.
    function editEffect(ownerType, ownerId, effectId, nativeOpen) {
        const owners = ownerType === "channel" ? session.channels : ownerType === "send" ? session.sends : session.mixes
        const owner = (Array.isArray(owners) ? owners : []).find(entry => entry && entry.id === ownerId)
        const effect = owner && Array.isArray(owner.effects) ? owner.effects.find(entry => entry && entry.id === effectId) : null
        if (!effect)
            return undefined
        return effectEditorWindows.open(ownerType, ownerId, effect, nativeOpen)
    }
    // The effect chain panel's shared state, the tracking of its edits and the plug-in scan requests.
    EffectRequests {
        id: effectTracking
        objectName: "effectRequests"
        routing: workspaceRouting
        picker: processorPicker
    }
    ProcessorPicker {
        id: processorPicker
        objectName: "processorPicker"
        routing: workspaceRouting
        requests: effectTracking
    }
    PluginScanRequests {
        id: pluginScanRequests
        objectName: "pluginScanRequests"
        backend: root.engineBackend
        platformOs: root.platformOs
        pluginViewOpen: root.workspacePage === "plugins" || root.effectsTabShown(routingDialogs.channelDialog)
                        || root.effectsTabShown(routingDialogs.mixDialog) || effectPickerDialog.visible
                        || pluginShell.browserVisible
    }
    // The palette and scan members the plug-in views read from the window.
    readonly property bool light: Theme.light
    readonly property color bg: Theme.bg
    readonly property color surface: Theme.surface
    readonly property color raised: Theme.raised
    readonly property color stroke: Theme.stroke
    readonly property color windowOutline: Theme.windowOutline
    readonly property color ink: Theme.ink
    readonly property color muted: Theme.muted
    readonly property color blue: Theme.blue
    readonly property color red: Theme.red
    readonly property color green: Theme.green
    readonly property color violet: Theme.violet
    readonly property color cardHover: Theme.cardHover
    readonly property color cardSelected: Theme.cardSelected
    readonly property color selectionAccent: Theme.selectionAccent
    readonly property var pendingPluginScan: pluginScanRequests.pendingPluginScan
    readonly property bool pluginScanAvailable: pluginScanRequests.pluginScanAvailable
    readonly property bool pluginScanBusy: pluginScanRequests.pluginScanBusy
    readonly property string pluginScanError: pluginScanRequests.pluginScanError
    readonly property string pluginCompatibilityNote: pluginScanRequests.pluginCompatibilityNote
    function ensurePluginScan(background) { pluginScanRequests.ensurePluginScan(background) }
    function requestPluginScan(directories, retry) { pluginScanRequests.requestPluginScan(directories, retry) }
    function canAddPluginClass(modulePath, classId) { return processorPicker.canAddPluginClass(modulePath, classId) }
    function openPluginManager() {
        workspacePage = "plugins"
        Qt.callLater(() => root.ensurePluginScan(false))
    }
    // The VST3 browser for the owner the effect picker shows; a plug-in it adds opens in its editor.
    function openPlugins() {
        closeEffectLists()
        pluginShell.openBrowser(processorPicker.ownerType, processorPicker.ownerId)
    }
    PluginShell {
        id: pluginShell
        host: root
        editorWindows: effectEditorWindows
    }
    // Whether `dialog` (a channel's or a group's, null until first opened) shows its effects tab.
    function effectsTabShown(dialog) { return dialog !== null && dialog.visible && dialog.tab === 1 }
    // A channel's effects open in its dialog's effects tab.
    function openEffects(channel, mix) {
        if (channel && !mix) {
            routingDialogs.openChannel(channel, 1)
            return
        }
        processorPicker.prepare(channel ? channel.id : "", mix ? mix.id : "")
        effectPickerDialog.open()
    }
    EffectPickerDialog {
        id: effectPickerDialog
        picker: processorPicker
        scan: pluginScanRequests
    }
    // The channel dialog takes the place of the standalone picker.
    Connections {
        target: routingDialogs.channelDialog
        function onAboutToShow() { effectPickerDialog.close() }
    }
    LimiterDialog {
        id: limiterDialog
        host: root
        routing: workspaceRouting
    }
    function closeEffectLists() {
        effectPickerDialog.close()
        routingDialogs.closeDialog(routingDialogs.channelDialog)
        routingDialogs.closeDialog(routingDialogs.mixDialog)
    }
    function openLimiterFor(mixId) {
        processorPicker.channelId = ""
        processorPicker.mixId = mixId
        openLimiter()
    }
    function openLimiter() {
        const picked = workspaceRouting.mixById(processorPicker.mixId)
        limiterDialog.mixId = picked ? picked.id : limiterDialog.defaultMixId()
        closeEffectLists()
        limiterDialog.open()
    }
    // The effect list a tool window replaces, shown again once the tool closes.
    property var rememberedEffectList: null
    function rememberEffectList() {
        const channelDialog = routingDialogs.channelDialog
        if (effectsTabShown(channelDialog))
            rememberedEffectList = { kind: "channel", channelId: channelDialog.channelId, scope: channelDialog.sendScope }
        else if (effectsTabShown(routingDialogs.mixDialog))
            rememberedEffectList = { kind: "mix", mixId: routingDialogs.mixDialog.draft.mixId }
        else if (effectPickerDialog.visible)
            rememberedEffectList = { kind: "picker", channelId: processorPicker.channelId, mixId: processorPicker.mixId }
        else
            rememberedEffectList = null
    }
    function restoreEffectList() {
        const remembered = rememberedEffectList
        rememberedEffectList = null
        if (!remembered)
            return
        Qt.callLater(() => {
            if (!root.visible || root.compactMode)
                return
            if (remembered.kind === "channel") {
                const channel = workspaceRouting.channelById(remembered.channelId)
                if (!channel)
                    return
                routingDialogs.openChannel(channel, 1)
                if (remembered.scope === "" || (workspaceRouting.session.sends || []).some(send => send && send.id === remembered.scope))
                    routingDialogs.channelDialog.sendScope = remembered.scope
            } else if (remembered.kind === "mix") {
                const mix = workspaceRouting.mixById(remembered.mixId)
                if (mix)
                    routingDialogs.openMixEffects(mix)
            } else {
                const channel = workspaceRouting.channelById(remembered.channelId)
                const mix = workspaceRouting.mixById(remembered.mixId)
                const sendGone = remembered.channelId !== "" && remembered.mixId !== ""
                                 && !workspaceRouting.findSend(remembered.channelId, remembered.mixId)
                if ((remembered.channelId === "" || channel) && (remembered.mixId === "" || mix) && !sendGone) {
                    processorPicker.prepare(remembered.channelId, remembered.mixId)
                    effectPickerDialog.open()
                }
            }
        })
    }
    SmartTuningCard {
        id: smartTuningCard
        host: root
        routing: workspaceRouting
        onClosed: root.restoreEffectList()
    }
    function openTuning() {
        rememberEffectList()
        const sources = workspaceRouting.sources
        const withMicrophone = (workspaceRouting.session.channels || []).find(channel => channel && (channel.sourceIds || []).some(
            id => sources.some(source => source.id === id && source.microphone === true)))
        smartTuningCard.channelId = workspaceRouting.channelById(processorPicker.channelId) ? processorPicker.channelId
                                    : withMicrophone ? withMicrophone.id : ""
        closeEffectLists()
        smartTuningCard.open()
    }
    function addProcessor(type, parameters, index) { return effectTracking.addProcessor(type, parameters, index) }
    function duplicateProcessor(ownerType, ownerId, effectId) { return effectTracking.duplicateProcessor(ownerType, ownerId, effectId) }
    function moveChannelEffect(type, ownerId, effectId, targetId, snapshot) {
        return effectTracking.moveChannelEffect(type, ownerId, effectId, targetId, snapshot)
    }
    function effectMoveSnapshot(type, id) { return effectTracking.effectMoveSnapshot(type, id) }
    function nextEffectId() { return effectTracking.nextEffectId() }
    SetupDialogs {
        id: setupDialogs
        objectName: "setupDialogs"
        controller: audioStart
        previewSelection: previewSelection
        workspaceSettings: workspaceSettings
        nodeViewAvailable: root.nodeViewAvailable
        nodeViewUnavailableReason: root.nodeViewUnavailableReason
        onCompactRequested: root.compactMode = true
    }
    // Each is made when first opened (the program's --dialog option makes it first).
    function madeDevicesDialog() { return setupDialogs.madeDevices() }
    function madeSettingsDialog() { return setupDialogs.madeSettings() }
    function openDevicesDialog() { setupDialogs.openDevices() }
    function openSettingsDialog() { setupDialogs.openSettings() }
    ReplaceOutputConfirmation {
        id: replaceOutput
        controller: audioStart
        preview: previewSelection
        routing: workspaceRouting
        onConfirmed: request => {
            if (request.purpose === "preview")
                previewSelection.applyPreview(true)
            else if (request.purpose === "monitor")
                audioStart.requestMonitorBinding(request.endpointId, true)
        }
    }
    RoutingDialogs {
        id: routingDialogs
        objectName: "routingDialogs"
        routing: workspaceRouting
        replaceConfirmation: replaceOutput
        presentations: applicationPresentations
        effectPicker: processorPicker
        pluginScan: pluginScanRequests
        onSoundboardRequested: root.workspacePage = "soundboard"
    }

    // The online update: only this edition's updater, when the program built one.
    readonly property var updateController: backend.onlineUpdateEnabled && typeof softwareUpdate !== "undefined" && softwareUpdate !== null
                                            ? softwareUpdate : null
    readonly property bool updateAvailable: updateController !== null && updateController.updateAvailable

    // The sidebar entry and the start-up choice of the node view say why when it is unavailable.
    readonly property bool nodeViewAvailable: true
    readonly property string nodeViewUnavailableReason: "节点连接视图尚未提供，请使用矩阵混合。"
    Component.onCompleted: workspaceSkin = workspaceSettings.startupWorkspaceSkin === "classic" || !nodeViewAvailable
                                           ? "classic" : "nodes"

    // Closing hides to the tray (or minimises without one) or quits, as the user chose.
    function closeMainWindow() {
        if (workspaceSettings.closeBehavior === "tray") {
            if (trayAvailable)
                root.hide()
            else
                root.showMinimized()
            return
        }
        backend.quitApp()
    }
    onClosing: close => {
        close.accepted = false
        closeMainWindow()
    }

    function toggleMaximized() {
        if (maximized)
            root.showNormal()
        else
            root.showMaximized()
    }

    Rectangle {
        id: content
        anchors.fill: parent
        radius: root.cornerRadius
        color: Theme.bg

        // A tap on a disabled control says why it is unavailable; modal dialogs explain their own.
        TapHandler {
            gesturePolicy: TapHandler.DragThreshold
            enabled: !root.modalHelpOwner
            onTapped: eventPoint => root.explainUnavailableAt(content, eventPoint.position, false)
        }

        Sidebar {
            host: root
            onAboutRequested: aboutDialog.open()
        }

        // The title strip: drag to move, double click to maximise or restore.
        Item {
            objectName: "titleStrip"
            x: root.sidebarWidth
            width: parent.width - root.sidebarWidth
            height: 34
            TapHandler {
                onDoubleTapped: root.toggleMaximized()
            }
            DragHandler {
                target: null
                onActiveChanged: if (active) root.startSystemMove()
            }
            Row {
                objectName: "windowsWindowControls"
                anchors.right: parent.right
                anchors.rightMargin: 6
                IconButton {
                    objectName: "windowMinimize"
                    width: 38
                    height: 32
                    symbol: "minimize"
                    text: "最小化"
                    onClicked: root.showMinimized()
                }
                IconButton {
                    objectName: "windowMaximize"
                    width: 38
                    height: 32
                    symbol: root.maximized ? "restore" : "maximize"
                    text: "最大化或还原"
                    onClicked: root.toggleMaximized()
                }
                IconButton {
                    objectName: "windowClose"
                    width: 38
                    height: 32
                    symbol: "close"
                    text: "关闭 Zolv"
                    onClicked: root.closeMainWindow()
                }
            }
        }

        // The mix page's top bar: audio status, main monitor, workspace files.
        WorkspaceTopBar {
            visible: root.workspacePage === "mix"
            x: root.sidebarWidth + root.pageLeftMargin
            y: 35
            width: parent.width - x - root.pageRightMargin
            spacing: routeMatrix.gap
            controller: audioStart
            backend: root.engineBackend
            narrow: root.narrow
            onAudioSettingsRequested: root.openDevicesDialog()
        }

        // The classic matrix of the mix page.
        RouteMatrix {
            id: routeMatrix
            objectName: "routeMatrix"
            visible: root.workspacePage === "mix" && root.workspaceSkin === "classic"
            x: root.sidebarWidth + root.pageLeftMargin
            y: 81
            width: parent.width - x - root.pageRightMargin
            height: Math.max(0, (operationRecoveryNotice.visible ? operationRecoveryNotice.y
                                 : localCopyNotice.visible ? localCopyNotice.y : safetyControls.y) - y - 8)
            routing: workspaceRouting
            preview: previewSelection
            connected: backend.connected
            narrow: root.narrow
            shortWindow: root.shortWindow
            workspaceSilent: audioStart.effectiveSilent
            onMixRequested: mix => routingDialogs.openMix(mix)
            onSourcePickerRequested: anchor => routingDialogs.openSourcePicker("", anchor)
            onChannelRequested: channel => routingDialogs.openChannel(channel, 0)
            onEffectsRequested: channel => root.openEffects(channel)
        }

        // The node canvas of the mix page, made while it shows.
        Loader {
            id: nodeWorkspace
            objectName: "nodeWorkspaceLoader"
            active: root.workspacePage === "mix" && root.workspaceSkin === "nodes"
            x: routeMatrix.x
            y: routeMatrix.y
            width: routeMatrix.width
            height: routeMatrix.height
            sourceComponent: NodeWorkspace {
                objectName: "nodeWorkspace"
                routing: workspaceRouting
                preview: previewSelection
                connected: backend.connected
                workspaceSilent: audioStart.effectiveSilent
                platformOs: root.platformOs
                onMixRequested: mix => routingDialogs.openMix(mix)
                onSourcePickerRequested: anchor => routingDialogs.openSourcePicker("", anchor)
                onChannelRequested: channel => routingDialogs.openChannel(channel, 0)
                onEffectsRequested: channel => root.openEffects(channel)
            }
        }

        // Pages still to come show where they will be.
        Text {
            objectName: "workspaceEmptyState"
            x: root.sidebarWidth + root.pageLeftMargin
            y: root.workspacePage === "mix" ? 81 : 44
            width: parent.width - x - root.pageRightMargin
            height: parent.height - y - 20
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
            text: ""
        }
        Loader {
            objectName: "pluginManagerLoader"
            active: root.workspacePage === "plugins"
            x: root.sidebarWidth + root.pageLeftMargin
            y: 44
            width: parent.width - x - root.pageRightMargin
            height: parent.height - y - 20
            sourceComponent: PluginManagerPage { host: root }
        }

        SoundboardPage {
            id: soundboardPage
            visible: root.workspacePage === "soundboard"
            x: root.sidebarWidth + root.pageLeftMargin
            y: 35
            width: parent.width - x - root.pageRightMargin
            height: parent.height - y - 20
            backend: root.engineBackend
            hotkeys: root.shortcutHotkeys
            host: root
        }

        // The workspace's error line as a reason; a click shows the way out.
        Text {
            id: operationRecoveryNotice
            objectName: "operationRecoveryNotice"
            // The workspace's own refusals (a route conflict, a device switch) come first.
            readonly property string errorText: audioStart.errorText
            readonly property string context: errorText !== "" && errorText === root.workspaceFileError ? "file" : ""
            visible: root.workspacePage === "mix" && text !== ""
            x: root.sidebarWidth + root.pageLeftMargin
            y: (localCopyNotice.visible ? localCopyNotice.y : safetyControls.y) - height - 8
            width: parent.width - x - root.pageRightMargin
            text: Advice.userMessage(errorText, context)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.light ? "#c42b1c" : "#ff453a"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            TapHandler {
                onTapped: root.showRecovery(operationRecoveryNotice.errorText,
                                            operationRecoveryNotice.context || (root.workspaceSkin === "nodes" ? "route" : "audio"))
            }
        }

        LocalCopyNotice {
            id: localCopyNotice
            controller: audioStart
            visible: root.workspacePage === "mix" && text !== ""
            x: root.sidebarWidth + root.pageLeftMargin
            y: safetyControls.y - height - 8
            width: parent.width - x - root.pageRightMargin
        }

        SafetyControls {
            id: safetyControls
            host: root
            visible: root.workspacePage === "mix"
            x: root.sidebarWidth + root.pageLeftMargin
            y: parent.height - height - 14
            width: parent.width - x - root.pageRightMargin
        }
    }

    // Compact mode swaps the main window for the mini console.
    onCompactModeChanged: {
        if (compactMode) {
            miniConsole.open()
            root.hide()
        } else {
            root.show()
            root.raise()
            root.requestActivate()
            miniConsole.hide()
        }
    }

    // A user panic is lifted with resume; otherwise the output mute flips.
    function toggleOutputMute() { audioStart.toggleOutputMute() }

    MiniConsole {
        id: miniConsole
        workspaceSettings: workspaceSettings
        outputMuted: StateRead.member(backend, "outputMuted") === true || userPanic
        userPanic: (backend.audioSafety || {}).userPanic === true
        controller: audioStart
        routing: workspaceRouting
        shortcutOf: action => root.shortcut(action)
        onPanelRequested: root.compactMode = false
        onPanicRequested: root.toggleOutputMute()
    }

    RecoveryNotices {
        id: recoveryNotices
        host: root
        onAudioSettingsRequested: root.openDevicesDialog()
        onPluginManagerRequested: root.openPluginManager()
    }

    AudioSwitchNotice {
        id: audioSwitchNotice
        objectName: "audioSwitchNotice"
        host: root
        controller: audioStart
        onAudioSettingsRequested: root.openDevicesDialog()
    }
    function showAudioSwitchNotice() { audioSwitchNotice.showAudioSwitchNotice() }

    // The program's entry handles the other actions; starting and stopping audio belongs to the workspace.
    Connections {
        target: typeof hotkeys !== "undefined" ? hotkeys : null
        ignoreUnknownSignals: true
        function onActivated(action) {
            if (action === "audioToggle")
                audioStart.toggleAudio()
        }
    }

    // The about page and the pages it leads to.
    AboutDialog {
        id: aboutDialog
        updateController: root.updateController
        onPrivacyRequested: privacyPolicyDialog.open()
        onSupportRequested: authorSupportDialog.open()
        onNoticesRequested: root.showThirdPartyNotices()
    }
    PrivacyPolicyDialog {
        id: privacyPolicyDialog
    }
    AuthorSupportDialog {
        id: authorSupportDialog
    }
    ThirdPartyNoticesDialog {
        id: thirdPartyNoticesDialog
    }
    function showThirdPartyNotices() { thirdPartyNoticesDialog.open() }

    // The one offer per run to make Zolv's virtual devices.
    VirtualDeviceOnboarding {
        id: virtualDeviceOnboarding
        objectName: "virtualDeviceOnboarding"
        host: root
        controller: audioStart
    }
    function checkStoreVbCableOnboarding() { virtualDeviceOnboarding.checkStoreVbCableOnboarding() }

    Rectangle {
        anchors.fill: parent
        radius: root.cornerRadius
        color: "transparent"
        border.width: 1
        border.color: Theme.windowOutline
    }

    // Resize edges and corners above everything, off while maximised.
    Repeater {
        model: [
            { edges: Qt.LeftEdge, cursor: Qt.SizeHorCursor },
            { edges: Qt.RightEdge, cursor: Qt.SizeHorCursor },
            { edges: Qt.TopEdge, cursor: Qt.SizeVerCursor },
            { edges: Qt.BottomEdge, cursor: Qt.SizeVerCursor },
            { edges: Qt.TopEdge | Qt.LeftEdge, cursor: Qt.SizeFDiagCursor },
            { edges: Qt.BottomEdge | Qt.RightEdge, cursor: Qt.SizeFDiagCursor },
            { edges: Qt.TopEdge | Qt.RightEdge, cursor: Qt.SizeBDiagCursor },
            { edges: Qt.BottomEdge | Qt.LeftEdge, cursor: Qt.SizeBDiagCursor }
        ]
        MouseArea {
            required property var modelData
            readonly property bool atLeftEdge: modelData.edges & Qt.LeftEdge
            readonly property bool atRightEdge: modelData.edges & Qt.RightEdge
            readonly property bool atTopEdge: modelData.edges & Qt.TopEdge
            readonly property bool atBottomEdge: modelData.edges & Qt.BottomEdge
            enabled: !root.maximized
            cursorShape: modelData.cursor
            x: atRightEdge ? root.width - 5 : 0
            y: atBottomEdge ? root.height - 5 : 0
            width: atLeftEdge || atRightEdge ? 5 : root.width
            height: atTopEdge || atBottomEdge ? 5 : root.height
            onPressed: root.startSystemResize(modelData.edges)
        }
    }
}
