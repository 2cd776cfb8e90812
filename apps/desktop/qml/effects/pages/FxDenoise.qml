import QtQuick
import "../../theme"
import "../controls"
import "../displays"
import "PageReadings.js" as Readings

// The noise reduction page: a rail with the strength knob, the mode and the voice probability; the
// processing waveform and the peaks beside it.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property bool live: telemetry.available === true
    readonly property bool bypassed: !!editor.effect && editor.effect.enabled === false
    readonly property color curveColor: bypassed ? editor.muted : editor.accent
    readonly property var voice: Readings.voiceProbability(live, telemetry)

    implicitHeight: 280

    Column {
        id: rail
        objectName: "fxDenoiseRail"
        x: 14
        y: 10
        width: Math.min(192, 0.3 * page.width)
        spacing: 8
        FxKnob {
            editor: page.editor
            width: parent.width
            parameter: "strength"
            caption: "降噪量"
            unit: "%"
            from: 0
            to: 100
            step: 1
            scale: 100
            dialDiameter: 84
        }
        FxSelect {
            objectName: "fxDenoiseMode"
            paletteHost: page.editor
            width: parent.width
            enabled: page.editor.editable === true
            model: Readings.records(["讲话", "唱歌"])
            currentId: Number(page.editor.value("mode", -1))
            Accessible.name: "降噪模式"
            onChosen: id => page.editor.commit("mode", id, -1)
        }
        Text {
            objectName: "fxDenoiseVoiceProbability"
            text: page.voice.text
            color: page.editor.ink
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        LevelBar {
            editor: page.editor
            width: parent.width
            fraction: page.voice.fraction
            fill: page.curveColor
        }
    }
    Column {
        id: side
        x: rail.x + rail.width + 14
        y: 10
        width: page.width - x - 14
        height: page.height - 20
        spacing: 6
        Text {
            objectName: "fxDenoiseScopeHint"
            text: "自动环境抑噪 · 不分离旁人语音"
            color: page.editor.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
        }
        Item {
            objectName: "fxDenoiseWaveform"
            width: parent.width
            height: parent.height - 54
            FxWaveform {
                objectName: "fxProcessingWaveform"
                editor: page.editor
                anchors.fill: parent
                showGrid: true
                tint: page.curveColor
                online: page.live
                signalPresent: (Readings.peakOf(page.telemetry.inputPeak) || 0) > 0
                samples: page.telemetry.waveform || []
                inputSamples: page.telemetry.inputWaveform || []
            }
        }
        Row {
            spacing: 10
            readonly property bool bars: side.width > 420
            Text {
                objectName: "fxInputPeak"
                text: "入 " + Readings.peakText(page.live, page.telemetry.inputPeak) + " dBFS"
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            LevelBar {
                visible: parent.bars
                editor: page.editor
                width: 90
                anchors.verticalCenter: parent.verticalCenter
                fraction: page.live ? Readings.levelFraction(Readings.peakDb(page.telemetry.inputPeak)) : 0
                fill: page.editor.muted
            }
            Text {
                objectName: "fxOutputPeak"
                text: "出 " + Readings.peakText(page.live, page.telemetry.outputPeak) + " dBFS"
                color: page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            LevelBar {
                visible: parent.bars
                editor: page.editor
                width: 90
                anchors.verticalCenter: parent.verticalCenter
                fraction: page.live ? Readings.levelFraction(Readings.peakDb(page.telemetry.outputPeak)) : 0
                fill: page.curveColor
            }
        }
    }
}
