import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import "../theme"
import "../components"
import "RecoveryAdvice.js" as Advice
import "Unavailable.js" as Unavailable
import "../components/StateRead.js" as StateRead

// Explains failures and disabled controls: the non-modal "operationRecoveryDialog" with a reason, the
// way out and the details, and the search for the control under a tap. It never acts on a fault.
Item {
    id: notices

    // The main window: its content item, its list of open dialogs and the optional workspace state
    // that the explanations read.
    required property var host
    property var operationAdvice: ({ reason: "", recovery: "", details: "" })
    property string operationContext: "general"
    signal audioSettingsRequested()
    signal pluginManagerRequested()
    readonly property bool restartRequired: (backend.audioSafety || {}).restartRequired === true

    function showRecovery(value, context) {
        // A file's own failure is explained as file work, wherever it was tapped.
        operationContext = Advice.isFileFailure(value) ? "file" : (context || "general")
        operationAdvice = Advice.reasonRecovery(value, operationContext)
        operationRecoveryDialog.open()
    }

    // What the explanations need to know of the window at the moment of a tap.
    function situation() {
        const safety = backend.audioSafety || {}
        const read = (name, fallback) => host[name] !== undefined ? host[name] : fallback
        return {
            connected: backend.connected,
            stateReady: read("currentStateReady", backend.stateReady),
            restartRequired: safety.restartRequired === true,
            audioPending: read("audioPending", backend.audioPending),
            faultLatched: safety.faultLatched === true,
            startupDeclarationReady: read("startupDeclarationReady", true),
            startupDeclarationHint: read("startupDeclarationHint", ""),
            pluginScanBusy: read("pluginScanBusy", false),
            inputOverlap: read("inputSourceOverlap", false),
            inputReuse: read("inputSourceReuse", false),
            inputNameBlank: read("inputNameBlank", false),
            mixNameBlank: read("mixDraftNameBlank", false),
            mixCount: read("mixCount", 0),
            addingMix: read("addingMix", false),
            exclusiveLowLatency: ((StateRead.member(backend, "sessionCapabilities") || {}).exclusiveLowLatency) === true,
            running: StateRead.member(backend, "running") === true,
            effectMovePending: read("effectMovePending", false),
            requestPending: read("workspaceRequestPending", false)
        }
    }

    function unavailableReason(control) {
        return Unavailable.unavailableReason(control, situation())
    }

    // The topmost control under `point` (in the coordinates of the window's content item): higher z
    // first, at equal z the later child; clipping items hide what lies outside them.
    function controlAtPoint(item, point) {
        if (!item || !item.visible || item.opacity <= 0)
            return null
        const local = item.mapFromItem(host.contentItem, point.x, point.y)
        const inside = local.x >= 0 && local.y >= 0 && local.x < item.width && local.y < item.height
        if (item.clip && !inside)
            return null
        const children = []
        for (let i = 0; i < item.children.length; ++i)
            children.push({ child: item.children[i], index: i })
        children.sort((a, b) => a.child.z !== b.child.z ? b.child.z - a.child.z : b.index - a.index)
        for (const entry of children) {
            const found = controlAtPoint(entry.child, point)
            if (found)
                return found
        }
        if (inside && (item instanceof T.Control || item instanceof T.TextField || item instanceof T.TextArea))
            return item
        return null
    }

    function insideOpenDialog(point) {
        const dialogs = host.effectShortcutDialogs || []
        for (const dialog of dialogs) {
            const frame = dialog && dialog.visible && dialog.contentItem ? dialog.contentItem.parent : null
            if (!frame)
                continue
            const local = frame.mapFromItem(host.contentItem, point.x, point.y)
            if (local.x >= 0 && local.y >= 0 && local.x < frame.width && local.y < frame.height)
                return true
        }
        return false
    }

    function explainUnavailableAt(parentItem, position, localDialog) {
        if (!parentItem)
            return
        const point = parentItem.mapToItem(host.contentItem, position.x, position.y)
        if (!localDialog && insideOpenDialog(point))
            return
        const control = controlAtPoint(T.Overlay.overlay, point) || controlAtPoint(host.contentItem, point)
        if (control && !control.enabled && control.explainWhenDisabled !== false)
            showRecovery(unavailableReason(control), Unavailable.controlContext(control))
    }

    NoticeDialog {
        id: operationRecoveryDialog
        objectName: "operationRecoveryDialog"
        title: "原因与恢复方式"
        modal: false
        width: Math.min(480, notices.host.width - 32)

        ColumnLayout {
            width: parent.width
            spacing: 10
            Text {
                objectName: "operationRecoveryReason"
                Layout.fillWidth: true
                text: notices.operationAdvice.reason
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.red
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textBody
                font.bold: true
            }
            Text {
                objectName: "operationRecoverySteps"
                Layout.fillWidth: true
                text: notices.operationAdvice.recovery
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textBody
            }
            Text {
                objectName: "operationRecoveryDetails"
                Layout.fillWidth: true
                visible: text !== ""
                text: notices.operationAdvice.details
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }

        footer: Item {
            implicitHeight: 58
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                // A restart-required fault is left only by restarting the engine.
                Action {
                    objectName: "operationRecoveryRestartEngine"
                    text: "重新启动音频引擎"
                    primary: true
                    visible: notices.restartRequired
                    enabled: backend.connected && backend.engineRestarting !== true
                    onClicked: {
                        operationRecoveryDialog.close()
                        backend.restartEngine()
                    }
                }
                Action {
                    objectName: "operationRecoverySettings"
                    text: "音频设置"
                    visible: !notices.restartRequired && (notices.operationContext === "audio" || notices.operationContext === "route")
                    onClicked: {
                        operationRecoveryDialog.close()
                        notices.audioSettingsRequested()
                    }
                }
                Action {
                    objectName: "operationRecoveryPlugins"
                    text: "插件管理"
                    visible: notices.operationContext === "plugin"
                    onClicked: {
                        operationRecoveryDialog.close()
                        notices.pluginManagerRequested()
                    }
                }
                Action {
                    objectName: "operationRecoveryClose"
                    text: "知道了"
                    primary: !notices.restartRequired
                    onClicked: operationRecoveryDialog.close()
                }
            }
        }
    }
}
