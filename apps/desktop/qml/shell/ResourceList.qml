import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "RecoveryAdvice.js" as Advice
import "../components/StateRead.js" as StateRead

// The engine's downloadable resources in the help section: state, size, mirror, install, remove and
// import per entry, and a cancel for the running operation. One request at a time; its refusal is
// shown under the list.
ColumnLayout {
    id: list
    spacing: 10

    property real pendingResourceRequest: 0
    property string resourceNotice: ""
    readonly property var resources: {
        const value = StateRead.member(backend, "resources")
        return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {}
    }
    readonly property bool busy: resources.busy === true
    readonly property var entries: Array.isArray(resources.resources) ? resources.resources.filter(e => e && typeof e.id === "string") : []

    function stateText(state) {
        return ({ missing: "未安装", downloading: "下载中", verifying: "校验中", installed: "已安装", failed: "失败", paused: "已暂停" })[state]
               || String(state === undefined ? "" : state)
    }
    function usable(entry) {
        return backend.connected && !busy && pendingResourceRequest === 0 && entry.inUse !== true
    }
    function request(op, args) {
        if (!backend.connected || pendingResourceRequest !== 0)
            return
        resourceNotice = ""
        const id = backend.command(op, args)
        if (id > 0)
            pendingResourceRequest = id
        else
            resourceNotice = backend.error
    }

    Connections {
        target: backend
        function onCommandFinished(id, op, ok, error, result) {
            if (Number(id) !== list.pendingResourceRequest)
                return
            list.pendingResourceRequest = 0
            if (!ok)
                list.resourceNotice = error
        }
    }

    Text {
        objectName: "resourceRoot"
        Layout.fillWidth: true
        visible: text !== ""
        text: typeof list.resources.root === "string" && list.resources.root !== "" ? "资源目录：" + list.resources.root : ""
        textFormat: Text.PlainText
        wrapMode: Text.WrapAnywhere
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }

    Repeater {
        model: list.entries
        ColumnLayout {
            id: entryBlock
            required property var modelData
            readonly property string resourceId: modelData.id
            readonly property bool installed: modelData.installed === true
            readonly property bool usable: list.usable(modelData)
            readonly property int mirrorCount: Math.max(0, Math.floor(Number(modelData.mirrorCount) || 0))
            Layout.fillWidth: true
            spacing: 6

            Text {
                objectName: "resourceTitle_" + entryBlock.resourceId
                Layout.fillWidth: true
                text: entryBlock.resourceId + " · " + (entryBlock.modelData.version || "")
                textFormat: Text.PlainText
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textBody
                font.bold: true
            }
            Text {
                objectName: "resourceState_" + entryBlock.resourceId
                Layout.fillWidth: true
                text: list.stateText(entryBlock.modelData.state)
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Text {
                objectName: "resourceProgress_" + entryBlock.resourceId
                Layout.fillWidth: true
                text: Number(entryBlock.modelData.received || 0).toLocaleString(Qt.locale(), "f", 0) + " / "
                      + Number(entryBlock.modelData.bytes || 0).toLocaleString(Qt.locale(), "f", 0) + " 字节 · "
                      + (entryBlock.modelData.license || "") + (entryBlock.modelData.inUse === true ? " · 使用中，暂不可修改" : "")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Controls.ComboBox {
                    id: mirror
                    objectName: "resourceMirror_" + entryBlock.resourceId
                    model: Array.from({ length: entryBlock.mirrorCount }, (_, i) => "镜像 " + (i + 1))
                    enabled: entryBlock.usable && !entryBlock.installed
                }
                Action {
                    objectName: "resourceInstall_" + entryBlock.resourceId
                    readonly property bool retry: entryBlock.modelData.state === "failed" || entryBlock.modelData.state === "paused"
                    text: retry ? "重试" : "安装"
                    enabled: entryBlock.usable && !entryBlock.installed && mirror.currentIndex >= 0 && entryBlock.mirrorCount > 0
                    onClicked: list.request(retry ? "resourceRetry" : "resourceInstall", { id: entryBlock.resourceId, mirror: mirror.currentIndex })
                }
                Action {
                    objectName: "resourceRemove_" + entryBlock.resourceId
                    text: "移除"
                    danger: true
                    enabled: entryBlock.usable && entryBlock.installed
                    onClicked: list.request("resourceRemove", { id: entryBlock.resourceId })
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Controls.TextField {
                    id: importPath
                    objectName: "resourceImportPath_" + entryBlock.resourceId
                    Layout.fillWidth: true
                    placeholderText: "本地资源文件的完整路径"
                    Accessible.name: "导入资源路径：" + entryBlock.resourceId
                }
                Action {
                    objectName: "resourceImport_" + entryBlock.resourceId
                    text: "导入"
                    enabled: entryBlock.usable && !entryBlock.installed && importPath.text.trim() !== ""
                    onClicked: list.request("resourceImport", { id: entryBlock.resourceId, path: importPath.text.trim() })
                }
            }
            Text {
                objectName: "resourceError_" + entryBlock.resourceId
                Layout.fillWidth: true
                visible: text !== ""
                text: typeof entryBlock.modelData.error === "string" && entryBlock.modelData.error !== ""
                      ? Advice.recoveryText(entryBlock.modelData.error, "storage") : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.red
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.stroke }
        }
    }

    Action {
        objectName: "resourceCancel"
        visible: list.busy
        text: "取消当前资源操作"
        enabled: backend.audioMutationsEnabled && list.busy && list.pendingResourceRequest === 0
        onClicked: list.request("resourceCancel", {})
    }
    Text {
        objectName: "resourceOperationError"
        Layout.fillWidth: true
        visible: text !== ""
        readonly property string raw: list.resourceNotice !== "" ? list.resourceNotice
                                                                 : (typeof list.resources.error === "string" ? list.resources.error : "")
        text: raw !== "" ? Advice.recoveryText(raw, "storage") : ""
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.red
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }
}
