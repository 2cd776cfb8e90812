import QtQuick
import QtQuick.Window
import "../theme"
import "../components"
import "../workspace/Levels.js" as Levels
import "MiniControls.js" as MiniControls

// The always-on-top mini console of compact mode. It opens where it was last left, pulled back
// onto the screen (40 pixels stay free at the bottom for the task bar).
Window {
    id: miniWindow
    objectName: "miniConsole"
    property var workspaceSettings
    property bool outputMuted: false
    property bool userPanic: false
    // The audio start controller (state access, device lists, edits) and the routing controller
    // (channels in card order, sources) of the main window.
    property var controller: null
    property var routing: null
    // The bound key sequence of a shortcut action, or empty.
    property var shortcutOf: function (action) { return "" }
    signal panelRequested()
    signal panicRequested()

    readonly property bool mutationsEnabled: controller !== null && controller.audioMutationsEnabled
    readonly property var sourceMeters: controller ? controller.v("sessionMeters.sources", {}) || {} : ({})
    readonly property var microphone: controller && routing
        ? MiniControls.microphoneChannel(routing.channels, routing.sources, controller.confirmedInputBindings,
                                         controller.inputs, sourceMeters)
        : null
    readonly property bool microphoneMuted: controller !== null && controller.v("micMuted", false) === true
    readonly property real microphoneVolume: microphone ? Levels.volumeValue(microphone.gainDb === undefined ? 0 : microphone.gainDb) : 0.8
    readonly property var preview: controller ? controller.v("previewSelection", {}) || {} : ({})
    readonly property bool previewBlocked: controller !== null && controller.v("monitorSafety.previewBlocked", false) === true
    readonly property bool previewMuted: preview.muted === true
    readonly property string previewMixId: typeof preview.mixId === "string" && preview.mixId !== "" ? preview.mixId : "mix-monitor"
    readonly property bool independentPreview: controller !== null && controller.v("sessionCapabilities.independentPreview", false) === true

    // The same commands the main window sends for these controls.
    function toggleMicrophoneMute() { controller.set("micMuted", !microphoneMuted) }
    function commitMicrophoneGain(value) {
        if (microphone)
            controller.edit("channel.update", { id: microphone.id, patch: { gainDb: Levels.volumeDb(value) } })
    }
    function toggleMonitorMute() {
        if (mutationsEnabled && independentPreview)
            controller.backend.command("previewMute", { muted: !previewMuted })
    }
    function commitMonitorGain(value) { controller.backend.command("previewGain", { gainDb: Levels.volumeDb(value) }) }

    readonly property int barWidth: Math.min(Math.ceil(bar.implicitWidth + 12), Screen.desktopAvailableWidth)
    width: barWidth
    minimumWidth: barWidth
    maximumWidth: barWidth
    height: 48
    minimumHeight: 48
    maximumHeight: 48
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    visible: false
    title: "Zolv"

    function clampedX(value) {
        return Math.max(screen.virtualX, Math.min(screen.virtualX + screen.width - width, value))
    }
    function clampedY(value) {
        return Math.max(screen.virtualY, Math.min(screen.virtualY + screen.height - height - 40, value))
    }
    function placeFromSettings() {
        x = clampedX(workspaceSettings.floatingX)
        y = clampedY(workspaceSettings.floatingY)
    }
    // Placed before it shows, so the platform maps it where it belongs.
    function open() {
        placeFromSettings()
        show()
    }
    onXChanged: if (visible) workspaceSettings.floatingX = x
    onYChanged: if (visible) workspaceSettings.floatingY = y
    // Closing the console through the system returns to the main window instead.
    onClosing: close => {
        close.accepted = false
        miniWindow.panelRequested()
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.bg
        border.width: 1
        border.color: Theme.windowOutline
        DragHandler {
            target: null
            onActiveChanged: if (active) miniWindow.startSystemMove()
        }
    }
    // A card of the mini console: quiet, red while it warns, the fader's position as fill while pressed.
    component MiniCard: Rectangle {
        property bool warning: false
        property real fillFraction: -1
        radius: 8
        height: 36
        clip: true
        color: warning ? Theme.warningSurface : Theme.surface
        Rectangle {
            objectName: parent.objectName + "VolumeFill"
            visible: parent.fillFraction >= 0
            width: parent.width * Math.max(0, Math.min(1, parent.fillFraction))
            height: parent.height
            radius: parent.radius
            color: parent.warning ? Theme.warningHover : Theme.cardFill
            opacity: 0.35
        }
    }

    Row {
        id: bar
        x: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Image {
            objectName: "miniBrandMark"
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            source: "qrc:/assets/zolv-mini-mark.png"
            sourceSize: Qt.size(256, 256)
            smooth: true
            mipmap: true
            Accessible.name: "Zolv"
        }
        MiniAction {
            objectName: "miniAction_panic"
            actionKey: "panic"
            iconName: "speaker"
            shortcutAction: "panic"
            shortcutText: miniWindow.shortcutOf("panic")
            warning: miniWindow.outputMuted
            text: miniWindow.outputMuted ? "恢复" : "静音"
            Accessible.name: miniWindow.userPanic ? "解除紧急静音" : miniWindow.outputMuted ? "恢复输出" : "静音所有输出"
            enabled: backend.connected
            onClicked: miniWindow.panicRequested()
        }
        MiniCard {
            objectName: "miniMicrophoneCard"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(200, micButton.implicitWidth + 94)
            warning: miniWindow.microphoneMuted || (miniWindow.microphone !== null
                     && (miniWindow.microphone.muted === true || miniWindow.microphoneVolume <= 0))
            fillFraction: micGain.pressed ? micGain.position : -1
            Row {
                anchors.fill: parent
                anchors.rightMargin: 6
                spacing: 4
                MiniAction {
                    id: micButton
                    objectName: "miniAction_mic"
                    anchors.verticalCenter: parent.verticalCenter
                    actionKey: "mic"
                    iconName: "microphone"
                    shortcutAction: "micMute"
                    shortcutText: miniWindow.shortcutOf("micMute")
                    warning: miniWindow.microphoneMuted
                    text: miniWindow.controller && miniWindow.controller.v("micRecoveryPending", false) === true ? "恢复中"
                          : miniWindow.microphone ? String(miniWindow.microphone.name || "") : "无可用麦克风"
                    enabled: miniWindow.mutationsEnabled
                    onClicked: miniWindow.toggleMicrophoneMute()
                }
                Fader {
                    id: micGain
                    objectName: "miniMicrophoneGain"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(64, parent.width - micButton.width - parent.spacing)
                    height: 26
                    tint: Theme.volumeColor
                    commitOnRelease: true
                    levelMeter: true
                    meterValues: MiniControls.channelInputPeaks(miniWindow.microphone, miniWindow.sourceMeters)
                    meterFrame: miniWindow.controller ? miniWindow.controller.v("sessionMeters.frame", 0) : 0
                    stateValue: miniWindow.microphoneVolume
                    contextKey: "miniMicrophoneGain:" + (miniWindow.microphone ? miniWindow.microphone.id : "")
                    enabled: miniWindow.mutationsEnabled && miniWindow.microphone !== null
                    Accessible.name: "麦克风音量"
                    onEdited: next => miniWindow.commitMicrophoneGain(next)
                }
            }
        }
        MiniCard {
            objectName: "miniMix_mix-monitor"
            anchors.verticalCenter: parent.verticalCenter
            width: 190
            warning: miniWindow.previewMuted || miniWindow.previewBlocked
            fillFraction: monitorGain.pressed ? monitorGain.position : -1
            Row {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 6
                spacing: 4
                IconButton {
                    id: monitorMute
                    objectName: "miniMix_mix-monitorMute"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 23
                    height: 26
                    symbol: "headphones"
                    silenced: miniWindow.previewMuted || miniWindow.previewBlocked
                    tint: silenced ? Theme.red : Theme.ink
                    text: miniWindow.previewMuted ? "取消输出静音" : "静音输出"
                    Accessible.description: miniWindow.previewBlocked ? String(miniWindow.controller.v("monitorSafety.reason", "")) : ""
                    // Without an independent preview the mute would send nothing: shown disabled instead.
                    enabled: miniWindow.mutationsEnabled && miniWindow.independentPreview
                    disabledReason: miniWindow.independentPreview ? "" : "当前会话不支持单独静音监听。"
                    onClicked: miniWindow.toggleMonitorMute()
                }
                Text {
                    id: monitorLabel
                    objectName: "miniHeadphoneLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "监听"
                    color: Theme.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textSmall
                    font.bold: true
                    HoverHandler { id: labelHover }
                }
                Fader {
                    id: monitorGain
                    objectName: "miniMix_mix-monitorGain"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(64, parent.width - monitorMute.width - monitorLabel.width - 2 * parent.spacing)
                    height: 26
                    tint: Theme.volumeColor
                    commitOnRelease: true
                    levelMeter: true
                    meterValues: {
                        const mix = miniWindow.controller ? miniWindow.controller.v("sessionMeters.mixes", {}) || {} : {}
                        const entry = mix[miniWindow.previewMixId]
                        return entry && Array.isArray(entry.peak) ? entry.peak : [0, 0]
                    }
                    meterFrame: miniWindow.controller ? miniWindow.controller.v("sessionMeters.frame", 0) : 0
                    stateValue: Levels.volumeValue(miniWindow.preview.gainDb)
                    contextKey: "miniMonitorGain"
                    enabled: miniWindow.mutationsEnabled
                    Accessible.name: "监听音量"
                    onEdited: next => miniWindow.commitMonitorGain(next)
                }
            }
            MiniHint {
                objectName: "miniMonitorShortcutHint"
                anchorItem: monitorMute.hovered ? monitorMute : monitorLabel
                hovered: monitorMute.hovered || labelHover.hovered
                text: "监听 · " + (miniWindow.shortcutOf("previewToggle") || "未设置快捷键")
                backgroundColor: Theme.raised
                textColor: Theme.ink
                fontFamily: Theme.fontFamily
                textSize: Theme.textSmall
            }
        }
        MiniAction {
            objectName: "miniAction_main"
            actionKey: "main"
            iconName: "home"
            shortcutAction: "floating"
            shortcutText: miniWindow.shortcutOf("floating")
            text: "面板"
            onClicked: miniWindow.panelRequested()
        }
    }
}
