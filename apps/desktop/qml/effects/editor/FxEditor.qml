import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../../theme"
import "../../components"
import "../controls"
import "../displays"
import "../plugin"
import "../displays/FxIdentity.js" as Identity
import "../../shell/RecoveryAdvice.js" as Advice
import "EditorRules.js" as Rules

// The editor window of one effect of an effect chain: header with the enable switch, identity and
// close button, scope and action bars, the effect's page, and a footer with audition, status and
// restore-defaults. It keeps no copy of parameters: every value shown is the last confirmed one in
// the engine's state, and every edit is a request that a later state push confirms.
Window {
    id: editor
    objectName: "sessionEffectEditor"

    required property var host
    property string ownerType: "send"
    property string ownerId: ""
    property string effectId: ""
    property var inspectionManager: null
    property int cascadeOffset: 0
    readonly property string editContext: ownerType + ":" + ownerId + ":" + effectId

    readonly property var session: host && host.session ? host.session : ({})
    readonly property var owner: findOwner()
    readonly property var effect: findEffect()
    readonly property bool validTarget: owner !== null && effect !== null
    readonly property string effectType: effect && typeof effect.type === "string" ? effect.type : ""
    readonly property var catalog: catalogEntry()
    readonly property var backendObject: host ? host.engineBackend : null
    readonly property bool connected: backendObject !== null && backendObject.connected === true
    readonly property bool currentStateReady: connected && backendObject.stateReady !== false
    readonly property var telemetry: currentStateReady ? telemetryEntry() : ({})
    readonly property bool pluginsAvailable: stateValue("plugins.available", false) === true
    readonly property bool editable: currentStateReady && effect !== null
                                     && (effectType === "vst3" ? pluginsAvailable : catalog.available === true)
    readonly property bool effectEnabled: effect !== null && effect.enabled !== false
    readonly property bool disabledVoiceChanger: effectType === "voicechanger" && effect !== null && effect.enabled === false
    readonly property bool canAuditionProcessed: editable && !disabledVoiceChanger
    readonly property var pluginState: pluginController.state
    readonly property bool parameterActionsEnabled: editable && (effectType !== "vst3" || (pluginController.ready && pluginState.recoveryRequired !== true
                                                                                            && pluginState.controlBusy !== true))
    property var pendingRequest: null
    property var reductionHistory: []
    property real historyFrame: -1
    property bool nativeOnlyMode: false
    property string nativeReturnContext: ""
    readonly property bool editorInUse: visible || nativeOnlyMode || pluginController.holdsEditor
    property var operationAdvice: ({ reason: "", recovery: "", details: "" })
    readonly property bool running: stateValue("running", false) === true
    readonly property var auditionState: stateValue("effectAudition", ({}))
    readonly property bool auditionActive: Rules.isObject(auditionState) && Number(auditionState.mode) !== 0 && !!auditionState.id
    readonly property var history: stateValue("sessionHistory", ({}))

    // Palette of the editor object.
    readonly property bool light: Theme.light
    readonly property color ink: Theme.ink
    readonly property color muted: Theme.muted
    readonly property color bg: Theme.bg
    readonly property color surface: Theme.surface
    readonly property color raised: Theme.raised
    readonly property color stroke: Theme.stroke
    readonly property color windowOutline: Theme.windowOutline
    readonly property color divider: Qt.rgba(stroke.r, stroke.g, stroke.b, 0.35)
    readonly property var identity: Identity.get(effectType)
    readonly property color accent: identity.color
    readonly property color selectionAccent: identity.color
    readonly property color cardHover: Qt.tint(surface, Qt.rgba(accent.r, accent.g, accent.b, light ? 0.10 : 0.15))
    readonly property color cardSelected: Qt.tint(surface, Qt.rgba(accent.r, accent.g, accent.b, light ? 0.20 : 0.26))

    readonly property bool compactCard: effectType !== "vst3"
    readonly property bool openSourceCard: effectType.indexOf("oss.") === 0
    readonly property bool referenceCard: Rules.referenceCard(effectType)
    readonly property var chrome: Rules.chromeHeights(referenceCard)
    readonly property var natural: Rules.naturalSize(effectType, pageLoader.item ? pageLoader.item.implicitHeight : null)
    readonly property string scopeText: Rules.scopeText(ownerType, validTarget ? owner : null, session)
    readonly property string telemetryStatus: Rules.telemetryStatus({ connected: connected, stateReady: backendObject ? backendObject.stateReady : false,
                                                                       running: running, emergency: stateValue("emergency", false),
                                                                       ownerType: ownerType, owner: owner })
    readonly property string displayName: effectType === "vst3" ? (effect && effect.parameters && effect.parameters.name ? effect.parameters.name : "VST3")
                                                               : identity.name !== "" ? identity.name : catalog.name ? catalog.name : "效果器"
    readonly property string backendError: backendObject && backendObject.error ? backendObject.error : ""
    readonly property var liveStatus: liveStatusNow()
    readonly property bool statusExplains: !currentStateReady || backendError !== "" || (effectType !== "vst3" && catalog.available !== true)
                                           || (effectType === "vst3" && (pluginController.currentError !== "" || !pluginController.ready
                                                                         || pluginState.recoveryRequired === true || pluginState.controlAvailable === false))
    // The page of the effect type, empty for a type without one.
    readonly property url pageSource: Rules.pageFile(effectType) === "" ? "" : Qt.resolvedUrl("../pages/" + Rules.pageFile(effectType))

    signal opened()
    signal closed()
    signal nativeEditorNotice(string message)
    signal defaultsRequested()
    signal parametersEditRequested(var parameters)

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.NonModal
    transientParent: host
    visible: false
    color: "transparent"
    title: displayName
    width: Math.min(natural.width, Screen.desktopAvailableWidth - 16)
    height: Math.min(chrome.title + chrome.scope + chrome.actions + chrome.footer + natural.body, Screen.desktopAvailableHeight - 16)

    // ---- Reading the state ----

    function stateValue(path, fallback) { return host && host.v ? host.v(path, fallback) : fallback }
    function findOwner() {
        const list = ownerType === "mix" ? session.mixes : ownerType === "channel" ? session.channels : session[ownerType + "s"]
        return (Array.isArray(list) ? list : []).find(entry => entry && entry.id === ownerId) || null
    }
    function findEffect() {
        if (!owner || !Array.isArray(owner.effects))
            return null
        return owner.effects.find(entry => entry && entry.id === effectId) || null
    }
    function catalogEntry() {
        const effects = stateValue("effectCatalog.effects", [])
        return (Array.isArray(effects) ? effects : []).find(entry => entry && entry.type === effectType) || {}
    }
    function telemetryEntry() {
        const all = stateValue("effectTelemetry", ({}))
        return Rules.isObject(all) && Rules.isObject(all[effectId]) ? all[effectId] : {}
    }

    // ---- The editor object ----

    function value(key, index) {
        if (!effect)
            return null
        const parameters = Rules.isObject(effect.parameters) ? effect.parameters : {}
        const defaults = Rules.isObject(catalog.defaults) ? catalog.defaults : {}
        let stored = parameters[key] !== undefined ? parameters[key] : defaults[key]
        if (stored === undefined)
            return null
        if (index === undefined || index < 0)
            return stored
        return Array.isArray(stored) && index < stored.length ? stored[index] : null
    }
    function send(patch) {
        const id = host.edit("effect.update", { ownerType: ownerType, ownerId: ownerId, id: effectId, patch: patch })
        pendingRequest = id
        return id
    }
    function commit(key, next, index) {
        if (!editable || !key)
            return 0
        if (index !== undefined && index >= 0) {
            const current = value(key, -1)
            if (!Array.isArray(current) || index >= current.length)
                return 0
            const copy = current.slice()
            copy[index] = next
            return patchParameters({ [key]: copy })
        }
        return patchParameters({ [key]: next })
    }
    function patchParameters(parameters) {
        if (!editable)
            return 0
        parametersEditRequested(parameters)
        let patch = parameters
        if (effectType === "free.equalizer8")
            patch = Rules.withEditedBandsEnabled(parameters, Rules.isObject(effect.parameters) ? Object.assign({}, catalog.defaults, effect.parameters) : {})
        return send({ parameters: patch })
    }
    function setEnabled(enabled) {
        if (editable)
            send({ enabled: enabled })
    }
    function restoreDefaults() {
        if (!editable)
            return
        const defaults = Rules.isObject(catalog.defaults) ? catalog.defaults : {}
        defaultsRequested()
        if (effectType === "voicechanger") {
            parametersEditRequested(defaults)
            send({ enabled: false, parameters: defaults })
        } else if (effectType === "oss.matcher") {
            patchParameters({ blend: defaults.blend })
        } else {
            patchParameters(defaults)
        }
    }
    function auditionIs(mode) {
        return Rules.isObject(auditionState) && auditionState.id === effectId && Number(auditionState.mode) === mode
    }
    function audition(mode) {
        if (!editable)
            return
        if (mode === 5 && disabledVoiceChanger) {
            showOperationAdvice("请先启用变声，再试听效果")
            return
        }
        const args = auditionIs(mode) ? { id: "", mode: 0 } : { id: effectId, mode: mode }
        pendingRequest = backendObject.command("effectAudition", args)
    }
    function stopAudition() { backendObject.command("effectAudition", { id: "", mode: 0 }) }
    function compare(slot) { pendingRequest = backendObject.command("effectAB", { id: effectId, slot: slot }) }
    function presetIndex() {
        const presets = Array.isArray(catalog.presets) ? catalog.presets : []
        const parameters = effect && Rules.isObject(effect.parameters) ? effect.parameters : {}
        for (let i = 0; i < presets.length; ++i) {
            const wanted = Rules.isObject(presets[i].parameters) ? presets[i].parameters : {}
            if (Object.keys(wanted).every(key => JSON.stringify(wanted[key]) === JSON.stringify(parameters[key])))
                return i
        }
        return -1
    }

    // ---- Inspection ----

    readonly property bool inspectionReady: connected && backendObject.stateReady !== false && backendObject.audioPending !== true
    function inspect() {
        if (effectType === "vst3") {
            if (visible)
                pluginController.requestInspection(effectId)
            return
        }
        if (!inspectionReady || effectId === "")
            return
        if (inspectionManager)
            inspectionManager.inspect(effectId, visible)
        else
            backendObject.command("effectInspect", { id: visible ? effectId : "" })
    }
    onInspectionReadyChanged: if (inspectionReady && visible && (effectType !== "vst3" || (pluginController.ready && pluginController.inspection === null
                                                                                                && pluginController.subscribedTarget === ""))) Qt.callLater(inspect)
    onActiveChanged: {
        if (active && visible && inspectionManager && inspectionManager.inspectedId !== effectId)
            inspect()
    }
    onEffectIdChanged: {
        reductionHistory = []
        historyFrame = -1
        if (visible)
            inspect()
    }

    // ---- Showing and hiding ----

    function open() {
        if (!validTarget)
            return
        nativeReturnContext = ""
        nativeOnlyMode = false
        show()
        raise()
        requestActivate()
    }
    // The plug-in's own window in place of this one: the shell hides behind it until it closes.
    function openNativePlugin() {
        if (!validTarget || effectType !== "vst3")
            return
        nativeReturnContext = editContext
        nativeOnlyMode = true
        if (visible)
            hide()
        pluginController.requestOpen(effectId)
    }
    readonly property string nativeEditorError: pluginController.currentError
    readonly property string nativeEditorProgress: pluginController.progressText
    function canOpenPluginView(id) { return id === effectId && effectType === "vst3" && pluginController.canOpen }
    function canClosePluginView(id) { return id === effectId && effectType === "vst3" && pluginController.canClose }
    function openPluginView(id) { if (canOpenPluginView(id)) pluginController.requestOpen(id) }
    function closePluginView(id) {
        if (id === effectId)
            nativeOnlyMode = false
        pluginController.requestClose(id, true)
    }
    PluginEditorController {
        id: pluginController
        commandBackend: editor.backendObject
        windowOwner: editor.host
        sessionDocument: editor.session
        targetId: editor.effectType === "vst3" ? editor.effectId : ""
        contextKey: editor.editContext
        viewVisible: editor.effectType === "vst3" && (editor.visible || editor.nativeOnlyMode)
        instances: editor.stateValue("plugins.instances", ({}))
        onNativeOpenRequested: {
            if (!editor.nativeOnlyMode)
                editor.nativeReturnContext = editor.editContext
            editor.nativeOnlyMode = true
            if (editor.visible)
                editor.hide()
        }
        onNativeClosed: (id, context) => {
            if (editor.nativeOnlyMode && id === editor.effectId && (editor.nativeReturnContext === "" || context === editor.nativeReturnContext)) {
                editor.nativeOnlyMode = false
                editor.closed()
            }
        }
        onFallbackRequested: id => { if (editor.nativeOnlyMode) editor.open() }
        onOperationFailed: (id, message) => {
            if (editor.visible || openedTarget !== "" || pending !== null || closeTarget !== "")
                return
            editor.nativeOnlyMode = false
            editor.nativeEditorNotice(message)
        }
    }
    function place() {
        const screen = { x: Screen.virtualX, y: Screen.virtualY, width: Screen.desktopAvailableWidth, height: Screen.desktopAvailableHeight }
        const spot = Rules.position({ x: host.x, y: host.y, width: host.width, height: host.height }, screen, width, height, cascadeOffset)
        x = spot.x
        y = spot.y
    }
    onVisibleChanged: {
        if (visible) {
            place()
            reductionHistory = []
            historyFrame = -1
            opened()
            inspect()
        } else if (!nativeOnlyMode) {
            comparisonPopup.close()
            adviceDialog.close()
            closed()
            inspect()
        }
    }
    onValidTargetChanged: if (!validTarget) Qt.callLater(closeIfVanished)
    function closeIfVanished() {
        if (validTarget)
            return
        nativeOnlyMode = false
        if (visible)
            close()
    }
    Connections {
        target: editor.host
        ignoreUnknownSignals: true
        function onVisibleChanged() {
            if (!editor.host.visible) {
                editor.nativeOnlyMode = false
                editor.close()
            }
        }
        function onClosing() {
            editor.nativeOnlyMode = false
            editor.close()
        }
    }
    Connections {
        target: editor.backendObject
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) {
            if (editor.pendingRequest !== null && id === editor.pendingRequest)
                editor.pendingRequest = null
        }
    }

    // ---- Reduction history ----

    onTelemetryChanged: {
        if (!visible)
            return
        if (telemetry.available !== true) {
            if (reductionHistory.length > 0)
                reductionHistory = []
            historyFrame = -1
            return
        }
        if (telemetry.processedFrames !== undefined && telemetry.processedFrames !== historyFrame && typeof telemetry.reductionDb === "number") {
            historyFrame = telemetry.processedFrames
            const next = reductionHistory.concat([telemetry.reductionDb])
            reductionHistory = next.length > 96 ? next.slice(next.length - 96) : next
        }
    }

    // ---- Status and advice ----

    function liveStatusNow() {
        if (!currentStateReady) return { text: telemetryStatus, tone: "muted" }
        if (backendError !== "") return { text: backendError, tone: "error" }
        if (auditionActive) return { text: Rules.auditionStatus(Number(auditionState.mode)), tone: "accent" }
        if (effectType === "vst3") return { text: pageLoader.item && pageLoader.item.statusText ? pageLoader.item.statusText : "等待插件状态", tone: "muted" }
        if (disabledVoiceChanger) return { text: "请先启用变声，再试听效果", tone: "muted" }
        if (!effectEnabled) return { text: "已旁路", tone: "muted" }
        if (effectType === "free.equalizer8" && value("enabled", -1) === false) return { text: "EQ 内部已旁路", tone: "muted" }
        if (telemetry.available === true && running) {
            const reduction = typeof telemetry.reductionDb === "number" ? " · " + telemetry.reductionDb.toFixed(1) + " dB" : ""
            return { text: "实时处理" + reduction, tone: "muted" }
        }
        if (catalog.available === true) return { text: telemetryStatus, tone: "muted" }
        return { text: catalog.reason ? catalog.reason : "此效果尚未接入", tone: "muted" }
    }
    function showOperationAdvice(value, recovery) {
        const advice = Advice.reasonRecovery(value, effectType === "vst3" ? "plugin" : "general")
        if (recovery !== undefined && recovery !== null && recovery !== "")
            advice.recovery = recovery
        operationAdvice = advice
        adviceDialog.open()
    }
    function explainDisabled(control) {
        const emptyList = control instanceof T.ComboBox && (control.count === 0)
        const rule = Rules.disabledReason({ connected: connected, stateReady: backendObject ? backendObject.stateReady : false,
                                            validTarget: validTarget, disabledVoiceChanger: disabledVoiceChanger,
                                            effectType: effectType, catalog: catalog, pluginsAvailable: pluginsAvailable,
                                            nativeEditorMissing: Rules.isObject(pluginState.metadata) && pluginState.metadata.nativeEditor === false,
                                            pluginBusy: pluginController.busy || pluginState.controlBusy === true || pluginState.status === "starting",
                                            pluginProgress: pluginController.progressText,
                                            pluginNotReady: pluginState.recoveryRequired === true || pluginState.controlAvailable === false || !pluginController.ready,
                                            pluginError: pluginController.currentError || (pluginState.error && pluginState.error !== "none" ? pluginState.error : "") },
                                          { objectName: control ? control.objectName : "", text: control && control.text !== undefined ? control.text : "",
                                            emptyList: emptyList })
        showOperationAdvice(rule[0], rule[1])
    }
    function explainStatus() {
        if (backendError !== "")
            showOperationAdvice(backendError)
        else
            explainDisabled(fxLiveStatus)
    }
    function isControl(item) { return item instanceof T.Control || item instanceof T.TextField || item instanceof T.TextArea }
    // A tap at `point` of the window's content: a disabled control under it is explained.
    function explainAt(point) {
        const control = Rules.controlAt(T.Overlay.overlay, contentItem, point, isControl) || Rules.controlAt(contentItem, contentItem, point, isControl)
        if (control && !control.enabled)
            explainDisabled(control)
        return control
    }

    // ---- Drawing ----

    Rectangle {
        id: fxWindowBackground
        objectName: "fxWindowBackground"
        anchors.fill: parent
        radius: 8
        color: editor.bg
        // A tap that no enabled control took: a disabled control under it is explained, and stays off.
        TapHandler {
            gesturePolicy: TapHandler.DragThreshold
            onTapped: point => editor.explainAt(point.position)
        }
    }

    Column {
        id: frame
        anchors.fill: parent
        anchors.margins: 1

        FxEditorHeader {
            id: fxHeader
            editor: editor
        }
        Rectangle {
            objectName: "fxScopeBar"
            visible: !editor.referenceCard
            width: parent.width
            height: editor.chrome.scope
            color: "transparent"
            Controls.Label {
                objectName: "fxScopeBreadcrumb"
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 28
                text: editor.scopeText
                textFormat: Text.PlainText
                color: editor.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                elide: Text.ElideRight
                activeFocusOnTab: true
                background: Rectangle { color: "transparent"; radius: 3; border.width: parent.activeFocus ? 1 : 0; border.color: editor.accent }
            }
        }
        Loader {
            objectName: "fxInlineActionsHolder"
            active: !editor.referenceCard
            visible: active
            width: parent.width
            height: editor.chrome.actions
            sourceComponent: actionBar
        }
        Rectangle { width: parent.width; height: 1; color: editor.divider }
        Flickable {
            id: fxBodyScroll
            objectName: "fxBodyScroll"
            width: parent.width
            height: frame.height - fxHeader.height - editor.chrome.scope - editor.chrome.actions - editor.chrome.footer - 2
            clip: true
            contentWidth: width
            contentHeight: pageLoader.item && editor.effectType === "vst3" ? pageLoader.item.implicitHeight : height
            flickableDirection: Flickable.VerticalFlick
            interactive: contentHeight > height + 1
            boundsBehavior: Flickable.StopAtBounds
            Controls.ScrollBar.vertical: Controls.ScrollBar {
                policy: fxBodyScroll.contentHeight > fxBodyScroll.height + 1 ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AlwaysOff
            }
            Loader {
                id: pageLoader
                objectName: "fxPageLoader"
                width: fxBodyScroll.width
                height: editor.effectType === "vst3" ? implicitHeight : fxBodyScroll.height
                // A page is made with this window as its editor, so that its bindings never see
                // it without one; a new source replaces the page and its local drafts.
                function load() {
                    if (editor.pageSource.toString() === "")
                        setSource("")
                    else
                        setSource(editor.pageSource, { editor: editor })
                }
                Component.onCompleted: load()
                Connections {
                    target: editor
                    function onPageSourceChanged() { pageLoader.load() }
                    function onEditContextChanged() { if (pageLoader.item) pageLoader.load() }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: editor.divider }
        Item {
            id: fxFooter
            objectName: "fxFooter"
            visible: height > 0
            width: parent.width
            height: editor.chrome.footer
            Row {
                id: footerLeft
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                FxButton {
                    objectName: "fxCompare"
                    visible: editor.referenceCard && !editor.openSourceCard
                    paletteHost: editor
                    text: "对比"
                    height: 28
                    onClicked: comparisonPopup.open()
                }
                Row {
                    objectName: "fxAuditionControls"
                    visible: (editor.openSourceCard || !editor.referenceCard) && editor.effectType !== "vst3"
                    spacing: 6
                    FxButton {
                        objectName: "fxOriginalAudition"
                        paletteHost: editor
                        text: "原声"
                        height: 28
                        checkable: false
                        checked: editor.auditionIs(4)
                        enabled: editor.editable
                        Accessible.name: "同响度原声 · 仅耳机"
                        onClicked: editor.audition(4)
                    }
                    FxButton {
                        objectName: "fxProcessedAudition"
                        paletteHost: editor
                        text: "效果"
                        height: 28
                        checked: editor.auditionIs(5)
                        enabled: editor.canAuditionProcessed
                        Accessible.name: "同响度效果 · 仅耳机"
                        onClicked: editor.audition(5)
                    }
                }
            }
            Text {
                id: fxLiveStatus
                objectName: "fxLiveStatus"
                anchors.left: footerLeft.right
                anchors.leftMargin: 10
                anchors.right: footerRight.left
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: editor.liveStatus.text
                textFormat: Text.PlainText
                font.family: Theme.fontFamily
                font.pixelSize: 12
                elide: Text.ElideRight
                horizontalAlignment: editor.referenceCard ? Text.AlignRight : Text.AlignLeft
                color: editor.liveStatus.tone === "error" ? Theme.red : editor.liveStatus.tone === "accent" ? editor.accent : editor.muted
                MouseArea {
                    anchors.fill: parent
                    enabled: editor.statusExplains
                    cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                    onClicked: editor.explainStatus()
                }
            }
            Row {
                id: footerRight
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                FxButton {
                    objectName: "fxStopAudition"
                    visible: editor.auditionActive
                    enabled: editor.currentStateReady
                    paletteHost: editor
                    text: "结束试听"
                    height: 28
                    Accessible.name: "结束耳机试听，返回正常监听"
                    onClicked: editor.stopAudition()
                }
                FxButton {
                    objectName: "fxDefaults"
                    visible: editor.effectType !== "vst3" && Rules.isObject(editor.catalog.defaults) && Object.keys(editor.catalog.defaults).length > 0
                    enabled: editor.editable
                    paletteHost: editor
                    text: "恢复默认"
                    height: 28
                    Accessible.name: "恢复效果默认参数"
                    onClicked: editor.restoreDefaults()
                }
            }
        }
    }

    Rectangle {
        objectName: "fxWindowOutline"
        anchors.fill: parent
        z: 10
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: editor.windowOutline
    }

    Component {
        id: actionBar
        Item {
            objectName: "fxInlineActions"
            readonly property bool narrow: editor.width < 600
            Flow {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                anchors.topMargin: 4
                spacing: 6
                FxButton {
                    objectName: "fxUndo"
                    paletteHost: editor
                    text: "撤销"
                    height: 28
                    enabled: editor.currentStateReady && editor.history && editor.history.canUndo === true
                    onClicked: editor.backendObject.command("sessionUndo", {})
                }
                FxButton {
                    objectName: "fxRedo"
                    paletteHost: editor
                    text: "重做"
                    height: 28
                    enabled: editor.currentStateReady && editor.history && editor.history.canRedo === true
                    onClicked: editor.backendObject.command("sessionRedo", {})
                }
                Repeater {
                    model: ["A", "B"]
                    FxButton {
                        required property string modelData
                        objectName: "fxCompare_" + modelData
                        paletteHost: editor
                        text: modelData
                        height: 28
                        checked: (editor.telemetry.comparisonSlot || "A") === modelData
                        enabled: editor.parameterActionsEnabled
                        Accessible.name: "参数快照 " + modelData
                        onClicked: editor.compare(modelData)
                    }
                }
                FxSelect {
                    objectName: "fxPreset"
                    paletteHost: editor
                    visible: editor.effectType !== "voicechanger" && presetRecords.length > 0
                    enabled: editor.editable
                    width: Math.min(180, Math.max(110, editor.width - 330))
                    readonly property var presetRecords: (Array.isArray(editor.catalog.presets) ? editor.catalog.presets : [])
                                                         .map((preset, index) => ({ id: index, name: preset.name }))
                    model: presetRecords
                    currentId: editor.presetIndex()
                    placeholder: "预设"
                    Accessible.name: "效果预设"
                    onChosen: id => {
                        const preset = editor.catalog.presets[id]
                        if (preset && Rules.isObject(preset.parameters))
                            editor.patchParameters(preset.parameters)
                    }
                }
            }
        }
    }

    Controls.Popup {
        id: comparisonPopup
        objectName: "fxComparisonPopup"
        x: 16
        width: Math.min(editor.width - 32, 800)
        height: editor.width < 600 ? 132 : 92
        y: editor.height - editor.chrome.footer - height - 4
        padding: 6
        closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutside
        background: Rectangle { radius: 6; color: editor.surface; border.color: editor.windowOutline }
        contentItem: Column {
            spacing: 4
            Loader {
                active: editor.referenceCard
                width: parent.width
                height: editor.width < 600 ? 80 : 40
                sourceComponent: actionBar
            }
            Row {
                spacing: 6
                leftPadding: 12
                FxButton {
                    objectName: "fxCompareOriginalAudition"
                    paletteHost: editor
                    text: "原声"
                    height: 28
                    checked: editor.auditionIs(4)
                    enabled: editor.editable
                    onClicked: editor.audition(4)
                }
                FxButton {
                    objectName: "fxCompareProcessedAudition"
                    paletteHost: editor
                    text: "效果"
                    height: 28
                    checked: editor.auditionIs(5)
                    enabled: editor.canAuditionProcessed
                    onClicked: editor.audition(5)
                }
                FxButton {
                    paletteHost: editor
                    text: "结束试听"
                    height: 28
                    enabled: editor.auditionActive && editor.currentStateReady
                    onClicked: editor.stopAudition()
                }
            }
        }
        TapHandler {
            gesturePolicy: TapHandler.DragThreshold
            onTapped: point => editor.explainAt(comparisonPopup.contentItem.mapToItem(editor.contentItem, point.position.x, point.position.y))
        }
    }

    Controls.Popup {
        id: adviceDialog
        objectName: "fxOperationAdvice"
        x: (editor.width - width) / 2
        y: (editor.height - height) / 2
        width: Math.min(520, editor.width - 24)
        height: Math.min(360, editor.height - 24)
        modal: false
        closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutside
        padding: 16
        background: Rectangle { radius: 8; color: editor.surface; border.color: editor.windowOutline }
        contentItem: Item {
            Controls.ScrollView {
                anchors.fill: parent
                anchors.bottomMargin: 44
                Controls.TextArea {
                    objectName: "fxOperationAdviceText"
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    color: editor.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    background: null
                    text: editor.operationAdvice.reason + "\n\n恢复：" + editor.operationAdvice.recovery
                          + (editor.operationAdvice.details ? "\n\n原始详情：" + editor.operationAdvice.details : "")
                }
            }
            FxButton {
                objectName: "fxOperationAdviceClose"
                paletteHost: editor
                highlighted: true
                text: "知道了"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                onClicked: adviceDialog.close()
            }
        }
    }
}
