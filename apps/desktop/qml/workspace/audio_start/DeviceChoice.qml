import QtQuick
import "../DeviceCatalog.js" as Catalog

// The device choice of the audio start: the selectors follow the engine's routing until the user
// picks a device; a pick while audio runs restarts audio on it (a stop, then a start once a push
// shows audio stopped), and a new main monitor is asked of the engine on its own ("monitorSelect").
QtObject {
    // The controller whose state this flow reads and changes.
    required property var controller

    // ---- Following the engine's routing ----

    function syncStartupSelection() {
        if (!controller.stateReadyNow() || controller.v("deviceDiscovery.ready", true) !== true)
            return
        const startupRouting = controller.routing()
        if (!startupRouting || startupRouting.valid !== true)
            return
        const kinds = ["input", "monitor", "output"]
        if (controller.isAutoResolved(startupRouting)) {
            const resolved = controller.autoResolvedOf(startupRouting)
            controller.confirmedMonitorId = Catalog.text(resolved.monitor)
            for (const kind of kinds) {
                if (!controller.hasHandChoice(kind))
                    controller.setSelection(kind, Catalog.text(resolved[kind]))
            }
            return
        }
        if (controller.firstUseRouting(startupRouting)) {
            if (!controller.hasHandChoice("input"))
                controller.selectedInput = Catalog.firstDeviceCandidate(controller.inputs, "microphone", 1).id
            if (!controller.hasHandChoice("monitor"))
                controller.selectedMonitor = Catalog.firstDeviceCandidate(controller.localOutputs, "headphones", 2).id
            return
        }
        if (startupRouting.initialized === true) {
            controller.confirmedMonitorId = Catalog.text(startupRouting.monitor)
            for (const kind of kinds) {
                if (!controller.hasHandChoice(kind))
                    controller.setSelection(kind, Catalog.text(startupRouting[kind]))
            }
        }
    }

    // ---- Device switches ----

    function selectLiveOutput(id) { selectAudioDevice("output", id) }

    function selectAudioDevice(kind, id) {
        if (!controller.stateReadyNow() || controller.pendingDeviceRestart !== null || controller.pendingMonitorSelect !== null
                || ["input", "monitor", "output"].indexOf(kind) < 0)
            return
        id = Catalog.text(id)
        if (kind === "output" && id !== "" && !controller.hasMix("mix-live")) {
            controller.deviceError = "请先添加直播输出组。"
            return
        }
        controller.deviceError = ""
        const clearPendingDefault = kind === "output" && id === "" && controller.defaultLiveOutputPending()
        const startupRouting = controller.routing() || {}
        const routed = Catalog.text(startupRouting[kind])
        const initialized = startupRouting.initialized === true
        if (id === controller.selection(kind) && id === routed && !controller.hasHandChoice(kind) && !clearPendingDefault
                && !(kind === "monitor" && !initialized)) {
            if (kind === "monitor" && id !== "" && startupRouting.monitorAutomatic === true)
                requestMonitorBinding(id, false)
            return
        }
        controller.deviceIntentSerial += 1
        controller.pendingStartRequest = null
        controller.autoStartAttempted = true
        controller.autoStartRetry = null
        const intent = Object.assign({}, controller.deviceSelectionIntent)
        if (initialized && routed === id && !clearPendingDefault)
            delete intent[kind]
        else
            intent[kind] = true
        controller.deviceSelectionIntent = intent
        controller.setSelection(kind, id)
        if (!controller.runningNow() || !controller.hasHandChoice(kind))
            return
        if (kind === "monitor") {
            // The live streams keep runningNow() while the engine hands the monitor over.
            requestMonitorBinding(id, false)
            return
        }
        const record = Object.assign(controller.deviceAuthority(), {
            operation: "stop",
            monitorOnly: false,
            revision: startupRouting.revision,
            requestId: 0,
            accepted: false,
            audioGeneration: "",
            audioGateToken: ""
        })
        const requestId = controller.backend.command("stop", {})
        if (!requestId || !controller.deviceRequestCurrent(record)) {
            controller.deviceError = controller.backend.error || "停止请求未提交，请确认连接后手动重试。"
            return
        }
        record.requestId = requestId
        controller.pendingDeviceRestart = record
    }

    function dropRestart(record) {
        controller.pendingDeviceRestart = null
        if (record.monitorOnly)
            rollbackMonitorSelection(record)
    }

    function onRestartStopFinished(record, ok, error, result) {
        if (!controller.deviceRequestCurrent(record)) {
            dropRestart(record)
            return
        }
        if (!ok || !controller.acknowledgedUnder(record, result)) {
            dropRestart(record)
            controller.deviceError = error || "停止代次未确认，请手动重试"
            return
        }
        record.accepted = true
        record.audioGeneration = result.generation
        record.audioGateToken = result.gateToken
        confirmStoppedRestart()
    }

    // The restart's start goes out once a push shows audio stopped under the stop's generation.
    function confirmStoppedRestart() {
        const record = controller.pendingDeviceRestart
        if (!record)
            return
        if (!controller.deviceRequestCurrent(record)) {
            controller.pendingDeviceRestart = null
            return
        }
        if (!record.accepted)
            return
        const standing = controller.generationStanding(record)
        if (standing === "drop")
            controller.pendingDeviceRestart = null
        if (standing !== "same" || controller.safetyBusy())
            return
        const safety = controller.backend.audioSafety || {}
        if (controller.runningNow() || safety.faultLatched === true || safety.restartRequired === true) {
            controller.pendingDeviceRestart = null
            return
        }
        const startupRouting = controller.routing() || {}
        if (Number(startupRouting.revision) !== Number(record.revision)) {
            retireDeviceRequests()
            controller.deviceError = "设备绑定已更新，请核对后手动启动"
            return
        }
        if (record.monitorOnly && controller.v("windowsSystemRoute.rollbackPending", false) === true) {
            dropRestart(record)
            controller.deviceError = Catalog.text(controller.v("windowsSystemRoute.error", "")) || "系统声音连接尚未恢复，请等待后重试。"
            return
        }
        if (!controller.declarationReadyNow()) {
            controller.deviceError = controller.declarationHintNow()
            return
        }
        controller.pendingDeviceRestart = null
        controller.issueStartRequest(false, null, record.monitorOnly)
        if (record.monitorOnly && controller.pendingStartRequest === null && controller.pendingPermissionStart === null
                && controller.autoStartRetry === null)
            rollbackMonitorSelection(record)
    }

    function requestMonitorBinding(id, replace) {
        if (!controller.stateReadyNow() || controller.pendingMonitorSelect !== null)
            return
        const startupRouting = controller.routing() || {}
        const record = Object.assign(controller.deviceAuthority(), {
            operation: "monitorSelect",
            id: id,
            revision: startupRouting.revision,
            accepted: null,
            requestId: 0
        })
        const requestId = controller.backend.command("monitorSelect", {
            endpointId: id,
            replace: replace === true,
            routing: { intent: "replace", revision: startupRouting.revision, automatic: false, replaceRoles: ["monitor"] }
        })
        if (!requestId || !controller.deviceRequestCurrent(record)) {
            rollbackMonitorSelection(record)
            controller.deviceError = controller.backend.error || "监听设备请求未提交，请确认连接后重试。"
            return
        }
        record.requestId = requestId
        controller.pendingMonitorSelect = record
    }

    function onMonitorSelectFinished(record, ok, error, result) {
        if (!controller.deviceRequestCurrent(record)) {
            controller.pendingMonitorSelect = null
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
        controller.pendingMonitorSelect = null
        rollbackMonitorSelection(record)
        if (!ok && Catalog.isObject(result) && result.code === "bindingConflict" && Catalog.isObject(result.existing)) {
            const existing = result.existing
            controller.replaceConfirmationRequested({
                purpose: "monitor",
                endpointId: record.id,
                left: existing.left,
                right: existing.right,
                previousOwner: controller.mixName(Catalog.text(existing.mixId))
            })
            return
        }
        controller.deviceError = error || "监听设备未确认，请检查后重试。"
    }

    function confirmMonitorRequest(record) {
        if (!controller.deviceRequestCurrent(record)) {
            controller.pendingMonitorSelect = null
            rollbackMonitorSelection(record)
            return
        }
        const acknowledged = record.accepted
        if (!Catalog.isObject(acknowledged))
            return
        const startupRouting = controller.routing() || {}
        if (Number(startupRouting.revision) < Number(acknowledged.revision) || controller.pendingNow())
            return
        controller.pendingMonitorSelect = null
        const same = Number(startupRouting.revision) === Number(acknowledged.revision) && startupRouting.initialized === true
            && startupRouting.valid === true
            && ["input", "monitor", "output"].every(k => Catalog.text(startupRouting[k]) === Catalog.text(acknowledged[k]))
        if (!same) {
            rollbackMonitorSelection(record)
            return
        }
        if (controller.preferences)
            controller.preferences.monitorDevice = Catalog.text(startupRouting.monitor)
        controller.withoutHandChoice("monitor")
        controller.replaceConfirmationSettled()
        syncStartupSelection()
    }

    function rollbackMonitorSelection(record) {
        if (!record || record.intentSerial < controller.deviceIntentSerial)
            return
        controller.withoutHandChoice("monitor")
        controller.selectedMonitor = controller.confirmedMonitorId
        syncStartupSelection()
    }

    function retireDeviceRequests() {
        const monitorRecord = controller.pendingMonitorSelect
            || (controller.pendingDeviceRestart && controller.pendingDeviceRestart.monitorOnly ? controller.pendingDeviceRestart : null)
            || (controller.pendingStartRequest && controller.pendingStartRequest.monitorOnly ? controller.pendingStartRequest : null)
        if (monitorRecord)
            rollbackMonitorSelection(monitorRecord)
        controller.pendingPermissionStart = null
        controller.deviceIntentSerial += 1
        controller.autoStartAttempted = true
        controller.autoStartDeclarationWait = null
        controller.autoStartRetry = null
        controller.pendingStartRequest = null
        controller.pendingDeviceRestart = null
        controller.pendingMonitorSelect = null
    }
}
