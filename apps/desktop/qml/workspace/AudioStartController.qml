import QtQuick
import "DeviceCatalog.js" as Catalog
import "../components/StateRead.js" as StateRead

// The workspace's audio start controller: decides when the engine is asked to start, stop or
// recover audio and to switch the main monitor, keeps each request until a later state push proves
// it, stores confirmed devices in the preferences and keeps the status line. It never edits its copy
// of the engine state; every change is a command, confirmed by a later push.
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
    property string autoFaultRecoveryAttemptKey: ""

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

    // The product's own live endpoint is listed, routable and in the engine's format.
    function hasVerifiedLiveOutput() {
        return outputs.some(d => {
            if (!Catalog.isObject(d) || d.virtual !== true || !Catalog.hasRecordingEndpoint(d) || d.routingBlocked === true)
                return false
            const channels = Catalog.isObject(d.engineFormat) ? d.engineFormat.channels : undefined
            return d.supportsEngineFormat === true && Number.isInteger(channels) && channels >= 2 && channels <= 32
                && isLiveEndpoint(d.id)
        })
    }

    function defaultLiveOutputPending() {
        const startupRouting = routing()
        if (!stateReadyNow() || !startupRouting || startupRouting.valid !== true)
            return false
        const resolved = autoResolvedOf(startupRouting)
        return resolved.outputPending === true && !Catalog.text(resolved.output) && selectedOutput === ""
            && !hasHandChoice("output") && isLiveEndpoint(resolved.preferredOutput)
    }

    function firstUseRouting(startupRouting) {
        const stored = preferences || {}
        return startupRouting !== null && startupRouting.initialized !== true && !Catalog.text(stored.inputDevice)
            && !Catalog.text(stored.monitorDevice) && !Catalog.text(stored.outputDevice)
    }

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

    // ---- Following the engine's routing ----

    function syncStartupSelection() {
        if (!stateReadyNow() || v("deviceDiscovery.ready", true) !== true)
            return
        const startupRouting = routing()
        if (!startupRouting || startupRouting.valid !== true)
            return
        const kinds = ["input", "monitor", "output"]
        if (isAutoResolved(startupRouting)) {
            const resolved = autoResolvedOf(startupRouting)
            confirmedMonitorId = Catalog.text(resolved.monitor)
            for (const kind of kinds) {
                if (!hasHandChoice(kind))
                    setSelection(kind, Catalog.text(resolved[kind]))
            }
            return
        }
        if (firstUseRouting(startupRouting)) {
            if (!hasHandChoice("input"))
                selectedInput = Catalog.firstDeviceCandidate(inputs, "microphone", 1).id
            if (!hasHandChoice("monitor"))
                selectedMonitor = Catalog.firstDeviceCandidate(localOutputs, "headphones", 2).id
            return
        }
        if (startupRouting.initialized === true) {
            confirmedMonitorId = Catalog.text(startupRouting.monitor)
            for (const kind of kinds) {
                if (!hasHandChoice(kind))
                    setSelection(kind, Catalog.text(startupRouting[kind]))
            }
        }
    }

    // ---- Start arguments ----

    function selectionError(model, id, label, automatic) {
        if (id === "")
            return ""
        const found = Catalog.device(model, id)
        if (!found)
            return label + "已保存的设备未连接；请重新连接或手动选择，原选择已保留。"
        if (automatic && found.supportsEngineFormat !== true)
            return label + "尚未确认设备支持所需格式；自动启动已暂停，可手动尝试打开原设备。"
        return ""
    }

    // The "start" arguments, or null after leaving the reason in deviceError.
    function startupRequest(automatic) {
        if (v("deviceDiscovery.ready", true) !== true) {
            deviceError = Catalog.text(v("deviceDiscovery.error", "")) || "正在发现音频设备，请等待设备信息确认。"
            return null
        }
        const startupRouting = routing()
        if (!stateReadyNow() || !startupRouting) {
            deviceError = "正在等待当前连接的设备与路由状态，请稍后重试。"
            return null
        }
        if (startupRouting.valid !== true) {
            deviceError = Catalog.text(startupRouting.error) || "已保存的设备路由无效，请检查设备绑定。"
            return null
        }
        const roles = Object.keys(deviceSelectionIntent)
        if (automatic && roles.length > 0)
            return null
        const initialized = startupRouting.initialized === true
        const intent = initialized ? (roles.length > 0 ? "replace" : "restore") : "initialize"
        const autoResolved = isAutoResolved(startupRouting)
        const stored = preferences || {}
        let chosen = initialized
            ? { input: Catalog.text(startupRouting.input), monitor: Catalog.text(startupRouting.monitor), output: Catalog.text(startupRouting.output) }
            : { input: Catalog.text(stored.inputDevice), monitor: Catalog.text(stored.monitorDevice), output: Catalog.text(stored.outputDevice) }
        if (autoResolved) {
            const resolved = autoResolvedOf(startupRouting)
            chosen = { input: Catalog.text(resolved.input), monitor: Catalog.text(resolved.monitor), output: Catalog.text(resolved.output) }
        }
        const firstUse = !autoResolved && !initialized && chosen.input === "" && chosen.monitor === "" && chosen.output === ""
        const verifiedLive = hasVerifiedLiveOutput()
        if (automatic && firstUse) {
            const microphone = Catalog.firstDeviceCandidate(inputs, "microphone", 1)
            const headphones = Catalog.firstDeviceCandidate(localOutputs, "headphones", 2)
            if (!((microphone.id !== "" && headphones.id !== "") || verifiedLive))
                return null
        }
        if (firstUse) {
            chosen.input = selectedInput
            chosen.monitor = selectedMonitor
        }
        for (const role of roles)
            chosen[role] = selection(role)
        if (firstUse && (chosen.input === "" || chosen.monitor === "") && !verifiedLive) {
            deviceError = firstUseDeviceHint || "首次使用请选择已连接的输入与监听设备。"
            return null
        }
        if (automatic && intent === "restore" && startupRouting.ready !== true) {
            deviceError = Catalog.text(startupRouting.error) || "已保存的设备尚未就绪；请重新连接或手动选择，原绑定已保留。"
            return null
        }
        deviceError = selectionError(inputs, chosen.input, "输入：", automatic)
            || selectionError(localOutputs, chosen.monitor, "监听：", automatic)
            || selectionError(outputs, chosen.output, "直播：", automatic)
        if (deviceError !== "")
            return null
        const contract = { intent: intent, revision: startupRouting.revision, automatic: automatic }
        if (intent === "replace")
            contract.replaceRoles = roles
        const request = { input: chosen.input, monitor: chosen.monitor, output: chosen.output, routing: contract }
        if (intent === "initialize") {
            // A role left out keeps the engine's default or pending device; an empty hand choice stays
            // as an explicit unbind.
            for (const role of ["input", "monitor", "output"]) {
                if (!hasHandChoice(role) && request[role] === "")
                    delete request[role]
            }
            if (!automatic && autoResolved && !hasHandChoice("monitor"))
                delete request.monitor
        }
        return request
    }

    function expectedOf(args) {
        return { input: Catalog.text(args.input), monitor: Catalog.text(args.monitor), output: Catalog.text(args.output) }
    }

    // ---- Starting ----

    function issueStartRequest(automatic, retry, monitorOnly) {
        if (!mutationsNow() || anyDeviceRequest() || v("sessionCapabilities.available", true) === false)
            return
        if (!declarationReadyNow()) {
            deviceError = declarationHintNow()
            return
        }
        const args = startupRequest(automatic)
        if (args === null) {
            if (!automatic && deviceError !== "")
                devicesDialogRequested()
            return
        }
        if (retry && JSON.stringify(args) !== JSON.stringify(retry.args))
            return
        deviceError = ""
        for (const kind of ["input", "monitor", "output"]) {
            if (!hasHandChoice(kind) && args[kind] !== undefined)
                setSelection(kind, args[kind])
        }
        const safety = backend.audioSafety || {}
        const record = Object.assign(deviceAuthority(), {
            operation: "start",
            monitorOnly: monitorOnly === true || (retry ? retry.monitorOnly === true : false),
            revision: args.routing.revision,
            accepted: false,
            audioGeneration: "",
            audioGateToken: "",
            expected: expectedOf(args),
            automatic: automatic,
            retried: retry ? true : false,
            args: args,
            scene: Catalog.text(v("scene", "")),
            retryGeneration: safety.generation,
            retryGateToken: safety.gateToken,
            requestId: 0
        })
        autoStartAttempted = true
        pendingPermissionStart = Object.assign({}, record)
        const requestId = backend.command("start", args)
        if (requestId || backend.microphonePermissionPending !== true)
            pendingPermissionStart = null
        if (!requestId || !deviceRequestCurrent(record)) {
            if (record.monitorOnly)
                rollbackMonitorSelection(record)
            deviceError = backend.error || "启动请求未提交，请确认连接后手动重试。"
            return
        }
        record.requestId = requestId
        pendingStartRequest = record
    }

    function continuePermissionStart(granted) {
        const parked = pendingPermissionStart
        if (!parked)
            return
        if (!granted) {
            deviceError = backend.error
            return
        }
        pendingPermissionStart = null
        const startupRouting = routing()
        if (deviceRequestCurrent(parked) && startupRouting && startupRouting.revision === parked.revision
                && Catalog.text(v("scene", "")) === parked.scene) {
            deviceError = ""
            issueStartRequest(parked.automatic, parked.retried ? parked : null, parked.monitorOnly)
        }
    }

    function startAudio() {
        autoStartAttempted = true
        autoStartDeclarationWait = null
        autoStartRetry = null
        deviceError = ""
        issueStartRequest(false, null, false)
    }

    // An engine whose audio safety requires a restart is shut down and started again by the Backend;
    // nothing else gets its audio back.
    readonly property bool restartRequired: audioSafety.restartRequired === true
    readonly property bool engineRestartAvailable: backend !== null && backend.connected === true && backend.stateReady === true
                                                   && restartRequired && backend.engineRestarting !== true
    function restartEngine() {
        if (!engineRestartAvailable)
            return false
        retireDeviceRequests()
        return backend.restartEngine()
    }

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

    function recoverAudio() {
        if (!recoveryNow() || anyDeviceRequest())
            return
        if (!declarationReadyNow()) {
            deviceError = declarationHintNow()
            return
        }
        const startup = startupRequest(false)
        if (startup === null)
            return
        const record = Object.assign(deviceAuthority(), {
            operation: "audioRecover",
            monitorOnly: false,
            revision: startup.routing.revision,
            accepted: false,
            audioGeneration: "",
            audioGateToken: "",
            expected: expectedOf(startup),
            requestId: 0
        })
        autoStartAttempted = true
        deviceError = ""
        const requestId = backend.command("audioRecover", { expectedFaultEpoch: record.faultEpoch, startup: startup })
        if (!requestId || !deviceRequestCurrent(record)) {
            deviceError = backend.error
            return
        }
        record.requestId = requestId
        pendingStartRequest = record
    }

    function dropStart(record) {
        pendingStartRequest = null
        if (record.monitorOnly)
            rollbackMonitorSelection(record)
    }

    function onStartFinished(record, ok, error, result) {
        if (!deviceRequestCurrent(record)) {
            dropStart(record)
            return
        }
        if (!ok) {
            pendingStartRequest = null
            deviceError = error || "音频启动失败，请检查设备后手动重试。"
            if (Catalog.isObject(result) && result.code === "lifecycle_busy") {
                autoStartRetry = Object.assign({}, record, { waitRevision: Number(backend.stateRevision) })
                tryAutoStart()
                if (autoStartRetry !== null)
                    deviceError = declarationHintNow()
            } else if (record.monitorOnly) {
                rollbackMonitorSelection(record)
            }
            return
        }
        if (!acknowledgedUnder(record, result)) {
            dropStart(record)
            deviceError = "启动代次未确认，请停止后手动重试"
            return
        }
        record.accepted = true
        record.audioGeneration = result.generation
        record.audioGateToken = result.gateToken
        confirmDeviceRequest(record, false)
    }

    // Whether the push shows the record's generation and gate token: "wait", "drop" or "same".
    function generationStanding(record) {
        const safety = backend.audioSafety || {}
        for (const pair of [[safety.generation, record.audioGeneration], [safety.gateToken, record.audioGateToken]]) {
            if (pair[0] !== pair[1])
                return Catalog.laterAudioGeneration(pair[0], pair[1]) ? "drop" : "wait"
        }
        return "same"
    }
    function safetyBusy() {
        const safety = backend.audioSafety || {}
        return pendingNow() || safety.pendingOperation === true || safety.cleanupPending === true
    }

    function confirmedNativeStart(record) {
        const safety = backend.audioSafety || {}
        if (v("running", false) !== true || safety.faultLatched === true || safety.restartRequired === true)
            return false
        if (v("audioIo.sessionRoutingReady", false) !== true)
            return false
        const nativeSafety = v("audioIo.nativeSafety", null)
        if (!Catalog.isObject(nativeSafety) || nativeSafety.active !== true || nativeSafety.healthy !== true)
            return false
        if (typeof nativeSafety.session !== "string" || nativeSafety.session !== record.audioGeneration)
            return false
        if (typeof nativeSafety.appliedSequence !== "string" || !Catalog.laterAudioGeneration(nativeSafety.appliedSequence, "0"))
            return false
        if (safety.userPanic === true)
            return safety.effectiveSilent === true && nativeSafety.admissionOpen === false && nativeSafety.acknowledgedUserPanic === true
        return safety.effectiveSilent === false && nativeSafety.admissionOpen === true
    }

    function confirmDeviceRequest(record, monitor) {
        if (monitor) {
            confirmMonitorRequest(record)
            return
        }
        if (!deviceRequestCurrent(record)) {
            dropStart(record)
            return
        }
        if (!record.accepted)
            return
        const standing = generationStanding(record)
        if (standing === "drop")
            dropStart(record)
        if (standing !== "same" || safetyBusy() || !confirmedNativeStart(record))
            return
        pendingStartRequest = null
        const startupRouting = routing()
        const expected = record.expected
        if (startupRouting && startupRouting.initialized === true && startupRouting.valid === true
                && Number(startupRouting.revision) >= Number(record.revision)
                && Catalog.text(startupRouting.input) === expected.input && Catalog.text(startupRouting.monitor) === expected.monitor
                && Catalog.text(startupRouting.output) === expected.output) {
            if (preferences) {
                preferences.inputDevice = expected.input
                preferences.monitorDevice = expected.monitor
                preferences.outputDevice = expected.output
            }
            deviceSelectionIntent = {}
        } else if (record.monitorOnly) {
            rollbackMonitorSelection(record)
        }
        syncStartupSelection()
    }

    // ---- Device switches ----

    function selectLiveOutput(id) { selectAudioDevice("output", id) }

    function selectAudioDevice(kind, id) {
        if (!stateReadyNow() || pendingDeviceRestart !== null || pendingMonitorSelect !== null
                || ["input", "monitor", "output"].indexOf(kind) < 0)
            return
        id = Catalog.text(id)
        if (kind === "output" && id !== "" && !hasMix("mix-live")) {
            deviceError = "请先添加直播输出组。"
            return
        }
        deviceError = ""
        const clearPendingDefault = kind === "output" && id === "" && defaultLiveOutputPending()
        const startupRouting = routing() || {}
        const routed = Catalog.text(startupRouting[kind])
        const initialized = startupRouting.initialized === true
        if (id === selection(kind) && id === routed && !hasHandChoice(kind) && !clearPendingDefault
                && !(kind === "monitor" && !initialized)) {
            if (kind === "monitor" && id !== "" && startupRouting.monitorAutomatic === true)
                requestMonitorBinding(id, false)
            return
        }
        deviceIntentSerial += 1
        pendingStartRequest = null
        autoStartAttempted = true
        autoStartRetry = null
        const intent = Object.assign({}, deviceSelectionIntent)
        if (initialized && routed === id && !clearPendingDefault)
            delete intent[kind]
        else
            intent[kind] = true
        deviceSelectionIntent = intent
        setSelection(kind, id)
        if (!runningNow() || !hasHandChoice(kind))
            return
        if (kind === "monitor") {
            // The live streams keep runningNow() while the engine hands the monitor over.
            requestMonitorBinding(id, false)
            return
        }
        const record = Object.assign(deviceAuthority(), {
            operation: "stop",
            monitorOnly: false,
            revision: startupRouting.revision,
            requestId: 0,
            accepted: false,
            audioGeneration: "",
            audioGateToken: ""
        })
        const requestId = backend.command("stop", {})
        if (!requestId || !deviceRequestCurrent(record)) {
            deviceError = backend.error || "停止请求未提交，请确认连接后手动重试。"
            return
        }
        record.requestId = requestId
        pendingDeviceRestart = record
    }

    function dropRestart(record) {
        pendingDeviceRestart = null
        if (record.monitorOnly)
            rollbackMonitorSelection(record)
    }

    function onRestartStopFinished(record, ok, error, result) {
        if (!deviceRequestCurrent(record)) {
            dropRestart(record)
            return
        }
        if (!ok || !acknowledgedUnder(record, result)) {
            dropRestart(record)
            deviceError = error || "停止代次未确认，请手动重试"
            return
        }
        record.accepted = true
        record.audioGeneration = result.generation
        record.audioGateToken = result.gateToken
        confirmStoppedRestart()
    }

    // The restart's start goes out once a push shows audio stopped under the stop's generation.
    function confirmStoppedRestart() {
        const record = pendingDeviceRestart
        if (!record)
            return
        if (!deviceRequestCurrent(record)) {
            pendingDeviceRestart = null
            return
        }
        if (!record.accepted)
            return
        const standing = generationStanding(record)
        if (standing === "drop")
            pendingDeviceRestart = null
        if (standing !== "same" || safetyBusy())
            return
        const safety = backend.audioSafety || {}
        if (runningNow() || safety.faultLatched === true || safety.restartRequired === true) {
            pendingDeviceRestart = null
            return
        }
        const startupRouting = routing() || {}
        if (Number(startupRouting.revision) !== Number(record.revision)) {
            retireDeviceRequests()
            deviceError = "设备绑定已更新，请核对后手动启动"
            return
        }
        if (record.monitorOnly && v("windowsSystemRoute.rollbackPending", false) === true) {
            dropRestart(record)
            deviceError = Catalog.text(v("windowsSystemRoute.error", "")) || "系统声音连接尚未恢复，请等待后重试。"
            return
        }
        if (!declarationReadyNow()) {
            deviceError = declarationHintNow()
            return
        }
        pendingDeviceRestart = null
        issueStartRequest(false, null, record.monitorOnly)
        if (record.monitorOnly && pendingStartRequest === null && pendingPermissionStart === null && autoStartRetry === null)
            rollbackMonitorSelection(record)
    }

    function requestMonitorBinding(id, replace) {
        if (!stateReadyNow() || pendingMonitorSelect !== null)
            return
        const startupRouting = routing() || {}
        const record = Object.assign(deviceAuthority(), {
            operation: "monitorSelect",
            id: id,
            revision: startupRouting.revision,
            accepted: null,
            requestId: 0
        })
        const requestId = backend.command("monitorSelect", {
            endpointId: id,
            replace: replace === true,
            routing: { intent: "replace", revision: startupRouting.revision, automatic: false, replaceRoles: ["monitor"] }
        })
        if (!requestId || !deviceRequestCurrent(record)) {
            rollbackMonitorSelection(record)
            deviceError = backend.error || "监听设备请求未提交，请确认连接后重试。"
            return
        }
        record.requestId = requestId
        pendingMonitorSelect = record
    }

    function onMonitorSelectFinished(record, ok, error, result) {
        if (!deviceRequestCurrent(record)) {
            pendingMonitorSelect = null
            rollbackMonitorSelection(record)
            return
        }
        if (ok && Catalog.isObject(result) && Catalog.isObject(result.startupRouting)
                && result.engineInstance === record.engineInstance && result.ownerGeneration === record.ownerGeneration
                && Number(result.faultEpoch) === Number(record.faultEpoch)) {
            record.accepted = result.startupRouting
            confirmMonitorRequest(record)
            return
        }
        pendingMonitorSelect = null
        rollbackMonitorSelection(record)
        if (!ok && Catalog.isObject(result) && result.code === "bindingConflict" && Catalog.isObject(result.existing)) {
            const existing = result.existing
            replaceConfirmationRequested({
                purpose: "monitor",
                endpointId: record.id,
                left: existing.left,
                right: existing.right,
                previousOwner: mixName(Catalog.text(existing.mixId))
            })
            return
        }
        deviceError = error || "监听设备未确认，请检查后重试。"
    }

    function confirmMonitorRequest(record) {
        if (!deviceRequestCurrent(record)) {
            pendingMonitorSelect = null
            rollbackMonitorSelection(record)
            return
        }
        const acknowledged = record.accepted
        if (!Catalog.isObject(acknowledged))
            return
        const startupRouting = routing() || {}
        if (Number(startupRouting.revision) < Number(acknowledged.revision) || pendingNow())
            return
        pendingMonitorSelect = null
        const same = Number(startupRouting.revision) === Number(acknowledged.revision) && startupRouting.initialized === true
            && startupRouting.valid === true
            && ["input", "monitor", "output"].every(k => Catalog.text(startupRouting[k]) === Catalog.text(acknowledged[k]))
        if (!same) {
            rollbackMonitorSelection(record)
            return
        }
        if (preferences)
            preferences.monitorDevice = Catalog.text(startupRouting.monitor)
        withoutHandChoice("monitor")
        replaceConfirmationSettled()
        syncStartupSelection()
    }

    function rollbackMonitorSelection(record) {
        if (!record || record.intentSerial < deviceIntentSerial)
            return
        withoutHandChoice("monitor")
        selectedMonitor = confirmedMonitorId
        syncStartupSelection()
    }

    function retireDeviceRequests() {
        const monitorRecord = pendingMonitorSelect
            || (pendingDeviceRestart && pendingDeviceRestart.monitorOnly ? pendingDeviceRestart : null)
            || (pendingStartRequest && pendingStartRequest.monitorOnly ? pendingStartRequest : null)
        if (monitorRecord)
            rollbackMonitorSelection(monitorRecord)
        pendingPermissionStart = null
        deviceIntentSerial += 1
        autoStartAttempted = true
        autoStartDeclarationWait = null
        autoStartRetry = null
        pendingStartRequest = null
        pendingDeviceRestart = null
        pendingMonitorSelect = null
    }

    function confirmNativeCompletions() {
        if (pendingStartRequest)
            confirmDeviceRequest(pendingStartRequest, false)
        if (pendingMonitorSelect)
            confirmMonitorRequest(pendingMonitorSelect)
        confirmStoppedRestart()
    }

    // ---- Automatic start ----

    readonly property var engineOwnedRecoveryStatuses: ["armed", "waiting-device", "retrying", "preparing", "waiting-permission", "exhausted", "cancelled"]

    function tryAutoStart() {
        if (!backend)
            return
        const safety = backend.audioSafety || {}
        if (safety.faultLatched !== true)
            autoFaultRecoveryAttemptKey = ""
        const startupRouting = routing() || {}
        // 1. One automatic recovery per fault, connection, engine process or resolved plan.
        if (autoStartEnabled && !autoStartReconnectBlocked && safety.faultLatched === true && recoveryNow()
                && pendingStartRequest === null && pendingDeviceRestart === null && autoStartRetry === null && !runningNow()) {
            const resolved = autoResolvedOf(startupRouting)
            if (resolved.resolved !== true) {
                autoFaultRecoveryAttemptKey = ""
                return
            }
            if (safetyBusy() || pendingMonitorSelect !== null || v("deviceDiscovery.ready", true) !== true
                    || !declarationReadyNow()
                    || engineOwnedRecoveryStatuses.indexOf(v("autoRecovery.status", "idle")) >= 0)
                return
            const key = JSON.stringify([backend.connectionGeneration, v("enginePid", 0), safety.faultEpoch, startupRouting.revision,
                                        resolved.inputs, resolved.outputs, resolved.preview])
            if (key === autoFaultRecoveryAttemptKey)
                return
            autoFaultRecoveryAttemptKey = key
            recoverAudio()
            return
        }
        // 2. The one retry after "lifecycle_busy".
        const retry = autoStartRetry
        if (retry) {
            const stale = (retry.automatic && (!autoStartEnabled || autoStartReconnectBlocked)) || !deviceRequestCurrent(retry)
                || startupRouting.revision !== retry.revision || Catalog.text(v("scene", "")) !== retry.scene
                || safety.generation !== retry.retryGeneration || safety.gateToken !== retry.retryGateToken
                || safety.faultLatched === true || safety.restartRequired === true || v("emergency", false) === true
                || runningNow() || v("sessionCapabilities.available", true) === false
            if (stale) {
                autoStartRetry = null
            } else {
                if (Number(backend.stateRevision) <= retry.waitRevision || !declarationReadyNow() || !mutationsNow() || anyDeviceRequest())
                    return
                autoStartRetry = null
                issueStartRequest(retry.automatic, retry, retry.monitorOnly)
                return
            }
        }
        // 3. The first automatic start of this run.
        if (!autoStartEnabled || autoStartAttempted || autoStartReconnectBlocked || !mutationsNow()
                || v("sessionCapabilities.available", true) === false)
            return
        if (runningNow()) {
            autoStartAttempted = true
            return
        }
        const wait = autoStartDeclarationWait
        if (wait && (!deviceRequestCurrent(wait) || startupRouting.revision !== wait.revision || Catalog.text(v("scene", "")) !== wait.scene)) {
            autoStartDeclarationWait = null
            autoStartAttempted = true
            deviceError = "启动条件已更新，请核对设备后手动启动。"
            return
        }
        if (startupRequest(true) === null)
            return
        if (!declarationReadyNow()) {
            if (!autoStartDeclarationWait)
                autoStartDeclarationWait = Object.assign(deviceAuthority(), { revision: startupRouting.revision, scene: Catalog.text(v("scene", "")) })
            deviceError = declarationHintNow()
            return
        }
        autoStartDeclarationWait = null
        issueStartRequest(true, null, false)
    }

    // A click on the status text while audio is stopped: try the automatic start once more, else
    // show the devices.
    function statusClicked() {
        if (runningNow())
            return
        autoStartAttempted = false
        tryAutoStart()
        if (pendingStartRequest === null && !runningNow())
            devicesDialogRequested()
    }

    function toggleOutputMute() {
        if ((backend.audioSafety || {}).userPanic === true) {
            backend.resume()
            return
        }
        set("outputMuted", !v("outputMuted", false))
    }

    // ---- Status line ----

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

    function statusText() {
        const text = engineStatusText()
        return engineRestarted && backend && backend.stateReady === true ? "音频引擎已重新启动 · " + text : text
    }

    function engineStatusText() {
        if (!backend || backend.connected !== true)
            return "引擎未连接"
        if (backend.stateReady !== true)
            return "音频状态待确认"
        if (v("deviceDiscovery.ready", true) !== true)
            return Catalog.text(v("deviceDiscovery.error", "")) || "正在发现音频设备…"
        const safety = audioSafety
        if (safety.restartRequired === true)
            return "音频已保持静音，需重启引擎"
        if (safety.faultLatched === true)
            return "音频故障静音；清理完成后可明确恢复，紧急静音保持用户选择"
        const power = Catalog.isObject(safety.systemPower) ? safety.systemPower : {}
        if (power.suspended === true)
            return "系统休眠期间音频保持停止"
        if (power.resumePending === true)
            return "正在等待清理完成，恢复休眠前的设备与效果链"
        if (safety.cleanupPending === true)
            return "正在停止并释放音频设备"
        if (pendingNow())
            return "正在等待原生音频确认"
        const emergency = v("emergency", false) === true
        if (windows && (emergency || (runningNow() && v("outputMuted", false) === true))) {
            if (v("windowsMonitorMute.error", "") || false)
                return "Zolv 已静音，本地原声可能仍在播放"
            if (v("windowsMonitorMute.pending", false) === true)
                return "Zolv 已静音，正在确认本地静音"
            if (v("windowsSystemRoute.managedOriginal", false) === true)
                return "已静音，原声保持隔离"
            return "Zolv 已静音"
        }
        if (emergency)
            return "已静音"
        if (silentNow()) {
            const reasons = Catalog.list(safety.reasons)
            if (reasons.indexOf("owner_lost") >= 0)
                return "控制连接已丢失，音频保持静音"
            if (reasons.indexOf("unsupported") >= 0)
                return "当前平台不支持音频输出"
            const stopped = reasons.indexOf("stopped") >= 0
            if (stopped && autoStartDeclarationWait === null && pendingStartRequest === null && autoStartRetry === null
                    && pendingDeviceRestart === null)
                return "音频已停止"
            if (!runningNow() && !declarationReadyNow())
                return declarationHintNow()
            if (stopped)
                return "音频已停止"
            return "原生音频尚未确认，保持静音"
        }
        if (runningNow() && windowsAudioStatusText !== "")
            return windowsAudioStatusText
        return "音频运行已就绪"
    }

    function windowsStatusText() {
        if (!windows || v("windowsSystemRoute.automatic", false) !== true)
            return ""
        const route = v("windowsSystemRoute", {}) || {}
        const status = Catalog.text(route.status)
        const reason = Catalog.text(route.error) !== "" ? userMessage(route.error, "audio") : ""
        if (status === "waiting") {
            const hint = Catalog.text(route.hint) || Catalog.text(route.error)
            const message = hint !== "" ? userMessage(hint, "audio") : ""
            if (message === "" && runningNow())
                return ""
            return message || "等待音频设备连接"
        }
        if (["error", "failed", "rollback-required"].indexOf(status) >= 0 || reason !== "")
            return "音频连接失败" + (reason !== "" ? "：" + reason : "")
        if (route.supported === false)
            return "当前系统暂不支持自动音频连接"
        if (status === "acquiring-paused")
            return "正在准备音频连接，静音已保留"
        if (["acquiring", "starting", "preparing"].indexOf(status) >= 0)
            return status === "starting" && route.managedOriginal !== true && runningNow() ? "" : "正在准备音频连接…"
        if (status === "paused")
            return "音频连接已暂停"
        if (status === "capturing-muted")
            return route.managedOriginal === true ? "系统原声保持隔离" : ""
        if (route.supported === true && route.active === true && status === "active" && v("outputMuted", false) !== true)
            return ""
        if (runningNow())
            return ["off", "unsupported", ""].indexOf(status) >= 0 ? "" : "正在准备音频连接…"
        return ""
    }

    function physicalMonitorHint() {
        if (!stateReadyNow() || !runningNow())
            return ""
        const name = Catalog.text(v("monitorSafety.physicalOutputName", ""))
        if (name === "")
            return ""
        const silence = v("monitorSafety.physicalOutputSilence", "")
        if (silence === "muted")
            return "主监听“%1”在 Windows 中已静音。可在该设备的“级别”中取消静音。".arg(name)
        if (silence === "zero")
            return "主监听“%1”的 Windows 音量为零。可在该设备的“级别”中调高音量。".arg(name)
        return ""
    }

    function defaultFeedsLive() {
        if (!windows)
            return false
        const defaults = outputs.filter(d => Catalog.isObject(d) && d.isDefault === true && d.virtual === true && Catalog.hasRecordingEndpoint(d))
        return defaults.some(d => confirmedOutputBindings.some(b => {
            if (!Catalog.isObject(b) || b.mixId !== "mix-live" || b.online === false)
                return false
            const target = Catalog.device(outputs, b.endpointId)
            return target !== null && target.virtual === true && target.recordingEndpointNativeId === d.recordingEndpointNativeId
        }))
    }

    function firstUseHint() {
        if (!stateReadyNow())
            return ""
        if (!(v("deviceDiscovery.ready", true) === true))
            return "正在发现音频设备，请稍候…"
        const startupRouting = routing()
        if (isAutoResolved(startupRouting) || !firstUseRouting(startupRouting))
            return ""
        const hints = []
        if (selectedInput === "") {
            if (hasHandChoice("input"))
                hints.push("请选择输入设备。")
            else if (Catalog.firstDeviceCandidate(inputs, "microphone", 1).count > 1)
                hints.push("发现多个可用麦克风，请选择输入设备。")
            else
                hints.push("未找到类型与格式已确认的麦克风，请手动选择输入设备。")
        }
        if (selectedMonitor === "") {
            if (hasHandChoice("monitor"))
                hints.push("请选择监听设备。")
            else if (Catalog.firstDeviceCandidate(localOutputs, "headphones", 2).count > 1)
                hints.push("发现多个可用耳机，请选择监听设备。")
            else
                hints.push("耳机类型或格式尚未确认，请手动选择监听设备。")
        }
        if (hints.length > 0 && hasVerifiedLiveOutput())
            hints.push("已识别 Zolv 直播端点，可先启动；麦克风或耳机会在连接后自动恢复。")
        else if (defaultLiveOutputPending())
            hints.push("正在等待已核验的 Zolv 直播端点，不会改接其他虚拟声卡。")
        return hints.join(" ")
    }

    // ---- What drives the controller ----

    // Confirmations may submit a restart and publish state synchronously, so they run after the
    // change handler.
    function stateArrived() {
        if (!backend)
            return
        noteEngineInstance()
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
