import QtQuick
import QtTest
import "../../../../apps/desktop/qml/plugins/PluginScanAdapter.js" as Adapter
import "../../../../apps/desktop/qml/workspace/chain/ChainRules.js" as Rules

// The scan adapter over hand-made scan states, sessions and instance states: entries, keys, instance
// issues and load failures, blocked classes, the phase, category labels and the card grid's columns.
Item {
    id: root

    readonly property string gainId: "0123456789abcdef0123456789abcdef"
    readonly property string crashId: "fedcba9876543210fedcba9876543210"
    readonly property var twoClassModule: ({
        path: "/home/u/.vst3/ZolvTest.vst3", ok: true, reason: "", error: "", fingerprint: "f1",
        classes: [{ id: gainId, name: "ZolvTestGain", vendor: "Zolv", version: "1.0", category: "Fx|Dynamics", usable: true },
                  { id: crashId, name: "ZolvTestCrash", vendor: "Zolv", version: "1.0", category: "Fx", usable: true }]
    })
    readonly property var context: ({ ready: true, available: true, pending: false, error: "", platform: "linux" })
    function session(effects) {
        return { channels: [{ id: "channel-mic", name: "麦克风", effects: effects }], sends: [], mixes: [] }
    }
    function plugin(id, classId) {
        return { id: id, parameters: { modulePath: "/home/u/.vst3/ZolvTest.vst3", classId: classId } }
    }
    function entryNamed(entries, name) { return entries.find(entry => entry.name === name) }

    TestCase {
        name: "PluginScanAdapter"

        // One crashed class of two: only its card shows the failure, as owner + "：" + reason.
        function test_crashedClassOfTwo() {
            const result = Adapter.evaluate({ busy: false, results: [twoClassModule] }, context,
                                            session([plugin("fx-gain", gainId), plugin("fx-crash", crashId.toUpperCase())]),
                                            { "fx-gain": { status: "ready" }, "fx-crash": { status: "crashed", error: "none" } })
            compare(result.scanState, "complete")
            compare(result.entries.length, 2)
            const gain = entryNamed(result.entries, "ZolvTestGain")
            const crash = entryNamed(result.entries, "ZolvTestCrash")
            compare(gain.loadFailed, false)
            compare(gain.instanceSummary, undefined)
            compare(Adapter.healthLabels(gain), ["扫描通过"])
            compare(crash.loadFailed, true)
            compare(crash.error, "麦克风：插件进程退出")
            compare(crash.instanceSummary, "麦克风：插件进程退出")
            compare(Adapter.healthLabels(crash), ["扫描通过", "加载失败"])
            compare(crash.key, "/home/u/.vst3/ZolvTest.vst3#" + crashId.toUpperCase())
            compare(crash.classId, crashId.toUpperCase())
        }

        // Which instance states need recovery, which block, and the texts they give.
        function test_instanceStates_data() {
            return [
                { tag: "restart-required waits, does not block", state: { status: "restart-required" },
                  label: "实例待恢复", summary: "麦克风：等待重新配置", blocked: "" },
                { tag: "crashed blocks", state: { status: "crashed" }, label: "加载失败", summary: "麦克风：插件进程退出",
                  blocked: "crashed" },
                { tag: "fault cause before status", state: { status: "disabled", faultReason: "deadline-overload" },
                  label: "加载失败", summary: "麦克风：实例已安全停用", blocked: "deadline-overload" },
                { tag: "disabled is a failure", state: { status: "disabled" }, label: "加载失败", summary: "麦克风：实例已安全停用",
                  blocked: "failed" },
                { tag: "missing with an error", state: { status: "missing", error: "插件文件不存在" }, label: "加载失败",
                  summary: "麦克风：插件文件不存在", blocked: "failed" },
                { tag: "missing without error", state: { status: "missing", error: "none" }, label: "", summary: undefined,
                  blocked: "" },
                { tag: "control unavailable", state: { status: "ready", controlAvailable: false }, label: "实例待恢复",
                  summary: "麦克风：控制暂不可用，健康音频可继续；请恢复此实例", blocked: "" },
                { tag: "recovery required", state: { status: "ready", recoveryRequired: true }, label: "实例待恢复",
                  summary: "麦克风：此实例等待恢复", blocked: "" },
                { tag: "healthy", state: { status: "ready", controlAvailable: true }, label: "", summary: undefined, blocked: "" }
            ]
        }
        function test_instanceStates(data) {
            const membership = session([plugin("fx-gain", gainId)])
            const instances = { "fx-gain": data.state }
            const gain = entryNamed(Adapter.evaluate({ results: [twoClassModule] }, context, membership, instances).entries, "ZolvTestGain")
            const labels = Adapter.healthLabels(gain)
            compare(labels.indexOf("加载失败") >= 0 || labels.indexOf("实例待恢复") >= 0 ? labels[1] : "", data.label)
            compare(gain.instanceSummary, data.summary)
            compare(Adapter.blockingStatus(data.state), data.blocked)
            const signature = Adapter.blockedClassSignature(membership, instances, "linux")
            compare(typeof signature, "string")
            const blocked = JSON.parse(signature)
            const record = blocked["/home/u/.vst3/ZolvTest.vst3#" + gainId.toUpperCase()]
            compare(record ? record.status : "", data.blocked)
            if (data.blocked === "")
                compare(signature, "{}")
        }

        // A blocked record's error: the instance's own, else the text for its status.
        function test_blockedRecordErrors() {
            const membership = session([plugin("fx-a", gainId), plugin("fx-b", crashId)])
            const blocked = JSON.parse(Adapter.blockedClassSignature(membership, {
                "fx-a": { status: "crashed", error: "none" }, "fx-b": { status: "protocol-error", error: "管道已断开" } }, "linux"))
            compare(blocked["/home/u/.vst3/ZolvTest.vst3#" + gainId.toUpperCase()], { status: "crashed", error: "插件进程退出" })
            compare(blocked["/home/u/.vst3/ZolvTest.vst3#" + crashId.toUpperCase()], { status: "protocol-error", error: "管道已断开" })
        }

        // Keys keep the path's letter case here and turn backslashes; class keys are upper case.
        function test_keys() {
            compare(Adapter.moduleKey("/Home/U/.vst3/Gain.vst3", "linux"), "/Home/U/.vst3/Gain.vst3")
            compare(Adapter.moduleKey("C:\\Plugins\\Gain.vst3", "windows"), "c:/plugins/gain.vst3")
            compare(Adapter.classKey("abcDEF"), "ABCDEF")
            compare(Rules.normalisedPath("/Home/U/Gain.vst3"), "/Home/U/Gain.vst3")
            verify(!Rules.samePlugin({ modulePath: "/a/Gain.vst3", classId: "ab" }, { modulePath: "/a/gain.vst3", classId: "AB" }))
            verify(Rules.samePlugin({ modulePath: "/a/Gain.vst3", classId: "ab" }, { modulePath: "/a/Gain.vst3", classId: "AB" }))
        }

        // A module without classes gives one entry named after its path; a repeated key one entry.
        function test_moduleRecords() {
            const result = Adapter.evaluate({ results: [
                { path: "/x/Broken.vst3", ok: false, reason: "no-effect-class", classes: [] },
                { path: "/x/Dup.vst3", ok: true, classes: [{ id: "AA", name: "One", usable: true }, { id: "aa", name: "Again", usable: true }] },
                "not a module", null
            ] }, context, {}, {})
            compare(result.entries.length, 2)
            compare(result.entries[0].key, "/x/Broken.vst3#module")
            compare(result.entries[0].name, "/x/Broken.vst3")
            compare(result.entries[0].incompatible, true)
            compare(result.entries[0].error, "no-effect-class")
            compare(Adapter.healthLabels(result.entries[0]), ["不兼容"])
            compare(result.entries[1].name, "One")
        }

        function test_phase_data() {
            return [
                { tag: "not ready", scan: { results: [] }, ctx: { ready: false, available: true }, phase: "unavailable" },
                { tag: "no worker", scan: { results: [] }, ctx: { ready: true, available: false }, phase: "unavailable" },
                { tag: "error first", scan: { busy: true }, ctx: { ready: true, available: true, error: "x" }, phase: "error" },
                { tag: "busy", scan: { busy: true, results: [] }, ctx: { ready: true, available: true }, phase: "scanning" },
                { tag: "pending", scan: {}, ctx: { ready: true, available: true, pending: true }, phase: "scanning" },
                { tag: "cancelled", scan: { cancelled: true, results: [] }, ctx: { ready: true, available: true }, phase: "cancelled" },
                { tag: "complete", scan: { results: [] }, ctx: { ready: true, available: true }, phase: "complete" },
                { tag: "malformed", scan: { results: "many" }, ctx: { ready: true, available: true }, phase: "unknown" }
            ]
        }
        function test_phase(data) {
            const result = Adapter.evaluate(data.scan, data.ctx, null, null)
            compare(result.scanState, data.phase)
            compare(result.entries.length, 0)
        }

        function test_categoryLabels_data() {
            return [
                { tag: "Fx|EQ|Dynamics", category: "Fx|EQ|Dynamics", first: true, label: "均衡 / 动态处理 · VST3" },
                { tag: "format first", category: "Fx|Reverb", first: false, label: "VST3 · 混响" },
                { tag: "only Fx", category: "fx", first: true, label: "音频效果 · VST3" },
                { tag: "other words stay", category: "Fx|Spatial||Delay", first: true, label: "Spatial / 延迟 · VST3" },
                { tag: "no category", category: undefined, first: false, label: "VST3 · 音频效果" }
            ]
        }
        function test_categoryLabels(data) {
            compare(Adapter.thirdPartyType(data.category, data.first), data.label)
            compare(Rules.thirdPartyType(data.category, data.first), data.label)
        }

        function test_descriptions() {
            compare(Adapter.categoryDescription("Fx|Dynamics"), "按声明类别：处理音量动态")
            compare(Adapter.categoryDescription("Fx|EQ"), "按声明类别：调整频段响应")
            compare(Adapter.categoryDescription("Fx|Analyzer"), "按声明类别：分析音频信号")
            compare(Adapter.categoryDescription(""), "扫描未提供；请在插件中查看")
            compare(Adapter.detailStatus({ usable: true }), "扫描通过 · 尚未验证兼容性")
            compare(Adapter.detailStatus({ quarantined: true, loadFailed: true, error: "坏了" }), "已隔离 · 加载失败 · 坏了")
        }

        function test_gridColumns_data() {
            return [
                { tag: "700 px", width: 700, columns: 2 },
                { tag: "2000 px", width: 2000, columns: 6 },
                { tag: "narrow", width: 100, columns: 1 },
                { tag: "exactly 3", width: 816, columns: 3 }
            ]
        }
        function test_gridColumns(data) {
            compare(Adapter.gridColumns(data.width), data.columns)
        }
        function test_cardWidths() {
            compare(Adapter.cardWidth(2000 - 12, 6), 300)
            compare(Adapter.cardWidth(700 - 12, 2), 300)
            compare(Adapter.cardWidth(816 - 12, 3), (804 - 24) / 3)
        }
    }
}
