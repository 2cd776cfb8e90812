import QtQuick
import QtTest
import "../workspace"
import "../../../../apps/desktop/qml/workspace/chain"

// The window's scan requests over the scripted Backend: existing results are not rescanned, an
// acknowledgement that overtakes its command is applied once, and a disconnect loses only a pending
// scan, after which the next connection scans by itself again.
Item {
    id: root

    Component { id: backendComponent; ScriptedBackend {} }
    Component { id: scanComponent; PluginScanRequests {} }

    TestCase {
        name: "PluginScanRequests"

        function setUp(scanState) {
            const backend = createTemporaryObject(backendComponent, root, { pluginsAvailable: true, pluginScan: scanState || {},
                                                                             pluginScanDirectories: ["/opt/vst3"] })
            const scan = createTemporaryObject(scanComponent, root, { backend: backend, platformOs: "linux" })
            return { backend: backend, scan: scan }
        }

        function test_existingResultsAreNotRescanned_data() {
            return [{ tag: "results", state: { busy: false, results: [{ path: "/a.vst3", ok: true, classes: [] }] } },
                    { tag: "busy", state: { busy: true, results: [] } },
                    { tag: "cancelled", state: { cancelled: true, results: [] } }]
        }
        function test_existingResultsAreNotRescanned(data) {
            const t = setUp(data.state)
            t.scan.ensurePluginScan(true)
            compare(t.backend.sentOps("pluginScan").length, 0)
            verify(t.scan.pluginScanAttempted)
        }

        function test_firstScanAsksForTheSavedFolders() {
            const t = setUp({})
            t.scan.ensurePluginScan(false)
            compare(t.backend.sentOps("pluginScan").length, 0, "no plug-in view is showing")
            t.scan.ensurePluginScan(true)
            compare(t.backend.lastSent("pluginScan").args, { directories: ["/opt/vst3"], retry: false })
            t.scan.ensurePluginScan(true)
            compare(t.backend.sentOps("pluginScan").length, 1)
            compare(t.scan.pluginCompatibilityNote, "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。")
        }

        function test_earlyAcknowledgementAppliedOnce_data() {
            return [{ tag: "success", ok: true, error: "", shown: "", attempted: true },
                    { tag: "failure", ok: false, error: "插件扫描尚未结束", shown: "插件扫描尚未结束", attempted: false }]
        }
        function test_earlyAcknowledgementAppliedOnce(data) {
            const t = setUp({})
            t.scan.hide("/a.vst3#AB")
            let entry = null
            t.backend.during = sent => {
                entry = sent
                t.backend.acknowledge(sent, data.ok, { error: data.error })
            }
            t.scan.requestPluginScan(["/opt/vst3"], true)
            t.backend.during = null
            compare(t.scan.pendingPluginScan, null)
            compare(t.scan.pluginScanError, data.shown)
            compare(t.scan.pluginScanAttempted, data.attempted)
            compare(t.scan.hiddenPluginScanKeys.length, data.ok ? 0 : 1)
            // The same acknowledgement again changes nothing.
            t.scan.hide("/b.vst3#CD")
            t.backend.acknowledge(entry, !data.ok, { error: "again" })
            compare(t.scan.pluginScanError, data.shown)
            verify(t.scan.hiddenPluginScanKeys.indexOf("/b.vst3#CD") >= 0)
        }

        function test_disconnect_data() {
            return [{ tag: "with a scan pending", pending: true, error: "扫描连接中断，请重新连接后手动扫描" },
                    { tag: "with nothing pending", pending: false, error: "" }]
        }
        function test_disconnect(data) {
            const t = setUp({})
            if (data.pending)
                t.scan.requestPluginScan([], false)
            else
                t.scan.pluginScanAttempted = true
            t.backend.connected = false
            compare(t.scan.pendingPluginScan, null)
            compare(t.scan.pluginScanError, data.error)
            compare(t.scan.pluginScanAttempted, false)
            // The next connection's first scan goes out by itself once the page shows.
            const before = t.backend.sentOps("pluginScan").length
            t.scan.pluginViewOpen = true
            t.backend.connected = true
            compare(t.backend.sentOps("pluginScan").length, before + 1)
        }
    }
}
