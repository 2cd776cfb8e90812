import QtQuick
import QtTest
import "../../../../apps/desktop/qml/components"
import "../../../../apps/desktop/qml/shell"
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/Levels.js" as Levels

// The channel dialog, the icon picker, the preview ear, application presentations, the local copy
// notice, the drop-down list and the monitor selector over a scripted Backend.
Item {
    id: root
    width: 1000
    height: 700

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
            property string channelCardOrder: "[]"
            property string mixCardOrder: "[]"
            property string hiddenMixFaders: "[]"
        }
    }
    Component {
        id: controllerComponent
        AudioStartController {}
    }
    Component {
        id: routingComponent
        RoutingController {}
    }
    Component {
        id: presentationsComponent
        ApplicationPresentations {}
    }
    Component {
        id: dialogsComponent
        RoutingDialogs {}
    }
    Component {
        id: setupHostComponent
        SetupDialogsHost {}
    }
    Component {
        id: previewComponent
        PreviewSelection {}
    }
    Component {
        id: noticeComponent
        LocalCopyNotice {}
    }
    Component {
        id: selectComponent
        Select {}
    }
    Component {
        id: monitorComponent
        MonitorSelector {}
    }
    Component {
        id: topBarComponent
        WorkspaceTopBar { width: 900 }
    }
    SignalSpy {
        id: audioSettingsSpy
        signalName: "audioSettingsRequested"
    }
    Component {
        id: pickerHostComponent
        Rectangle {
            property alias picker: picker
            width: 40
            height: 30
            IdentityIconPicker {
                id: picker
            }
        }
    }
    SignalSpy {
        id: chosenSpy
        signalName: "chosen"
    }
    SignalSpy {
        id: inlineCloseSpy
        signalName: "inlinePickerCloseRequested"
    }
    SignalSpy {
        id: presentationSpy
        signalName: "applicationPresentationsChanged"
    }

    // The workspace over a scripted Backend: a microphone channel, a player channel named like its
    // application, a library channel, and two mixes.
    QtObject {
        id: world
        readonly property var session: ({
            sources: [{ id: "source-mic", name: "USB 麦克风", kind: "device", identity: "mic-a#channels=0,0", microphone: true },
                      { id: "source-player", name: "Player A", kind: "application", identity: "/usr/bin/player" },
                      { id: "source-line", name: "线路", kind: "device", identity: "iface#channels=2,3", microphone: false },
                      { id: "source-effects", name: "音效", kind: "effects", identity: "builtin:effects" }],
            channels: [{ id: "channel-mic", name: "麦克风", icon: "microphone", sourceIds: ["source-mic", "source-player"] },
                       { id: "channel-player", name: "Player A", icon: "music", sourceIds: ["source-player"] },
                       { id: "channel-line", name: "线路", icon: "custom:gamepad", sourceIds: ["source-line"] },
                       { id: "channel-effects", name: "音效", icon: "effects", sourceIds: ["source-effects"] },
                       { id: "channel-empty", name: "空", sourceIds: [] }],
            sends: [{ id: "send-mic-live", channelId: "channel-mic", mixId: "mix-live", enabled: true, muted: false,
                      effects: [{ id: "fx-1", enabled: true }] },
                    { id: "send-mic-monitor", channelId: "channel-mic", mixId: "mix-monitor", enabled: true, muted: false }],
            mixes: [{ id: "mix-monitor", name: "监听", icon: "output" }, { id: "mix-live", name: "直播", icon: "output" }]
        })
        function state(members) {
            return Object.assign({
                running: false,
                emergency: false,
                deviceDiscovery: { ready: true },
                sessionCapabilities: { available: true, independentPreview: true },
                session: session,
                devices: { inputs: [{ id: "mic-a", name: "麦克风 A", engineFormat: { channels: 1 } },
                                    { id: "iface", name: "USB Mixer 12", engineFormat: { channels: 4 } }],
                           outputs: [{ id: "hp", name: "耳机", engineFormat: { channels: 2 } },
                                     { id: "five", name: "五声道", engineFormat: { channels: 5 } },
                                     { id: "cable", name: "虚拟线", virtual: true, engineFormat: { channels: 2 } }] },
                sessionBindings: [],
                sourceBindings: [{ sourceId: "source-mic", endpointId: "mic-a", left: 0, right: 0 },
                                 { sourceId: "source-line", endpointId: "iface", left: 2, right: 3 }],
                startupRouting: { valid: true, initialized: true, ready: true, revision: 1 },
                previewSelection: { followsMonitor: true, mixId: "mix-monitor", muted: false }
            }, members || {})
        }
    }

    function setUp(test, stateMembers, platform) {
        const backend = test.createTemporaryObject(backendComponent, root)
        backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: true }
        backend.state = world.state(stateMembers)
        backend.metadata = { "/usr/bin/player": { available: true, name: "Player Deluxe", running: false } }
        const preferences = test.createTemporaryObject(preferencesComponent, root)
        const controller = test.createTemporaryObject(controllerComponent, root, {
            backend: backend, preferences: preferences, platformName: platform || "linux", autoStartEnabled: false })
        const presentations = test.createTemporaryObject(presentationsComponent, root, { backend: backend })
        const routing = test.createTemporaryObject(routingComponent, root, {
            controller: controller, preferences: preferences, presentations: presentations })
        presentations.sources = Qt.binding(() => routing.sources)
        test.wait(0)
        presentations.refreshApplicationPresentations()
        backend.sent = []
        return { backend: backend, controller: controller, routing: routing, presentations: presentations, preferences: preferences }
    }
    function push(test, fixture, members) {
        fixture.backend.stateRevision += 1
        fixture.backend.state = JSON.parse(JSON.stringify(Object.assign({}, fixture.backend.state, members)))
        test.wait(0)
    }
    function child(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        const kids = []
        for (let i = 0; item.children && i < item.children.length; ++i)
            kids.push(item.children[i])
        if (item.contentItem && item.contentItem !== item)
            kids.push(item.contentItem)
        for (const kid of kids) {
            const found = child(kid, name)
            if (found)
                return found
        }
        return null
    }
    // A popup declared inside an item lives in its data, not among its children.
    function popupOf(item, name) {
        for (let i = 0; i < item.data.length; ++i) {
            if (item.data[i].objectName === name)
                return item.data[i]
        }
        return null
    }
    function lastEdit(backend) {
        const edits = backend.sentOps("sessionEdit")
        return edits.length ? edits[edits.length - 1].args : null
    }

    TestCase {
        name: "IdentityIconPicker"
        when: windowShown

        // Window 1000 × 700; a 40 × 30 button; the output palette is 244 × 184.
        function test_placement_data() {
            return [
                { tag: "room above: above, centred on the button", origin: [400, 400], expected: { x: -102, y: -194, above: true, pointerX: 114 } },
                { tag: "no room above: below", origin: [400, 100], expected: { x: -102, y: 40, above: false, pointerX: 114 } },
                { tag: "just room above: 8 px left over", origin: [400, 204], expected: { x: -102, y: -194, above: true, pointerX: 114 } },
                { tag: "one pixel short: below", origin: [400, 203], expected: { x: -102, y: 40, above: false, pointerX: 114 } },
                { tag: "near the left edge: kept 8 px in, pointer follows", origin: [20, 400], expected: { x: -12, y: -194, above: true, pointerX: 24 } },
                { tag: "near the right edge: kept 8 px in, pointer kept off the corner", origin: [950, 400], expected: { x: -202, y: -194, above: true, pointerX: 212 } },
                { tag: "at the left edge: pointer kept off the corner", origin: [4, 400], expected: { x: 4, y: -194, above: true, pointerX: 16 } },
                { tag: "below in a short window: kept above the foot", origin: [400, 190], windowHeight: 300, expected: { x: -102, y: -82, above: false, pointerX: 114 } }
            ]
        }
        function test_placement(data) {
            const host = createTemporaryObject(pickerHostComponent, root)
            const placement = host.picker.placementFor(data.origin[0], data.origin[1], 40, 30, 1000, data.windowHeight || 700)
            compare(placement, data.expected)
        }

        function test_palettes_offer_their_choices_and_report_a_click_data() {
            return [
                { tag: "input", input: true, size: [198, 138], count: 8, pick: "chat" },
                { tag: "output, brand icons renamed", input: false, size: [244, 184], count: 15, pick: "short-video" }
            ]
        }
        function test_palettes_offer_their_choices_and_report_a_click(data) {
            const host = createTemporaryObject(pickerHostComponent, root, { x: 300, y: 400 })
            const picker = host.picker
            picker.inputPalette = data.input
            picker.choicePrefix = "probe_"
            compare([picker.width, picker.height], data.size)
            const icons = []
            for (const row of picker.rows)
                icons.push(...row)
            compare(icons.length, data.count)
            verify(icons.every(icon => ["youtube", "tiktok", "twitch"].indexOf(icon) < 0))
            chosenSpy.clear()
            chosenSpy.target = picker
            picker.open()
            tryVerify(() => picker.opened)
            const choice = child(picker.contentItem, "probe_" + data.pick)
            verify(choice)
            compare(choice.text, "选择图标 " + data.pick)
            mouseClick(choice)
            compare(chosenSpy.count, 1)
            compare(chosenSpy.signalArguments[0][0], data.pick)
            tryVerify(() => !picker.visible)
        }
    }

    TestCase {
        name: "ChannelDialog"
        when: windowShown

        function dialogFixture(stateMembers) {
            const fixture = setUp(this, stateMembers)
            fixture.dialogs = createTemporaryObject(dialogsComponent, root, { routing: fixture.routing, presentations: fixture.presentations })
            inlineCloseSpy.clear()
            return fixture
        }
        // The dialog is made when it first opens, and stays for the later openings.
        function open(fixture, channelId, tab) {
            fixture.dialogs.openChannel(fixture.routing.channelById(channelId), tab)
            if (!fixture.dialog) {
                fixture.dialog = fixture.dialogs.channelDialog
                inlineCloseSpy.target = fixture.dialog
            }
            verify(fixture.dialog === fixture.dialogs.channelDialog)
            tryVerify(() => fixture.dialog.opened)
        }
        function control(fixture, name) { return child(fixture.dialog.contentItem, name) }

        // No dialog is made before it first opens, the controller's close requests find none to
        // close meanwhile, and a later opening shows the same dialog again.
        function test_dialogs_are_made_when_first_opened() {
            failOnWarning(/TypeError|ReferenceError/)
            const fixture = dialogFixture()
            const unmade = () => [fixture.dialogs.channelDialog, fixture.dialogs.mixDialog, fixture.dialogs.sourcePicker,
                                  fixture.dialogs.inputDialog].filter(dialog => dialog === null).length
            compare(unmade(), 4)
            fixture.routing.sourceDialogsCloseRequested()
            fixture.routing.mixDialogCloseRequested()
            fixture.routing.channelRemovalSettled()
            fixture.routing.mixRemovalSettled()
            compare(fixture.dialogs.channelDialogOpen, false)
            compare(unmade(), 4)
            open(fixture, "channel-mic")
            const made = fixture.dialogs.channelDialog
            compare(unmade(), 3)
            verify(fixture.dialogs.channelDialogOpen)
            fixture.routing.sourceDialogsCloseRequested()
            tryVerify(() => !made.visible)
            open(fixture, "channel-line")
            verify(fixture.dialogs.channelDialog === made)
            compare(made.channelId, "channel-line")
        }

        function test_opening_asks_for_running_applications_except_on_the_effects_tab_data() {
            return [
                { tag: "inputs tab", tab: 0, asks: 1 },
                { tag: "effects tab", tab: 1, asks: 0 }
            ]
        }
        function test_opening_asks_for_running_applications_except_on_the_effects_tab(data) {
            const fixture = dialogFixture()
            fixture.routing.sourceNotice = "旧消息"
            open(fixture, "channel-player", data.tab)
            compare(fixture.backend.sentOps("externalSources").length, data.asks)
            compare(fixture.dialog.tab, data.tab)
            compare(fixture.routing.sourceNotice, "")
            // A channel named like its only application shows the application's installed name.
            compare(control(fixture, "channelDetailName").text, "Player Deluxe")
        }

        function test_save_sends_only_the_trimmed_name_and_closes() {
            const fixture = dialogFixture()
            open(fixture, "channel-mic")
            const field = control(fixture, "channelDetailName")
            compare(field.maximumLength, 48)
            field.text = "  主播麦克风  "
            field.textEdited()
            mouseClick(control(fixture, "channelSaveButton"))
            compare(lastEdit(fixture.backend), { action: "channel.update", id: "channel-mic", patch: { name: "主播麦克风" } })
            tryVerify(() => !fixture.dialog.visible)
        }

        function test_blank_name_or_pending_source_request_keeps_save_off() {
            const fixture = dialogFixture()
            open(fixture, "channel-mic")
            const field = control(fixture, "channelDetailName")
            field.text = "   "
            field.textEdited()
            verify(!control(fixture, "channelSaveButton").enabled)
            field.text = "名字"
            field.textEdited()
            verify(control(fixture, "channelSaveButton").enabled)
            fixture.routing.pendingSource = { requestId: 9, stage: "membership" }
            verify(!control(fixture, "channelSaveButton").enabled)
            compare(control(fixture, "channelSourceStatus").text, "正在更新输入…")
        }

        function test_icon_choice_is_sent_at_once_data() {
            return [
                { tag: "a glyph becomes a custom icon", channel: "channel-mic", choice: "gamepad", shown: "none", sent: "custom:gamepad" },
                { tag: "none after a microphone: the microphone", channel: "channel-mic", choice: "none", shown: "none", sent: "mic" },
                { tag: "none otherwise: the input glyph", channel: "channel-line", choice: "none", shown: "gamepad", sent: "input" }
            ]
        }
        function test_icon_choice_is_sent_at_once(data) {
            const fixture = dialogFixture()
            open(fixture, data.channel)
            compare(fixture.dialog.pickerIcon(), data.shown)
            mouseClick(control(fixture, "channelIconPicker"))
            const popup = findPicker(fixture)
            tryVerify(() => popup.opened)
            compare(popup.selectedIcon, data.shown)
            compare(popup.inputPalette, true)
            mouseClick(child(popup.contentItem, "channelIcon_" + data.choice))
            compare(lastEdit(fixture.backend), { action: "channel.update", id: data.channel, patch: { icon: data.sent } })
            verify(fixture.dialog.opened)
        }
        function findPicker(fixture) {
            return popupOf(control(fixture, "channelIconPicker"), "channelIconChoices")
        }

        function test_inputs_and_applications_are_listed_and_removed() {
            const fixture = dialogFixture()
            open(fixture, "channel-mic")
            // The device source: its bound input, which a choice rebinds on its first channel.
            const device = control(fixture, "channelMicrophoneDevice_source-mic")
            compare(device.displayText, "麦克风 A")
            device.chosen("iface")
            compare(fixture.backend.lastSent("sourceInputBind").args, { sourceId: "source-mic", endpointId: "iface", left: 0, right: 0 })
            verify(!control(fixture, "mixerRoutingHint").visible)
            // The application row, by its encoded identity, removed from the channel only.
            const encoded = encodeURIComponent("/usr/bin/player")
            verify(control(fixture, "channelAppOption_" + encoded))
            mouseClick(control(fixture, "channelAppRemove_" + encoded))
            compare(lastEdit(fixture.backend), { action: "channel.update", id: "channel-mic", patch: { sourceIds: ["source-mic"] } })
            // Removing is a membership request that keeps the dialog open.
            fixture.backend.acknowledge(fixture.backend.sent[fixture.backend.sent.length - 1], true)
            wait(0)
            verify(fixture.dialog.opened)
        }

        function test_mixer_hint_and_empty_channel() {
            const fixture = dialogFixture()
            const session = JSON.parse(JSON.stringify(world.session))
            session.sources[2].microphone = true
            push(this, fixture, { session: session })
            open(fixture, "channel-line")
            tryVerify(() => control(fixture, "mixerRoutingHint").visible)
            verify(!control(fixture, "channelNoSources").visible)
            open(fixture, "channel-empty")
            tryVerify(() => control(fixture, "channelNoSources").visible)
            compare(control(fixture, "channelNoSources").text, "还没有添加音源")
        }

        function test_effect_scope_falls_back_when_its_send_loses_its_effects() {
            const fixture = dialogFixture()
            open(fixture, "channel-mic", 1)
            compare(fixture.dialog.scopes, [{ id: "", name: "输入共用效果" }, { id: "send-mic-live", name: "发送到 直播" }])
            verify(control(fixture, "channelEffectScope").visible)
            control(fixture, "channelEffectScope").chosen("send-mic-live")
            compare(fixture.dialog.sendScope, "send-mic-live")
            const session = JSON.parse(JSON.stringify(world.session))
            session.sends[0].effects = []
            push(this, fixture, { session: session })
            compare(fixture.dialog.sendScope, "")
            verify(!control(fixture, "channelEffectScope").visible)
        }

        function test_inline_picker_closes_with_the_tab_the_channel_and_the_dialog() {
            const fixture = dialogFixture()
            open(fixture, "channel-mic")
            inlineCloseSpy.clear()
            mouseClick(control(fixture, "channelEffectsTab"))
            compare(inlineCloseSpy.count, 1)
            control(fixture, "channelApplicationsTab").clicked()
            compare(fixture.backend.sentOps("externalSources").length, 2)
            open(fixture, "channel-line")
            compare(inlineCloseSpy.count, 2)
            fixture.dialog.close()
            tryCompare(inlineCloseSpy, "count", 3)
        }

        function test_closes_after_a_source_request_and_after_the_removal() {
            const fixture = dialogFixture()
            open(fixture, "channel-empty")
            fixture.routing.attachSourceToChannel("channel-empty", "source-line", false)
            tryVerify(() => !fixture.dialog.visible)

            open(fixture, "channel-line")
            mouseClick(control(fixture, "channelDeleteButton"))
            compare(fixture.routing.channelToDelete, "channel-line")
            fixture.routing.submitChannelRemoval()
            const removal = fixture.backend.sent[fixture.backend.sent.length - 1]
            compare(removal.args, { action: "channel.remove", id: "channel-line" })
            fixture.backend.acknowledge(removal, false)
            wait(0)
            verify(fixture.dialog.opened)
            fixture.routing.submitChannelRemoval()
            fixture.backend.acknowledge(fixture.backend.sent[fixture.backend.sent.length - 1], true)
            tryVerify(() => !fixture.dialog.visible)
        }
    }

    TestCase {
        name: "SetupDialogs"
        when: windowShown

        // Neither dialog is made before it first opens, closing one meanwhile finds none to close,
        // the settings' audio button makes the devices dialog in their place, and a later opening
        // shows the same dialog again.
        function test_dialogs_are_made_when_first_opened() {
            failOnWarning(/TypeError|ReferenceError/)
            const fixture = setUp(this)
            const dialogs = createTemporaryObject(setupHostComponent, root, { controller: fixture.controller }).dialogs
            compare(dialogs.settingsDialog, null)
            compare(dialogs.devicesDialog, null)
            dialogs.closeSettings()
            dialogs.closeDevices()
            compare(dialogs.settingsDialog, null)
            compare(dialogs.devicesDialog, null)

            dialogs.openSettings()
            const settings = dialogs.settingsDialog
            verify(settings !== null)
            compare(settings.objectName, "settingsDialog")
            compare(dialogs.devicesDialog, null)
            tryVerify(() => settings.opened)
            settings.audioSettingsRequested()
            const devices = dialogs.devicesDialog
            verify(devices !== null)
            compare(devices.objectName, "deviceSettingsDialog")
            tryVerify(() => devices.opened)
            tryVerify(() => !settings.visible)
            compare(devices.controller, fixture.controller)

            dialogs.closeDevices()
            tryVerify(() => !devices.visible)
            dialogs.openDevices()
            verify(dialogs.devicesDialog === devices)
            tryVerify(() => devices.opened)
            dialogs.closeDevices()
            tryVerify(() => !devices.visible)
            dialogs.openSettings()
            verify(dialogs.settingsDialog === settings)
            tryVerify(() => settings.opened)
            compare(settings.section, 0)
        }
    }

    TestCase {
        name: "ApplicationPresentations"

        function test_presentations_are_replaced_only_when_their_text_changes() {
            const fixture = setUp(this)
            presentationSpy.clear()
            presentationSpy.target = fixture.presentations
            compare(fixture.presentations.applicationPresentation("/usr/bin/player"), { available: true, name: "Player Deluxe", running: false })
            compare(fixture.presentations.applicationPresentation("/usr/bin/other"), { available: false })
            fixture.presentations.refreshApplicationPresentations()
            compare(presentationSpy.count, 0)
            fixture.backend.metadata = { "/usr/bin/player": { available: true, name: "Player Deluxe", running: true } }
            fixture.presentations.refreshApplicationPresentations()
            compare(presentationSpy.count, 1)
            compare(fixture.presentations.inactiveIdentities(), [])
        }

        function test_the_timer_runs_only_while_the_window_shows_and_fires_at_once() {
            const fixture = setUp(this)
            const timer = fixture.presentations.applicationPresentationTimer
            verify(!timer.running)
            const before = fixture.backend.metadataCalls
            fixture.presentations.active = true
            verify(timer.running)
            compare(timer.interval, 1000)
            tryVerify(() => fixture.backend.metadataCalls > before)
            fixture.presentations.active = false
            verify(!timer.running)
        }

        function test_display_name_prefers_the_presented_record() {
            const fixture = setUp(this)
            // Presented: no fresh metadata call is needed.
            const calls = fixture.backend.metadataCalls
            compare(fixture.routing.applicationDisplayName("/usr/bin/player", "fallback"), "Player Deluxe")
            compare(fixture.backend.metadataCalls, calls)
            // Not presented yet: a fresh call stands in.
            fixture.backend.metadata = Object.assign({ "/opt/new": { available: true, name: "New App", running: true } }, fixture.backend.metadata)
            compare(fixture.routing.applicationDisplayName("/opt/new", "fallback"), "New App")
            compare(fixture.routing.applicationDisplayName("/opt/unknown", "fallback"), "fallback")
        }

        function test_new_sources_are_presented_without_waiting_for_the_timer() {
            const fixture = setUp(this)
            fixture.backend.metadata = Object.assign({ "/opt/game": { available: true, name: "Game", running: true } }, fixture.backend.metadata)
            const session = JSON.parse(JSON.stringify(world.session))
            session.sources.push({ id: "source-game", name: "game", kind: "application", identity: "/opt/game" })
            push(this, fixture, { session: session })
            tryCompare(fixture.presentations.applicationPresentation("/opt/game"), "name", "Game")
        }
    }

    TestCase {
        name: "PreviewEar"

        function previewFixture(stateMembers) {
            const fixture = setUp(this, stateMembers)
            fixture.preview = createTemporaryObject(previewComponent, root, { controller: fixture.controller })
            return fixture
        }

        function test_ear_keeps_the_device_and_pair_data() {
            return [
                { tag: "following the monitor", selection: { followsMonitor: true, endpointId: "hp", left: 0, mixId: "mix-monitor" },
                  expected: { endpointId: "", left: 0, right: 1, mixId: "mix-live", replace: false } },
                { tag: "a chosen pair of a wide device", selection: { followsMonitor: false, endpointId: "five", left: 2, mixId: "mix-monitor" },
                  expected: { endpointId: "five", left: 2, right: 3, mixId: "mix-live", replace: false } }
            ]
        }
        function test_ear_keeps_the_device_and_pair(data) {
            const fixture = previewFixture({ previewSelection: data.selection })
            verify(fixture.preview.previewGroup(fixture.routing.mixById("mix-live")) > 0)
            compare(fixture.backend.lastSent("previewSelect").args, data.expected)
            // One request at a time.
            verify(!fixture.preview.previewAvailable)
            compare(fixture.preview.previewGroup(fixture.routing.mixById("mix-monitor")), 0)
            compare(fixture.backend.sentOps("previewSelect").length, 1)
        }

        function test_preview_mix_name_data() {
            return [
                { tag: "the chosen mix", members: { previewSelection: { mixId: "mix-live" } }, expected: "直播" },
                { tag: "no choice, previewing live", members: { previewSelection: {}, previewLive: true }, expected: "直播" },
                { tag: "no choice", members: { previewSelection: {} }, expected: "监听" },
                { tag: "a mix that is gone", members: { previewSelection: { mixId: "mix-gone" } }, expected: "未选择" }
            ]
        }
        function test_preview_mix_name(data) {
            const fixture = previewFixture(data.members)
            compare(fixture.preview.previewMixName(), data.expected)
        }

        function test_toggle_needs_an_independent_preview_data() {
            return [
                { tag: "muted: unmute", members: { previewSelection: { muted: true } }, expected: { muted: false } },
                { tag: "playing: mute", members: { previewSelection: { muted: false } }, expected: { muted: true } },
                { tag: "no independent preview", members: { sessionCapabilities: { available: true } }, expected: null }
            ]
        }
        function test_toggle_needs_an_independent_preview(data) {
            const fixture = previewFixture(data.members)
            const id = fixture.preview.togglePreview()
            const sent = fixture.backend.lastSent("previewMute")
            compare(sent ? sent.args : null, data.expected)
            compare(id > 0, data.expected !== null)
        }
    }

    TestCase {
        name: "LocalCopyNotice"

        function noticeFixture(platform, members) {
            const fixture = setUp(this, Object.assign({ running: true }, members || {}), platform)
            fixture.notice = createTemporaryObject(noticeComponent, root, { controller: fixture.controller })
            return fixture
        }
        readonly property string copyText: "本地原声与 Zolv 监听可能叠加，造成双声。"
        readonly property string omittedText: "已跳过重复监听。直出的系统或应用声音，请在 Windows 调节本地音量。"

        function test_copy_messages_take_turns() {
            const fixture = noticeFixture("windows")
            compare(fixture.notice.text, "")
            push(this, fixture, { monitorSafety: { copyWarning: true } })
            compare(fixture.notice.text, copyText)
            verify(fixture.notice.rotation.running)
            compare(fixture.notice.rotation.interval, 10000)
            // A second message waits for the first one's turn to end.
            push(this, fixture, { monitorSafety: { copyWarning: true, localCopyOmitted: true } })
            compare(fixture.notice.text, copyText)
            fixture.notice.rotate()
            compare(fixture.notice.text, omittedText)
            verify(fixture.notice.rotation.running)
            // Nothing queued: the line clears and the timer rests.
            fixture.notice.rotate()
            compare(fixture.notice.text, "")
            verify(!fixture.notice.rotation.running)
        }

        function test_losing_the_conditions_clears_at_once() {
            const fixture = noticeFixture("windows", { monitorSafety: { copyWarning: true } })
            push(this, fixture, { monitorSafety: { copyWarning: true, localCopyOmitted: true } })
            verify(fixture.notice.text !== "")
            push(this, fixture, { running: false })
            compare(fixture.notice.text, "")
            compare(fixture.notice.pendingCopyMessage, "")
            verify(!fixture.notice.rotation.running)
        }

        function test_monitor_hint_wins_and_other_platforms_stay_quiet_data() {
            return [
                { tag: "physical monitor muted", platform: "windows",
                  safety: { copyWarning: true, physicalOutputName: "扬声器", physicalOutputSilence: "muted" },
                  expected: "主监听“扬声器”在 Windows 中已静音。可在该设备的“级别”中取消静音。" },
                { tag: "linux", platform: "linux", safety: { copyWarning: true, localCopyOmitted: true }, expected: "" }
            ]
        }
        function test_monitor_hint_wins_and_other_platforms_stay_quiet(data) {
            const fixture = noticeFixture(data.platform)
            push(this, fixture, { monitorSafety: data.safety })
            compare(fixture.notice.text, data.expected)
        }
    }

    TestCase {
        name: "Select"
        when: windowShown

        function test_entries_are_named_and_the_list_is_at_least_160_wide() {
            const select = createTemporaryObject(selectComponent, root, {
                objectName: "probe", width: 100, model: [{ id: "a", name: "甲" }, { id: "b", name: "乙" }, { id: "c", name: "丙" }],
                currentId: "b" })
            compare(select.implicitHeight, 37)
            compare(select.displayText, "乙")
            chosenSpy.clear()
            chosenSpy.target = select
            select.popup.open()
            tryVerify(() => select.popup.opened)
            verify(select.popup.width >= 160)
            compare(select.popup.y, select.height + 4)
            let entry = null
            tryVerify(() => (entry = child(select.popup.contentItem, "probeOption_2")) !== null)
            compare(entry.height, 36)
            mouseClick(entry)
            compare(chosenSpy.count, 1)
            compare(chosenSpy.signalArguments[0][0], "c")
            // The owner did not take the choice: the list still shows its current entry.
            compare(select.displayText, "乙")
        }
    }

    TestCase {
        name: "MonitorSelector"
        when: windowShown

        function monitorFixture(members) {
            const fixture = setUp(this, members)
            fixture.selector = createTemporaryObject(monitorComponent, root, { controller: fixture.controller })
            return fixture
        }

        function test_lists_local_outputs_and_chooses_the_monitor() {
            const fixture = monitorFixture()
            compare(fixture.selector.text, "选择监听设备")
            compare(fixture.selector.outputs.map(output => output.id), ["hp", "five"])
            fixture.selector.choose("five")
            compare(fixture.controller.selectedMonitor, "five")
            compare(fixture.selector.text, "五声道")
        }

        function test_volume_and_mute_are_engine_commands() {
            const fixture = monitorFixture({ previewSelection: { gainDb: -6.020599913279624, muted: true } })
            fuzzyCompare(fixture.selector.monitorVolume, 0.5, 1e-9)
            mouseClick(fixture.selector)
            const popup = popupOf(fixture.selector, "monitorSelectorPopup")
            tryVerify(() => popup.opened)
            const mute = child(popup.contentItem, "monitorMuteButton")
            compare(mute.text, "取消监听静音")
            mouseClick(mute)
            compare(fixture.backend.lastSent("previewMute").args, { muted: false })
            child(popup.contentItem, "monitorOutputGain").edited(0.25)
            compare(fixture.backend.lastSent("previewGain").args, { gainDb: Levels.volumeDb(0.25) })
            compare(child(popup.contentItem, "monitorOutputGainPercent").text, "50%")
        }

        function test_absent_gain_shows_the_default_and_a_pending_switch_disables() {
            const fixture = monitorFixture({ previewSelection: {} })
            fuzzyCompare(fixture.selector.monitorVolume, 0.8, 1e-9)
            verify(fixture.selector.enabled)
            fixture.controller.pendingMonitorSelect = { requestId: 3 }
            verify(!fixture.selector.enabled)
        }
    }

    TestCase {
        name: "WorkspaceTopBar"
        when: windowShown

        function test_file_menu_and_audio_settings() {
            const fixture = setUp(this)
            const bar = createTemporaryObject(topBarComponent, root, { controller: fixture.controller, backend: fixture.backend })
            audioSettingsSpy.clear()
            audioSettingsSpy.target = bar
            mouseClick(child(bar, "audioSettingsButton"))
            compare(audioSettingsSpy.count, 1)
            verify(!child(bar, "audioSettingsButton").ready)

            const files = child(bar, "workspaceFilesButton")
            compare(files.text, "矩阵混合配置")
            mouseClick(files)
            const menu = popupOf(files, "workspaceFilesMenu")
            tryVerify(() => menu.opened)
            compare(menu.itemAt(0).text, "导出矩阵混合配置…")
            compare(menu.itemAt(1).text, "导入矩阵混合配置…")
            // Each entry hands its operation to the Backend and closes the menu.
            verify(menu.itemAt(0).enabled)
            verify(menu.itemAt(1).enabled)
            compare(fixture.backend.fileOperations, [])
            mouseClick(menu.itemAt(0))
            compare(fixture.backend.fileOperations, ["exportWorkspace"])
            tryVerify(() => !menu.visible)
            mouseClick(files)
            tryVerify(() => menu.opened)
            mouseClick(menu.itemAt(1))
            compare(fixture.backend.fileOperations, ["exportWorkspace", "importWorkspace"])
            tryVerify(() => !menu.visible)
            // No file work while a preset or workspace file is being handled.
            fixture.backend.presetSaving = true
            verify(!files.enabled)
            verify(!menu.itemAt(0).enabled)
            verify(!menu.itemAt(1).enabled)
        }

        // The button's hint never lies over the menu it opened, at the default window width.
        function test_file_menu_is_not_covered_by_the_hint() {
            const fixture = setUp(this)
            const bar = createTemporaryObject(topBarComponent, root, { controller: fixture.controller, backend: fixture.backend, width: root.width })
            const files = child(bar, "workspaceFilesButton")
            const hint = popupOf(files, "iconButtonHint")
            verify(hint)
            // The test platform reports no hover by default; a pointer on a desktop does.
            files.hoverEnabled = true
            mouseMove(files, files.width / 2, files.height / 2)
            tryVerify(() => hint.opened, 3000, "the hint shows while the pointer rests")
            mouseClick(files)
            const menu = popupOf(files, "workspaceFilesMenu")
            tryVerify(() => menu.opened)
            tryVerify(() => !hint.visible, 1000, "the hint is gone while the menu is open")
            // Resting on the button with the menu open brings no hint back.
            mouseMove(files, files.width / 2 + 1, files.height / 2)
            wait(900)
            verify(!hint.visible)
            menu.close()
            tryVerify(() => !menu.visible)
        }

        // The monitor's name is cut only when it does not fit the selector's width.
        function test_monitor_name_elides_only_when_too_long_data() {
            return [
                { tag: "fits", name: "Speakers (USB Audio)", narrow: false, truncated: false },
                { tag: "fits narrow", name: "Speakers", narrow: true, truncated: false },
                { tag: "too long", name: "Speakers (USB Audio Device with a very long product name)", narrow: false, truncated: true },
            ]
        }
        function test_monitor_name_elides_only_when_too_long(data) {
            const devices = { inputs: [], outputs: [{ id: "spk", name: data.name, engineFormat: { channels: 2 } }] }
            const fixture = setUp(this, { devices: devices })
            const bar = createTemporaryObject(topBarComponent, root, { controller: fixture.controller, backend: fixture.backend,
                                                                        narrow: data.narrow, width: 1600 })
            fixture.controller.selectedMonitor = "spk"
            const selector = child(bar, "monitorSelector")
            compare(selector.width, data.narrow ? 220 : 280)
            // The width follows the window's narrow flag after the first layout, too.
            bar.narrow = !data.narrow
            compare(selector.width, data.narrow ? 280 : 220)
            bar.narrow = data.narrow
            compare(selector.width, data.narrow ? 220 : 280)
            const label = child(bar, "monitorSelectorName")
            compare(label.text, data.name)
            tryCompare(label, "truncated", data.truncated)
            // The name gets the selector's width beside the ear and the arrow.
            verify(label.width > selector.width - 90, label.width)
        }
    }
}
