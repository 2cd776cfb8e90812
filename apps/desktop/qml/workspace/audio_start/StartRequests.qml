import QtQuick
import "../DeviceCatalog.js" as Catalog

// The start request: its arguments from the engine's startup routing and the choices, the request
// (parked while the microphone permission is asked), its acknowledgement and its confirmation by a
// later push, which stores the devices in the preferences.
QtObject {
    // The controller whose state this flow reads and changes.
    required property var controller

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
        if (controller.v("deviceDiscovery.ready", true) !== true) {
            controller.deviceError = Catalog.text(controller.v("deviceDiscovery.error", "")) || "正在发现音频设备，请等待设备信息确认。"
            return null
        }
        const startupRouting = controller.routing()
        if (!controller.stateReadyNow() || !startupRouting) {
            controller.deviceError = "正在等待当前连接的设备与路由状态，请稍后重试。"
            return null
        }
        // Devices chosen anew after an unfinished save replace the stored routing, which did not read.
        const choosingAnew = controller.choosingDevicesAnew && controller.interruptedRoutingWrite !== null
        if (startupRouting.valid !== true && !choosingAnew) {
            controller.deviceError = Catalog.text(startupRouting.error) || "已保存的设备路由无效，请检查设备绑定。"
            return null
        }
        const roles = Object.keys(controller.deviceSelectionIntent)
        if (automatic && roles.length > 0)
            return null
        const initialized = startupRouting.initialized === true
        const intent = initialized ? (roles.length > 0 ? "replace" : "restore") : "initialize"
        const autoResolved = controller.isAutoResolved(startupRouting)
        const stored = controller.preferences || {}
        let chosen = initialized
            ? { input: Catalog.text(startupRouting.input), monitor: Catalog.text(startupRouting.monitor), output: Catalog.text(startupRouting.output) }
            : { input: Catalog.text(stored.inputDevice), monitor: Catalog.text(stored.monitorDevice), output: Catalog.text(stored.outputDevice) }
        if (autoResolved) {
            const resolved = controller.autoResolvedOf(startupRouting)
            chosen = { input: Catalog.text(resolved.input), monitor: Catalog.text(resolved.monitor), output: Catalog.text(resolved.output) }
        }
        const firstUse = !autoResolved && !initialized && chosen.input === "" && chosen.monitor === "" && chosen.output === ""
        const verifiedLive = controller.hasVerifiedLiveOutput()
        if (automatic && firstUse) {
            const microphone = Catalog.firstDeviceCandidate(controller.inputs, "microphone", 1)
            const headphones = Catalog.firstDeviceCandidate(controller.localOutputs, "headphones", 2)
            if (!((microphone.id !== "" && headphones.id !== "") || verifiedLive))
                return null
        }
        if (firstUse) {
            chosen.input = controller.selectedInput
            chosen.monitor = controller.selectedMonitor
        }
        for (const role of roles)
            chosen[role] = controller.selection(role)
        if (firstUse && (chosen.input === "" || chosen.monitor === "") && !verifiedLive) {
            controller.deviceError = controller.firstUseDeviceHint || "首次使用请选择已连接的输入与监听设备。"
            return null
        }
        if (automatic && intent === "restore" && startupRouting.ready !== true) {
            controller.deviceError = Catalog.text(startupRouting.error) || "已保存的设备尚未就绪；请重新连接或手动选择，原绑定已保留。"
            return null
        }
        controller.deviceError = selectionError(controller.inputs, chosen.input, "输入：", automatic)
            || selectionError(controller.localOutputs, chosen.monitor, "监听：", automatic)
            || selectionError(controller.outputs, chosen.output, "直播：", automatic)
        if (controller.deviceError !== "")
            return null
        const contract = { intent: intent, revision: startupRouting.revision, automatic: automatic }
        if (intent === "replace")
            contract.replaceRoles = roles
        const request = { input: chosen.input, monitor: chosen.monitor, output: chosen.output, routing: contract }
        if (intent === "initialize") {
            // A role left out keeps the engine's default or pending device; an empty hand choice stays
            // as an explicit unbind.
            for (const role of ["input", "monitor", "output"]) {
                if (!controller.hasHandChoice(role) && request[role] === "")
                    delete request[role]
            }
            if (!automatic && autoResolved && !controller.hasHandChoice("monitor"))
                delete request.monitor
        }
        return request
    }

    function expectedOf(args) {
        return { input: Catalog.text(args.input), monitor: Catalog.text(args.monitor), output: Catalog.text(args.output) }
    }

    // ---- Starting ----

    function issueStartRequest(automatic, retry, monitorOnly) {
        if (!controller.mutationsNow() || controller.anyDeviceRequest() || controller.v("sessionCapabilities.available", true) === false)
            return
        if (!controller.declarationReadyNow()) {
            controller.deviceError = controller.declarationHintNow()
            return
        }
        const args = startupRequest(automatic)
        if (args === null) {
            if (!automatic && controller.deviceError !== "")
                controller.devicesDialogRequested()
            return
        }
        if (retry && JSON.stringify(args) !== JSON.stringify(retry.args))
            return
        controller.deviceError = ""
        for (const kind of ["input", "monitor", "output"]) {
            if (!controller.hasHandChoice(kind) && args[kind] !== undefined)
                controller.setSelection(kind, args[kind])
        }
        const safety = controller.backend.audioSafety || {}
        const record = Object.assign(controller.deviceAuthority(), {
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
            scene: Catalog.text(controller.v("scene", "")),
            retryGeneration: safety.generation,
            retryGateToken: safety.gateToken,
            requestId: 0
        })
        controller.autoStartAttempted = true
        controller.pendingPermissionStart = Object.assign({}, record)
        const requestId = controller.backend.command("start", args)
        if (requestId || controller.backend.microphonePermissionPending !== true)
            controller.pendingPermissionStart = null
        if (!requestId || !controller.deviceRequestCurrent(record)) {
            if (record.monitorOnly)
                controller.rollbackMonitorSelection(record)
            controller.deviceError = controller.backend.error || "启动请求未提交，请确认连接后手动重试。"
            return
        }
        record.requestId = requestId
        controller.pendingStartRequest = record
    }

    function continuePermissionStart(granted) {
        const parked = controller.pendingPermissionStart
        if (!parked)
            return
        if (!granted) {
            controller.deviceError = controller.backend.error
            return
        }
        controller.pendingPermissionStart = null
        const startupRouting = controller.routing()
        if (controller.deviceRequestCurrent(parked) && startupRouting && startupRouting.revision === parked.revision
                && Catalog.text(controller.v("scene", "")) === parked.scene) {
            controller.deviceError = ""
            issueStartRequest(parked.automatic, parked.retried ? parked : null, parked.monitorOnly)
        }
    }

    function startAudio() {
        controller.autoStartAttempted = true
        controller.autoStartDeclarationWait = null
        controller.autoStartRetry = null
        controller.deviceError = ""
        issueStartRequest(false, null, false)
    }

    function dropStart(record) {
        controller.pendingStartRequest = null
        if (record.monitorOnly)
            controller.rollbackMonitorSelection(record)
    }

    function onStartFinished(record, ok, error, result) {
        if (!controller.deviceRequestCurrent(record)) {
            dropStart(record)
            return
        }
        if (!ok) {
            controller.pendingStartRequest = null
            controller.deviceError = error || "音频启动失败，请检查设备后手动重试。"
            if (Catalog.isObject(result) && result.code === "lifecycle_busy") {
                controller.autoStartRetry = Object.assign({}, record, { waitRevision: Number(controller.backend.stateRevision) })
                controller.tryAutoStart()
                if (controller.autoStartRetry !== null)
                    controller.deviceError = controller.declarationHintNow()
            } else if (record.monitorOnly) {
                controller.rollbackMonitorSelection(record)
            }
            return
        }
        if (!controller.acknowledgedUnder(record, result)) {
            dropStart(record)
            controller.deviceError = "启动代次未确认，请停止后手动重试"
            return
        }
        record.accepted = true
        record.audioGeneration = result.generation
        record.audioGateToken = result.gateToken
        confirmDeviceRequest(record, false)
    }

    // Whether the push shows the record's generation and gate token: "wait", "drop" or "same".
    function generationStanding(record) {
        const safety = controller.backend.audioSafety || {}
        for (const pair of [[safety.generation, record.audioGeneration], [safety.gateToken, record.audioGateToken]]) {
            if (pair[0] !== pair[1])
                return Catalog.laterAudioGeneration(pair[0], pair[1]) ? "drop" : "wait"
        }
        return "same"
    }
    function safetyBusy() {
        const safety = controller.backend.audioSafety || {}
        return controller.pendingNow() || safety.pendingOperation === true || safety.cleanupPending === true
    }

    function confirmedNativeStart(record) {
        const safety = controller.backend.audioSafety || {}
        if (controller.v("running", false) !== true || safety.faultLatched === true || safety.restartRequired === true)
            return false
        if (controller.v("audioIo.sessionRoutingReady", false) !== true)
            return false
        const nativeSafety = controller.v("audioIo.nativeSafety", null)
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
            controller.confirmMonitorRequest(record)
            return
        }
        if (!controller.deviceRequestCurrent(record)) {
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
        controller.pendingStartRequest = null
        const startupRouting = controller.routing()
        const expected = record.expected
        if (startupRouting && startupRouting.initialized === true && startupRouting.valid === true
                && Number(startupRouting.revision) >= Number(record.revision)
                && Catalog.text(startupRouting.input) === expected.input && Catalog.text(startupRouting.monitor) === expected.monitor
                && Catalog.text(startupRouting.output) === expected.output) {
            if (controller.preferences) {
                controller.preferences.inputDevice = expected.input
                controller.preferences.monitorDevice = expected.monitor
                controller.preferences.outputDevice = expected.output
            }
            controller.deviceSelectionIntent = {}
        } else if (record.monitorOnly) {
            controller.rollbackMonitorSelection(record)
        }
        controller.syncStartupSelection()
    }
}
