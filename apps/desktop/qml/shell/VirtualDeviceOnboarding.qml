import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "../components/StateRead.js" as StateRead

// The one offer per run to make Zolv's virtual devices. On Linux the device-control program makes
// them on the user's sound server; the Windows edition from the Store installs its driver instead.
Item {
    id: onboarding

    // The main window and its audio start controller.
    required property var host
    required property var controller
    property bool storeVbCablePromptShown: false
    property bool vbCableNameNormalizationAttempted: false
    readonly property bool windows: host.platformOs === "windows"

    function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
    readonly property var devices: isObject(StateRead.member(backend, "devices")) ? StateRead.member(backend, "devices") : ({})
    // Zolv's virtual output is listed: on Windows the cable with the recording endpoint that records
    // it, on the sound server the engine's own virtual endpoint slots (the server's other null sinks
    // are virtual endpoints too, but not Zolv's).
    function zolvVirtualOutput(device) {
        if (!isObject(device) || device.virtual !== true)
            return false
        if (!windows)
            return typeof device.id === "string" && device.id.startsWith("zolv-endpoint:")
        return typeof device.recordingEndpointNativeId === "string" && device.recordingEndpointNativeId !== ""
    }
    readonly property bool hasVbCableDriver: Array.isArray(devices.outputs) && devices.outputs.some(zolvVirtualOutput)
    readonly property bool offerAllowed: windows
        ? backend.distributionChannel === "microsoft-store"
        : isObject(StateRead.member(backend, "audioHost")) && StateRead.member(backend, "audioHost").kind === "soundServer" && backend.hasDeviceControlProgram()

    readonly property string phase: backend.vbCableDownloadState
    readonly property bool installing: phase === "preparing" || phase === "installing"
    readonly property bool busy: phase === "downloading" || installing
    readonly property bool installed: phase === "installed"
    readonly property bool restartNeeded: phase === "restart-needed"

    function checkStoreVbCableOnboarding() {
        if (!backend.connected || !backend.stateReady || !controller.deviceDiscoveryReady)
            return
        if (!Array.isArray(devices.inputs) || !Array.isArray(devices.outputs))
            return
        if (hasVbCableDriver) {
            if (!vbCableNameNormalizationAttempted) {
                vbCableNameNormalizationAttempted = true
                if (backend.renameVbCableEndpointNames())
                    backend.command("devices", {})
            }
            return
        }
        if (!storeVbCablePromptShown && offerAllowed) {
            storeVbCablePromptShown = true
            storeVbCableOnboarding.open()
        }
    }

    Connections {
        target: backend
        function onStateChanged() { Qt.callLater(onboarding.checkStoreVbCableOnboarding) }
    }
    Connections {
        target: onboarding.controller
        function onDeviceDiscoveryReadyChanged() { Qt.callLater(onboarding.checkStoreVbCableOnboarding) }
        function onDeviceCatalogChanged() { Qt.callLater(onboarding.checkStoreVbCableOnboarding) }
    }

    function statusText() {
        if (phase === "downloading")
            return "正在下载 VB-CABLE：%1%".arg(backend.vbCableDownloadProgress)
        if (phase === "preparing")
            return "正在准备已校验的驱动文件…"
        if (phase === "installing")
            return windows ? "正在安装并验证 Zolv 音频设备，请确认系统授权。" : "正在创建并验证 Zolv 音频设备…"
        if (restartNeeded)
            return windows ? "驱动已安装。请重启 Windows 完成设备设置。" : "设备已创建。请重新登录后完成设备设置。"
        if (installed)
            return hasVbCableDriver ? "虚拟声卡已就绪。" : (windows ? "安装已完成，正在检测 Zolv 音频设备…" : "已创建，正在检测 Zolv 音频设备…")
        return ""
    }

    NoticeDialog {
        id: storeVbCableOnboarding
        objectName: "storeVbCableOnboarding"
        title: onboarding.windows ? "需要安装 VB-CABLE 虚拟声卡" : "需要创建 Zolv 虚拟声卡"
        width: Math.min(540, onboarding.host.width - 32)
        closeEnabled: !onboarding.busy
        closePolicy: onboarding.busy ? Controls.Popup.NoAutoClose : Controls.Popup.CloseOnEscape

        Column {
            width: parent.width
            spacing: 12
            Text {
                objectName: "storeVbCableOnboardingText"
                width: parent.width
                text: onboarding.windows
                      ? "Zolv 的虚拟麦克风需要 VB-CABLE。点击下方按钮，Zolv 会从 VB-Audio 下载原版驱动并安装。Windows 请求授权时请选择「是」。"
                      : "Zolv 的虚拟麦克风需要声音服务器上的 Zolv 虚拟设备。点击下方按钮，Zolv 会在 PulseAudio／PipeWire 上创建它们，无需管理员授权。"
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                lineHeight: 1.12
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textBody
            }
            Controls.ProgressBar {
                objectName: "storeVbCableDownloadProgress"
                width: parent.width
                visible: onboarding.busy || onboarding.installed
                indeterminate: onboarding.installing
                from: 0
                to: 100
                value: backend.vbCableDownloadProgress
            }
            Text {
                objectName: "storeVbCableDownloadStatus"
                width: parent.width
                visible: text !== ""
                text: onboarding.statusText()
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.light ? "#986200" : "#e5b45b"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Text {
                objectName: "storeVbCableDownloadError"
                width: parent.width
                visible: text !== ""
                text: backend.vbCableDownloadError
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.light ? "#c42b1c" : "#ff453a"
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
        }

        footer: Item {
            implicitHeight: 58
            Action {
                objectName: "storeVbCableDownloadButton"
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                visible: !onboarding.busy
                primary: true
                text: onboarding.installed || onboarding.restartNeeded ? "完成"
                      : onboarding.phase === "error" ? "重试"
                      : onboarding.windows ? "下载并安装 VB-CABLE" : "创建 Zolv 虚拟声卡"
                onClicked: {
                    if (onboarding.installed || onboarding.restartNeeded)
                        storeVbCableOnboarding.close()
                    else
                        backend.downloadVbCableDriver()
                }
            }
        }
    }
}
