import QtQuick
import "audio_start"
import "DeviceCatalog.js" as Catalog
import "audio_start/FirstRun.js" as FirstRun
import "audio_start/StatusLine.js" as StatusLine
import "../components/StateRead.js" as StateRead

// The workspace's audio start controller: decides when the engine is asked to start, stop or
// recover audio and to switch the main monitor, keeps each request until a later state push proves
// it, stores confirmed devices in the preferences and keeps the status line. It never edits its copy
// of the engine state; every change is a command, confirmed by a later push. The state and every
// member the views call are here; the flows over them are its children and libraries in audio_start/.
Item {
    id: controller
    visible: false

    // The Backend (or a scripted stand-in with the same members).
    property var backend: null
    // An object with the string members inputDevice, monitorDevice and outputDevice: the devices the
    // engine last confirmed.
    property var preferences: null
    property string platformName: Qt.platform.os
    property var liveEndpointIds: backend && backend.liveEndpointIds ? backend.liveEndpointIds : []
    // Turns an engine failure text into what the user reads.
    property var userMessage: function (text, context) { return text }

    signal devicesDialogRequested()
    // A monitor switch met a bound pair: {purpose, endpointId, left, right, previousOwner}.
    signal replaceConfirmationRequested(var request)
    signal replaceConfirmationSettled()

    readonly property bool windows: platformName === "windows"

    // What the selectors show, and the roles chosen by hand that the engine has not yet confirmed.
    property string selectedInput: ""
    property string selectedMonitor: ""
    property string selectedOutput: ""
    property var deviceSelectionIntent: ({})
    property int deviceIntentSerial: 0
    property string confirmedMonitorId: ""
    property string deviceError: ""
    property var pendingStartRequest: null
    property var pendingPermissionStart: null
    property var pendingDeviceRestart: null
    property var pendingMonitorSelect: null
    property bool autoStartEnabled: true
    property bool autoStartAttempted: false
    property bool autoStartReconnectBlocked: false
    property var autoStartDeclarationWait: null
    property var autoStartRetry: null
    // The unfinished device save of an earlier engine: the resume request's id while it is out, its
    // refusal, and whether the user chose to pick every device again (audio_start/InterruptedRoutingWrite.qml).
    property real routingResumeRequest: 0
    property string routingResumeError: ""
    property bool choosingDevicesAnew: false
    readonly property var interruptedRoutingWrite: {
        const routing = Catalog.isObject(v("startupRouting", null)) ? v("startupRouting", null) : null
        return routing && Catalog.isObject(routing.interruptedWrite) ? routing.interruptedWrite : null
    }
    readonly property bool keepSavedDevicesOffered: interruptedRoutingWrite !== null && interruptedRoutingWrite.resumable === true
                                                    && routingResumeError === ""

    readonly property bool currentStateReady: stateReadyNow()
    readonly property bool deviceDiscoveryReady: v("deviceDiscovery.ready", true) === true
    readonly property real currentStateRevision: backend && backend.stateRevision ? backend.stateRevision : 0
    readonly property real currentConnectionGeneration: backend && backend.connectionGeneration ? backend.connectionGeneration : 0
    readonly property var audioSafety: backend && backend.audioSafety ? backend.audioSafety : ({})
    readonly property bool audioPending: backend !== null && backend.audioPending === true
    readonly property bool audioMutationsEnabled: backend !== null && backend.audioMutationsEnabled === true
    readonly property bool backendRecoveryAvailable: backend !== null && backend.audioRecoverEnabled === true
    readonly property bool startupDeclarationKnown: typeof audioSafety.startupDeclarationReady === "boolean"
    readonly property bool startupDeclarationReady: audioSafety.startupDeclarationReady === true
    readonly property string startupDeclarationHint: declarationHintNow()
    readonly property bool effectiveSilent: silentNow()
    readonly property bool running: v("running", false) === true

    // The device catalog and binding lists, replaced only when their text changes.
    property var deviceCatalog: ({})
    property var confirmedOutputBindings: []
    property var confirmedInputBindings: []
    property string deviceCatalogSignature: ""
    property string outputBindingsSignature: ""
    property string inputBindingsSignature: ""
    property var reconciledCatalogRevision: undefined

    readonly property var inputs: Catalog.list(deviceCatalog.inputs)
    readonly property var outputs: Catalog.list(deviceCatalog.outputs)
    readonly property var microphoneInputs: Catalog.microphoneInputs(inputs, windows)
    readonly property var localOutputs: Catalog.localOutputs(outputs, windows)
    readonly property bool hasVirtualLiveOutput: Catalog.hasVirtualLiveOutput(outputs)
    readonly property bool defaultMicrophoneConflict: windows && selectedInput !== ""
                                                      && Catalog.deviceIndex(inputs, selectedInput) >= 0
                                                      && Catalog.deviceIndex(microphoneInputs, selectedInput) < 0

    readonly property string audioStatusText: statusText()
    readonly property string windowsAudioStatusText: windowsStatusText()
    readonly property bool audioReady: currentStateReady && running && !effectiveSilent && audioStatusText === "音频运行已就绪"
    property string displayedAudioStatusText: ""
    property bool displayedAudioReady: false
    onAudioStatusTextChanged: if (displayedAudioStatusText !== audioStatusText) displayedAudioStatusText = audioStatusText
    onAudioReadyChanged: if (displayedAudioReady !== audioReady) displayedAudioReady = audioReady

    readonly property string firstUseDeviceHint: firstUseHint()
    readonly property bool windowsDefaultFeedsLive: defaultFeedsLive()
    readonly property bool windowsLiveDefaultConflict: windowsDefaultFeedsLive && currentStateReady && running
                                                       && v("windowsSystemRoute.managedOriginal", false) !== true
                                                       && v("windowsSystemRoute.pending", false) !== true
    readonly property string errorText: {
        const candidates = [deviceError, backend ? backend.error : "", Catalog.text(v("error", ""))]
        if (v("sessionCapabilities.available", true) === false)
            candidates.push(Catalog.text(v("sessionCapabilities.reason", "")) || "当前平台仅支持离线编辑")
        return candidates.find(t => typeof t === "string" && t !== "") || ""
    }

    Component.onCompleted: {
        if (preferences) {
            selectedInput = Catalog.text(preferences.inputDevice)
            selectedMonitor = Catalog.text(preferences.monitorDevice)
            selectedOutput = Catalog.text(preferences.outputDevice)
        }
        displayedAudioStatusText = audioStatusText
        displayedAudioReady = audioReady
        stateArrived()
    }

    // ---- Current facts, read straight from the Backend (handlers may run before bindings update) ----

    function stateReadyNow() { return backend !== null && backend.connected === true && backend.stateReady === true }
    function safetyNow() { return backend && backend.audioSafety ? backend.audioSafety : {} }
    function runningNow() { return v("running", false) === true }
    function pendingNow() { return backend !== null && backend.audioPending === true }
    function mutationsNow() { return backend !== null && backend.audioMutationsEnabled === true }
    function recoveryNow() { return backend !== null && backend.audioRecoverEnabled === true }
    function declarationReadyNow() { return safetyNow().startupDeclarationReady === true }
    function declarationHintNow() {
        return typeof safetyNow().startupDeclarationReady === "boolean" ? "正在准备音效或会话，请稍候再启动。"
                                                                       : "尚未收到启动就绪状态，请确认引擎版本后重试。"
    }
    function silentNow() { return !stateReadyNow() || safetyNow().effectiveSilent !== false }

    // ---- Workspace access ----

    // One value of the engine state by a dotted path; the fallback when any step is missing.
    function v(path, fallback) {
        if (!backend)
            return fallback
        const value = StateRead.value(backend, path)
        return value === undefined ? fallback : value
    }
    function set(path, value) { return backend.setValue(path, value) }
    function setContinuous(path, value) { return backend.setContinuousValue(path, value) }
    function edit(action, args) {
        const merged = Object.assign({}, args || {})
        merged.action = action
        return backend.command("sessionEdit", merged)
    }

    function deviceIndex(model, id) { return Catalog.deviceIndex(model, id) }
    function deviceName(model, id) { return Catalog.deviceName(model, id) }
    function deviceChannels(model, id) { return Catalog.deviceChannels(model, id) }
    function channelOptions(model, id) { return Catalog.channelOptions(model, id) }
    function outputPairs(id) { return Catalog.outputPairs(outputs, id) }
    function laterAudioGeneration(a, b) { return Catalog.laterAudioGeneration(a, b) }

    function routing() {
        const value = v("startupRouting", null)
        return Catalog.isObject(value) ? value : null
    }
    function autoResolvedOf(startupRouting) {
        return startupRouting && Catalog.isObject(startupRouting.autoResolved) ? startupRouting.autoResolved : {}
    }
    function isAutoResolved(startupRouting) {
        const resolved = autoResolvedOf(startupRouting)
        return resolved.resolved === true || resolved.ready === true
    }
    function hasHandChoice(kind) { return deviceSelectionIntent[kind] === true }
    function selection(kind) {
        return kind === "input" ? selectedInput : kind === "monitor" ? selectedMonitor : selectedOutput
    }
    function setSelection(kind, id) {
        if (kind === "input")
            selectedInput = id
        else if (kind === "monitor")
            selectedMonitor = id
        else if (kind === "output")
            selectedOutput = id
    }
    function withoutHandChoice(kind) {
        if (!hasHandChoice(kind))
            return
        const intent = Object.assign({}, deviceSelectionIntent)
        delete intent[kind]
        deviceSelectionIntent = intent
    }
    function hasMix(id) {
        return Catalog.list(v("session.mixes", [])).some(mix => Catalog.isObject(mix) && mix.id === id)
    }
    function mixName(id) {
        const mix = Catalog.list(v("session.mixes", [])).find(m => Catalog.isObject(m) && m.id === id)
        return mix && typeof mix.name === "string" && mix.name !== "" ? mix.name : id
    }
    function isLiveEndpoint(id) {
        return typeof id === "string" && id !== "" && Array.prototype.indexOf.call(liveEndpointIds, id) >= 0
    }

    // ---- First use (audio_start/FirstRun.js) ----

    function hasVerifiedLiveOutput() { return FirstRun.hasVerifiedLiveOutput(controller) }
    function defaultLiveOutputPending() { return FirstRun.defaultLiveOutputPending(controller) }
    function firstUseRouting(startupRouting) { return FirstRun.firstUseRouting(controller, startupRouting) }
    function firstUseHint() { return FirstRun.firstUseHint(controller) }

    // ---- Authority ----

    function deviceAuthority() {
        const safety = backend.audioSafety || {}
        return {
            generation: backend.connectionGeneration,
            intentSerial: deviceIntentSerial,
            engineInstance: safety.engineInstance,
            ownerGeneration: safety.ownerGeneration,
            faultEpoch: safety.faultEpoch
        }
    }
    function deviceRequestCurrent(record) {
        if (!record || backend.connected !== true || backend.stateReady !== true)
            return false
        const now = deviceAuthority()
        return Number(record.generation) === Number(now.generation) && record.intentSerial === now.intentSerial
            && record.engineInstance === now.engineInstance && record.ownerGeneration === now.ownerGeneration
            && Number(record.faultEpoch) === Number(now.faultEpoch)
    }
    // An acknowledgement carries the accepted generation and gate token under the record's identity.
    function acknowledgedUnder(record, result) {
        return Catalog.isObject(result) && result.accepted === true && typeof result.generation === "string"
            && typeof result.gateToken === "string" && result.engineInstance === record.engineInstance
            && result.ownerGeneration === record.ownerGeneration && Number(result.faultEpoch) === Number(record.faultEpoch)
    }
    function anyDeviceRequest() {
        return pendingStartRequest !== null || pendingDeviceRestart !== null || pendingMonitorSelect !== null
    }

    // ---- Catalog ----

    function reconcileCatalog() {
        const revision = backend ? backend.catalogRevision : undefined
        if (revision !== undefined) {
            if (revision === reconciledCatalogRevision)
                return
            reconciledCatalogRevision = revision
        }
        const devices = v("devices", {})
        const devicesText = JSON.stringify(devices === undefined ? null : devices)
        if (devicesText !== deviceCatalogSignature) {
            deviceCatalogSignature = devicesText
            deviceCatalog = Catalog.isObject(devices) ? devices : {}
        }
        const outputBindings = Catalog.list(v("sessionBindings", []))
        const outputText = JSON.stringify(outputBindings)
        if (outputText !== outputBindingsSignature) {
            outputBindingsSignature = outputText
            confirmedOutputBindings = outputBindings
        }
        const inputBindings = Catalog.list(v("sourceBindings", []))
        const inputText = JSON.stringify(inputBindings)
        if (inputText !== inputBindingsSignature) {
            inputBindingsSignature = inputText
            confirmedInputBindings = inputBindings
        }
    }

    // ---- Choosing devices (audio_start/DeviceChoice.qml) ----

    DeviceChoice {
        id: deviceChoice
        controller: controller
    }
    function syncStartupSelection() { deviceChoice.syncStartupSelection() }
    function selectLiveOutput(id) { deviceChoice.selectLiveOutput(id) }
    function selectAudioDevice(kind, id) { deviceChoice.selectAudioDevice(kind, id) }
    function onRestartStopFinished(record, ok, error, result) { deviceChoice.onRestartStopFinished(record, ok, error, result) }
    function confirmStoppedRestart() { deviceChoice.confirmStoppedRestart() }
    function requestMonitorBinding(id, replace) { deviceChoice.requestMonitorBinding(id, replace) }
    function onMonitorSelectFinished(record, ok, error, result) { deviceChoice.onMonitorSelectFinished(record, ok, error, result) }
    function confirmMonitorRequest(record) { deviceChoice.confirmMonitorRequest(record) }
    function rollbackMonitorSelection(record) { deviceChoice.rollbackMonitorSelection(record) }
    function retireDeviceRequests() { deviceChoice.retireDeviceRequests() }

    // ---- Starting (audio_start/StartRequests.qml) ----

    StartRequests {
        id: startRequests
        controller: controller
    }
    function startupRequest(automatic) { return startRequests.startupRequest(automatic) }
    function expectedOf(args) { return startRequests.expectedOf(args) }
    function issueStartRequest(automatic, retry, monitorOnly) { startRequests.issueStartRequest(automatic, retry, monitorOnly) }
    function continuePermissionStart(granted) { startRequests.continuePermissionStart(granted) }
    function startAudio() { startRequests.startAudio() }
    function onStartFinished(record, ok, error, result) { startRequests.onStartFinished(record, ok, error, result) }
    function generationStanding(record) { return startRequests.generationStanding(record) }
    function safetyBusy() { return startRequests.safetyBusy() }
    function confirmDeviceRequest(record, monitor) { startRequests.confirmDeviceRequest(record, monitor) }

    // ---- An unfinished device save (audio_start/InterruptedRoutingWrite.qml) ----

    InterruptedRoutingWrite {
        id: interruptedWrite
        controller: controller
    }
    function keepSavedDevices() { interruptedWrite.keepSavedDevices() }
    function chooseDevicesAnew() { interruptedWrite.chooseDevicesAnew() }

    // ---- Recovery (audio_start/Recovery.qml) ----

    Recovery {
        id: recovery
        controller: controller
    }
    function recoverAudio() { recovery.recoverAudio() }

    // An engine whose audio safety requires a restart is shut down and started again by the Backend;
    // nothing else gets its audio back.
    readonly property bool restartRequired: audioSafety.restartRequired === true
    readonly property bool engineRestartAvailable: backend !== null && backend.connected === true && backend.stateReady === true
                                                   && restartRequired && backend.engineRestarting !== true
    function restartEngine() { return recovery.restartEngine() }

    function toggleAudio() {
        if (restartRequired && !runningNow() && !pendingNow()) {
            restartEngine()
            return
        }
        if (runningNow() || pendingNow() || pendingStartRequest !== null || pendingDeviceRestart !== null || autoStartRetry !== null) {
            retireDeviceRequests()
            backend.command("stop", {})
            return
        }
        if (safetyNow().faultLatched === true) {
            recoverAudio()
            return
        }
        startAudio()
    }

    function confirmNativeCompletions() {
        if (pendingStartRequest)
            confirmDeviceRequest(pendingStartRequest, false)
        if (pendingMonitorSelect)
            confirmMonitorRequest(pendingMonitorSelect)
        confirmStoppedRestart()
    }

    // ---- Automatic start (audio_start/AutomaticStart.qml) ----

    AutomaticStart {
        id: automaticStart
        controller: controller
    }
    function tryAutoStart() { automaticStart.tryAutoStart() }
    function statusClicked() { automaticStart.statusClicked() }

    function toggleOutputMute() {
        if ((backend.audioSafety || {}).userPanic === true) {
            backend.resume()
            return
        }
        set("outputMuted", !v("outputMuted", false))
    }

    // ---- Status line (audio_start/StatusLine.js) ----

    // A new engine instance after an earlier one (the engine was restarted, by the user or after it
    // ended) is told once on the status line, until audio runs again.
    property string lastEngineInstance: ""
    property bool engineRestarted: false
    function noteEngineInstance() {
        const instance = backend.stateReady === true ? Catalog.text(audioSafety.engineInstance) : ""
        if (instance !== "" && lastEngineInstance !== "" && instance !== lastEngineInstance)
            engineRestarted = true
        if (instance !== "")
            lastEngineInstance = instance
        if (engineRestarted && runningNow())
            engineRestarted = false
    }

    function statusText() { return StatusLine.statusText(controller) }
    function engineStatusText() { return StatusLine.engineStatusText(controller) }
    function windowsStatusText() { return StatusLine.windowsStatusText(controller) }
    function physicalMonitorHint() { return StatusLine.physicalMonitorHint(controller) }
    function defaultFeedsLive() { return StatusLine.defaultFeedsLive(controller) }

    // ---- What drives the controller ----

    // Confirmations may submit a restart and publish state synchronously, so they run after the
    // change handler.
    function stateArrived() {
        if (!backend)
            return
        noteEngineInstance()
        interruptedWrite.settle()
        reconcileCatalog()
        syncStartupSelection()
        Qt.callLater(confirmNativeCompletions)
        Qt.callLater(tryAutoStart)
    }

    onAudioPendingChanged: if (!pendingNow()) Qt.callLater(confirmNativeCompletions)

    Connections {
        target: controller.backend
        ignoreUnknownSignals: true

        function onStateChanged() { controller.stateArrived() }

        function onConnectedChanged() {
            if (controller.backend.connected === true) {
                Qt.callLater(controller.tryAutoStart)
                return
            }
            // After the first loss, audio starts and recovers only on the user's request.
            for (const record of [controller.pendingMonitorSelect, controller.pendingDeviceRestart, controller.pendingStartRequest]) {
                if (record && (record === controller.pendingMonitorSelect || record.monitorOnly))
                    controller.rollbackMonitorSelection(record)
            }
            controller.autoStartReconnectBlocked = true
            controller.autoStartAttempted = true
            controller.autoStartRetry = null
            controller.deviceIntentSerial += 1
            controller.pendingStartRequest = null
            controller.pendingDeviceRestart = null
            controller.pendingMonitorSelect = null
        }

        function onAudioStopRequested() {
            controller.pendingPermissionStart = null
            controller.autoStartAttempted = true
            controller.autoStartDeclarationWait = null
            controller.autoStartRetry = null
            if (controller.anyDeviceRequest())
                controller.retireDeviceRequests()
        }

        function onMicrophonePermissionResolved(granted) { controller.continuePermissionStart(granted) }

        function onCommandFinished(id, op, ok, error, result) {
            if (op === "routingResume" && Number(id) === Number(controller.routingResumeRequest)) {
                interruptedWrite.onResumeFinished(ok, error)
                return
            }
            const start = controller.pendingStartRequest
            if (start && Number(id) === Number(start.requestId) && op === start.operation) {
                controller.onStartFinished(start, ok, error, result)
                return
            }
            const restart = controller.pendingDeviceRestart
            if (restart && Number(id) === Number(restart.requestId) && op === "stop") {
                controller.onRestartStopFinished(restart, ok, error, result)
                return
            }
            const monitor = controller.pendingMonitorSelect
            if (monitor && Number(id) === Number(monitor.requestId) && op === "monitorSelect")
                controller.onMonitorSelectFinished(monitor, ok, error, result)
        }
    }
}
