import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"
import "../components/StateRead.js" as StateRead

// The safety row at the foot of the mix page: emergency mute, microphone, preview and the mini window.
RowLayout {
    id: safety
    objectName: "safetyControls"
    required property var host
    readonly property bool narrow: host.width < 1100
    readonly property var audioSafety: backend.audioSafety || {}
    readonly property bool outputMuted: StateRead.member(backend, "outputMuted") === true || audioSafety.userPanic === true
    readonly property bool micMuted: StateRead.member(backend, "micMuted") === true
    readonly property var previewSelection: StateRead.member(backend, "previewSelection") || {}
    readonly property bool independentPreview: ((StateRead.member(backend, "sessionCapabilities") || {}).independentPreview) === true
    height: 60
    spacing: narrow ? 8 : 8.5
    // What the program and its engine cost the machine; null where nobody measures it.
    readonly property var resourceUsage: typeof processUsage !== "undefined" && processUsage ? processUsage : null
    readonly property bool usageAvailable: resourceUsage !== null && resourceUsage.available === true

    Rectangle {
        id: resourceCard
        objectName: "resourceUsageCard"
        Layout.preferredWidth: safety.narrow ? 118 : 240
        Layout.preferredHeight: 60
        radius: 4
        color: cardHover.hovered ? Theme.cardHover : Theme.surface
        Accessible.name: "Zolv 资源占用"
        HoverHandler { id: cardHover }
        Hint {
            visible: cardHover.hovered
            text: "Zolv 面板与音频引擎；内存为物理内存占比"
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            x: 10
            spacing: 6
            ResourceGauge {
                objectName: "cpuUsageGauge"
                label: "CPU"
                available: safety.usageAvailable
                value: safety.usageAvailable ? Number(safety.resourceUsage.cpuPercent) || 0 : 0
                barWidth: Math.max(12, resourceCard.width - 20 - 25 - 36 - 8)
            }
            ResourceGauge {
                objectName: "memoryUsageGauge"
                label: "内存"
                available: safety.usageAvailable
                value: safety.usageAvailable ? Number(safety.resourceUsage.memoryPercent) || 0 : 0
                barWidth: Math.max(12, resourceCard.width - 20 - 25 - 36 - 8)
            }
        }
    }
    FooterAction {
        objectName: "emergencyMute"
        narrow: safety.narrow
        Layout.preferredWidth: safety.narrow ? 100 : 336
        Layout.fillWidth: true
        Layout.minimumWidth: 60
        symbol: "speaker"
        text: safety.outputMuted ? "恢复" : "静音"
        description: "一键静音所有输出"
        shortcutText: safety.host.shortcut("panic")
        warning: safety.outputMuted
        enabled: backend.connected
        onClicked: safety.host.toggleOutputMute()
    }
    FooterAction {
        objectName: "microphoneMute"
        narrow: safety.narrow
        Layout.preferredWidth: safety.narrow ? 100 : 333
        Layout.fillWidth: true
        Layout.minimumWidth: 60
        symbol: "microphone"
        text: StateRead.member(backend, "micRecoveryPending") === true ? "麦克风 · 恢复中" : "麦克风"
        description: "快速开关麦克风"
        shortcutText: safety.host.shortcut("micMute")
        warning: safety.micMuted
        enabled: backend.audioMutationsEnabled
        onClicked: backend.setValue("micMuted", !safety.micMuted)
    }
    FooterAction {
        objectName: "previewToggle"
        narrow: safety.narrow
        Layout.preferredWidth: safety.narrow ? 100 : 343
        Layout.fillWidth: true
        Layout.minimumWidth: 60
        symbol: "headphones"
        text: "监听"
        description: "开关本机监听"
        shortcutText: safety.host.shortcut("previewToggle")
        warning: safety.previewSelection.muted === true
        selected: !warning
        enabled: safety.independentPreview
        onClicked: safety.host.togglePreview()
    }
    FooterAction {
        objectName: "miniWindowButton"
        narrow: safety.narrow
        Layout.preferredWidth: safety.narrow ? 100 : 346
        Layout.fillWidth: true
        Layout.minimumWidth: 60
        symbol: "mini"
        text: "迷你控制条"
        description: "悬浮控制条"
        shortcutText: safety.host.shortcut("floating")
        onClicked: safety.host.compactMode = true
    }
}
