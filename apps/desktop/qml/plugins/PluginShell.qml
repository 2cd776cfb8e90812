import QtQuick
import "../theme"
import "../components"

// The main window's plug-in dialogs: the VST3 browser, made on first use, and the "插件界面" notice
// for a plug-in window operation that failed while its editor was hidden.
Item {
    id: shell

    required property var host
    property var editorWindows: null
    readonly property var browser: browserLoader.item
    readonly property bool browserVisible: browser !== null && browser.visible

    function openBrowser(ownerType, ownerId) {
        browserLoader.active = true
        browser.ownerType = ownerType !== "" ? ownerType : "send"
        browser.ownerId = ownerId
        browser.open()
    }
    Loader {
        id: browserLoader
        active: false
        sourceComponent: FxPluginBrowser {
            host: shell.host
            onPluginAdded: (ownerType, ownerId, effectId) => shell.host.editEffect(ownerType, ownerId, effectId, false)
        }
    }
    NoticeDialog {
        id: notice
        objectName: "pluginWindowNotice"
        property string message: ""
        title: "插件界面"
        width: Math.min(440, shell.host.width - 32)
        closeText: "确定"
        Text { width: parent.width; text: notice.message; color: Theme.ink; wrapMode: Text.Wrap; textFormat: Text.PlainText }
    }
    Connections {
        target: shell.editorWindows
        function onNativeNotice(message) {
            if (!shell.host.visible)
                return
            notice.message = shell.host.userMessage(message)
            notice.open()
        }
    }
}
