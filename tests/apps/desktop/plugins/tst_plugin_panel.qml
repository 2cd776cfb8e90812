import QtQuick
import QtTest
import "../workspace"
import "../effects"
import "../../../../apps/desktop/qml/effects/plugin"
import "../../../../apps/desktop/qml/effects/plugin/PluginPanelRules.js" as Rules
import "../../../../apps/desktop/qml/effects/editor/EditorRules.js" as EditorRules

// The plug-in panel over the scripted Backend and a scripted editor: parameter edits through the
// gate (stepped values, one per interval on a manual clock, none for a stale parameter address),
// rows kept across value pushes, its own recovery request with early acknowledgements, and the
// status and advice lines.
Item {
    id: root
    width: 650
    height: 800

    Component { id: backendComponent; ScriptedBackend {} }
    Component {
        id: hostComponent
        QtObject {
            property var stateDocument: ({})
            property var session: ({ channels: [{ id: "channel-mic", name: "麦克风", effects: [] }], sends: [], mixes: [] })
            property color red: "#d84a4a"
            property var engineBackend: null
            function v(path, fallback) {
                let value = stateDocument
                for (const part of path.split(".")) {
                    if (value === null || typeof value !== "object" || value[part] === undefined)
                        return fallback
                    value = value[part]
                }
                return value
            }
        }
    }
    Component {
        id: editorComponent
        ScriptedEditor {
            property var backendObject: null
            property string effectId: "fx-plug"
            property string nativeEditorError: ""
            property string nativeEditorProgress: ""
            effectType: "vst3"
            function canOpenPluginView(id) { return true }
            function canClosePluginView(id) { return true }
            function openPluginView(id) {}
            function closePluginView(id) {}
        }
    }
    Component { id: pageComponent; FxPlugin { width: 650 } }

    function parameters(values) {
        return [{ id: 3, title: "Gain", unit: "dB", steps: 4, value: values[0], readOnly: false, automatable: true },
                { id: 9, title: "Mix", unit: "%", steps: 0, value: values[1], readOnly: true, automatable: false }]
    }
    function instance(members) {
        return Object.assign({ status: "ready", error: "none", controlAvailable: true, parameterTarget: "w1:3",
                               transportLatencyFrames: 256, pluginLatencyFrames: 0, tailFrames: 0,
                               metadata: { nativeEditor: true, parameters: parameters([0.5, 0.2]) } }, members || {})
    }

    TestCase {
        name: "PluginPanel"
        when: windowShown

        // The page goes before its editor, as in the editor window.
        property var shownPage: null
        function cleanup() {
            if (shownPage)
                shownPage.destroy()
            shownPage = null
            wait(0)
        }
        function setUp(members) {
            const backend = createTemporaryObject(backendComponent, root, { pluginsAvailable: true })
            const host = createTemporaryObject(hostComponent, root, { engineBackend: backend })
            host.stateDocument = { plugins: { available: true, instances: { "fx-plug": instance(members) } } }
            const editor = createTemporaryObject(editorComponent, root, { host: host, backendObject: backend,
                                                                          effect: { id: "fx-plug", type: "vst3", parameters: { values: {} } } })
            const page = pageComponent.createObject(root, { editor: editor })
            shownPage = page
            return { backend: backend, host: host, editor: editor, page: page }
        }
        function push(t, members) {
            t.host.stateDocument = { plugins: { available: true, instances: { "fx-plug": instance(members) } } }
        }
        function row(t, id) {
            const slider = findChild(t.page, "pluginParameter_" + id)
            verify(slider !== null)
            return slider.parent.parent
        }

        // Steps of 4 send only multiples of 0.25, one per interval of the gate's clock, and nothing
        // once the parameter address moved on during the drag.
        function test_steppedDragThroughTheGate() {
            const t = setUp()
            const gain = row(t, 3)
            gain.throttle.interval = 1000000
            gain.beginGesture()
            gain.gestureMoved(0.3)
            gain.gestureMoved(0.6)
            gain.gestureMoved(0.9)
            compare(t.backend.parameterSets.map(s => s.value), [0.25])
            gain.throttle.expire()
            compare(t.backend.parameterSets.map(s => s.value), [0.25, 1])
            gain.gestureMoved(0.55)
            gain.endGesture()
            compare(t.backend.parameterSets.map(s => s.value), [0.25, 1, 0.5])
            verify(t.backend.parameterSets.every(s => s.id === "fx-plug" && s.target === "w1:3" && s.parameter === 3))
            gain.beginGesture()
            gain.gestureMoved(0.7)
            compare(t.backend.parameterSets.length, 4)
            push(t, { parameterTarget: "w2:3" })
            gain.throttle.expire()
            gain.gestureMoved(0.1)
            gain.throttle.expire()
            gain.endGesture()
            compare(t.backend.parameterSets.length, 4)
            verify(t.backend.parameterSets.every(s => Math.abs(s.value * 4 - Math.round(s.value * 4)) < 1e-9))
        }

        // A read-only parameter and a page not ready send nothing; values are clamped.
        function test_parameterGuards() {
            const t = setUp()
            t.page.setParameter(9, "w1:3", 0.4)
            t.page.setParameter(3, "w1:3", 7)
            t.page.setParameter(3, "w1:3", NaN)
            compare(t.backend.parameterSets.map(s => [s.parameter, s.value]), [[3, 1]])
            push(t, { status: "crashed" })
            t.page.setParameter(3, "w1:3", 0.5)
            compare(t.backend.parameterSets.length, 1)
            compare(Rules.sentValue(0.126, 8), 0.125)
            compare(Rules.sentValue(-1, 0), 0)
        }

        // A push with the same parameter ids keeps the rows (a drag is not cut off); new ids rebuild.
        function test_rowsKeptAcrossValuePushes() {
            const t = setUp()
            const before = findChild(t.page, "pluginParameter_3")
            let listChanges = 0
            t.page.parameterListChanged.connect(() => listChanges += 1)
            push(t, { metadata: { nativeEditor: true, parameters: parameters([0.75, 0.9]) } })
            wait(0)
            compare(findChild(t.page, "pluginParameter_3"), before)
            compare(findChild(t.page, "pluginParameterValue_3").text, "0.750")
            compare(listChanges, 0)
            push(t, { metadata: { nativeEditor: true, parameters: [{ id: 4, title: "Drive", steps: 0, value: 0.1 }] } })
            wait(0)
            compare(findChild(t.page, "pluginParameter_3"), null)
            verify(findChild(t.page, "pluginParameter_4") !== null)
        }

        // An acknowledgement delivered before `command` returns is applied once, and the button is
        // enabled again afterwards.
        function test_earlyRecoveryAcknowledgement_data() {
            return [{ tag: "success", ok: true, error: "" }, { tag: "failure", ok: false, error: "插件进程再次退出" }]
        }
        function test_earlyRecoveryAcknowledgement(data) {
            const t = setUp({ status: "crashed" })
            const button = findChild(t.page, "pluginRecover")
            verify(button.enabled)
            let early = null
            t.backend.during = entry => {
                early = entry
                t.backend.acknowledge(entry, data.ok, { error: data.error })
            }
            button.clicked()
            t.backend.during = null
            compare(t.backend.sentOps("pluginRecover").length, 1)
            compare(t.backend.lastSent("pluginRecover").args, { id: "fx-plug" })
            compare(t.page.pendingRecovery, null)
            compare(t.page.recoveryError, data.error)
            verify(button.enabled)
            // The same acknowledgement again changes nothing.
            t.page.recoveryError = "kept"
            t.backend.acknowledge(early, !data.ok, { error: "again" })
            compare(t.page.recoveryError, "kept")
        }

        function test_refusedRecoveryShowsTheBackendError() {
            const t = setUp({ status: "crashed" })
            t.backend.refuse = { pluginRecover: "音频引擎未连接，命令未发送。" }
            t.page.recover()
            compare(findChild(t.page, "pluginFailureDetail").text, "音频引擎未连接，命令未发送。")
        }

        function test_statusAndAdvice_data() {
            return [
                { tag: "crashed", members: { status: "crashed", error: "none" }, status: "插件进程退出 · 路径静音",
                  advice: "插件进程已退出，受影响的处理路径保持静音。请先查看上方错误，再点击“恢复插件”；若再次退出，请更新插件或在效果链中停用它。",
                  detail: "" },
                { tag: "starting without parameters", members: { status: "starting", metadata: { parameters: [] } }, status: "正在准备",
                  advice: "正在加载插件并准备处理通道，控制暂不可用。请等待加载完成；若长时间未完成，请在插件管理中核对扫描错误和插件路径。",
                  detail: "", empty: "插件尚未就绪，参数暂不可用；加载完成或恢复成功后显示。" },
                { tag: "missing file in English", members: { status: "stopped", error: "Plugin module /x/a.vst3 not found" },
                  status: "尚未加载 · 点击恢复插件以加载",
                  advice: "插件文件缺失、路径未确认或实例尚未准备。请在插件管理的详情中核对路径；恢复完整插件文件并重新扫描后，点击“恢复插件”。",
                  detail: "Plugin module /x/a.vst3 not found" },
                { tag: "automatic recovery", members: { status: "crashed", automaticRecoveryQueued: true }, status: "正在自动恢复 · 保留原参数与开关",
                  advice: "正在自动恢复插件，请等待准备和验证完成；原参数与开关保持不变，无需重复操作。", detail: "" },
                { tag: "control unavailable", members: { controlAvailable: false }, status: "音频就绪 · 控制待恢复",
                  advice: "插件处理或控制状态尚未确认，部分操作暂不可用。请查看上方状态和错误后点击“恢复插件”；若仍失败，请核对插件版本、路径及扫描结果。",
                  detail: "" },
                { tag: "ready", members: {}, status: "就绪",
                  advice: "插件已就绪，无需恢复。若原生按钮仍不可用，请等待编辑器信息读取完成后重试；参数标为只读时，请使用其他可编辑参数。",
                  detail: "" }
            ]
        }
        function test_statusAndAdvice(data) {
            const t = setUp(data.members)
            compare(findChild(t.page, "pluginRuntimeStatus").text, data.status)
            compare(findChild(t.page, "pluginOperationAdvice").text, data.advice)
            const detail = findChild(t.page, "pluginFailureDetail")
            compare(detail.visible ? detail.text : "", data.detail)
            if (data.empty)
                compare(t.page.implicitHeight, 450)
        }

        // The editor window's explanations of a plug-in's disabled controls, first match.
        function test_disabledPluginControls_data() {
            const base = { connected: true, stateReady: true, validTarget: true, effectType: "vst3", pluginsAvailable: false }
            return [
                { tag: "no native editor", s: Object.assign({ nativeEditorMissing: true, pluginNotReady: true }, base),
                  name: "pluginNativeOpen", reason: "此插件没有提供原生编辑器。" },
                { tag: "busy with progress", s: Object.assign({ pluginBusy: true, pluginProgress: "正在保存插件状态…", pluginNotReady: true }, base),
                  name: "pluginNativeClose", reason: "正在保存插件状态…" },
                { tag: "busy without progress", s: Object.assign({ pluginBusy: true }, base), name: "fxEnabled",
                  reason: "插件正在加载或执行控制操作，尚未确认完成。" },
                { tag: "not ready with its error", s: Object.assign({ pluginNotReady: true, pluginError: "插件进程退出" }, base),
                  name: "pluginParameter_3", reason: "插件进程退出" },
                { tag: "read-only parameter", s: Object.assign({ pluginsAvailable: true }, base), name: "pluginParameter_3",
                  reason: "此参数由插件标为只读，或尚未提供有效数值。" },
                { tag: "no plug-in support", s: base, name: "fxEnabled", reason: "当前平台的插件支持尚不可用。" }
            ]
        }
        function test_disabledPluginControls(data) {
            compare(EditorRules.disabledReason(data.s, { objectName: data.name, text: "" })[0], data.reason)
        }
    }
}
