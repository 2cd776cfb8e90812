import QtQuick
import QtQuick.Controls.Basic as Controls
import QtTest
import "../../../../apps/desktop/qml/shell"
import "../../../../apps/desktop/qml/shell/RecoveryAdvice.js" as Advice
import "../../../../apps/desktop/qml/shell/Unavailable.js" as Unavailable

Item {
    id: root
    width: 600
    height: 400

    // What a reason becomes, rule by rule and context by context; the expected sentences are written
    // out here, not read from the library.
    TestCase {
        name: "ReasonRecovery"

        function test_rules_data() {
            return [
                { tag: "1 effect not enabled", value: "效果器尚未启用", context: "effect", reason: "效果器尚未启用" },
                { tag: "1 english plugin bypass is no rule", value: "plugin bypassed", context: "effect", reason: "效果器操作未完成，系统返回了未识别的原因" },
                { tag: "2 no undo", value: "Nothing: no more undo steps", context: "general", reason: "当前没有可以撤销的操作" },
                { tag: "3 no redo", value: "no redo available", context: "route", reason: "当前没有可以重做的操作" },
                { tag: "4 read-only parameter in plugin", value: "Parameter is read-only", context: "plugin", reason: "插件参数为只读，不能修改" },
                { tag: "4 read-only parameter elsewhere is rule 11", value: "Parameter is read-only", context: "storage", reason: "目标位置只读，不能保存" },
                { tag: "5 quarantine", value: "Plugin quarantined after crash", context: "general", reason: "此插件已被隔离，不能直接启用" },
                { tag: "6 user panic", value: "user_panic active", context: "audio", reason: "用户已选择紧急静音" },
                { tag: "7 fault latched", value: "fault latched", context: "audio", reason: "音频因故障保持静音，需明确恢复" },
                { tag: "7 restart required leads to the engine restart", value: "restart required", context: "audio", reason: "音频故障需要重新启动引擎" },
                { tag: "7 restart required in plugin is rule 29", value: "Restart required", context: "plugin", reason: "插件实例需要明确恢复或重新启动" },
                { tag: "8 stale owner", value: "stale owner generation", context: "general", reason: "操作期间连接或配置已改变，旧结果未应用" },
                { tag: "9 socket closed", value: "Engine socket closed", context: "general", reason: "与音频引擎的控制连接已断开" },
                { tag: "9 exactly not connected", value: "Not connected", context: "general", reason: "与音频引擎的控制连接已断开" },
                { tag: "9 connection refused", value: "connection refused", context: "audio", reason: "与音频引擎的控制连接已断开" },
                { tag: "10 disk full", value: "ENOSPC while writing", context: "storage", reason: "目标磁盘空间不足，写入未完成" },
                { tag: "11 read-only file system", value: "EROFS", context: "storage", reason: "目标位置只读，不能保存" },
                { tag: "12 storage", value: "permission denied", context: "storage", reason: "文件访问权限不足，系统拒绝写入" },
                { tag: "12 plugin", value: "access denied", context: "plugin", reason: "插件访问权限不足，系统拒绝加载" },
                { tag: "12 sound", value: "EACCES", context: "sound", reason: "音效文件访问权限不足" },
                { tag: "12 general", value: "operation not permitted", context: "general", reason: "本次操作所需的访问权限不足" },
                { tag: "12 unknown context is general", value: "operation not permitted", context: "nonsense", reason: "本次操作所需的访问权限不足" },
                { tag: "12 audio screen recording", value: "screen recording permission denied", context: "audio", reason: "系统未授予屏幕或系统音频录制权限" },
                { tag: "12 audio", value: "permission denied", context: "audio", reason: "系统未授予本次音频操作所需权限" },
                { tag: "13 feedback", value: "routing cycle detected", context: "route", reason: "音频路由形成了反馈回路" },
                { tag: "14 duplicate", value: "duplicate binding", context: "route", reason: "路由声道被重复绑定，存在冲突" },
                { tag: "15 illegal operation", value: "kAudioHardwareIllegalOperationError", context: "audio", reason: "音频设备当前不允许此操作" },
                { tag: "16 busy before 17", value: "device busy: not found", context: "audio", reason: "音频设备正在被其他程序独占或占用" },
                { tag: "17 device missing", value: "Device not found", context: "audio", reason: "原音频设备离线或当前不可用" },
                { tag: "18 start timed out", value: "AudioDeviceStart timed out", context: "audio", reason: "音频设备启动或停止超时，尚未确认完成" },
                { tag: "19 codec in sound", value: "unsupported codec", context: "sound", reason: "音效文件格式或编码不受支持" },
                { tag: "19 file anywhere", value: "unsupported file", context: "general", reason: "音效文件格式或编码不受支持" },
                { tag: "20 plugin module", value: "module not found", context: "general", reason: "原插件文件缺失，无法恢复此实例" },
                { tag: "20 storage", value: "No such file or directory", context: "storage", reason: "所需文件缺失，当前无法读取" },
                { tag: "20 other", value: "file missing", context: "sound", reason: "音效或输入文件缺失，当前无法读取" },
                { tag: "21 plugin metadata", value: "metadata unreadable", context: "plugin", reason: "插件元数据或保存状态无效" },
                { tag: "22 format", value: "unsupported sample rate", context: "audio", reason: "设备格式、采样率或声道映射不受支持" },
                { tag: "23 clipping", value: "input clipping", context: "general", reason: "分析输入发生削波，人声波形已失真" },
                { tag: "24 too quiet", value: "voice too quiet", context: "general", reason: "人声输入太小，无法可靠分析" },
                { tag: "25 low snr", value: "low snr", context: "general", reason: "人声与背景声音差距太小，分析依据不足" },
                { tag: "26 input no data", value: "insufficient speech: input no data", context: "general", reason: "麦克风输入数据不足，尚未完成分析" },
                { tag: "26 not enough samples", value: "not enough samples", context: "general", reason: "有效人声或声音样本不足，尚未完成分析" },
                { tag: "27 snapshot", value: "snapshot not supported", context: "effect", reason: "插件不支持当前比较所需的完整状态快照" },
                { tag: "28 preparing", value: "lifecycle_busy", context: "audio", reason: "当前操作仍在准备，尚未确认完成" },
                { tag: "28 preparing with a time-out is skipped", value: "preparing timed out", context: "audio", reason: "音频操作未完成，系统返回了未识别的原因" },
                { tag: "29 worker crash", value: "worker crashed", context: "general", reason: "插件处理进程已崩溃" },
                { tag: "29 plugin timeout", value: "control unresponsive", context: "plugin", reason: "插件处理或控制响应超时" },
                { tag: "29 protocol", value: "protocol error", context: "plugin", reason: "插件进程通信协议异常" },
                { tag: "30 storage write", value: "fsync", context: "storage", reason: "写入或保存未得到确认" },
                { tag: "30 write elsewhere is no rule", value: "fsync", context: "route", reason: "路由操作未完成，系统返回了未识别的原因" },
                { tag: "empty", value: "", context: "sound", reason: "音效操作未完成，尚未收到具体原因" },
                { tag: "null", value: null, context: "general", reason: "当前操作未完成，尚未收到具体原因" },
                { tag: "number", value: 42, context: "general", reason: "当前操作未完成，系统返回了未识别的原因" }
            ]
        }
        function test_rules(data) {
            compare(Advice.reasonRecovery(data.value, data.context).reason, data.reason)
        }

        // Whatever words ask for a restart, the way out is the engine restart the window offers,
        // never the recovery that a restart-required fault refuses.
        function test_restart_advice_leads_to_the_restart_data() {
            return [
                { tag: "engine flag", value: "restart required" },
                { tag: "engine text", value: "音频设备确认超过 2000 毫秒，已保持静音，请重新启动程序" },
                { tag: "unavailable reason", value: "音频故障需要重新启动引擎，当前不能操作。" },
                { tag: "refused start", value: "音频因故障或需要重启而保持静音。请重启引擎后再启动音频。" },
            ]
        }
        function test_restart_advice_leads_to_the_restart(data) {
            const advice = Advice.reasonRecovery(data.value, "audio")
            verify(advice.recovery.indexOf("重新启动音频引擎") >= 0, advice.recovery)
            verify(advice.recovery.indexOf("恢复音频") < 0, advice.recovery)
        }

        function test_recoveryFollowsTheRuleAndContext() {
            compare(Advice.reasonRecovery("permission denied", "storage").recovery,
                    "为目标目录授予当前用户写入权限，或改存到可写目录后重试；保留上次成功文件。")
            compare(Advice.reasonRecovery("whatever", "route").recovery,
                    "查看当前输入、混音组和输出连接，检查重复声道或反馈回路；刷新当前状态后重新连接需要的线路。")
            compare(Advice.reasonRecovery("whatever", "elsewhere").recovery,
                    "查看当前连接状态和详细信息；等待当前操作结束后重试，仍失败时保留原始信息反馈。")
        }

        function test_details_data() {
            return [
                { tag: "english text becomes the details", value: "AudioDeviceStart timed out",
                  reason: "音频设备启动或停止超时，尚未确认完成", details: "AudioDeviceStart timed out" },
                { tag: "chinese text is the reason", value: "启动失败：AudioDeviceStart timed out",
                  reason: "启动失败：AudioDeviceStart timed out", details: "" },
                { tag: "extension block counts as chinese", value: "\u3400 device busy",
                  reason: "\u3400 device busy", details: "" },
                { tag: "object message and extra details", value: { error: "", message: "disk full", details: "volume /data" },
                  reason: "目标磁盘空间不足，写入未完成", details: "disk full\nvolume /data" },
                { tag: "details alone are the text", value: { details: "disk full" },
                  reason: "目标磁盘空间不足，写入未完成", details: "disk full" },
                { tag: "blank error skipped for reason", value: { error: "  ", reason: "Not connected" },
                  reason: "与音频引擎的控制连接已断开", details: "Not connected" }
            ]
        }
        function test_details(data) {
            const advice = Advice.reasonRecovery(data.value, "audio")
            compare(advice.reason, data.reason)
            compare(advice.details, data.details)
        }

        function test_userMessage_data() {
            return [
                { tag: "duplicate send", value: "duplicate channel-to-mix send", expected: "此通道已经连接到该输出组" },
                { tag: "stage not prepared", value: "effect graph exceeds available preparation resources",
                  expected: "效果图超过可用准备资源，请减少效果数量或资源需求" },
                { tag: "phrase inside a text", value: "edit refused: session capacity exceeded", expected: "edit refused: 通道或路由数量已达到上限" },
                { tag: "rule", value: "Not connected", expected: "与音频引擎的控制连接已断开" },
                { tag: "empty", value: "", expected: "" },
                { tag: "undefined", value: undefined, expected: "" }
            ]
        }
        function test_userMessage(data) {
            compare(Advice.userMessage(data.value), data.expected)
        }

        function test_recoveryText() {
            compare(Advice.recoveryText("disk full", "storage"),
                    "目标磁盘空间不足，写入未完成\n恢复：在目标磁盘释放足够空间或改存到空间充足的可写目录后重试；保留上次成功文件。")
            compare(Advice.recoveryText(false, "storage"), "")
            compare(Advice.recoveryText("", "storage"), "")
        }
    }

    readonly property var ready: ({ connected: true, stateReady: true, startupDeclarationReady: true })
    function situation(changes) {
        return Object.assign({}, ready, changes)
    }

    TestCase {
        name: "UnavailableReason"

        function test_reasons_data() {
            return [
                { tag: "own reason first", control: { disabledReason: "自有原因" }, s: { connected: false }, expected: "自有原因" },
                { tag: "disconnected", control: { objectName: "emergencyMute" }, s: { connected: false }, expected: "音频引擎未连接，请等待连接恢复。" },
                { tag: "state unconfirmed", control: {}, s: { stateReady: false }, expected: "当前连接的状态尚未确认，请等待状态同步完成。" },
                { tag: "restart before pending", control: {}, s: { restartRequired: true, audioPending: true }, expected: "音频故障需要重新启动引擎，当前不能操作。" },
                { tag: "pending", control: {}, s: { audioPending: true }, expected: "音频准备或清理尚未完成，请等待当前操作结束。" },
                { tag: "fault latched", control: {}, s: { faultLatched: true }, expected: "音频因故障保持静音，请在音频设置中明确恢复。" },
                { tag: "undo by text", control: { text: "撤销" }, s: {}, expected: "当前没有可以撤销的操作，请先完成一次参数或路由修改。" },
                { tag: "redo by name", control: { objectName: "RedoButton" }, s: {}, expected: "当前没有可以重做的操作，请先撤销一次修改。" },
                { tag: "start declaration", control: { objectName: "audioToggleButton" }, s: { startupDeclarationReady: false, startupDeclarationHint: "请选择输入设备。" }, expected: "请选择输入设备。" },
                { tag: "scan busy", control: { objectName: "pluginScanButton" }, s: { pluginScanBusy: true }, expected: "插件扫描正在进行，请等待扫描完成后再操作。" },
                { tag: "panic shortcut", control: { objectName: "shortcutClear_panic" }, s: {}, expected: "紧急静音快捷键必须保留；可以重新设置，不能清空。" },
                { tag: "already added", control: { alreadyAdded: true }, s: {}, expected: "此应用已经添加，请使用已有的输入通道。" },
                { tag: "unsupported app", control: { modelData: { supported: false } }, s: {}, expected: "此应用目前不支持音频捕获，请使用支持的应用或系统采集来源。" },
                { tag: "input overlap", control: { objectName: "saveInputBinding" }, s: { inputOverlap: true }, expected: "输入声道已由其他音源使用，请复用已有音源或选择空闲声道。" },
                { tag: "input overlap reused, blank", control: { objectName: "saveInputBinding" }, s: { inputOverlap: true, inputReuse: true, inputNameBlank: true }, expected: "输入名称为空，请填写名称后确定。" },
                { tag: "input not ready", control: { objectName: "saveInputBinding" }, s: {}, expected: "输入设备或声道映射尚未就绪，请连接设备并选择真实可用声道。" },
                { tag: "mix limit", control: { objectName: "saveOutputGroup" }, s: { mixCount: 5, addingMix: true }, expected: "输出组数量已达到上限，请先删除不再使用的输出组。" },
                { tag: "mix editing at limit", control: { objectName: "saveOutputGroup" }, s: { mixCount: 5 }, expected: "输出设备的声道尚未就绪，请连接设备后重试。" },
                { tag: "exclusive mode", control: { objectName: "audioModeSelector" }, s: {}, expected: "当前音频后端不支持独占低延迟模式，请使用共享模式。" },
                { tag: "resource remove", control: { objectName: "resourceRemove_voice" }, s: {}, expected: "此资源尚未安装，无需移除；安装完成后才可移除。" },
                { tag: "not running", control: { objectName: "systemSourceButton" }, s: { running: false }, expected: "音频尚未运行，请先启动音频再试听或采集。" },
                { tag: "request pending", control: { objectName: "x" }, s: { requestPending: true }, expected: "上一次操作尚未完成，请等待结果后再操作。" },
                { tag: "text fallback", control: { text: "添加" }, s: {}, expected: "“添加”暂时不可用。请检查当前目标是否存在、所需内容是否已填写及页面中的状态说明。" },
                { tag: "bare fallback", control: {}, s: {}, expected: "此操作暂时不可用。请检查当前目标是否存在、所需内容是否已填写及页面中的状态说明。" }
            ]
        }
        function test_reasons(data) {
            compare(Unavailable.unavailableReason(data.control, root.situation(data.s)), data.expected)
        }

        function test_context_data() {
            return [
                { tag: "own context", control: { disabledContext: "storage", objectName: "pluginX" }, expected: "storage" },
                { tag: "plugin before sound", control: { objectName: "soundPluginButton" }, expected: "plugin" },
                { tag: "sound", control: { text: "音效" }, expected: "sound" },
                { tag: "effect", control: { objectName: "processorEdit" }, expected: "effect" },
                { tag: "route before audio", control: { objectName: "monitorMixSend" }, expected: "route" },
                { tag: "storage", control: { objectName: "exportPreset" }, expected: "storage" },
                { tag: "audio", control: { objectName: "emergencyMute", text: "麦克风" }, expected: "audio" },
                { tag: "general", control: { objectName: "emergencyMute", text: "静音" }, expected: "general" }
            ]
        }
        function test_context(data) {
            compare(Unavailable.controlContext(data.control), data.expected)
        }
    }

    // A small scene for the search of the control under a point.
    Item {
        id: scene
        width: 400
        height: 300
        Controls.Button { id: low; objectName: "low"; x: 0; y: 0; width: 100; height: 100; z: 0 }
        Controls.Button { id: high; objectName: "high"; x: 50; y: 50; width: 100; height: 100; z: 1 }
        Controls.Button { id: later; objectName: "later"; x: 20; y: 20; width: 20; height: 20 }
        Item {
            id: clipper
            x: 200; y: 0; width: 50; height: 50
            clip: true
            Controls.Button { objectName: "clipped"; x: 60; y: 0; width: 50; height: 50 }
        }
        Item {
            x: 300; y: 0; width: 50; height: 50
            Controls.Button { objectName: "overflowing"; x: 60; y: 60; width: 30; height: 30 }
        }
        Controls.Button { objectName: "hidden"; x: 0; y: 200; width: 50; height: 50; visible: false }
        Controls.Button { objectName: "transparent"; x: 100; y: 200; width: 50; height: 50; opacity: 0 }
        Controls.TextField { objectName: "field"; x: 200; y: 200; width: 80; height: 40 }
        Rectangle { objectName: "plain"; x: 300; y: 200; width: 50; height: 50 }
    }
    RecoveryNotices {
        id: notices
        host: ({ contentItem: scene, width: 600, effectShortcutDialogs: [] })
    }

    TestCase {
        name: "ControlAtPoint"
        when: windowShown

        function test_lookup_data() {
            return [
                { tag: "higher z wins", x: 75, y: 75, expected: "high" },
                { tag: "later child wins at equal z", x: 25, y: 25, expected: "later" },
                { tag: "lower item where alone", x: 10, y: 90, expected: "low" },
                { tag: "clipped child outside its clip", x: 265, y: 10, expected: "" },
                { tag: "unclipped child outside its parent", x: 370, y: 70, expected: "overflowing" },
                { tag: "invisible", x: 10, y: 210, expected: "" },
                { tag: "zero opacity", x: 110, y: 210, expected: "" },
                { tag: "text field", x: 210, y: 210, expected: "field" },
                { tag: "plain item is no control", x: 310, y: 210, expected: "" },
                { tag: "right edge is outside", x: 150, y: 60, expected: "" }
            ]
        }
        function test_lookup(data) {
            const found = notices.controlAtPoint(scene, Qt.point(data.x, data.y))
            compare(found ? found.objectName : "", data.expected)
        }
    }
    // A preset or workspace file failure names its reason as the reader or validator wrote it, with
    // advice about files, whichever context the caller chose; other English texts keep the rules.
    TestCase {
        name: "FileReasons"

        readonly property string damaged: "文件已损坏、被截断或被其他程序改写；请选择另一个文件，或从原来的电脑重新导出后再导入。当前配置保持不变。"
        readonly property string newer: "此文件可能来自更新版本的 Zolv，或不是 Zolv 的预设／工作区文件；请更新 Zolv 后再打开，或选择另一个文件。当前配置保持不变。"
        readonly property string content: "文件中的混合区或设备配置不完整或无效，文件可能已损坏或来自更新版本；请选择另一个文件，或重新导出后再导入。当前配置保持不变。"
        readonly property string size: "文件为空或超过允许的大小，不是可导入的预设／工作区文件；请选择另一个文件。"
        readonly property string pluginState: "文件中的插件状态与配置不一致，文件可能已损坏；请从原来的电脑重新导出后再导入，或选择另一个文件。"
        readonly property string write: "改存到当前用户可写且空间充足的目录后重试；原有文件保持不变。"
        readonly property string fallback: "请选择另一个文件后重试；文件可能已损坏或来自更新版本。当前配置保持不变。"

        function test_reader_messages_data() {
            return [
                { tag: "manifest size", value: "Preset manifest exceeds the 1 MiB limit or is empty", recovery: size },
                { tag: "file size", value: "Preset file exceeds the 256 MiB limit or is empty", recovery: size },
                { tag: "legacy size", value: "Legacy preset exceeds the 1 MiB limit", recovery: size },
                { tag: "not utf-8", value: "Preset manifest is not strict UTF-8", recovery: damaged },
                { tag: "truncated json", value: "Invalid preset JSON", recovery: damaged },
                { tag: "duplicate members", value: "Duplicate preset JSON members or excessive nesting", recovery: damaged },
                { tag: "header limits", value: "Invalid portable preset header limits", recovery: damaged },
                { tag: "truncated record", value: "Truncated portable preset: Unknown error", recovery: damaged },
                { tag: "trailing data", value: "Trailing or changing portable preset data", recovery: damaged },
                { tag: "newer format", value: "Unsupported preset format", recovery: newer },
                { tag: "extra routing key", value: "Invalid workspace/preset fields", recovery: content },
                { tag: "routing not an object", value: "Workspace routing must be an object", recovery: content },
                { tag: "routing fields", value: "Invalid workspace routing fields or values", recovery: content },
                { tag: "duplicate output pair", value: "Duplicate workspace output pair", recovery: content },
                { tag: "overlapping inputs", value: "Overlapping workspace input channels", recovery: content },
                { tag: "legacy bus", value: "Legacy preset bus cannot be empty", recovery: content },
                { tag: "blob count", value: "Portable preset blob count does not match manifest", recovery: pluginState },
                { tag: "class identity", value: "Preset plugin state class identity mismatch", recovery: pluginState },
                { tag: "create", value: "Cannot create preset: Permission denied",
                  recovery: "当前用户不能写入或读取这个位置；改用自己可写、可读的目录（例如“文档”）后重试。" },
                { tag: "commit", value: "Preset atomic commit failed: No space left on device",
                  recovery: "目标磁盘空间不足；在目标磁盘释放空间或改存到空间充足的目录后重试；原有文件保持不变。" },
                { tag: "write", value: "Preset write failed: Unknown error", recovery: write },
                { tag: "unexpected", value: "Unexpected preset import failure", recovery: fallback }
            ]
        }
        function test_reader_messages(data) {
            for (const context of ["general", "route", "audio", "storage", "file"]) {
                const advice = Advice.reasonRecovery(data.value, context)
                compare(advice.reason, "预设／工作区文件：" + data.value, context)
                compare(advice.recovery, data.recovery, context)
                compare(advice.details, "", context)
                verify(!/路由|声道|反馈|混音组/.test(advice.recovery), advice.recovery)
            }
            // The error line shows the same reason.
            compare(Advice.userMessage(data.value), "预设／工作区文件：" + data.value)
        }

        // In the file context any text is the reason as it is: English, Chinese or a reason object.
        function test_file_context_keeps_the_text_data() {
            return [
                { tag: "english", value: "Unknown session field: extra", reason: "预设／工作区文件：Unknown session field: extra",
                  recovery: fallback, details: "" },
                { tag: "chinese", value: "此旧文件没有完整混合区，不能作为混合区配置导入",
                  reason: "预设／工作区文件：此旧文件没有完整混合区，不能作为混合区配置导入", recovery: fallback, details: "" },
                { tag: "routing words stay file advice", value: "duplicate channel binding in file",
                  reason: "预设／工作区文件：duplicate channel binding in file", recovery: fallback, details: "" },
                { tag: "object with details", value: { error: "Invalid preset JSON", details: "line 3" },
                  reason: "预设／工作区文件：Invalid preset JSON", recovery: damaged, details: "line 3" },
                { tag: "blank", value: "", reason: "预设／工作区文件操作未完成，尚未收到具体原因", recovery: fallback, details: "" }
            ]
        }
        function test_file_context_keeps_the_text(data) {
            const advice = Advice.reasonRecovery(data.value, "file")
            compare(advice.reason, data.reason)
            compare(advice.recovery, data.recovery)
            compare(advice.details, data.details)
            compare(Advice.userMessage(data.value, "file"), data.reason === "预设／工作区文件操作未完成，尚未收到具体原因" ? "" : data.reason)
        }

        // A message that merely resembles a file message is no file message.
        function test_only_whole_messages_count() {
            compare(Advice.reasonRecovery("invalid preset json", "route").reason, "路由操作未完成，系统返回了未识别的原因")
            compare(Advice.reasonRecovery("Engine said: Invalid preset JSON", "general").reason, "当前操作未完成，系统返回了未识别的原因")
        }
    }
}
