import QtQuick
import QtQuick.Layouts
import "../theme"
import "../components"

// Tells the user once per event that the engine moved to another device by itself, or that no usable
// device was found. A switch only clears the device error line; an unavailable device opens
// "audioAutoSwitchDialog".
Item {
    id: notice

    // The main window and its audio start controller.
    required property var host
    required property var controller
    property string lastAudioSwitchNotice: ""
    property string audioSwitchNoticeText: ""
    property string audioSwitchNoticeStatus: ""
    signal audioSettingsRequested()

    function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
    function text(value) { return typeof value === "string" ? value : "" }

    // The event to tell about: the engine's latest automatic decision, else a start-up routing the
    // engine could not resolve by itself. Null when there is nothing to tell.
    function pendingEvent(instance) {
        const event = controller.v("deviceAutoSwitch", {})
        const switchEvent = isObject(event) ? event : {}
        const sequence = Number(switchEvent.sequence) || 0
        const status = text(switchEvent.status)
        if (sequence > 0 && (status === "switched" || status === "unavailable") && text(switchEvent.message) !== "")
            return { key: instance + ":" + sequence, status: status, message: switchEvent.message,
                     inputName: switchEvent.inputName, outputName: switchEvent.outputName }
        const routing = controller.v("startupRouting", {})
        const resolved = isObject(routing) && isObject(routing.autoResolved) ? routing.autoResolved : null
        if (!controller.deviceDiscoveryReady || !resolved || routing.valid !== true || resolved.resolved !== false
                || text(resolved.message) === "")
            return null
        return { key: instance + ":unavailable:" + routing.revision + ":" + resolved.message, status: "unavailable",
                 message: resolved.message }
    }

    function showAudioSwitchNotice() {
        if (!controller.currentStateReady || host.compactMode || !host.visible)
            return
        const safety = backend.audioSafety || {}
        const instance = safety.engineInstance === undefined || safety.engineInstance === null ? "" : String(safety.engineInstance)
        if (instance === "")
            return
        const event = pendingEvent(instance)
        if (!event || event.key === lastAudioSwitchNotice)
            return
        lastAudioSwitchNotice = event.key
        const details = []
        if (text(event.inputName) !== "")
            details.push("输入：" + event.inputName)
        if (text(event.outputName) !== "")
            details.push("监听：" + event.outputName)
        audioSwitchNoticeText = event.message + (details.length > 0 ? "\n" + details.join("\n") : "")
        audioSwitchNoticeStatus = event.status
        if (event.status === "switched")
            controller.deviceError = ""
        else
            audioAutoSwitchDialog.open()
    }

    Connections {
        target: backend
        function onStateChanged() { Qt.callLater(notice.showAudioSwitchNotice) }
    }
    Connections {
        target: notice.host
        function onVisibleChanged() { if (notice.host.visible) Qt.callLater(notice.showAudioSwitchNotice) }
        function onCompactModeChanged() { if (!notice.host.compactMode) Qt.callLater(notice.showAudioSwitchNotice) }
    }

    NoticeDialog {
        id: audioAutoSwitchDialog
        objectName: "audioAutoSwitchDialog"
        modal: false
        title: notice.audioSwitchNoticeStatus === "switched" ? "音频设备已自动切换" : "音频设备暂不可用"
        width: Math.min(440, notice.host.width - 32)

        Text {
            objectName: "audioAutoSwitchMessage"
            width: parent.width
            text: notice.audioSwitchNoticeText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            lineHeight: 1.12
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }

        footer: Item {
            implicitHeight: 58
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Action {
                    objectName: "audioAutoSwitchSettings"
                    text: "音频设置"
                    visible: notice.audioSwitchNoticeStatus === "unavailable"
                    onClicked: {
                        audioAutoSwitchDialog.close()
                        notice.audioSettingsRequested()
                    }
                }
                Action {
                    objectName: "audioAutoSwitchAcknowledge"
                    text: "知道了"
                    primary: true
                    onClicked: audioAutoSwitchDialog.close()
                }
            }
        }
    }
}
