import QtQuick
import QtQuick.Window
import "../workspace"
import "../effects"
import "../../../../apps/desktop/qml/theme"
import "../../../../apps/desktop/qml/plugins"
import "../../../../apps/desktop/qml/effects/plugin"

// Fixed scenes of the plug-in views for the screenshot test: the manager page with cards (one class
// crashed in a running chain, one module without an effect class) and the plug-in panel of a ready
// instance with parameters.
Window {
    id: sceneWindow
    width: 1100
    height: 760
    visible: true
    color: Theme.bg

    readonly property bool light: Theme.light
    readonly property color bg: Theme.bg
    readonly property color surface: Theme.surface
    readonly property color raised: Theme.raised
    readonly property color stroke: Theme.stroke
    readonly property color windowOutline: Theme.windowOutline
    readonly property color ink: Theme.ink
    readonly property color muted: Theme.muted
    readonly property color blue: Theme.blue
    readonly property color red: Theme.red
    readonly property color cardHover: Theme.cardHover
    readonly property color cardSelected: Theme.cardSelected
    readonly property color selectionAccent: Theme.selectionAccent
    readonly property bool pluginScanAvailable: true
    readonly property bool pluginScanBusy: false
    readonly property string pluginScanError: ""
    readonly property var pendingPluginScan: null
    readonly property string pluginCompatibilityNote: "支持 Linux x64 的 VST3 音频效果插件，如均衡、混响。"
    function ensurePluginScan(background) {}
    function requestPluginScan(directories, retry) {}

    property var session: ({ channels: [{ id: "channel-mic", name: "麦克风", effects: [] }], sends: [], mixes: [] })
    property var stateDocument: ({})
    function v(path, fallback) {
        let value = stateDocument
        for (const part of path.split(".")) {
            if (value === null || typeof value !== "object" || value[part] === undefined)
                return fallback
            value = value[part]
        }
        return value
    }

    readonly property string gainId: "0123456789ABCDEF0123456789ABCDEF"
    readonly property string crashId: "FEDCBA9876543210FEDCBA9876543210"
    property ScriptedBackend engineBackend: ScriptedBackend {
        pluginsAvailable: true
        pluginScanDirectories: ["/home/u/plugins"]
        pluginScan: ({ busy: false, cancelled: false, results: [
            { path: "/home/u/.vst3/ZolvTest.vst3", ok: true, fingerprint: "f1", classes: [
                { id: sceneWindow.gainId, name: "ZolvTestGain", vendor: "Zolv", version: "1.0.0", architecture: "x86_64", category: "Fx|Dynamics", usable: true },
                { id: sceneWindow.crashId, name: "ZolvTestCrash", vendor: "Zolv", version: "1.0.0", architecture: "x86_64", category: "Fx", usable: true }] },
            { path: "/home/u/.vst3/Synth.vst3", ok: false, reason: "no-effect-class", classes: [] }] })
        pluginScanSession: ({ channels: [{ id: "channel-mic", name: "麦克风", effects: [
            { id: "fx-crash", parameters: { modulePath: "/home/u/.vst3/ZolvTest.vst3", classId: sceneWindow.crashId } }] }], sends: [], mixes: [] })
        pluginInstances: ({ "fx-crash": { status: "crashed", error: "none" } })
    }

    property Item shown: null
    Component { id: pageComponent; PluginManagerPage { host: sceneWindow } }
    Component {
        id: editorComponent
        ScriptedEditor {
            property var backendObject: sceneWindow.engineBackend
            property string effectId: "fx-plug"
            property string nativeEditorError: ""
            property string nativeEditorProgress: ""
            effectType: "vst3"
            host: sceneWindow
            light: Theme.light
            ink: Theme.ink
            muted: Theme.muted
            stroke: Theme.stroke
            surface: Theme.surface
            raised: Theme.raised
            bg: Theme.bg
            accent: "#2563BF"
            selectionAccent: "#2563BF"
            effect: ({ id: "fx-plug", type: "vst3", parameters: { values: { "3": 0.25 }, sidechainChannelId: "" } })
            function canOpenPluginView(id) { return true }
            function canClosePluginView(id) { return false }
            function openPluginView(id) {}
            function closePluginView(id) {}
        }
    }
    Component { id: panelComponent; FxPlugin {} }

    function scene(name) {
        if (shown)
            shown.destroy()
        if (name === "page") {
            width = 1100
            height = 760
            shown = pageComponent.createObject(contentItem, { x: 20, y: 20, width: 1060, height: 720 })
        } else {
            width = 650
            height = 760
            stateDocument = { plugins: { available: true, instances: { "fx-plug": {
                status: "ready", error: "none", controlAvailable: true, parameterTarget: "w1:3", transportLatencyFrames: 256,
                pluginLatencyFrames: 64, tailFrames: 0,
                metadata: { nativeEditor: true, parameters: [
                    { id: 3, title: "Gain", unit: "dB", steps: 4, value: 0.5, readOnly: false, automatable: true },
                    { id: 9, title: "Mix", unit: "%", steps: 0, value: 0.2, readOnly: true, automatable: false }] } } } } }
            const editor = editorComponent.createObject(sceneWindow)
            shown = panelComponent.createObject(contentItem, { editor: editor, width: 650 })
        }
        return sceneWindow
    }
}
