import QtQuick
import "../DeviceCatalog.js" as Catalog

// The automatic start: one automatic recovery per fault, the one retry after "lifecycle_busy", and
// the first automatic start of the run; a click on the status text tries it once more.
QtObject {
    // The controller whose state this flow reads and changes.
    required property var controller

    readonly property var engineOwnedRecoveryStatuses: ["armed", "waiting-device", "retrying", "preparing", "waiting-permission", "exhausted", "cancelled"]
    // The fault, connection, engine process and plan the last automatic recovery was for.
    property string autoFaultRecoveryAttemptKey: ""

    function tryAutoStart() {
        if (!controller.backend)
            return
        const safety = controller.backend.audioSafety || {}
        if (safety.faultLatched !== true)
            autoFaultRecoveryAttemptKey = ""
        const startupRouting = controller.routing() || {}
        // 1. One automatic recovery per fault, connection, engine process or resolved plan.
        if (controller.autoStartEnabled && !controller.autoStartReconnectBlocked && safety.faultLatched === true
                && controller.recoveryNow() && controller.pendingStartRequest === null && controller.pendingDeviceRestart === null
                && controller.autoStartRetry === null && !controller.runningNow()) {
            const resolved = controller.autoResolvedOf(startupRouting)
            if (resolved.resolved !== true) {
                autoFaultRecoveryAttemptKey = ""
                return
            }
            if (controller.safetyBusy() || controller.pendingMonitorSelect !== null || controller.v("deviceDiscovery.ready", true) !== true
                    || !controller.declarationReadyNow()
                    || engineOwnedRecoveryStatuses.indexOf(controller.v("autoRecovery.status", "idle")) >= 0)
                return
            const key = JSON.stringify([controller.backend.connectionGeneration, controller.v("enginePid", 0), safety.faultEpoch,
                                        startupRouting.revision, resolved.inputs, resolved.outputs, resolved.preview])
            if (key === autoFaultRecoveryAttemptKey)
                return
            autoFaultRecoveryAttemptKey = key
            controller.recoverAudio()
            return
        }
        // 2. The one retry after "lifecycle_busy".
        const retry = controller.autoStartRetry
        if (retry) {
            const stale = (retry.automatic && (!controller.autoStartEnabled || controller.autoStartReconnectBlocked))
                || !controller.deviceRequestCurrent(retry)
                || startupRouting.revision !== retry.revision || Catalog.text(controller.v("scene", "")) !== retry.scene
                || safety.generation !== retry.retryGeneration || safety.gateToken !== retry.retryGateToken
                || safety.faultLatched === true || safety.restartRequired === true || controller.v("emergency", false) === true
                || controller.runningNow() || controller.v("sessionCapabilities.available", true) === false
            if (stale) {
                controller.autoStartRetry = null
            } else {
                if (Number(controller.backend.stateRevision) <= retry.waitRevision || !controller.declarationReadyNow()
                        || !controller.mutationsNow() || controller.anyDeviceRequest())
                    return
                controller.autoStartRetry = null
                controller.issueStartRequest(retry.automatic, retry, retry.monitorOnly)
                return
            }
        }
        // 3. The first automatic start of this run.
        if (!controller.autoStartEnabled || controller.autoStartAttempted || controller.autoStartReconnectBlocked
                || !controller.mutationsNow() || controller.v("sessionCapabilities.available", true) === false)
            return
        if (controller.runningNow()) {
            controller.autoStartAttempted = true
            return
        }
        const wait = controller.autoStartDeclarationWait
        if (wait && (!controller.deviceRequestCurrent(wait) || startupRouting.revision !== wait.revision
                     || Catalog.text(controller.v("scene", "")) !== wait.scene)) {
            controller.autoStartDeclarationWait = null
            controller.autoStartAttempted = true
            controller.deviceError = "启动条件已更新，请核对设备后手动启动。"
            return
        }
        if (controller.startupRequest(true) === null)
            return
        if (!controller.declarationReadyNow()) {
            if (!controller.autoStartDeclarationWait)
                controller.autoStartDeclarationWait = Object.assign(controller.deviceAuthority(), {
                    revision: startupRouting.revision,
                    scene: Catalog.text(controller.v("scene", ""))
                })
            controller.deviceError = controller.declarationHintNow()
            return
        }
        controller.autoStartDeclarationWait = null
        controller.issueStartRequest(true, null, false)
    }

    // A click on the status text while audio is stopped: try the automatic start once more, else
    // show the devices.
    function statusClicked() {
        if (controller.runningNow())
            return
        controller.autoStartAttempted = false
        tryAutoStart()
        if (controller.pendingStartRequest === null && !controller.runningNow())
            controller.devicesDialogRequested()
    }
}
