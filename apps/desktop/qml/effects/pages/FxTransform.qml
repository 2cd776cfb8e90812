import QtQuick
import "../controls"
import "../displays"
import "PageReadings.js" as Readings

// The voice transform's page: the tone preset, the processing waveform, the formant, pitch and
// strength knobs. Choosing a preset patches its whole parameter set.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property var presets: editor.catalog && Array.isArray(editor.catalog.presets) ? editor.catalog.presets : []

    implicitHeight: 340

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        FxSelect {
            objectName: "fxTransformPreset"
            paletteHost: page.editor
            width: Math.min(240, parent.width)
            enabled: page.editor.editable === true && page.presets.length > 0
            model: page.presets.map((preset, i) => ({ id: i, name: preset.name }))
            currentId: page.editor.presetIndex()
            placeholder: "自定义音色"
            Accessible.name: "音色预设"
            onChosen: id => {
                const preset = page.presets[id]
                if (preset && preset.parameters && typeof preset.parameters === "object")
                    page.editor.patchParameters(JSON.parse(JSON.stringify(preset.parameters)))
            }
        }
        FxWaveform {
            objectName: "fxProcessingWaveform"
            editor: page.editor
            width: parent.width
            height: Math.max(86, parent.height - 32 - 124 - 2 * parent.spacing)
            online: page.telemetry.available === true
            signalPresent: (Readings.peakOf(page.telemetry.inputPeak) || 0) > 0
            samples: page.telemetry.waveform || []
            inputSamples: page.telemetry.inputWaveform || []
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "formantSemitones", caption: "共振峰", unit: "st", from: -12, to: 12, step: 0.1 },
                { parameter: "semitones", caption: "音高", unit: "st", from: -12, to: 12, step: 0.1 },
                { parameter: "strength", caption: "变声强度", unit: "%", from: 0, to: 100, step: 1, scale: 100 }
            ]
        }
    }
}
