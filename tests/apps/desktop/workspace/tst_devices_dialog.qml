import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"

Item {
    id: root
    width: 800
    height: 700

    Component {
        id: backendComponent
        ScriptedBackend {}
    }
    Component {
        id: controllerComponent
        AudioStartController {}
    }
    Component {
        id: dialogComponent
        DevicesDialog {}
    }
    SignalSpy {
        id: previewSpy
        signalName: "previewSelectionRequested"
    }

    TestCase {
        name: "DevicesDialog"

        function child(item, name) {
            if (!item)
                return null
            if (item.objectName === name)
                return item
            const kids = item.children || []
            for (let i = 0; i < kids.length; ++i) {
                const found = child(kids[i], name)
                if (found)
                    return found
            }
            return null
        }
        function control(dialog, name) {
            return child(dialog.contentItem, name) || child(dialog.footer, name)
        }

        function stereo(id, channels) {
            return { id: id, name: "输出 " + id, roleKnown: true, deviceRole: "headphones", supportsEngineFormat: true,
                     engineFormat: { channels: channels } }
        }
        function setUp(stateMembers, safetyMembers, platform) {
            const backend = createTemporaryObject(backendComponent, root)
            backend.audioSafety = Object.assign({ engineInstance: "engine-a", ownerGeneration: "1", faultEpoch: 0, generation: "2",
                                                  gateToken: "2", effectiveSilent: true, reasons: ["stopped"], faultLatched: false,
                                                  startupDeclarationReady: true }, safetyMembers || {})
            backend.state = Object.assign({
                running: false,
                deviceDiscovery: { ready: true },
                session: { mixes: [{ id: "mix-monitor", name: "监听" }, { id: "mix-live", name: "直播" }] },
                devices: { inputs: [], outputs: [stereo("hp", 2), stereo("pair", 3), stereo("mono", 1), stereo("wide", 6)] },
                startupRouting: { valid: true, initialized: true, ready: true, revision: 2, input: "", monitor: "hp", output: "" },
                sessionCapabilities: { available: true, independentPreview: true },
                previewSelection: { followsMonitor: true, mixId: "mix-monitor", online: true },
                monitorProcessingLatencyMs: 12.34,
                liveProcessingLatencyMs: 7.06
            }, stateMembers || {})
            const controller = createTemporaryObject(controllerComponent, root, { backend: backend, platformName: platform || "linux",
                                                                                  autoStartEnabled: false })
            const dialog = createTemporaryObject(dialogComponent, root, { controller: controller })
            previewSpy.clear()
            previewSpy.target = dialog
            wait(0)
            return { backend: backend, controller: controller, dialog: dialog }
        }

        function test_error_line_takes_the_first_message_data() {
            return [
                { tag: "controller message first", deviceError: "设备错误", routingError: "路由错误", systemError: "采集错误",
                  backendError: "引擎错误", platform: "windows", expected: "设备错误" },
                { tag: "routing error on windows", routingError: "路由错误", systemError: "采集错误", platform: "windows", expected: "路由错误" },
                { tag: "routing error elsewhere skipped", routingError: "路由错误", systemError: "采集错误", expected: "采集错误" },
                { tag: "backend error", backendError: "引擎错误", expected: "引擎错误" },
                { tag: "first-use hint last", firstUse: true, expected: "发现多个可用麦克风，请选择输入设备。" },
            ]
        }
        function test_error_line_takes_the_first_message(data) {
            const routing = data.firstUse ? { valid: true, initialized: false, revision: 2, error: data.routingError }
                                          : { valid: true, initialized: true, revision: 2, monitor: "hp", error: data.routingError }
            const microphone = { roleKnown: true, deviceRole: "microphone", supportsEngineFormat: true, engineFormat: { channels: 1 } }
            const fixture = setUp({
                startupRouting: routing,
                system: { error: data.systemError },
                devices: { inputs: [Object.assign({ id: "m1" }, microphone), Object.assign({ id: "m2" }, microphone)], outputs: [stereo("hp", 2)] }
            }, {}, data.platform)
            fixture.backend.error = data.backendError || ""
            fixture.controller.deviceError = data.deviceError || ""
            compare(control(fixture.dialog, "deviceSelectionError").text, data.expected)
        }

        function test_audio_button_follows_the_controller_data() {
            return [
                { tag: "stopped", text: "启动音频", enabled: true },
                { tag: "declaration missing", safety: { startupDeclarationReady: false }, text: "启动音频", enabled: false },
                { tag: "pending outranks the rest", pending: true, running: true, retry: true, text: "停止/取消", enabled: true },
                { tag: "retry waiting", retry: true, text: "取消启动", enabled: true },
                { tag: "running", running: true, text: "停止音频", enabled: true, green: true },
                { tag: "fault with recovery", safety: { faultLatched: true, reasons: ["fault"], faultEpoch: 1 }, recover: true,
                  text: "恢复音频", enabled: true },
                { tag: "fault without recovery", safety: { faultLatched: true, reasons: ["fault"], faultEpoch: 1 }, text: "恢复音频",
                  enabled: false },
            ]
        }
        function test_audio_button_follows_the_controller(data) {
            const fixture = setUp({ running: data.running === true }, data.safety)
            fixture.backend.audioPending = data.pending === true
            fixture.backend.audioRecoverEnabled = data.recover === true
            if (data.retry)
                fixture.controller.autoStartRetry = { waitRevision: 1 }
            const button = control(fixture.dialog, "audioToggleButton")
            compare(button.text, data.text)
            compare(button.enabled, data.enabled)
            compare(button.success, data.green === true)
        }

        function test_selectors_wait_for_outstanding_requests_data() {
            return [
                { tag: "idle", restart: false, monitor: false, input: true, monitorSelector: true, live: true },
                { tag: "restart outstanding", restart: true, monitor: false, input: false, monitorSelector: false, live: false },
                { tag: "monitor switch outstanding", restart: false, monitor: true, input: true, monitorSelector: false, live: true },
            ]
        }
        function test_selectors_wait_for_outstanding_requests(data) {
            const fixture = setUp()
            if (data.restart)
                fixture.controller.pendingDeviceRestart = { requestId: 1 }
            if (data.monitor)
                fixture.controller.pendingMonitorSelect = { requestId: 2 }
            compare(control(fixture.dialog, "audioInputSelector").enabled, data.input)
            compare(control(fixture.dialog, "audioMonitorSelector").enabled, data.monitorSelector)
            compare(control(fixture.dialog, "audioLiveSelector").enabled, data.live)
        }

        function test_live_group_button_without_the_live_mix() {
            const fixture = setUp({ session: { mixes: [{ id: "mix-monitor" }] } })
            // A closed popup shows nothing, so the test reads what the controls are bound to.
            verify(!fixture.dialog.hasLiveMix)
            const create = control(fixture.dialog, "createLiveOutputGroup")
            compare(create.text, "添加直播输出组")
            verify(create.enabled)
        }

        function test_preview_pairs_data() {
            return [
                { tag: "one pair: no pair selector, that pair sent", device: "pair", pairSelector: false, apply: true, left: 0 },
                { tag: "three pairs: selector", device: "wide", pairSelector: true, apply: true, left: 0 },
                { tag: "no pair: apply disabled", device: "mono", pairSelector: false, apply: false },
            ]
        }
        function test_preview_pairs(data) {
            const fixture = setUp()
            fixture.dialog.previewEndpoint = data.device
            compare(fixture.dialog.pairSelectorShown, data.pairSelector)
            const apply = control(fixture.dialog, "applyPreviewSelection")
            compare(apply.enabled, data.apply)
            if (!data.apply)
                return
            apply.clicked()
            compare(previewSpy.count, 1)
            const sent = previewSpy.signalArguments[0]
            compare([sent[0], sent[1], sent[2]], [data.device, data.left, "mix-monitor"])
        }

        function test_live_selector_waits_for_the_verified_endpoint_data() {
            return [
                { tag: "pending default", pending: true, text: "Zolv（等待连接）" },
                { tag: "nothing pending", pending: false, text: "未连接直播输出" },
            ]
        }
        function test_live_selector_waits_for_the_verified_endpoint(data) {
            const resolved = data.pending ? { outputPending: true, preferredOutput: "zolv-endpoint:live" } : {}
            const fixture = setUp({ startupRouting: { valid: true, initialized: false, revision: 2, autoResolved: resolved } })
            compare(control(fixture.dialog, "audioLiveSelector").displayText, data.text)
        }

        function test_latency_line_has_one_decimal() {
            const fixture = setUp()
            compare(control(fixture.dialog, "audioLatencyInfo").text, "监听算法延迟 12.3 ms · 直播算法延迟 7.1 ms；物理往返延迟尚未测量。")
        }
    }
}
