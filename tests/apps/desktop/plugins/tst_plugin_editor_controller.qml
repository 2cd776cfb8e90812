import QtQuick
import QtTest
import "../workspace"
import "../../../../apps/desktop/qml/effects/plugin"

// The native-editor controller over the scripted Backend: a table of user requests, scripted
// acknowledgements and state pushes, each row checked against the requests sent, in order, and
// the error shown.
Item {
    id: root

    Component { id: backendComponent; ScriptedBackend {} }
    Component { id: controllerComponent; PluginEditorController {} }

    readonly property var identity: ({ open: true, instance: "i-7", session: "s-3", generation: "5" })
    readonly property string retiredText: "插件状态未保存：原会话已更换，窗口已关闭；旧会话中的插件调整未保存，保留当前会话参数。"
    readonly property string closeRecovery: "尚未确认原生窗口已关闭。请点击“关闭并保存状态”重试，确认关闭并保存成功后再打开其他插件。"

    function session(withPlugin) {
        return { channels: [{ id: "channel-mic", name: "麦克风", effects: withPlugin ? [{ id: "fx-plug", type: "vst3" }] : [] }],
                 sends: [], mixes: [] }
    }
    function instance(members) {
        return { "fx-plug": Object.assign({ status: "ready", error: "none", metadata: { nativeEditor: true, parameters: [] },
                                            nativeEditorState: { open: false, instance: "i-7", session: "s-3", generation: "0" } },
                                          members || {}) }
    }

    TestCase {
        name: "PluginEditorController"

        function setUp() {
            const backend = createTemporaryObject(backendComponent, root, { pluginsAvailable: true })
            const controller = createTemporaryObject(controllerComponent, root, {
                commandBackend: backend, windowOwner: root, sessionDocument: session(true), instances: instance(),
                targetId: "fx-plug", contextKey: "channel:channel-mic:fx-plug", viewVisible: true })
            const failures = []
            controller.operationFailed.connect((id, message) => failures.push(message))
            return { backend: backend, controller: controller, failures: failures }
        }
        // The last request sent with `op`, acknowledged.
        function ack(t, op, ok, members) {
            const entry = t.backend.lastSent(op)
            verify(entry !== null, "nothing sent as " + op)
            t.backend.acknowledge(entry, ok, Object.assign({ error: ok ? "" : "引擎拒绝" }, members || {}))
        }
        function ops(t) {
            return t.backend.sent.filter(c => c.op !== "effectInspect" || c.args.pluginView === true)
                .map(c => c.op === "pluginEditor" ? (c.args.open ? "open" : "close") : c.op === "pluginStateSave" ? "save" : "inspect")
        }
        // Open through inspection to a confirmed editor.
        function openEditor(t) {
            t.controller.requestOpen("fx-plug")
            ack(t, "effectInspect", true)
            compare(t.backend.lastSent("pluginEditor").args, { id: "fx-plug", open: true, owner: "4194305" })
            ack(t, "pluginEditor", true, { nativeEditorState: identity })
            compare(t.controller.openedTarget, "fx-plug")
        }

        function test_flows_data() {
            return [
                { tag: "close during a pending open: open, close, save",
                  script: t => {
                      t.controller.requestOpen("fx-plug")
                      ack(t, "effectInspect", true)
                      t.controller.requestClose("fx-plug", true)
                      compare(ops(t), ["inspect", "open"])
                      ack(t, "pluginEditor", true, { nativeEditorState: identity })
                      compare(t.backend.lastSent("pluginEditor").args.expectedEditor, identity)
                      ack(t, "pluginEditor", true)
                      compare(t.backend.lastSent("pluginStateSave").args, { id: "fx-plug", expectedEditor: identity })
                      ack(t, "pluginStateSave", true)
                  },
                  ops: ["inspect", "open", "close", "save"], error: "", holds: false },
                { tag: "rejected close sends no save and waits for an explicit retry",
                  script: t => {
                      openEditor(t)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", false)
                      t.controller.requestClose("fx-plug", false)
                      compare(ops(t), ["inspect", "open", "close"])
                      compare(t.controller.canClose, true)
                  },
                  ops: ["inspect", "open", "close"], error: "引擎拒绝\n" + closeRecovery, holds: true },
                { tag: "explicit retry after a rejected close",
                  script: t => {
                      openEditor(t)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", false)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", true)
                      ack(t, "pluginStateSave", true)
                  },
                  ops: ["inspect", "open", "close", "close", "save"], error: "", holds: false },
                { tag: "retired session: retired text, no save",
                  script: t => {
                      openEditor(t)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", true, { editorSessionRetired: true })
                  },
                  ops: ["inspect", "open", "close"], error: retiredText, holds: true },
                { tag: "native close in the state leads to a close and a save",
                  script: t => {
                      openEditor(t)
                      t.controller.instances = instance({ nativeEditorState: { open: false, instance: "i-7", session: "s-3", generation: "5" } })
                      compare(t.backend.lastSent("pluginEditor").args, { id: "fx-plug", open: false, owner: "4194305", expectedEditor: identity })
                      ack(t, "pluginEditor", true)
                      ack(t, "pluginStateSave", true)
                  },
                  ops: ["inspect", "open", "close", "save"], error: "", holds: false },
                { tag: "a closed editor of another identity is not ours",
                  script: t => {
                      openEditor(t)
                      t.controller.instances = instance({ nativeEditorState: { open: false, instance: "i-8", session: "s-3", generation: "5" } })
                  },
                  ops: ["inspect", "open"], error: "", holds: true },
                { tag: "disconnect during a save",
                  script: t => {
                      openEditor(t)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", true)
                      t.backend.connected = false
                      // The old connection's acknowledgement changes nothing.
                      ack(t, "pluginStateSave", true)
                  },
                  ops: ["inspect", "open", "close", "save"], error: "插件状态未保存：连接或快照状态已失效，请重新读取插件后再次打开。", holds: true },
                { tag: "no native editor: fallback, no open",
                  script: t => {
                      let fallback = ""
                      t.controller.fallbackRequested.connect(id => fallback = id)
                      t.controller.instances = instance({ metadata: { nativeEditor: false, parameters: [] } })
                      t.controller.requestOpen("fx-plug")
                      ack(t, "effectInspect", true)
                      compare(fallback, "fx-plug")
                      compare(t.controller.canOpen, false)
                  },
                  ops: ["inspect"], error: "此插件没有提供原生编辑器，无法打开厂商窗口。请使用插件参数面板；若也没有参数，请向厂商确认可编辑功能。",
                  holds: false },
                { tag: "an open acknowledged before command returns is applied once",
                  script: t => {
                      t.controller.requestOpen("fx-plug")
                      t.backend.during = entry => {
                          if (entry.op === "pluginEditor")
                              t.backend.acknowledge(entry, true, { nativeEditorState: identity })
                      }
                      ack(t, "effectInspect", true)
                      t.backend.during = null
                      compare(t.controller.openedTarget, "fx-plug")
                      compare(t.controller.pending, null)
                      // The same acknowledgement once more is ignored.
                      ack(t, "pluginEditor", true, { nativeEditorState: identity })
                      compare(t.controller.pending, null)
                  },
                  ops: ["inspect", "open"], error: "", holds: true },
                { tag: "open without a main window id fails at once",
                  script: t => {
                      t.backend.windowId = ""
                      t.controller.requestOpen("fx-plug")
                      ack(t, "effectInspect", true)
                      compare(t.failures.length, 1)
                  },
                  ops: ["inspect"], error: "当前主窗口不可用，无法打开插件界面。请先返回 Zolv 主面板，再重试打开原生界面；也可使用插件提供的参数。",
                  holds: false },
                { tag: "removed effect forgets a pending save and its error",
                  script: t => {
                      openEditor(t)
                      t.controller.requestClose("fx-plug", true)
                      ack(t, "pluginEditor", true)
                      t.controller.sessionDocument = session(false)
                  },
                  ops: ["inspect", "open", "close", "save"], error: "", holds: false }
            ]
        }
        function test_flows(data) {
            const t = setUp()
            data.script(t)
            compare(ops(t), data.ops)
            compare(t.controller.currentError, data.error)
            compare(t.controller.holdsEditor, data.holds)
        }

        // A save that fails remembers the effect as unsaved; the close button's explicit retry saves.
        function test_failedSaveRetries() {
            const t = setUp()
            openEditor(t)
            t.controller.requestClose("fx-plug", true)
            ack(t, "pluginEditor", true)
            ack(t, "pluginStateSave", false)
            verify(t.controller.currentError.startsWith("插件状态未保存：引擎拒绝"))
            compare(t.controller.unsavedTarget, "fx-plug")
            t.controller.requestClose("fx-plug", false)
            compare(ops(t), ["inspect", "open", "close", "save"])
            t.controller.requestClose("fx-plug", true)
            compare(t.backend.lastSent("pluginStateSave").args, { id: "fx-plug" })
            ack(t, "pluginStateSave", true)
            compare(t.controller.unsavedTarget, "")
            compare(t.controller.holdsEditor, false)
        }

        // Hiding the view releases the inspection and closes the opened editor, then saves.
        function test_hidingClosesAndSaves() {
            const t = setUp()
            openEditor(t)
            t.controller.viewVisible = false
            compare(t.backend.lastSent("effectInspect").args, { id: "fx-plug", pluginView: false })
            ack(t, "pluginEditor", true)
            ack(t, "pluginStateSave", true)
            compare(ops(t), ["inspect", "open", "close", "save"])
        }

        // An instance still starting keeps the intent; one that faulted drops it with its error.
        function test_instanceNotReady() {
            const t = setUp()
            t.controller.instances = instance({ status: "starting" })
            t.controller.requestOpen("fx-plug")
            compare(ops(t), [])
            compare(t.controller.progressText, "等待插件和编辑器信息…")
            t.controller.instances = instance({ status: "crashed", error: "插件进程退出" })
            wait(0)
            compare(t.controller.openIntent, "")
            compare(t.controller.currentError, "插件进程退出\n请确认插件已就绪后重试打开原生界面；若仍失败，请检查插件版本，或使用插件提供的参数面板。")
        }
    }
}
