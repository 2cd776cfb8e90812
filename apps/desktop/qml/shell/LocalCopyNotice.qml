import QtQuick
import "../theme"

// The mix page's line about sound the user may hear twice: the physical monitor's system volume,
// the system default output feeding the live input, or a local copy of the monitor. The copy
// messages take turns: a new one shows at once when nothing shows, else waits as the single pending
// message, and each stays for `rotationMs`.
Text {
    id: notice
    objectName: "localCopyMonitorWarning"

    // The audio start controller: platform, state and the monitor facts.
    property var controller: null
    property string shownCopyMessage: ""
    property string pendingCopyMessage: ""
    readonly property int rotationMs: 10000

    readonly property bool windows: controller !== null && controller.windows
    readonly property string monitorHint: windows ? controller.physicalMonitorHint() : ""
    readonly property bool liveDefaultConflict: windows && controller.windowsLiveDefaultConflict
    readonly property bool copyConditions: windows && controller.currentStateReady && controller.running
                                           && monitorHint === "" && !liveDefaultConflict
    readonly property string copyMessage: {
        if (!copyConditions)
            return ""
        if (controller.v("monitorSafety.localCopyOmitted", false) === true)
            return "已跳过重复监听。直出的系统或应用声音，请在 Windows 调节本地音量。"
        if (controller.v("monitorSafety.copyWarning", false) === true)
            return "本地原声与 Zolv 监听可能叠加，造成双声。"
        return ""
    }

    function offer(message) {
        if (!copyConditions) {
            shownCopyMessage = ""
            pendingCopyMessage = ""
            rotation.stop()
            return
        }
        if (message === "")
            return
        if (shownCopyMessage === "") {
            shownCopyMessage = message
            rotation.restart()
        } else {
            pendingCopyMessage = message
        }
    }
    function rotate() {
        shownCopyMessage = pendingCopyMessage
        pendingCopyMessage = ""
        if (shownCopyMessage !== "")
            rotation.restart()
        else
            rotation.stop()
    }
    onCopyMessageChanged: offer(copyMessage)
    onCopyConditionsChanged: offer(copyMessage)

    property Timer rotation: Timer {
        objectName: "localCopyRotation"
        interval: notice.rotationMs
        onTriggered: notice.rotate()
    }

    text: monitorHint !== "" ? monitorHint
          : liveDefaultConflict ? "Windows 正将原声直接送到直播输入，可能和直播混音叠加。"
          : shownCopyMessage
    visible: text !== ""
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    color: Theme.light ? "#986200" : "#e5b45b"
    font.family: Theme.fontFamily
    font.pixelSize: 12
}
