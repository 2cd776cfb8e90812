import QtQuick
import "../theme"
import "../components"

// The online-update button: checks for a release, or, once one is found, downloads and installs it.
// Without an updater it reads "在线更新" and stays disabled.
Action {
    id: action
    property var controller: null
    readonly property bool updateAvailable: controller !== null && controller.updateAvailable
    readonly property int percent: controller === null ? 0 : Math.round(Math.max(0, Math.min(1, controller.progress)) * 100)

    enabled: controller !== null && !controller.busy && controller.phase !== "ready"
    success: updateAvailable
    text: {
        if (controller === null)
            return "在线更新"
        switch (controller.phase) {
        case "checking": return "检查中…"
        case "downloading": return "下载中 " + percent + "%"
        case "ready": return "准备安装…"
        case "verifying": return "校验中…"
        }
        return updateAvailable ? "立即更新" : "在线更新"
    }
    onClicked: {
        if (updateAvailable)
            controller.downloadAndInstall()
        else
            controller.check(true)
    }
    background: Rectangle {
        radius: action.cornerRadius
        color: action.updateAvailable ? (action.down ? "#066440" : "#087a50") : action.backgroundColor()
    }
}
