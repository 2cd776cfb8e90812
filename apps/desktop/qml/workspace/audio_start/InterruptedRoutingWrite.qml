import QtQuick
import "../DeviceCatalog.js" as Catalog

// The way out of a device save that an earlier engine left unfinished, while the engine's
// "startupRouting" reports it ("interruptedWrite"): keep the saved devices ("routingResume", which
// the engine allows only when the stored routing reads back), or choose every device again, whose
// first confirmed start replaces the stored routing.
QtObject {
    // The controller whose state this flow reads and changes.
    required property var controller

    // {"resumable", "choosable", "error"} while the engine reports the unfinished save, else null.
    function report() {
        const routing = controller.routing()
        return routing && Catalog.isObject(routing.interruptedWrite) ? routing.interruptedWrite : null
    }

    function keepSavedDevices() {
        if (report() === null || controller.routingResumeRequest !== 0 || !controller.mutationsNow())
            return
        controller.routingResumeError = ""
        controller.routingResumeRequest = controller.backend.command("routingResume", {})
    }

    function onResumeFinished(ok, error) {
        controller.routingResumeRequest = 0
        controller.routingResumeError = ok ? "" : (Catalog.text(error) || "无法保留已保存的设备")
        if (ok)
            controller.deviceError = ""
    }

    // Every role becomes a hand choice, so that the next start replaces all of them.
    function chooseDevicesAnew() {
        const unfinished = report()
        if (unfinished === null || unfinished.choosable !== true)
            return
        controller.choosingDevicesAnew = true
        controller.deviceError = ""
        controller.deviceSelectionIntent = { input: true, monitor: true, output: true }
        controller.deviceIntentSerial += 1
        controller.devicesDialogRequested()
    }

    // Once the engine no longer reports the unfinished save, neither action stays.
    function settle() {
        if (report() !== null)
            return
        controller.choosingDevicesAnew = false
        controller.routingResumeError = ""
    }
}
