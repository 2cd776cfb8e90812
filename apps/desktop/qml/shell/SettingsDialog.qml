import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// The settings: general preferences, shortcuts and help. It always opens on the general section.
AppDialog {
    id: dialog
    objectName: "settingsDialog"
    title: "设置"
    property var workspaceSettings
    // Whether the node view exists in this build, and what the user is told while it does not.
    property bool nodeViewAvailable: true
    property string nodeViewUnavailableReason: ""
    property int section: 0
    readonly property bool hasHotkeys: typeof hotkeys !== "undefined" && hotkeys !== null
    // The five fixed actions first, then one row per sound effect, then any other binding.
    readonly property var shortcutRows: {
        if (!hasHotkeys)
            return []
        const fixed = ["panic", "micMute", "previewToggle", "floating", "audioToggle"]
        const hidden = ["show", "effectsStop", "audioStop"]
        const all = hotkeys.bindings || []
        const rows = []
        for (const action of fixed) {
            const found = all.find(binding => binding.action === action)
            if (found)
                rows.push(found)
        }
        for (const effect of backend.effects || []) {
            const found = all.find(binding => binding.action === "effect" + effect.id)
            if (found)
                rows.push(Object.assign({}, found, { title: effect.title || found.title }))
        }
        for (const binding of all) {
            const action = binding.action
            if (fixed.indexOf(action) < 0 && hidden.indexOf(action) < 0 && !/^effect\d+$/.test(action)
                    && action.indexOf("scene:") !== 0 && action.indexOf("preset:") !== 0)
                rows.push(binding)
        }
        return rows
    }
    signal compactRequested()
    signal audioSettingsRequested()
    // The platform the window draws for; the help texts differ on Windows.
    readonly property bool windows: hostWindow !== null && hostWindow.platformOs === "windows"

    width: Math.min(760, (parent ? parent.width : 800) - 40)
    height: Math.min(500, (parent ? parent.height : 564) - 64)
    onAboutToShow: section = 0

    component SectionButton: Action {
        required property int index
        Layout.fillWidth: true
        implicitHeight: 38
        textAlignment: Text.AlignLeft
        leftPadding: 14
        frameless: true
        onClicked: dialog.section = index
        background: Rectangle {
            radius: 6
            color: dialog.section === parent.index ? Theme.cardSelected : (parent.hovered ? Theme.cardHover : "transparent")
        }
    }
    component Note: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }
    component FieldLabel: Text {
        Layout.preferredWidth: 100
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textBody
        font.bold: true
    }

    contentItem: ColumnLayout {
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12
            Rectangle {
                Layout.preferredWidth: 140
                Layout.fillHeight: true
                radius: 10
                color: Theme.surface
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 4
                    SectionButton { index: 0; objectName: "settingsGeneralTab"; text: "常规" }
                    SectionButton { index: 1; objectName: "settingsShortcutsTab"; text: "快捷键" }
                    SectionButton { index: 2; objectName: "settingsResourcesTab"; text: "帮助" }
                    Item { Layout.fillHeight: true }
                }
            }
            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: dialog.section

                Controls.ScrollView {
                    objectName: "settingsGeneralSection"
                    clip: true
                    ColumnLayout {
                        width: parent.width
                        spacing: 14
                        RowLayout {
                            FieldLabel { objectName: "settingsStartupViewLabel"; text: "默认模式" }
                            Select {
                                objectName: "settingsStartupView"
                                Accessible.name: "启动默认模式"
                                model: [{ id: "classic", name: "矩阵" },
                                        { id: "nodes", name: "节点", enabled: dialog.nodeViewAvailable }]
                                currentId: dialog.workspaceSettings.startupWorkspaceSkin === "classic" || !dialog.nodeViewAvailable
                                           ? "classic" : "nodes"
                                onChosen: id => {
                                    if (id === "classic" || dialog.nodeViewAvailable)
                                        dialog.workspaceSettings.startupWorkspaceSkin = id
                                }
                            }
                        }
                        Note { text: "下次启动时使用所选模式；侧栏切换只影响当前窗口。" }
                        Note {
                            objectName: "settingsStartupViewUnavailable"
                            visible: !dialog.nodeViewAvailable
                            text: dialog.nodeViewUnavailableReason
                        }
                        RowLayout {
                            FieldLabel { text: "音频" }
                            Action {
                                objectName: "deviceSettingsButton"
                                text: "音频设置"
                                onClicked: dialog.audioSettingsRequested()
                            }
                        }
                        RowLayout {
                            FieldLabel { text: "主题" }
                            Select {
                                objectName: "settingsTheme"
                                model: [{ id: "dark", name: "深色" }, { id: "light", name: "浅色" }, { id: "system", name: "跟随系统" }]
                                currentId: ["dark", "light", "system"].indexOf(backend.theme) >= 0 ? backend.theme : "dark"
                                onChosen: id => backend.setTheme(id)
                            }
                        }
                        RowLayout {
                            FieldLabel { objectName: "settingsCloseBehaviorLabel"; text: "退出程序行为" }
                            Select {
                                objectName: "settingsCloseBehavior"
                                Accessible.name: "退出程序行为"
                                model: [{ id: "tray", name: "最小化到托盘" }, { id: "quit", name: "直接关闭" }]
                                currentId: dialog.workspaceSettings.closeBehavior === "quit" ? "quit" : "tray"
                                onChosen: id => dialog.workspaceSettings.closeBehavior = id
                            }
                        }
                        Note {
                            text: "点击窗口关闭按钮时：最小化到托盘可继续后台混音；直接关闭会退出 Zolv。托盘菜单仍可随时退出。"
                        }
                        RowLayout {
                            FieldLabel { text: "悬浮控制" }
                            Action {
                                objectName: "settingsOpenMiniConsole"
                                text: "打开迷你条"
                                onClicked: {
                                    dialog.close()
                                    dialog.compactRequested()
                                }
                            }
                        }
                    }
                }
                ColumnLayout {
                    objectName: "settingsShortcutsSection"
                    spacing: 8
                    Note {
                        objectName: "effectGlobalShortcutHelp"
                        text: "F1–F4、F6 和已启用的音效快捷键在其他应用位于前台时也生效。前十二个音效默认为 Alt+1 至 Alt+9、Alt+0、Alt+-、Alt+=；新增或修改请点击输入框后按下未占用的 Alt+按键，例如 Alt+T。注册失败时请查看提示并选择其他按键。"
                    }
                    Controls.ScrollView {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        clip: true
                        ColumnLayout {
                            width: parent.width
                            spacing: 6
                            Repeater {
                                model: dialog.shortcutRows
                                RowLayout {
                                    required property var modelData
                                    spacing: 8
                                    Text {
                                        objectName: "shortcutTitle_" + modelData.action
                                        Layout.preferredWidth: 135
                                        text: modelData.title
                                        color: Theme.ink
                                        font.family: Theme.fontFamily
                                        font.pixelSize: Theme.textSmall
                                        elide: Text.ElideRight
                                    }
                                    Controls.TextField {
                                        id: sequenceField
                                        objectName: "shortcutEdit_" + modelData.action
                                        Layout.fillWidth: true
                                        text: modelData.displaySequence || modelData.sequence
                                        placeholderText: modelData.action.indexOf("effect") === 0 ? "未占用的 Alt+按键" : "未设置"
                                        Accessible.name: modelData.title + "快捷键"
                                        // A recorder: the key pressed here becomes the shortcut's text.
                                        readOnly: true
                                        property bool recordingShortcut: true
                                        Component.onCompleted: hotkeys.prepareRecorder(sequenceField)
                                        Keys.priority: Keys.BeforeItem
                                        Keys.onPressed: event => {
                                            if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab || event.key === Qt.Key_Escape) {
                                                event.accepted = false
                                                return
                                            }
                                            event.accepted = true
                                            if (event.key === Qt.Key_Backspace || event.key === Qt.Key_Delete) {
                                                text = ""
                                                return
                                            }
                                            const recorded = hotkeys.sequenceFromKey(event.key, event.modifiers)
                                            if (recorded !== "")
                                                text = recorded
                                        }
                                    }
                                    Action {
                                        objectName: "shortcutSave_" + modelData.action
                                        implicitWidth: 48
                                        implicitHeight: 30
                                        text: "保存"
                                        // Only a newly recorded shortcut has something to save.
                                        enabled: sequenceField.text !== (modelData.displaySequence || modelData.sequence)
                                        onClicked: hotkeys.setBinding(modelData.action, sequenceField.text)
                                    }
                                    Action {
                                        objectName: "shortcutClear_" + modelData.action
                                        implicitWidth: 30
                                        implicitHeight: 30
                                        text: "×"
                                        Accessible.name: "清空" + modelData.title
                                        enabled: modelData.action !== "panic"
                                        onClicked: hotkeys.setBinding(modelData.action, "")
                                    }
                                }
                            }
                        }
                    }
                    Text {
                        objectName: "shortcutError"
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: dialog.hasHotkeys ? hotkeys.error : ""
                        color: Theme.red
                        wrapMode: Text.Wrap
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.textSmall
                    }
                }
                Controls.ScrollView {
                    objectName: "settingsHelpSection"
                    clip: true
                    contentWidth: availableWidth
                    ColumnLayout {
                        width: parent.width
                        spacing: 10
                        Text {
                            objectName: "helpWorkflowTitle"
                            text: "简易工作流程"
                            color: Theme.ink
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.textBody
                            font.weight: Font.DemiBold
                        }
                        Note {
                            objectName: "helpWorkflowSteps"
                            text: "打开即用：启动后一般会自动就绪（顶栏显示「音频运行已就绪」）。需要时：① 在通道上添加输入（麦克风 / 系统声 / 应用）；② 接到监听或直播输出；③ 看电平，点静音或推子即可。多数情况无需反复点「启动」。"
                        }
                        Note {
                            objectName: "helpSystemAppDifference"
                            text: dialog.windows ? "系统音源接收未单独添加的应用；将应用添加为独立输入后，系统音源会排除它，避免重复采集。电平表示输入信号，是否发送给直播由连线、静音和音量决定。本地音乐直接播放，不需要连接 Zolv 路由。"
                                                 : "系统声与应用：系统声采集本机正在播放的声音；应用采集只跟指定程序。直播/会议请用 Zolv 直播输出，避免回路啸叫。"
                        }
                        Note {
                            objectName: "helpLivestreamCapture"
                            text: dialog.windows ? "直播软件：麦克风选 Zolv；关闭扬声器／桌面音频采集，避免选择“系统默认”造成双声。仅把扬声器音量调成 0，可能仍在采集。"
                                                 : "直播软件采集：在 Zolv 里接好麦/应用/音乐并混到输出后，直播软件的麦克风选 Zolv（或 Zolv 虚拟声卡对应的输入）。此时请关闭直播软件里的扬声器/桌面音频/系统声采集，否则会叠成双声（一路来自 Zolv 混音麦，一路又从系统扬声器回采）。"
                        }
                        Note {
                            objectName: "helpHotkeyTips"
                            text: "快捷键要点：F1 总静音/恢复；F2 麦克风静音；F6 启动或停止音频。可在「快捷键」页改键；音效另有 Alt+数字 等。"
                        }
                        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.stroke }
                        Action {
                            objectName: "exportStartupDiagnostic"
                            text: "导出启动诊断…"
                            onClicked: backend.exportStartupDiagnostic()
                        }
                        Note {
                            objectName: "startupDiagnosticPrivacy"
                            text: "仅保存脱敏启动状态，不含音频，不会自动上传。"
                        }
                        Note {
                            objectName: "startupDiagnosticExportStatus"
                            text: backend.diagnosticExportStatus || ""
                            visible: text !== ""
                        }
                        ResourceList {
                            objectName: "resourceList"
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Action {
                objectName: "settingsResetShortcuts"
                visible: dialog.section === 1 && dialog.hasHotkeys
                text: "恢复快捷键默认"
                onClicked: hotkeys.resetDefaults()
            }
            Item { Layout.fillWidth: true }
            Action {
                objectName: "settingsCloseButton"
                text: "关闭"
                onClicked: dialog.close()
            }
        }
    }
}
