import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"

Item {
    id: root
    width: 400
    height: 300

    Component {
        id: backendComponent
        ScriptedBackend {}
    }
    Component {
        id: preferencesComponent
        QtObject {
            property string inputDevice: ""
            property string monitorDevice: ""
            property string outputDevice: ""
        }
    }
    Component {
        id: controllerComponent
        AudioStartController {}
    }
    SignalSpy {
        id: dialogSpy
        signalName: "devicesDialogRequested"
    }
    SignalSpy {
        id: replaceSpy
        signalName: "replaceConfirmationRequested"
    }

    TestCase {
        name: "AudioStart"

        readonly property string liveId: Qt.btoa("io.zolv.live.v1")

        function microphone(id, extra) {
            return Object.assign({ id: id, name: "麦克风 " + id, roleKnown: true, deviceRole: "microphone",
                                   supportsEngineFormat: true, engineFormat: { channels: 1 } }, extra || {})
        }
        function headphones(id, extra) {
            return Object.assign({ id: id, name: "耳机 " + id, roleKnown: true, deviceRole: "headphones",
                                   supportsEngineFormat: true, engineFormat: { channels: 2 } }, extra || {})
        }
        function liveOutput() {
            return { id: liveId, name: "Zolv Live", virtual: true, recordingEndpointNativeId: "io.zolv.live.v1",
                     supportsEngineFormat: true, engineFormat: { channels: 2 } }
        }
        function stoppedSafety() {
            return { engineInstance: "engine-a", ownerGeneration: "1", faultEpoch: 0, generation: "4", gateToken: "4",
                     effectiveSilent: true, reasons: ["stopped"], userPanic: false, faultLatched: false,
                     restartRequired: false, pendingOperation: false, cleanupPending: false, startupDeclarationReady: true }
        }
        function baseState() {
            return {
                running: false,
                scene: "default",
                deviceDiscovery: { ready: true },
                sessionCapabilities: { available: true },
                session: { mixes: [{ id: "mix-monitor", name: "监听" }, { id: "mix-live", name: "直播" }] },
                devices: { inputs: [microphone("mic-a")], outputs: [headphones("hp-a"), liveOutput()] },
                startupRouting: { valid: true, initialized: false, ready: true, revision: 3, autoResolved: { resolved: false } }
            }
        }
        // A state of audio running under the given generation, as the engine confirms a start.
        function runningMembers(generation) {
            return {
                state: { running: true, audioIo: { sessionRoutingReady: true,
                         nativeSafety: { active: true, healthy: true, session: generation, appliedSequence: "2", admissionOpen: true } } },
                safety: { generation: generation, gateToken: generation, effectiveSilent: false, reasons: [] }
            }
        }

        // One controller over one scripted backend with throw-away preferences.
        function setUp(stateMembers, safetyMembers, options) {
            const opts = options || {}
            const backend = createTemporaryObject(backendComponent, root)
            backend.audioSafety = Object.assign(stoppedSafety(), safetyMembers || {})
            backend.state = Object.assign(baseState(), stateMembers || {})
            const preferences = createTemporaryObject(preferencesComponent, root, opts.preferences || {})
            const controller = createTemporaryObject(controllerComponent, root, {
                backend: backend, preferences: preferences, platformName: opts.platform || "linux",
                autoStartEnabled: opts.autoStart === true
            })
            dialogSpy.clear()
            dialogSpy.target = controller
            replaceSpy.clear()
            replaceSpy.target = controller
            wait(0)
            return { backend: backend, preferences: preferences, controller: controller }
        }
        // A new state push: members laid over the current state and safety record.
        function push(fixture, stateMembers, safetyMembers) {
            const backend = fixture.backend
            backend.stateRevision += 1
            backend.audioSafety = Object.assign({}, backend.audioSafety, safetyMembers || {})
            // Every push brings fresh objects, as the Backend's variants do.
            backend.state = JSON.parse(JSON.stringify(Object.assign({}, backend.state, stateMembers || {})))
            wait(0)
        }
        function routingWith(fixture, members) {
            return Object.assign({}, fixture.backend.state.startupRouting, members)
        }


        // Each row holds one condition more than the one below it wins over.
        function test_first_rule_that_applies_data() {
            const fault = { faultLatched: true, reasons: ["fault"], faultEpoch: 2 }
            return [
                { tag: "1 not connected", connected: false, expected: "引擎未连接" },
                { tag: "2 state not ready", ready: false, expected: "音频状态待确认" },
                { tag: "3 discovery with error", state: { deviceDiscovery: { ready: false, error: "枚举失败" } }, expected: "枚举失败" },
                { tag: "3 discovery running", state: { deviceDiscovery: { ready: false } }, expected: "正在发现音频设备…" },
                { tag: "4 restart outranks fault", safety: Object.assign({ restartRequired: true }, fault), expected: "音频已保持静音，需重启引擎" },
                { tag: "5 fault outranks power and clean-up",
                  safety: Object.assign({ systemPower: { suspended: true }, cleanupPending: true }, fault),
                  expected: "音频故障静音；清理完成后可明确恢复，紧急静音保持用户选择" },
                { tag: "6 suspended", safety: { systemPower: { suspended: true, resumePending: true } }, expected: "系统休眠期间音频保持停止" },
                { tag: "7 resume pending", safety: { systemPower: { resumePending: true }, cleanupPending: true },
                  expected: "正在等待清理完成，恢复休眠前的设备与效果链" },
                { tag: "8 clean-up", safety: { cleanupPending: true }, pending: true, expected: "正在停止并释放音频设备" },
                { tag: "9 audio pending", pending: true, state: { emergency: true }, expected: "正在等待原生音频确认" },
                { tag: "10 windows mute error", platform: "windows", state: { emergency: true, windowsMonitorMute: { error: "x", pending: true } },
                  expected: "Zolv 已静音，本地原声可能仍在播放" },
                { tag: "10 windows mute pending", platform: "windows", state: { emergency: true, windowsMonitorMute: { pending: true } },
                  expected: "Zolv 已静音，正在确认本地静音" },
                { tag: "10 windows original isolated", platform: "windows",
                  state: { running: true, outputMuted: true, windowsSystemRoute: { managedOriginal: true } }, expected: "已静音，原声保持隔离" },
                { tag: "10 windows muted outranks emergency text", platform: "windows", state: { emergency: true }, expected: "Zolv 已静音" },
                { tag: "11 emergency", state: { emergency: true }, expected: "已静音" },
                { tag: "12 owner lost", safety: { reasons: ["owner_lost", "stopped"] }, expected: "控制连接已丢失，音频保持静音" },
                { tag: "12 unsupported", safety: { reasons: ["unsupported"] }, expected: "当前平台不支持音频输出" },
                { tag: "12 stopped", expected: "音频已停止" },
                { tag: "12 declaration unknown", safety: { reasons: ["preparing"], startupDeclarationReady: undefined },
                  expected: "尚未收到启动就绪状态，请确认引擎版本后重试。" },
                { tag: "12 declaration not ready", safety: { reasons: ["preparing"], startupDeclarationReady: false },
                  expected: "正在准备音效或会话，请稍候再启动。" },
                { tag: "12 not confirmed", state: { running: true }, safety: { reasons: ["native_unconfirmed"] },
                  expected: "原生音频尚未确认，保持静音" },
                { tag: "13 windows route text", platform: "windows", state: { running: true, windowsSystemRoute: { automatic: true, status: "paused" } },
                  safety: { effectiveSilent: false, reasons: [] }, expected: "音频连接已暂停" },
                { tag: "13 windows route failure", platform: "windows",
                  state: { running: true, windowsSystemRoute: { automatic: true, status: "failed", error: "端点丢失" } },
                  safety: { effectiveSilent: false, reasons: [] }, expected: "音频连接失败：端点丢失" },
                { tag: "13 route text only on windows", state: { running: true, windowsSystemRoute: { automatic: true, status: "paused" } },
                  safety: { effectiveSilent: false, reasons: [] }, expected: "音频运行已就绪" },
                { tag: "14 ready", state: { running: true }, safety: { effectiveSilent: false, reasons: [] }, expected: "音频运行已就绪" },
            ]
        }
        function test_first_rule_that_applies(data) {
            const fixture = setUp(data.state, data.safety, { platform: data.platform })
            fixture.backend.audioPending = data.pending === true
            fixture.backend.connected = data.connected !== false
            fixture.backend.stateReady = data.ready !== false
            compare(fixture.controller.audioStatusText, data.expected)
            compare(fixture.controller.displayedAudioStatusText, data.expected)
            compare(fixture.controller.audioReady, data.expected === "音频运行已就绪")
        }

        function test_stopped_text_waits_for_outstanding_start() {
            const fixture = setUp({}, { reasons: ["stopped"], startupDeclarationReady: false })
            compare(fixture.controller.audioStatusText, "音频已停止")
            fixture.controller.pendingStartRequest = { requestId: 1 }
            compare(fixture.controller.audioStatusText, "正在准备音效或会话，请稍候再启动。")
        }


        function test_first_use_preselection_data() {
            return [
                { tag: "one microphone", inputs: [microphone("m1")], input: "", expectInput: "m1", hint: "" },
                { tag: "two microphones, one default", inputs: [microphone("m1"), microphone("m2", { isDefault: true })], expectInput: "m2", hint: "" },
                { tag: "two microphones, no default", inputs: [microphone("m1"), microphone("m2")], expectInput: "",
                  hint: "发现多个可用麦克风，请选择输入设备。" },
                { tag: "unplugged jack is no candidate", inputs: [microphone("m1"), microphone("m2", { jackKnown: true, jackConnected: false })],
                  expectInput: "m1", hint: "" },
                { tag: "line level counts, virtual not", inputs: [microphone("m1", { deviceRole: "line-level" }), microphone("v", { virtual: true })],
                  expectInput: "m1", hint: "" },
                { tag: "no confirmed microphone", inputs: [microphone("m1", { supportsEngineFormat: false })], expectInput: "",
                  hint: "未找到类型与格式已确认的麦克风，请手动选择输入设备。" },
            ]
        }
        function test_first_use_preselection(data) {
            const fixture = setUp({ devices: { inputs: data.inputs, outputs: [headphones("hp-a")] } })
            compare(fixture.controller.selectedInput, data.expectInput)
            compare(fixture.controller.selectedMonitor, "hp-a")
            compare(fixture.controller.firstUseDeviceHint, data.hint)
        }

        function test_headphones_win_over_speakers() {
            const speakers = headphones("sp", { deviceRole: "speakers" })
            const fixture = setUp({ devices: { inputs: [microphone("m1")], outputs: [speakers, headphones("hp", { isDefault: false })] } })
            compare(fixture.controller.selectedMonitor, "hp")
        }

        function test_pairs_and_channels() {
            const outputs = [headphones("five", { engineFormat: { channels: 5 } }), headphones("many", { preferredFormat: { channels: 64 } }),
                             headphones("mono", { engineFormat: { channels: 1 } })]
            const fixture = setUp({ devices: { inputs: [], outputs: outputs } })
            const c = fixture.controller
            compare(c.outputPairs("five").map(p => p.name), ["1 / 2", "3 / 4"])
            compare(c.outputPairs("mono").length, 0)
            compare(c.deviceChannels(c.outputs, "many"), 32)
            compare(c.deviceChannels(c.outputs, "unknown"), 0)
            compare(c.channelOptions(c.outputs, "five")[4].name, "5（设备输入 5）")
            compare(c.deviceName(c.outputs, "unknown"), "未选择")
        }

        function test_catalog_rebuilt_only_when_its_text_changes() {
            const fixture = setUp()
            const first = fixture.controller.deviceCatalog
            push(fixture, { meters: { left: 0.4 } })
            verify(fixture.controller.deviceCatalog === first, "a meter push replaced the device catalog")
            push(fixture, { devices: { inputs: [microphone("mic-a"), microphone("mic-b")], outputs: [] } })
            verify(fixture.controller.deviceCatalog !== first)
            compare(fixture.controller.inputs.length, 2)
        }

        function test_windows_lists_leave_out_virtual_devices() {
            const loopback = microphone("loop", { recordingEndpointNativeId: "x" })
            const softOut = headphones("soft", { softwareEnumerated: true })
            const fixture = setUp({ devices: { inputs: [microphone("m1"), loopback], outputs: [headphones("hp"), softOut, liveOutput()] } },
                                  {}, { platform: "windows" })
            compare(fixture.controller.microphoneInputs.map(d => d.id), ["m1"])
            compare(fixture.controller.localOutputs.map(d => d.id), ["hp"])
            verify(fixture.controller.hasVirtualLiveOutput)
            verify(fixture.controller.hasVerifiedLiveOutput())
        }


        function test_automatic_start_is_sent_once() {
            const fixture = setUp({}, {}, { autoStart: true })
            compare(fixture.backend.sentOps("start").length, 1)
            const args = fixture.backend.lastSent("start").args
            compare(args.routing, { intent: "initialize", revision: 3, automatic: true })
            compare(args.input, "mic-a")
            compare(args.monitor, "hp-a")
            verify(!("output" in args), "an empty role without a hand choice is left to the engine")
            push(fixture, { meters: 1 })
            push(fixture, { meters: 2 })
            compare(fixture.backend.sentOps("start").length, 1)
        }

        function test_automatic_start_never_with_a_pending_hand_choice() {
            const routing = { valid: true, initialized: true, ready: true, revision: 7, input: "m1", monitor: "hp-a", output: "" }
            const fixture = setUp({ startupRouting: routing, devices: { inputs: [microphone("m1"), microphone("m2")], outputs: [headphones("hp-a")] } },
                                  {}, { preferences: { inputDevice: "m1", monitorDevice: "hp-a" } })
            fixture.controller.autoStartEnabled = true
            fixture.controller.selectAudioDevice("input", "m2")
            fixture.controller.autoStartAttempted = false
            fixture.controller.tryAutoStart()
            push(fixture, { meters: 1 })
            compare(fixture.backend.sentOps("start").length, 0)
        }

        function test_two_microphones_give_no_automatic_start() {
            const fixture = setUp({ devices: { inputs: [microphone("m1"), microphone("m2")], outputs: [headphones("hp-a")] } }, {}, { autoStart: true })
            compare(fixture.backend.sentOps("start").length, 0)
            compare(fixture.controller.firstUseDeviceHint, "发现多个可用麦克风，请选择输入设备。")
        }

        function test_live_endpoint_alone_starts_with_the_routing_contract() {
            const fixture = setUp({ devices: { inputs: [], outputs: [liveOutput()] } }, {}, { autoStart: true })
            compare(fixture.backend.sentOps("start").length, 1)
            compare(fixture.backend.lastSent("start").args, { routing: { intent: "initialize", revision: 3, automatic: true } })
        }

        function test_missing_role_differs_from_an_empty_one_data() {
            return [
                { tag: "explicit unbind of the pending live default", unbindLive: true,
                  autoResolved: { outputPending: true, preferredOutput: liveId },
                  expected: { input: "mic-a", monitor: "hp-a", output: "", routing: { intent: "initialize", revision: 3, automatic: false } } },
                { tag: "auto-resolved monitor left to the engine", unbindLive: false,
                  autoResolved: { resolved: true, input: "mic-a", monitor: "hp-a" },
                  expected: { input: "mic-a", routing: { intent: "initialize", revision: 3, automatic: false } } },
            ]
        }
        function test_missing_role_differs_from_an_empty_one(data) {
            const fixture = setUp({ startupRouting: { valid: true, initialized: false, ready: true, revision: 3, autoResolved: data.autoResolved } })
            if (data.unbindLive) {
                verify(fixture.controller.defaultLiveOutputPending())
                fixture.controller.selectLiveOutput("")
            }
            fixture.controller.startAudio()
            compare(fixture.backend.lastSent("start").args, data.expected)
        }

        function test_manual_start_replaces_the_hand_chosen_roles() {
            const routing = { valid: true, initialized: true, ready: true, revision: 7, input: "mic-a", monitor: "hp-a", output: "" }
            const fixture = setUp({ startupRouting: routing, devices: { inputs: [microphone("mic-a"), microphone("mic-b")], outputs: [headphones("hp-a")] } },
                                  {}, { preferences: { inputDevice: "mic-a", monitorDevice: "hp-a" } })
            fixture.controller.selectAudioDevice("input", "mic-b")
            fixture.controller.startAudio()
            const args = fixture.backend.lastSent("start").args
            compare(args.routing, { intent: "replace", revision: 7, automatic: false, replaceRoles: ["input"] })
            compare(args.input, "mic-b")
            compare(args.monitor, "hp-a")
        }

        function test_missing_device_message_opens_the_dialog() {
            const routing = { valid: true, initialized: true, ready: true, revision: 7, input: "gone", monitor: "hp-a", output: "" }
            const fixture = setUp({ startupRouting: routing })
            fixture.controller.startAudio()
            compare(fixture.backend.sentOps("start").length, 0)
            compare(fixture.controller.deviceError, "输入：已保存的设备未连接；请重新连接或手动选择，原选择已保留。")
            compare(dialogSpy.count, 1)
        }

        function test_acknowledged_start_waits_for_the_confirming_state() {
            const fixture = setUp()
            const c = fixture.controller
            c.startAudio()
            const start = fixture.backend.lastSent("start")
            fixture.backend.acknowledge(start, true, { accepted: true, pending: true, generation: "5", gateToken: "5" })
            verify(c.pendingStartRequest !== null)
            verify(c.pendingStartRequest.accepted)
            // Running, but the native side has not confirmed yet.
            push(fixture, { running: true }, { generation: "5", gateToken: "5" })
            wait(0)
            verify(c.pendingStartRequest !== null, "confirmed without the native confirmation")
            compare(fixture.preferences.inputDevice, "")

            const confirmed = runningMembers("5")
            const routing = routingWith(fixture, { initialized: true, input: "mic-a", monitor: "hp-a", output: "" })
            push(fixture, Object.assign(confirmed.state, { startupRouting: routing }), confirmed.safety)
            wait(0)
            compare(c.pendingStartRequest, null)
            compare(fixture.preferences.inputDevice, "mic-a")
            compare(fixture.preferences.monitorDevice, "hp-a")
            compare(c.audioStatusText, "音频运行已就绪")
        }

        function test_overtaken_or_older_generation_data() {
            return [
                { tag: "older generation keeps waiting", generation: "4", kept: true },
                { tag: "later generation drops", generation: "6", kept: false },
            ]
        }
        function test_overtaken_or_older_generation(data) {
            const fixture = setUp()
            fixture.controller.startAudio()
            fixture.backend.acknowledge(fixture.backend.lastSent("start"), true, { accepted: true, pending: true, generation: "5", gateToken: "5" })
            const members = runningMembers(data.generation)
            push(fixture, members.state, members.safety)
            wait(0)
            compare(fixture.controller.pendingStartRequest !== null, data.kept)
            compare(fixture.preferences.inputDevice, "")
        }

        function test_emergency_mute_start_needs_the_acknowledged_panic_data() {
            return [
                { tag: "admission still open", admissionOpen: true, acknowledged: true, confirmed: false },
                { tag: "panic not acknowledged", admissionOpen: false, acknowledged: false, confirmed: false },
                { tag: "closed and acknowledged", admissionOpen: false, acknowledged: true, confirmed: true },
            ]
        }
        function test_emergency_mute_start_needs_the_acknowledged_panic(data) {
            const fixture = setUp({}, { userPanic: true, reasons: ["user_panic"] })
            fixture.controller.startAudio()
            fixture.backend.acknowledge(fixture.backend.lastSent("start"), true, { accepted: true, pending: true, generation: "5", gateToken: "5" })
            const members = runningMembers("5")
            members.state.audioIo.nativeSafety.admissionOpen = data.admissionOpen
            members.state.audioIo.nativeSafety.acknowledgedUserPanic = data.acknowledged
            members.state.startupRouting = routingWith(fixture, { initialized: true, input: "mic-a", monitor: "hp-a", output: "" })
            members.safety.effectiveSilent = true
            members.safety.reasons = ["user_panic"]
            push(fixture, members.state, members.safety)
            wait(0)
            compare(fixture.controller.pendingStartRequest === null, data.confirmed)
            compare(fixture.preferences.inputDevice, data.confirmed ? "mic-a" : "")
        }

        function test_edit_and_set_go_through_the_backend() {
            const fixture = setUp()
            fixture.controller.edit("mix.add", { item: { name: "录音" } })
            compare(fixture.backend.lastSent("sessionEdit").args, { action: "mix.add", item: { name: "录音" } })
            fixture.controller.toggleOutputMute()
            compare(fixture.backend.values.outputMuted, true)
            fixture.backend.audioSafety = Object.assign({}, fixture.backend.audioSafety, { userPanic: true })
            fixture.controller.toggleOutputMute()
            compare(fixture.backend.lastSent("resume").op, "resume")
        }

        function test_v_reads_dotted_paths_data() {
            return [
                { tag: "member", path: "startupRouting.revision", expected: 3 },
                { tag: "missing root", path: "nothing.at.all", expected: "fallback" },
                { tag: "missing member", path: "startupRouting.nope", expected: "fallback" },
                { tag: "present null", path: "holder.empty", expected: null },
                { tag: "through null", path: "holder.empty.deeper", expected: "fallback" },
            ]
        }
        function test_v_reads_dotted_paths(data) {
            const fixture = setUp({ holder: { empty: null } })
            compare(fixture.controller.v(data.path, "fallback"), data.expected)
        }

        function test_lifecycle_busy_retries_once_after_a_newer_revision() {
            const fixture = setUp()
            const c = fixture.controller
            c.startAudio()
            fixture.backend.acknowledge(fixture.backend.lastSent("start"), false, { code: "lifecycle_busy", error: "引擎忙" })
            verify(c.autoStartRetry !== null)
            compare(fixture.backend.sentOps("start").length, 1)
            compare(c.deviceError, "正在准备音效或会话，请稍候再启动。")
            push(fixture, {})
            wait(0)
            compare(fixture.backend.sentOps("start").length, 2)
            const second = fixture.backend.lastSent("start")
            compare(second.args, fixture.backend.sentOps("start")[0].args)
            fixture.backend.acknowledge(second, false, { code: "lifecycle_busy", error: "引擎忙" })
            push(fixture, {})
            push(fixture, {})
            wait(0)
            compare(fixture.backend.sentOps("start").length, 3, "each refusal earns one retry after a fresh state")
        }

        function test_retry_with_changed_arguments_is_dropped() {
            const fixture = setUp()
            fixture.controller.startAudio()
            fixture.backend.acknowledge(fixture.backend.lastSent("start"), false, { code: "lifecycle_busy" })
            push(fixture, { startupRouting: routingWith(fixture, { revision: 4 }) })
            wait(0)
            compare(fixture.backend.sentOps("start").length, 1)
            compare(fixture.controller.autoStartRetry, null)
        }

        function test_toggle_cancels_an_outstanding_start() {
            const fixture = setUp()
            const c = fixture.controller
            c.startAudio()
            c.toggleAudio()
            compare(fixture.backend.sentOps("stop").length, 1)
            compare(c.pendingStartRequest, null)
        }

        function test_reconnect_blocks_automatic_start_and_recovery() {
            const fixture = setUp()
            fixture.backend.connected = false
            fixture.backend.connected = true
            fixture.backend.connectionGeneration = 3
            fixture.controller.autoStartEnabled = true
            fixture.controller.autoStartAttempted = false
            push(fixture, {}, { faultLatched: true, reasons: ["fault"], faultEpoch: 1 })
            fixture.backend.audioRecoverEnabled = true
            push(fixture, { startupRouting: routingWith(fixture, { autoResolved: { resolved: true, input: "mic-a", monitor: "hp-a" } }) })
            push(fixture, {}, { faultLatched: false, reasons: ["stopped"], faultEpoch: 1 })
            wait(0)
            compare(fixture.backend.sent.length, 0)
            verify(fixture.controller.autoStartReconnectBlocked)
        }

        function test_fault_recovery_once_per_fault_data() {
            return [
                { tag: "idle engine recovery", status: "idle", resolved: true, recoveries: 1 },
                { tag: "engine armed owns the fault", status: "armed", resolved: true, recoveries: 0 },
                { tag: "engine exhausted owns the fault", status: "exhausted", resolved: true, recoveries: 0 },
                { tag: "plan not resolved", status: "idle", resolved: false, recoveries: 0 },
            ]
        }
        function test_fault_recovery_once_per_fault(data) {
            const fixture = setUp({ autoRecovery: { status: data.status },
                                    startupRouting: { valid: true, initialized: true, ready: true, revision: 3, input: "mic-a", monitor: "hp-a",
                                    autoResolved: { resolved: data.resolved, input: "mic-a", monitor: "hp-a", inputs: ["mic-a"], outputs: ["hp-a"] } } },
                                  { faultLatched: true, reasons: ["fault"], faultEpoch: 1 })
            fixture.backend.audioRecoverEnabled = true
            fixture.controller.autoStartEnabled = true
            fixture.controller.tryAutoStart()
            // The same fault, connection and plan earn no second recovery, even with the first gone.
            fixture.controller.pendingStartRequest = null
            fixture.controller.tryAutoStart()
            push(fixture, { meters: 1 })
            wait(0)
            const recoveries = fixture.backend.sentOps("audioRecover")
            compare(recoveries.length, data.recoveries)
            if (data.recoveries === 0)
                return
            compare(recoveries[0].args.expectedFaultEpoch, 1)
            compare(recoveries[0].args.startup.routing.intent, "restore")
            // A new fault epoch earns one more.
            fixture.controller.pendingStartRequest = null
            push(fixture, {}, { faultEpoch: 2 })
            wait(0)
            compare(fixture.backend.sentOps("audioRecover").length, 2)
        }

        function runningFixture() {
            const routing = { valid: true, initialized: true, ready: true, revision: 7, input: "mic-a", monitor: "hp-a", output: "" }
            const members = runningMembers("5")
            const fixture = setUp(Object.assign(members.state, {
                startupRouting: routing,
                devices: { inputs: [microphone("mic-a"), microphone("mic-b")], outputs: [headphones("hp-a"), headphones("hp-b"), liveOutput()] }
            }), members.safety, { preferences: { inputDevice: "mic-a", monitorDevice: "hp-a" } })
            compare(fixture.controller.confirmedMonitorId, "hp-a")
            return fixture
        }

        function test_input_switch_restarts_at_the_same_revision_data() {
            return [
                { tag: "same revision starts again", revision: 7, starts: 1, message: "" },
                { tag: "moved revision asks for a manual start", revision: 8, starts: 0, message: "设备绑定已更新，请核对后手动启动" },
            ]
        }
        function test_input_switch_restarts_at_the_same_revision(data) {
            const fixture = runningFixture()
            const c = fixture.controller
            c.selectAudioDevice("input", "mic-b")
            const stop = fixture.backend.lastSent("stop")
            verify(stop !== null)
            compare(fixture.backend.sentOps("start").length, 0)
            fixture.backend.acknowledge(stop, true, { accepted: true, pending: true, generation: "6", gateToken: "6" })
            compare(fixture.backend.sentOps("start").length, 0, "started before the stop was confirmed")
            push(fixture, { running: false, audioIo: {}, startupRouting: routingWith(fixture, { revision: data.revision }) },
                 { generation: "6", gateToken: "6", effectiveSilent: true, reasons: ["stopped"] })
            wait(0)
            compare(fixture.backend.sentOps("start").length, data.starts)
            compare(c.deviceError, data.message)
            if (data.starts === 1)
                compare(fixture.backend.lastSent("start").args.routing.replaceRoles, ["input"])
        }

        function test_monitor_binding_conflict_asks_to_replace() {
            const fixture = runningFixture()
            const c = fixture.controller
            c.selectAudioDevice("monitor", "hp-b")
            const request = fixture.backend.lastSent("monitorSelect")
            compare(request.args, { endpointId: "hp-b", replace: false,
                                    routing: { intent: "replace", revision: 7, automatic: false, replaceRoles: ["monitor"] } })
            fixture.backend.acknowledge(request, false, { code: "bindingConflict", error: "已占用",
                                                          existing: { endpointId: "hp-b", left: 0, right: 1, mixId: "mix-live" } })
            compare(replaceSpy.count, 1)
            compare(replaceSpy.signalArguments[0][0], { purpose: "monitor", endpointId: "hp-b", left: 0, right: 1, previousOwner: "直播" })
            compare(c.selectedMonitor, "hp-a")
            c.requestMonitorBinding("hp-b", true)
            compare(fixture.backend.lastSent("monitorSelect").args.replace, true)
        }

        function test_failed_monitor_switch_shows_the_confirmed_monitor_data() {
            return [
                { tag: "refused", ok: false, members: { error: "设备不可用" }, message: "设备不可用" },
                { tag: "refused without text", ok: false, members: {}, message: "监听设备未确认，请检查后重试。" },
                { tag: "foreign identity", ok: true, members: { startupRouting: {}, engineInstance: "engine-b" }, message: "监听设备未确认，请检查后重试。" },
            ]
        }
        function test_failed_monitor_switch_shows_the_confirmed_monitor(data) {
            const fixture = runningFixture()
            const c = fixture.controller
            c.selectAudioDevice("monitor", "hp-b")
            compare(c.selectedMonitor, "hp-b")
            fixture.backend.acknowledge(fixture.backend.lastSent("monitorSelect"), data.ok, data.members)
            compare(c.selectedMonitor, "hp-a")
            compare(c.pendingMonitorSelect, null)
            compare(c.deviceError, data.message)
            compare(fixture.preferences.monitorDevice, "hp-a")
        }

        function test_confirmed_monitor_switch_is_stored() {
            const fixture = runningFixture()
            const c = fixture.controller
            c.selectAudioDevice("monitor", "hp-b")
            const routed = routingWith(fixture, { revision: 8, monitor: "hp-b" })
            fixture.backend.acknowledge(fixture.backend.lastSent("monitorSelect"), true, { startupRouting: routed })
            verify(c.pendingMonitorSelect !== null, "confirmed before the state showed the routing")
            push(fixture, { startupRouting: routed })
            wait(0)
            compare(c.pendingMonitorSelect, null)
            compare(fixture.preferences.monitorDevice, "hp-b")
            compare(c.selectedMonitor, "hp-b")
            compare(c.confirmedMonitorId, "hp-b")
        }

        function test_live_output_needs_the_live_group() {
            const fixture = runningFixture()
            push(fixture, { session: { mixes: [{ id: "mix-monitor" }] } })
            fixture.controller.selectLiveOutput(liveId)
            compare(fixture.controller.deviceError, "请先添加直播输出组。")
            fixture.controller.selectLiveOutput("")
            compare(fixture.controller.deviceError, "")
        }

        function test_same_monitor_sends_nothing_unless_automatic_data() {
            return [
                { tag: "pinned by hand before", automatic: false, sent: 0 },
                { tag: "automatic monitor gets pinned", automatic: true, sent: 1 },
            ]
        }
        function test_same_monitor_sends_nothing_unless_automatic(data) {
            const fixture = runningFixture()
            push(fixture, { startupRouting: routingWith(fixture, { monitorAutomatic: data.automatic }) })
            fixture.controller.selectAudioDevice("monitor", "hp-a")
            compare(fixture.backend.sentOps("monitorSelect").length, data.sent)
        }


        function test_parked_start_resumes_when_granted_data() {
            return [
                { tag: "granted", granted: true, starts: 2 },
                { tag: "denied", granted: false, starts: 1 },
            ]
        }
        function test_parked_start_resumes_when_granted(data) {
            const fixture = setUp()
            const c = fixture.controller
            fixture.backend.refuse = { start: "正在请求麦克风权限" }
            fixture.backend.microphonePermissionPending = true
            c.startAudio()
            verify(c.pendingPermissionStart !== null)
            compare(c.pendingStartRequest, null)
            fixture.backend.refuse = {}
            fixture.backend.microphonePermissionPending = false
            if (!data.granted)
                fixture.backend.error = "未获得麦克风使用权限"
            fixture.backend.microphonePermissionResolved(data.granted)
            compare(fixture.backend.sentOps("start").length, data.starts - 1)
            if (data.granted) {
                compare(c.pendingPermissionStart, null)
                verify(c.pendingStartRequest !== null)
            } else {
                compare(c.deviceError, "未获得麦克风使用权限")
            }
        }
    }
}
