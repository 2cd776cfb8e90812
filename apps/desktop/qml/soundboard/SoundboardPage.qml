import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "../components/StateRead.js" as StateRead

// The sound board page: the library as a grid of pads, with adding, stopping, the global shortcut
// switch and the restore of the supplied sounds above it. It keeps no sound data: everything comes
// from the Backend's library and state and goes back through its calls.
Item {
    id: page
    objectName: "soundboardPage"

    property var backend: null
    property var hotkeys: null
    // The main window: recovery texts.
    property var host: null

    readonly property var effects: backend && backend.effects ? backend.effects : []
    property var selectedEffectId: effects.length > 0 ? effects[0].id : null

    function stateMember(key) { return StateRead.member(backend, key) }
    function effectIndex(id) {
        for (let i = 0; i < effects.length; ++i) {
            if (effects[i].id === id)
                return i
        }
        return -1
    }
    function effectPreparation(id) {
        const index = effectIndex(id)
        if (index < 0)
            return { status: "unloaded" }
        const item = effects[index]
        const found = (stateMember("preparedEffects") || []).find(entry => entry.id === item.id && entry.path === item.path)
        return found ? found : { status: "unloaded" }
    }
    function prepareEffect(id) {
        const index = effectIndex(id)
        if (index >= 0)
            backend.prepareEffect(index)
    }
    function selectEffect(id) {
        selectedEffectId = id
        prepareEffect(id)
    }
    function effectPlaying(id, preview) {
        return (stateMember("activeEffects") || []).some(entry => entry.id === id && Boolean(entry.preview) === preview)
    }
    function shortcut(action) {
        const bindings = hotkeys ? hotkeys.bindings || [] : []
        const found = bindings.find(binding => binding.action === action)
        return found ? (found.displaySequence || found.sequence || "") : ""
    }
    function effectShortcutHint(pad) {
        const sequence = shortcut("effect" + pad.id)
        return sequence !== "" ? "全局 " + sequence : "未设置 · Alt+按键"
    }
    function openDetails(id) {
        detailsDialog.padId = id
        if (detailsDialog.visible)
            detailsDialog.refreshFields()
        else
            detailsDialog.open()
    }
    function recoveryText(value, context) {
        return host && typeof host.recoveryText === "function" ? host.recoveryText(value, context) : value
    }

    Connections {
        target: page.backend
        ignoreUnknownSignals: true
        function onEffectRemoved(id) {
            if (page.hotkeys)
                page.hotkeys.setBinding("effect" + id, "")
        }
    }

    Column {
        id: header
        width: parent.width
        spacing: 6
        Text {
            text: "音效"
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 28
            font.bold: true
        }
        Item { width: 1; height: 4 }
        Flow {
            width: parent.width
            spacing: 10
            Action {
                objectName: "addEffects"
                text: "＋ 添加音效"
                primary: true
                onClicked: page.backend.importEffects()
            }
            Text {
                height: 36
                verticalAlignment: Text.AlignVCenter
                text: "点击播放 · 拖动排序 · 右键管理 · 支持拖入文件"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
                font.bold: false
            }
            Action {
                objectName: "stopAllEffects"
                text: "停止全部"
                onClicked: page.backend.stopEffects()
            }
            Toggle {
                objectName: "localEffectShortcutsToggle"
                text: "全局音效快捷键"
                height: 36
                checked: page.hotkeys ? page.hotkeys.effectsEnabled === true : false
                onToggled: {
                    if (page.hotkeys)
                        page.hotkeys.effectsEnabled = checked
                }
            }
            Action {
                objectName: "restoreBuiltinEffects"
                text: "恢复内置音效"
                onClicked: restoreDialog.open()
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: "默认 Alt+1–9、Alt+0、Alt+-、Alt+=；其他音效可选未占用的 Alt+按键。"
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
            font.bold: false
        }
        Text {
            objectName: "soundboardPlaybackError"
            width: parent.width
            visible: text !== ""
            text: page.backend ? page.backend.effectPlaybackError : ""
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
        Text {
            objectName: "localEffectShortcutsError"
            width: parent.width
            readonly property string hotkeyError: page.hotkeys && page.hotkeys.error ? page.hotkeys.error : ""
            visible: text !== ""
            text: hotkeyError === "" ? "" : page.recoveryText(hotkeyError, "sound")
            wrapMode: Text.Wrap
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
    }

    SoundboardReorder {
        id: reorder
        ids: page.effects.map(item => item.id)
        columns: Math.max(1, Math.min(4, page.effects.length))
        cellWidth: (grid.width - (columns - 1) * spacing) / columns
        cellHeight: 86
        spacing: 8
        onMoveRequested: (fromId, toId) => {
            const from = page.effectIndex(fromId)
            const to = page.effectIndex(toId)
            if (from >= 0 && to >= 0)
                page.backend.moveEffect(from, to)
        }
    }

    Controls.ScrollView {
        id: scroll
        anchors.top: header.bottom
        anchors.topMargin: 14
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        contentWidth: availableWidth
        contentHeight: grid.height

        Item {
            id: grid
            objectName: "soundboardGrid"
            readonly property int columns: reorder.columns
            width: scroll.availableWidth
            height: Math.max(0, Math.ceil(page.effects.length / columns) * (reorder.cellHeight + reorder.spacing) - reorder.spacing)
            Repeater {
                model: page.effects
                SoundPad {
                    required property var modelData
                    required property int index
                    pad: modelData
                    padIndex: index
                    board: page
                    reorderHost: reorder
                    gridItem: grid
                    x: (index % grid.columns) * (reorder.cellWidth + reorder.spacing)
                    y: Math.floor(index / grid.columns) * (reorder.cellHeight + reorder.spacing)
                    width: reorder.cellWidth
                    height: reorder.cellHeight
                }
            }
        }
    }
    DropArea {
        objectName: "soundboardDropArea"
        anchors.fill: scroll
        keys: ["text/uri-list"]
        onDropped: drop => {
            if (drop.hasUrls) {
                page.backend.addEffects(drop.urls)
                drop.acceptProposedAction()
            }
        }
    }

    EffectDetailsDialog {
        id: detailsDialog
        board: page
    }
    RestoreBuiltinEffectsDialog {
        id: restoreDialog
        backend: page.backend
        host: page
    }
}
