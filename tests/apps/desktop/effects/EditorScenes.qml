import QtQuick
import QtQuick.Window
import "../../../../apps/desktop/qml/theme"
import "../../../../apps/desktop/qml/components"
import "../../../../apps/desktop/qml/effects/editor"
import "../../../../apps/desktop/qml/effects/displays"

// The effect editor windows in the states the screenshots show, over a scripted main window.
ScriptedHost {
    id: host
    objectName: "scriptedHost"
    x: 0
    y: 0

    readonly property var effects: [
        { id: "fx-comp", type: "compressor", enabled: true, parameters: { threshold: -18 } },
        { id: "fx-gain", type: "free.input", enabled: true, parameters: { gainDb: -6 } }
    ]
    readonly property var glyphTypes: ["oss.autogain", "oss.matcher", "smart", "denoise", "free.equalizer8", "compressor", "deesser",
                                       "reverb", "voicechanger", "pitch", "duck", "limiter", "expander", "equalizer", "stereo",
                                       "softclip", "adaptiveeq", "transform", "resonance", "pro.smartVoice"]

    EffectEditorWindows {
        id: windows
        host: host
    }
    FxUtilityWindow {
        id: card
        host: host
        effectType: "limiter"
        scopeText: "输出组 · 直播推流"
        statusText: "保护中 · 峰值 -1.0 dBFS"
        powerVisible: true
        powerEnabled: true
        powerChecked: true
    }
    Window {
        id: sheet
        objectName: "glyphSheet"
        width: 20 + host.glyphTypes.length * 36
        height: 220
        color: Theme.bg
        flags: Qt.FramelessWindowHint
        Column {
            x: 10
            y: 10
            spacing: 8
            Repeater {
                model: ["icon", "icon bypassed", "tile", "tile bypassed"]
                Row {
                    required property string modelData
                    spacing: 8
                    Repeater {
                        model: host.glyphTypes
                        Item {
                            required property string modelData
                            width: 28
                            height: 28
                            FxEffectIcon {
                                anchors.fill: parent
                                visible: parent.parent.modelData.indexOf("icon") === 0
                                effectType: parent.modelData
                                bypassed: parent.parent.modelData.indexOf("bypassed") > 0
                            }
                            FxEffectTile {
                                anchors.fill: parent
                                visible: parent.parent.modelData.indexOf("tile") === 0
                                effectType: parent.modelData
                                bypassed: parent.parent.modelData.indexOf("bypassed") > 0
                            }
                        }
                    }
                }
            }
            Row {
                spacing: 8
                Repeater {
                    model: ["power", "close", "lock", "unlock", "more", "info"]
                    FxChromeIcon {
                        required property string modelData
                        width: 28
                        height: 28
                        name: modelData
                        tint: Theme.ink
                        partial: modelData === "lock"
                    }
                }
            }
        }
    }

    function closeAll() {
        for (const editor of windows.editors.slice())
            editor.close()
        card.close()
        sheet.close()
    }
    // Sets the state of one scene, shows its window and returns it.
    function scene(name, theme) {
        Theme.mode = theme
        closeAll()
        engineBackend.connected = name !== "disconnected"
        engineBackend.stateReady = true
        session = { channels: [{ id: "channel-mic", name: "主播麦克风", effects: effects }], sends: [], mixes: [] }
        stateDocument = {
            running: name !== "stopped",
            effectCatalog: { effects: [
                { type: "compressor", available: true, name: "压缩", defaults: { threshold: -18 }, parameters: {},
                  presets: [{ name: "人声", parameters: { threshold: -20 } }] },
                { type: "free.input", available: true, name: "输入", defaults: { gainDb: 0 }, parameters: {} }] },
            effectTelemetry: { "fx-gain": { available: name === "plain", reductionDb: 0, processedFrames: 4800 } },
            sessionHistory: { canUndo: true, canRedo: false }
        }
        if (name === "utility") {
            card.open()
            return card
        }
        if (name === "sheet") {
            sheet.show()
            return sheet
        }
        const effect = effects[name === "reference" || name === "stopped" ? 0 : 1]
        const editor = windows.open("channel", "channel-mic", effect, false)
        if (name === "advice")
            editor.explainDisabled(null)
        return editor
    }
}
