import QtQuick
import QtQuick.Window
import "../../theme"

// A voice-chain dialog of one "voice" effect in a window of its own, as the effect editor window
// set shows it: non-modal, closed by Escape, and closed when its effect or the main window goes.
// Its request for the other dialog of the chain is handed to the set, which swaps the windows.
Window {
    id: window

    required property var host
    property var inspectionManager: null
    property string ownerType: "channel"
    property string ownerId: ""
    property string effectId: ""
    property bool equalizer: false
    property int cascadeOffset: 0
    readonly property string effectType: "voice"
    readonly property bool editorInUse: visible
    readonly property var dialog: dialogLoader.item
    signal swapRequested()

    flags: Qt.Dialog
    modality: Qt.NonModal
    transientParent: host
    visible: false
    color: Theme.bg
    title: dialog ? dialog.titleText : ""
    width: equalizer ? 812 : 752
    height: Math.min(Screen.desktopAvailableHeight - 16, Math.max(252, (dialog ? dialog.implicitHeight : 420) + 32))

    function open() {
        show()
        raise()
        requestActivate()
        if (dialog)
            dialog.open()
    }
    onClosing: if (dialog) dialog.close()
    onVisibleChanged: if (visible && host) { x = host.x + Math.max(16, (host.width - width) / 2) + cascadeOffset; y = host.y + 40 + cascadeOffset }

    Loader {
        id: dialogLoader
        sourceComponent: window.equalizer ? equalizerDialog : chainDialog
    }
    Component {
        id: chainDialog
        ProcessingDialog {
            host: window.host
            inspectionManager: window.inspectionManager
            ownerType: window.ownerType
            ownerId: window.ownerId
            effectId: window.effectId
            effectKey: "gate"
            parent: window.contentItem
            bounds: window.contentItem
            modal: false
            onClosed: window.close()
            onEqualizerRequested: window.swapRequested()
        }
    }
    Component {
        id: equalizerDialog
        EqualizerDialog {
            host: window.host
            inspectionManager: window.inspectionManager
            ownerType: window.ownerType
            ownerId: window.ownerId
            effectId: window.effectId
            parent: window.contentItem
            bounds: window.contentItem
            modal: false
            onClosed: window.close()
            onChainRequested: window.swapRequested()
        }
    }
    // A vanished effect or a hidden main window closes the window (on the next turn, once the
    // state push has settled).
    readonly property bool effectThere: !!dialog && dialog.context.effect !== null
    onEffectThereChanged: if (!effectThere) Qt.callLater(() => { if (!window.effectThere && window.visible) window.close() })
    Connections {
        target: window.host
        ignoreUnknownSignals: true
        function onVisibleChanged() { if (!window.host.visible) window.close() }
    }
}
