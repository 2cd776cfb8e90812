import QtQuick
import "../DeviceCatalog.js" as Catalog

// The recovery of audio: the explicit recovery after a fault ("audioRecover", confirmed as a start),
// and the engine restart that an audio safety needing one leaves as the only way back.
QtObject {
    // The controller whose state this flow reads and changes.
    required property var controller

    function recoverAudio() {
        if (!controller.recoveryNow() || controller.anyDeviceRequest())
            return
        if (!controller.declarationReadyNow()) {
            controller.deviceError = controller.declarationHintNow()
            return
        }
        const startup = controller.startupRequest(false)
        if (startup === null)
            return
        const record = Object.assign(controller.deviceAuthority(), {
            operation: "audioRecover",
            monitorOnly: false,
            revision: startup.routing.revision,
            accepted: false,
            audioGeneration: "",
            audioGateToken: "",
            expected: controller.expectedOf(startup),
            requestId: 0
        })
        controller.autoStartAttempted = true
        controller.deviceError = ""
        const requestId = controller.backend.command("audioRecover", { expectedFaultEpoch: record.faultEpoch, startup: startup })
        if (!requestId || !controller.deviceRequestCurrent(record)) {
            controller.deviceError = controller.backend.error
            return
        }
        record.requestId = requestId
        controller.pendingStartRequest = record
    }

    function restartEngine() {
        if (!controller.engineRestartAvailable)
            return false
        controller.retireDeviceRequests()
        return controller.backend.restartEngine()
    }
}
