import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../../theme"
import "../controls"
import "VoiceChainRules.js" as Rules

// The compatibility voice chain's module dialog. In instance mode it edits one "voice" effect of a
// chain through session edits; in bus mode (no effect id) the voice settings of the main window's
// voice bus through "voicePatch". Every value shown is the confirmed one.
Controls.Dialog {
    id: dialog
    objectName: "voiceSettingsDialog"

    required property var host
    property var inspectionManager: null
    property string ownerType: "channel"
    property string ownerId: ""
    property string effectId: ""
    readonly property string effectType: "voice"
    property string effectKey: "reverb"
    property int pageIndex: 0
    // The item the dialog is sized and centred in: the main window's content unless the opener says.
    property var bounds: parent
    readonly property FxVoiceContext context: FxVoiceContext {
        host: dialog.host
        inspectionManager: dialog.inspectionManager
        ownerType: dialog.ownerType
        ownerId: dialog.ownerId
        effectId: dialog.effectId
    }
    readonly property bool instanceMode: context.active
    readonly property string bus: host && typeof host.voiceBus === "string" && host.voiceBus !== "" ? host.voiceBus : "monitor"
    readonly property bool connected: context.connected
    // Bus mode while a session graph runs: the bus's settings are heard only through its microphone
    // send's voice effect; without one the controls would do nothing, so they are off with the reason.
    readonly property bool graphRuns: context.stateValue("sessionCapabilities.graph", false) === true
    readonly property string unheardText: instanceMode ? "" : Rules.busVoiceReason(graphRuns, context.session, bus)
    readonly property bool bodyEnabled: connected && (instanceMode ? context.effect !== null : unheardText === "")
    // The engine's denoise cannot run (its states could not be allocated): said on the denoise page,
    // whose switch then cannot be turned on.
    readonly property bool denoiseUnavailable: effectKey === "denoise" && context.stateValue("denoiseAvailable", true) === false
    readonly property string errorText: context.backendObject && context.backendObject.error ? String(context.backendObject.error)
                                      : denoiseUnavailable ? "人声降噪不可用：降噪状态的内存分配失败" : ""
    readonly property color accent: effectKey === "reverb" ? Theme.violet : effectKey === "deesser" ? "#e575ae" : effectKey === "denoise" ? Theme.green : Theme.blue
    readonly property var pageTabs: Rules.tabs(effectKey)
    readonly property var pageFields: Rules.fieldsOf(effectKey, pageIndex)
    readonly property var busMeter: { const all = context.stateValue("busMeters", ({})); return all && all[bus] ? all[bus] : null }
    readonly property string titleText: instanceMode ? "兼容人声链  ·  " + Rules.moduleTitle(effectKey)
                                                     : Rules.moduleTitle(effectKey) + "  ·  " + (bus === "monitor" ? "监听" : "直播")
    readonly property string readoutText: instanceMode ? Rules.instanceReadout(context.telemetry, effectKey) : Rules.busReadout(busMeter, effectKey, graphRuns && unheardText === "")
    readonly property string reductionText: instanceMode ? Rules.instanceReduction(context.telemetry, effectKey) : Rules.busReduction(busMeter, effectKey)
    readonly property int spacePreset: effectKey === "reverb" ? Rules.reverbPresetIndex(valueOf) : -1
    // The palette the switches, lists and buttons read: the theme with this dialog's accent.
    readonly property QtObject colours: QtObject {
        readonly property bool light: Theme.light
        readonly property color accent: dialog.accent
        readonly property color selectionAccent: dialog.accent
        readonly property color ink: Theme.ink
        readonly property color muted: Theme.muted
        readonly property color surface: Theme.surface
        readonly property color raised: Theme.raised
        readonly property color stroke: Theme.stroke
        readonly property color windowOutline: Theme.windowOutline
        readonly property color cardHover: Theme.cardHover
        readonly property color cardSelected: Theme.cardSelected
    }
    signal equalizerRequested()

    // The value of a key: the effect's parameter or the bus's voice setting, else its default.
    function valueOf(key) {
        const fallback = Rules.fieldDefault(key) !== undefined ? Rules.fieldDefault(key) : key === "enabled" ? true
                       : Rules.moduleKeys.indexOf(key) >= 0 ? false : 0
        if (instanceMode) {
            const stored = context.parameters[key]
            return stored !== undefined && stored !== null ? stored : fallback
        }
        return context.stateValue(bus + ".voice." + key, fallback)
    }
    function write(values) {
        if (instanceMode)
            return context.patch(values)
        if (!context.backendObject || !connected)
            return 0
        return context.backendObject.command("voicePatch", { bus: bus, values: values })
    }

    onEffectKeyChanged: pageIndex = 0
    onOpened: context.inspect(true)
    onClosed: context.inspect(false)

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape
    padding: 16
    topPadding: 8
    width: Math.max(280, Math.min(720, (bounds ? bounds.width : 752) - 32))
    height: Math.max(220, Math.min(implicitHeight, (bounds ? bounds.height : 640) - 32))
    x: bounds ? Math.round((bounds.width - width) / 2) : 16
    y: bounds ? Math.max(16, Math.round((bounds.height - height) / 2)) : 16
    T.Overlay.modal: Rectangle {
        color: Theme.light ? "#18000000" : "#28000000"
        radius: dialog.host && dialog.host.visibility === Window.Maximized ? 0 : 12
    }
    background: Rectangle {
        color: Theme.surface
        radius: 10
        border.width: 1
        border.color: Theme.stroke
    }

    header: Item {
        objectName: "voiceDragHandle"
        implicitHeight: 48
        Rectangle {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            width: 3
            height: 20
            radius: 1.5
            color: dialog.accent
        }
        Text {
            objectName: "voiceDialogTitle"
            x: 26
            anchors.verticalCenter: parent.verticalCenter
            text: dialog.titleText
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: 17
            font.bold: true
        }
        DragHandler {
            target: null
            property real startX: 0
            property real startY: 0
            onActiveChanged: if (active) { startX = dialog.x; startY = dialog.y }
            onTranslationChanged: { dialog.x = startX + translation.x; dialog.y = startY + translation.y }
        }
    }

    contentItem: Flickable {
        implicitHeight: body.implicitHeight
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: body
            width: parent.width
            spacing: 10
            enabled: dialog.bodyEnabled

            Text {
                objectName: "legacyVoiceUnheard"
                visible: text !== ""
                width: parent.width
                text: dialog.unheardText
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            Row {
                visible: dialog.instanceMode
                spacing: 10
                FxSelect {
                    objectName: "legacyVoiceModule"
                    paletteHost: dialog.colours
                    width: 150
                    model: Rules.moduleKeys.map((key, i) => ({ id: key, name: Rules.moduleNames[i] }))
                    currentId: dialog.effectKey
                    onChosen: id => dialog.effectKey = id
                }
                FxButton {
                    objectName: "legacyVoiceEqualizer"
                    paletteHost: dialog.colours
                    text: "六段均衡器"
                    onClicked: dialog.equalizerRequested()
                }
                FxToggle {
                    objectName: "legacyVoiceEnabled"
                    paletteHost: dialog.colours
                    text: "原有链启用"
                    checked: dialog.valueOf("enabled") !== false
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => dialog.valueOf("enabled") !== false)
                        dialog.write({ enabled: wanted })
                    }
                }
            }
            Text {
                objectName: "legacyVoiceError"
                visible: dialog.errorText !== ""
                width: parent.width
                text: dialog.errorText
                color: "#e5484d"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            Row {
                visible: dialog.effectKey === "reverb"
                spacing: 10
                Text {
                    height: 32
                    verticalAlignment: Text.AlignVCenter
                    text: "空间预设"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                FxSelect {
                    objectName: "legacyVoiceSpacePreset"
                    paletteHost: dialog.colours
                    width: 220
                    model: Rules.reverbPresets.map((preset, i) => ({ id: i, name: preset.name }))
                    currentId: dialog.spacePreset
                    placeholder: "自定义空间 · 8 种预设"
                    onChosen: id => dialog.write(Rules.reverbPresetValues(id))
                }
            }
            Row {
                spacing: 16
                Text {
                    objectName: "legacyVoiceReadout"
                    text: dialog.readoutText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
                Text {
                    objectName: "legacyVoiceReduction"
                    visible: text !== ""
                    text: dialog.reductionText
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
            Canvas {
                id: decay
                objectName: "legacyVoiceDecay"
                visible: !dialog.instanceMode && dialog.effectKey === "reverb"
                width: parent.width
                height: visible ? 144 : 0
                Accessible.name: "混响参数衰减示意，非实测脉冲响应"
                readonly property real seconds: Number(dialog.valueOf("reverbSeconds"))
                readonly property real preDelay: Number(dialog.valueOf("preDelayMs")) / 1000
                readonly property real span: Math.max(1, 1.2 * seconds + preDelay)
                onSecondsChanged: requestPaint()
                onPreDelayChanged: requestPaint()
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    const left = 8, top = 22, w = width - 60, h = height - 44
                    const x = t => left + t / span * w
                    const y = db => top + (-db / 60) * h
                    c.font = "11px sans-serif"
                    c.fillStyle = Theme.muted
                    c.fillText("参数衰减示意 · 非实测 IR", left, 14)
                    c.strokeStyle = Theme.stroke
                    c.lineWidth = 1
                    for (const db of [0, -20, -40, -60]) {
                        c.beginPath(); c.moveTo(left, y(db)); c.lineTo(left + w, y(db)); c.stroke()
                        c.fillText(db + " dB", left + w + 6, y(db) + 4)
                    }
                    const a = dialog.accent
                    c.beginPath()
                    c.moveTo(x(preDelay), y(0)); c.lineTo(x(preDelay + seconds), y(-60)); c.lineTo(x(preDelay), y(-60)); c.closePath()
                    c.fillStyle = Qt.rgba(a.r, a.g, a.b, 0.35); c.fill()
                    c.lineWidth = 2; c.strokeStyle = a; c.stroke()
                    c.fillStyle = Theme.muted
                    c.fillText("0 s", left, height - 6)
                    c.fillText(seconds.toFixed(2) + " s / −60 dB", x(preDelay + seconds) - 40, height - 6)
                    c.fillText("预延迟 " + Math.round(preDelay * 1000) + " ms", left + w / 2, 14)
                }
            }
            Controls.TabBar {
                objectName: "legacyVoiceTabs"
                visible: dialog.pageTabs.length > 1
                width: parent.width
                height: visible ? 32 : 0
                currentIndex: dialog.pageIndex
                Repeater {
                    model: dialog.pageTabs.length > 1 ? dialog.pageTabs : []
                    Controls.TabButton {
                        required property string modelData
                        required property int index
                        objectName: "legacyVoiceTab_" + index
                        text: modelData
                        onClicked: dialog.pageIndex = index
                    }
                }
            }
            Row {
                readonly property bool compressorDetector: dialog.effectKey === "compressor" && dialog.pageIndex === 1
                visible: compressorDetector || dialog.effectKey === "deesser"
                spacing: 10
                Text {
                    height: 32
                    verticalAlignment: Text.AlignVCenter
                    text: parent.compressorDetector ? "检测器" : "处理方式"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                }
                FxSelect {
                    objectName: parent.compressorDetector ? "legacyVoiceDetector" : "legacyVoiceDeessMode"
                    paletteHost: dialog.colours
                    width: 200
                    model: parent.compressorDetector ? [{ id: 0, name: "Peak" }, { id: 1, name: "RMS" }]
                                                     : [{ id: 0, name: "分频 Split Band" }, { id: 1, name: "全频 Wide Band" }]
                    currentId: Number(dialog.valueOf(parent.compressorDetector ? "compressorDetector" : "deessMode"))
                    onChosen: id => dialog.write({ [parent.compressorDetector ? "compressorDetector" : "deessMode"]: id })
                }
            }
            Grid {
                id: cards
                objectName: "legacyVoiceCards"
                columns: Rules.columns(dialog.pageFields.length, body.width)
                spacing: 0
                Repeater {
                    model: dialog.pageFields
                    Rectangle {
                        id: card
                        required property var modelData
                        width: 132
                        height: 168
                        radius: 8
                        color: hover.hovered ? Theme.cardHover : Theme.raised
                        border.width: 4
                        border.color: Theme.surface
                        HoverHandler { id: hover }
                        readonly property string contextKey: [dialog.effectId, dialog.bus, dialog.effectKey, modelData.key].join(":")
                        readonly property real current: Number(dialog.valueOf(modelData.key))
                        Loader {
                            anchors.centerIn: parent
                            sourceComponent: card.modelData.fader ? faderCell : knobCell
                        }
                        Component {
                            id: knobCell
                            StudioKnob {
                                objectName: "legacyVoiceValue_" + card.modelData.key
                                host: Theme
                                accent: dialog.accent
                                label: card.modelData.caption
                                suffix: card.modelData.unit
                                from: card.modelData.from
                                to: card.modelData.to
                                value: card.current
                                defaultValue: card.modelData.defaultValue
                                decimals: card.modelData.unit === "Hz" ? 0 : 1
                                displayScale: card.modelData.scale
                                logarithmic: card.modelData.logarithmic
                                contextKey: card.contextKey
                                onEdited: next => dialog.write({ [card.modelData.key]: next })
                            }
                        }
                        Component {
                            id: faderCell
                            StudioFader {
                                objectName: "legacyVoiceValue_" + card.modelData.key
                                host: Theme
                                accent: dialog.accent
                                label: card.modelData.caption
                                suffix: card.modelData.unit
                                from: card.modelData.from
                                to: card.modelData.to
                                value: card.current
                                decimals: card.modelData.unit === "Hz" ? 0 : 1
                                displayScale: card.modelData.scale
                                contextKey: card.contextKey
                                height: 160
                                onEdited: next => dialog.write({ [card.modelData.key]: next })
                            }
                        }
                    }
                }
            }
            Text {
                width: parent.width
                visible: text !== ""
                text: dialog.instanceMode ? "编辑仅作用于这个原有链实例，保留原有顺序与音色设置。未提供模块实时数据时不显示模块曲线或衰减量。"
                                          : dialog.effectKey === "reverb" ? "FDN 空间与早期反射 · 原创 Zolv 起点预设；衰减图为参数示意，不是测得的脉冲响应。" : ""
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
        }
    }

    footer: Item {
        implicitHeight: 52
        Row {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            enabled: dialog.bodyEnabled
            FxButton {
                objectName: "resetProcessor"
                paletteHost: dialog.colours
                text: "恢复默认"
                onClicked: dialog.write(Rules.resetValues(dialog.effectKey))
            }
            FxToggle {
                objectName: "legacyVoiceModuleEnabled"
                paletteHost: dialog.colours
                text: "模块启用"
                enabled: checked || !dialog.denoiseUnavailable
                checked: dialog.valueOf(dialog.effectKey) === true
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => dialog.valueOf(dialog.effectKey) === true)
                    dialog.write({ [dialog.effectKey]: wanted })
                }
            }
        }
        FxButton {
            objectName: "legacyVoiceDone"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            paletteHost: dialog.colours
            text: "完成"
            onClicked: dialog.close()
        }
    }
}
