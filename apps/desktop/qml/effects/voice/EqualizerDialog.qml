import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../../theme"
import "../controls"
import "VoiceChainRules.js" as Rules

// The compatibility voice chain's six-band equaliser dialog: presets, the response computed here
// from the parameters, six band buttons and the selected band's knobs. Instance mode edits one
// "voice" effect; bus mode (no effect id) the voice settings of the main window's voice bus.
Controls.Dialog {
    id: dialog
    objectName: "equalizerDialog"

    required property var host
    property var inspectionManager: null
    property string ownerType: "channel"
    property string ownerId: ""
    property string effectId: ""
    readonly property string effectType: "voice"
    property int selectedBand: 0
    property int pageIndex: 0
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
    readonly property string errorText: context.backendObject && context.backendObject.error ? String(context.backendObject.error) : ""
    readonly property var defaults: Rules.eqDefaults()
    readonly property var values: currentValues()
    readonly property var busMeter: { const all = context.stateValue("busMeters", ({})); return all && all[bus] ? all[bus] : null }
    readonly property var dynamicDb: !instanceMode && busMeter && Array.isArray(busMeter.eqDynamicDb) ? busMeter.eqDynamicDb : null
    readonly property var spectrum: instanceMode ? null : context.stateValue("spectrum", null)
    readonly property bool spectrumShown: !!spectrum && spectrum.available === true && !!spectrum[bus]
    readonly property bool curveOn: values.eq !== false && (instanceMode ? context.parameters.enabled !== false : context.stateValue(bus + ".voice.enabled", true) !== false)
    readonly property var sections: Rules.eqSections(values, dynamicDb, 48000)
    readonly property var bandColours: Rules.bandColours(Theme.light)
    readonly property int presetIndex: Rules.eqPresetIndex(key => values[key])
    readonly property int selectedType: Number(bandValue("eqType"))
    readonly property string titleText: instanceMode ? "兼容人声链 · 六段均衡器" : "六段动态均衡器  ·  " + (bus === "monitor" ? "监听" : "直播")
    // The palette the switches, lists and buttons read: the theme with this dialog's accent.
    readonly property QtObject colours: QtObject {
        readonly property bool light: Theme.light
        readonly property color accent: Theme.blue
        readonly property color selectionAccent: Theme.blue
        readonly property color ink: Theme.ink
        readonly property color muted: Theme.muted
        readonly property color surface: Theme.surface
        readonly property color raised: Theme.raised
        readonly property color stroke: Theme.stroke
        readonly property color windowOutline: Theme.windowOutline
        readonly property color cardHover: Theme.cardHover
        readonly property color cardSelected: Theme.cardSelected
    }
    signal chainRequested()

    function stored(key) {
        const fallback = defaults[key]
        if (instanceMode) {
            const value = context.parameters[key]
            return value !== undefined && value !== null ? value : fallback
        }
        return context.stateValue(bus + ".voice." + key, fallback)
    }
    function currentValues() {
        const v = {}
        for (const key of Rules.eqArrays) {
            const value = stored(key)
            v[key] = Array.isArray(value) && value.length === 6 ? value : defaults[key]
        }
        v.eq = stored("eq") !== false
        return v
    }
    function bandValue(key) { return values[key][selectedBand] }
    function write(patch) {
        if (instanceMode)
            return context.patch(patch)
        if (!context.backendObject || !connected)
            return 0
        return context.backendObject.command("voicePatch", { bus: bus, values: patch })
    }
    // A band edit: the array copied with the selected band's element replaced.
    function writeBand(key, value) {
        const copy = values[key].slice()
        copy[selectedBand] = value
        return write({ [key]: copy })
    }
    function chooseType(type) {
        const types = values.eqType.slice()
        const dynamic = values.eqDynamic.slice()
        types[selectedBand] = type
        if (type >= 3)
            dynamic[selectedBand] = false
        return write({ eqType: types, eqDynamic: dynamic })
    }
    function applyPreset(index) {
        const v = Rules.eqPresetValues(index)
        const patch = {}
        for (const key of Rules.eqArrays) patch[key] = v[key]
        patch.eq = true
        return write(patch)
    }
    function resetAll() {
        const patch = {}
        for (const key of Rules.eqArrays) patch[key] = defaults[key]
        patch.eq = true
        return write(patch)
    }
    // The response the graph draws at `hz`: flat while the equaliser or the chain is off.
    function responseAt(hz) { return curveOn ? Rules.responseDb(sections, hz, 48000) : 0 }

    onOpened: context.inspect(true)
    onClosed: context.inspect(false)

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape
    padding: 16
    topPadding: 8
    width: Math.max(280, Math.min(780, (bounds ? bounds.width : 812) - 32))
    height: Math.max(220, Math.min(implicitHeight, (bounds ? bounds.height : 700) - 32))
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
        objectName: "equalizerDragHandle"
        implicitHeight: 48
        Text {
            objectName: "equalizerDialogTitle"
            x: 16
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
                objectName: "legacyEqUnheard"
                visible: text !== ""
                width: parent.width
                text: dialog.unheardText
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            Text {
                visible: dialog.errorText !== ""
                width: parent.width
                text: dialog.errorText
                color: "#e5484d"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }
            Row {
                spacing: 12
                FxSelect {
                    objectName: "equalizerPreset"
                    paletteHost: dialog.colours
                    width: 220
                    model: Rules.eqPresets.map((preset, i) => ({ id: i, name: preset.name }))
                    currentId: dialog.presetIndex
                    placeholder: "自定义曲线"
                    onChosen: id => dialog.applyPreset(id)
                }
                FxToggle {
                    objectName: "legacyEqEnabled"
                    paletteHost: dialog.colours
                    text: "EQ 启用"
                    checked: dialog.values.eq
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => dialog.values.eq)
                        dialog.write({ eq: wanted })
                    }
                }
            }
            Canvas {
                id: graph
                objectName: "legacyEqGraph"
                width: parent.width
                height: 144
                readonly property real plotLeft: 34
                readonly property real plotRight: 34
                readonly property real plotWidth: Math.max(1, width - plotLeft - plotRight)
                function xOfHz(hz) { return plotLeft + Math.log(hz / 20) / Math.log(21600 / 20) * plotWidth }
                function hzAtX(x) { return 20 * Math.pow(21600 / 20, Math.min(1, Math.max(0, (x - plotLeft) / plotWidth))) }
                function yOfDb(db) { return 8 + (18 - Math.max(-18, Math.min(18, db))) / 36 * (height - 28) }
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    const h = height
                    c.font = "10px sans-serif"
                    c.lineWidth = 1
                    for (let db = -18; db <= 18; db += 6) {
                        c.strokeStyle = db === 0 ? Theme.muted : Theme.stroke
                        c.beginPath(); c.moveTo(plotLeft, yOfDb(db)); c.lineTo(plotLeft + plotWidth, yOfDb(db)); c.stroke()
                        c.fillStyle = Theme.muted
                        c.fillText((db > 0 ? "+" : "") + db, 4, yOfDb(db) + 3)
                    }
                    for (const hz of [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
                        c.strokeStyle = Theme.stroke
                        c.beginPath(); c.moveTo(xOfHz(hz), 8); c.lineTo(xOfHz(hz), h - 20); c.stroke()
                        c.fillText(hz >= 1000 ? (hz / 1000) + "k" : String(hz), xOfHz(hz) - 6, h - 8)
                    }
                    const spectrumY = db => 8 + (-Math.max(-96, Math.min(0, db)) / 96) * (h - 28)
                    for (const db of [0, -24, -48, -72, -96])
                        c.fillText(String(db), plotLeft + plotWidth + 4, spectrumY(db) + 3)
                    if (dialog.spectrumShown) {
                        const hz = dialog.spectrum.frequencies || []
                        const entry = dialog.spectrum[dialog.bus]
                        const draw = (list, colour) => {
                            if (!Array.isArray(list)) return
                            c.beginPath()
                            for (let i = 0; i < Math.min(hz.length, list.length); ++i) {
                                if (!(hz[i] >= 20 && hz[i] <= 21600)) continue
                                if (i === 0) c.moveTo(xOfHz(hz[i]), spectrumY(list[i])); else c.lineTo(xOfHz(hz[i]), spectrumY(list[i]))
                            }
                            c.globalAlpha = 0.6; c.strokeStyle = colour; c.stroke(); c.globalAlpha = 1
                        }
                        draw(entry.inputDb, Theme.muted)
                        draw(entry.outputDb, Theme.green)
                    }
                    // The selected band's own response, filled in its colour.
                    const b = dialog.selectedBand
                    if (dialog.values.eqBandEnabled[b] !== false) {
                        const own = Rules.bandSections(Number(dialog.values.eqType[b]), Number(dialog.values.eqHz[b]),
                                                       Number(dialog.values.eqDb[b]) + (dialog.dynamicDb ? Number(dialog.dynamicDb[b]) || 0 : 0),
                                                       Number(dialog.values.eqQ[b]), Number(dialog.values.eqSlope[b]), 48000)
                        const colour = Qt.color(dialog.bandColours[b])
                        c.beginPath(); c.moveTo(plotLeft, yOfDb(0))
                        for (let x = plotLeft; x <= plotLeft + plotWidth; x += 2) c.lineTo(x, yOfDb(Rules.responseDb(own, hzAtX(x), 48000)))
                        c.lineTo(plotLeft + plotWidth, yOfDb(0)); c.closePath()
                        c.fillStyle = Qt.rgba(colour.r, colour.g, colour.b, 0.15); c.fill()
                    }
                    c.beginPath()
                    for (let x = plotLeft; x <= plotLeft + plotWidth; x += 2) {
                        const y = yOfDb(dialog.responseAt(hzAtX(x)))
                        if (x === plotLeft) c.moveTo(x, y); else c.lineTo(x, y)
                    }
                    c.lineWidth = 2; c.strokeStyle = dialog.curveOn ? Theme.blue : Theme.muted; c.stroke()
                    for (let band = 0; band < 6; ++band) {
                        const hz = Number(dialog.values.eqHz[band])
                        c.beginPath()
                        c.arc(xOfHz(hz), yOfDb(dialog.responseAt(hz)), band === dialog.selectedBand ? 5 : 3, 0, 2 * Math.PI)
                        c.fillStyle = dialog.bandColours[band]; c.fill()
                    }
                    c.fillStyle = Theme.muted
                    c.fillText(dialog.spectrumShown ? "输入灰 / 输出绿 · 实测频谱 dBFS" : "等待实测频谱 · 曲线为参数响应", plotLeft + 4, 18)
                }
                Connections {
                    target: dialog
                    function onValuesChanged() { graph.requestPaint() }
                    function onSelectedBandChanged() { graph.requestPaint() }
                    function onDynamicDbChanged() { graph.requestPaint() }
                    function onSpectrumChanged() { graph.requestPaint() }
                    function onCurveOnChanged() { graph.requestPaint() }
                }
                TapHandler {
                    onTapped: point => {
                        const hz = graph.hzAtX(point.position.x)
                        let best = 0
                        for (let b = 1; b < 6; ++b)
                            if (Math.abs(graph.xOfHz(dialog.values.eqHz[b]) - point.position.x) < Math.abs(graph.xOfHz(dialog.values.eqHz[best]) - point.position.x))
                                best = b
                        dialog.selectedBand = best
                    }
                }
            }
            Row {
                spacing: 6
                Repeater {
                    model: 6
                    Controls.Button {
                        required property int index
                        objectName: "legacyEqBand_" + index
                        readonly property bool on: dialog.values.eqBandEnabled[index] !== false
                        text: (index + 1) + "  " + Math.round(dialog.values.eqHz[index]) + " Hz" + (dialog.values.eqDynamic[index] === true ? "  D" : "")
                        onClicked: dialog.selectedBand = index
                        contentItem: Text {
                            text: parent.text
                            color: parent.on ? dialog.bandColours[parent.index] : Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            radius: 4
                            color: Theme.raised
                            border.width: parent.index === dialog.selectedBand ? 2 : 0
                            border.color: dialog.bandColours[parent.index]
                        }
                    }
                }
            }
            Controls.TabBar {
                objectName: "legacyEqTabs"
                width: parent.width
                currentIndex: dialog.pageIndex
                Controls.TabButton { text: "频段参数"; onClicked: dialog.pageIndex = 0 }
                Controls.TabButton { objectName: "legacyEqDynamicTab"; text: "动态 EQ"; onClicked: dialog.pageIndex = 1 }
            }
            Flow {
                width: parent.width
                spacing: 10
                FxSelect {
                    objectName: "legacyEqType"
                    paletteHost: dialog.colours
                    width: 160
                    enabled: dialog.pageIndex === 0
                    model: Rules.eqTypeNames.map((name, i) => ({ id: i, name: name }))
                    currentId: dialog.selectedType
                    onChosen: id => dialog.chooseType(id)
                }
                FxSelect {
                    objectName: "legacyEqSlope"
                    paletteHost: dialog.colours
                    width: 120
                    enabled: dialog.pageIndex === 0 && (dialog.selectedType === 3 || dialog.selectedType === 4)
                    model: Rules.eqSlopeNames.map((name, i) => ({ id: i, name: name }))
                    currentId: Math.round(Number(dialog.bandValue("eqSlope")) / 12) - 1
                    onChosen: id => dialog.writeBand("eqSlope", (id + 1) * 12)
                }
                FxToggle {
                    objectName: "legacyEqBandEnabled"
                    paletteHost: dialog.colours
                    text: "本段启用"
                    checked: dialog.bandValue("eqBandEnabled") !== false
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => dialog.bandValue("eqBandEnabled") !== false)
                        dialog.writeBand("eqBandEnabled", wanted)
                    }
                }
                FxToggle {
                    objectName: "legacyEqDynamic"
                    paletteHost: dialog.colours
                    text: "动态"
                    enabled: dialog.selectedType <= 2
                    checked: dialog.bandValue("eqDynamic") === true
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => dialog.bandValue("eqDynamic") === true)
                        dialog.writeBand("eqDynamic", wanted)
                    }
                }
                Text {
                    objectName: "legacyEqDynamicAmount"
                    height: 32
                    verticalAlignment: Text.AlignVCenter
                    text: dialog.instanceMode || !dialog.dynamicDb ? "静态设置频响；暂无动态量数据"
                                                                 : "动态量 " + Number(dialog.dynamicDb[dialog.selectedBand] || 0).toFixed(1) + " dB"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                }
            }
            Row {
                spacing: 8
                Repeater {
                    model: dialog.pageIndex === 0
                           ? [{ key: "eqHz", caption: "频率", from: 20, to: 21600, unit: "Hz", log: true, decimals: 0 },
                              { key: "eqDb", caption: "增益", from: -18, to: 18, unit: "dB", decimals: 1, gain: true },
                              { key: "eqQ", caption: "Q / 品质因数", from: 0.1, to: 10, unit: "Q", log: true, decimals: 3 }]
                           : [{ key: "eqThresholdDb", caption: "动态阈值", from: -60, to: 0, unit: "dBFS", decimals: 1 },
                              { key: "eqRangeDb", caption: "最大动态量", from: -18, to: 18, unit: "dB", decimals: 1 },
                              { key: "eqRatio", caption: "动态比", from: 1, to: 20, unit: ":1", decimals: 1 },
                              { key: "eqAttackMs", caption: "启动", from: 0.1, to: 200, unit: "ms", log: true, decimals: 1 },
                              { key: "eqReleaseMs", caption: "释放", from: 10, to: 3000, unit: "ms", log: true, decimals: 1 }]
                    StudioKnob {
                        required property var modelData
                        objectName: "legacyEqValue_" + modelData.key
                        host: Theme
                        enabled: !(modelData.gain === true && dialog.selectedType >= 3)
                        label: modelData.caption
                        suffix: modelData.unit
                        from: modelData.from
                        to: modelData.to
                        value: Number(dialog.bandValue(modelData.key))
                        defaultValue: dialog.defaults[modelData.key][dialog.selectedBand]
                        decimals: modelData.decimals
                        logarithmic: modelData.log === true
                        contextKey: [dialog.effectId, dialog.bus, dialog.selectedBand, modelData.key].join(":")
                        onEdited: next => dialog.writeBand(modelData.key, next)
                    }
                }
            }
            Text {
                objectName: "legacyEqBandwidth"
                visible: dialog.pageIndex === 0
                text: "带宽 " + Rules.bandwidthOct(Number(dialog.bandValue("eqQ")), Number(dialog.bandValue("eqHz")), 48000).toFixed(2)
                      + " oct  ·  Shift + 滚轮精调  ·  数字可直接输入"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
    }

    footer: Item {
        implicitHeight: 52
        Row {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            FxButton {
                objectName: "resetEqualizer"
                paletteHost: dialog.colours
                enabled: dialog.bodyEnabled
                text: "恢复默认"
                onClicked: dialog.resetAll()
            }
            Text {
                height: 32
                verticalAlignment: Text.AlignVCenter
                text: dialog.instanceMode ? "仅当前兼容链实例" : "原创起点预设 · 当前侧独立 · 动态仅适用钟形 / 架式"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            FxButton {
                objectName: "legacyEqBack"
                visible: dialog.instanceMode
                paletteHost: dialog.colours
                text: "返回人声链"
                onClicked: dialog.chainRequested()
            }
            FxButton {
                objectName: "legacyEqDone"
                paletteHost: dialog.colours
                text: "完成"
                onClicked: dialog.close()
            }
        }
    }
}
