import QtQuick
import "../workspace"

// The settings and the devices dialog. Each is made when it is first opened: together they hold
// more items than the rest of the window, and most runs of it open neither. Once made, a dialog
// stays, so a later opening shows the same one.
Item {
    id: dialogs

    property var controller: null
    property var previewSelection: null
    property var workspaceSettings: null
    property bool nodeViewAvailable: true
    property string nodeViewUnavailableReason: ""
    // Each dialog, or null until it is first opened.
    readonly property var devicesDialog: devicesLoader.item
    readonly property var settingsDialog: settingsLoader.item

    signal compactRequested()

    // The dialog, made on the first call.
    function madeDevices() {
        devicesLoader.active = true
        return devicesLoader.item
    }
    function madeSettings() {
        settingsLoader.active = true
        return settingsLoader.item
    }
    function openDevices() { madeDevices().open() }
    function openSettings() { madeSettings().open() }
    // Closing one that was never made has nothing to do.
    function closeDevices() {
        if (devicesDialog)
            devicesDialog.close()
    }
    function closeSettings() {
        if (settingsDialog)
            settingsDialog.close()
    }

    Loader {
        id: devicesLoader
        active: false
        sourceComponent: DevicesDialog {
            controller: dialogs.controller
            previewRequestPending: dialogs.previewSelection ? dialogs.previewSelection.requestPending : false
            onPreviewSelectionRequested: (endpointId, left, mixId) => dialogs.previewSelection.selectPreview(endpointId, left, mixId)
        }
    }
    Loader {
        id: settingsLoader
        active: false
        sourceComponent: SettingsDialog {
            workspaceSettings: dialogs.workspaceSettings
            nodeViewAvailable: dialogs.nodeViewAvailable
            nodeViewUnavailableReason: dialogs.nodeViewUnavailableReason
            onCompactRequested: dialogs.compactRequested()
            // The devices dialog takes the place of the settings.
            onAudioSettingsRequested: {
                dialogs.closeSettings()
                dialogs.openDevices()
            }
        }
    }
}
