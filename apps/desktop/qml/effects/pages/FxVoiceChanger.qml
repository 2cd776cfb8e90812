import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Layouts
import "../../theme"
import "../controls"
import "../displays"
import "PageReadings.js" as Readings

// The voice changer's page: the category, its presets and the pitch and formant knobs, the
// mechanical and detail controls, and the live readings of the processed voice.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property int confirmedMode: Number(editor.value("mode", -1)) === 1 ? 1 : 0
    // The mode a click asked for, with the request that carries it.
    property var requestedMode: null
    property var modeRequest: null
    readonly property bool modePending: modeRequest !== null && modeRequest !== 0 && editor.pendingRequest === modeRequest
    readonly property int shownMode: modePending && requestedMode !== null ? requestedMode : confirmedMode
    property bool detailsOpen: false
    readonly property var presets: (editor.catalog && Array.isArray(editor.catalog.presets) ? editor.catalog.presets : [])
                                   .filter(preset => preset && preset.category === (confirmedMode === 1 ? "fun" : "ordinary"))
    readonly property bool live: telemetry.available === true && !!editor.host && editor.host.v("running", false) === true
                                 && !!editor.effect && editor.effect.enabled !== false
    readonly property bool twoColumns: width >= 700

    implicitHeight: Math.min(480, content.implicitHeight + 24)

    function selectMode(next) {
        if (editor.editable !== true || (next !== 0 && next !== 1))
            return
        if (!Readings.modeClickSends(next, confirmedMode, modePending, requestedMode))
            return
        const id = editor.commit("mode", next, -1)
        requestedMode = next
        modeRequest = id === undefined ? null : id
    }
    function presetMatches(preset) {
        const wanted = preset && preset.parameters ? preset.parameters : {}
        return Object.keys(wanted).every(key => JSON.stringify(wanted[key]) === JSON.stringify(editor.value(key, -1)))
    }
    function presetIndex() {
        for (let i = 0; i < presets.length; ++i) {
            if (presetMatches(presets[i]))
                return i
        }
        return -1
    }
    Connections {
        target: page.editor
        ignoreUnknownSignals: true
        function onEditContextChanged() { page.requestedMode = null; page.modeRequest = null }
    }

    component VoiceKnob: FxKnob {
        editor: page.editor
        fineTune: true
        dialDiameter: 56
        height: 116
        width: 96
    }

    Controls.ScrollView {
        id: scroll
        objectName: "voiceScroll"
        anchors.fill: parent
        anchors.margins: 12
        contentWidth: availableWidth
        clip: true
        GridLayout {
            id: content
            width: scroll.availableWidth
            columns: page.twoColumns ? 2 : 1
            columnSpacing: 16
            rowSpacing: 10
            ColumnLayout {
                Layout.preferredWidth: page.twoColumns ? 300 : content.width
                Layout.maximumWidth: page.twoColumns ? 300 : content.width
                Layout.alignment: Qt.AlignTop
                spacing: 8
                Row {
                    spacing: 6
                    Repeater {
                        model: ["普通", "趣味"]
                        FxButton {
                            required property string modelData
                            required property int index
                            objectName: "voiceMode_" + index
                            paletteHost: page.editor
                            text: modelData
                            height: 30
                            checked: page.shownMode === index
                            enabled: page.editor.editable === true
                            Accessible.name: "变声类别：" + modelData
                            onClicked: page.selectMode(index)
                        }
                    }
                }
                FxSelect {
                    objectName: "voicePreset"
                    paletteHost: page.editor
                    Layout.fillWidth: true
                    enabled: page.editor.editable === true && page.presets.length > 0
                    model: page.presets.map((preset, i) => ({ id: i, name: preset.name }))
                    currentId: page.presetIndex()
                    placeholder: "已调整 · 选择预设"
                    Accessible.name: "变声预设"
                    onChosen: id => {
                        const preset = page.presets[id]
                        if (preset && preset.parameters)
                            page.editor.patchParameters(JSON.parse(JSON.stringify(preset.parameters)))
                    }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 4
                    VoiceKnob { parameter: "semitones"; caption: "音高"; unit: "st"; from: -24; to: 24; step: 0.1 }
                    VoiceKnob { parameter: "formantSemitones"; caption: "共振峰"; unit: "st"; from: -24; to: 24; step: 0.1 }
                    VoiceKnob { visible: page.confirmedMode === 1; parameter: "ringHz"; caption: "机械频率"; unit: "Hz"; from: 0; to: 2000; step: 1; logarithmic: false }
                    VoiceKnob { visible: page.confirmedMode === 1; parameter: "ringMix"; caption: "机械混合"; unit: "%"; from: 0; to: 100; step: 1; scale: 100 }
                }
                ParameterToggle {
                    objectName: "voiceFormantCompensation"
                    editor: page.editor
                    parameter: "formantCompensation"
                    text: "保持音高变化前的共振峰"
                }
                FxButton {
                    objectName: "voiceDetails"
                    paletteHost: page.editor
                    text: page.detailsOpen ? "收起参数" : "更多参数"
                    height: 28
                    onClicked: page.detailsOpen = !page.detailsOpen
                }
                Flow {
                    objectName: "voiceAdvancedControls"
                    visible: page.detailsOpen
                    Layout.fillWidth: true
                    spacing: 4
                    VoiceKnob { parameter: "cents"; caption: "音高微调"; unit: "ct"; from: -200; to: 200; step: 1 }
                    VoiceKnob { parameter: "formantCents"; caption: "共振峰微调"; unit: "ct"; from: -200; to: 200; step: 1 }
                    VoiceKnob { parameter: "tonalityHz"; caption: "音色边界"; unit: "Hz"; from: 200; to: 20000; step: 10 }
                    VoiceKnob { parameter: "tiltDb"; caption: "明暗倾斜"; unit: "dB"; from: -6; to: 6; step: 0.1 }
                    VoiceKnob { visible: page.confirmedMode === 1; parameter: "highpassHz"; caption: "低频截止"; unit: "Hz"; from: 20; to: 20000; step: 1 }
                    VoiceKnob { visible: page.confirmedMode === 1; parameter: "lowpassHz"; caption: "高频截止"; unit: "Hz"; from: 20; to: 20000; step: 1 }
                    ParameterToggle {
                        objectName: "voiceTiltAutomatic"
                        editor: page.editor
                        parameter: "tiltAutomatic"
                        text: "自动跟随明暗中心"
                    }
                    FxKnob {
                        id: tiltCentre
                        editor: page.editor
                        fineTune: true
                        horizontal: true
                        dialDiameter: 56
                        width: 196
                        parameter: "tiltCentreHz"
                        caption: "明暗中心"
                        unit: "Hz"
                        from: 200
                        to: 20000
                        step: 5
                        enabled: page.editor.value("tiltAutomatic", -1) !== true
                    }
                }
                Row {
                    spacing: 4
                    FxKnob { editor: page.editor; fineTune: true; horizontal: true; dialDiameter: 48; width: 146; parameter: "wet"; caption: "效果混合"; unit: "%"; from: 0; to: 100; step: 1; scale: 100 }
                    FxKnob { editor: page.editor; fineTune: true; horizontal: true; dialDiameter: 48; width: 146; parameter: "outputDb"; caption: "输出电平"; unit: "dB"; from: -24; to: 12; step: 0.1 }
                }
            }
            ColumnLayout {
                objectName: "voiceReadings"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 6
                FxWaveform {
                    objectName: "voiceWaveform"
                    editor: page.editor
                    Layout.fillWidth: true
                    Layout.preferredHeight: 150
                    online: page.live
                    samples: page.telemetry.waveform || []
                    inputSamples: page.telemetry.inputWaveform || []
                    envelope: page.telemetry.waveformEnvelope || []
                    inputEnvelope: page.telemetry.inputEnvelope || []
                }
                Text {
                    objectName: "voiceInputPeak"
                    text: "输入  " + Readings.voicePeakText(page.live, page.telemetry.inputPeak)
                    color: page.editor.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Text {
                    objectName: "voiceOutputPeak"
                    text: "输出  " + Readings.voicePeakText(page.live, page.telemetry.outputPeak)
                    color: page.editor.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
                Row {
                    spacing: 8
                    Text {
                        text: "实际算法延迟"
                        color: page.editor.muted
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "voiceLatency"
                        text: Readings.latencyText(page.live, page.telemetry)
                        color: page.editor.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
