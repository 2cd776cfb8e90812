import QtQuick
import "../controls"

// The page of the denoiser and the reference matcher: the meters around one large knob (the
// denoiser's strength with its residual attenuation under it, or the matcher's blend); any other
// type gets the generated module page.
Item {
    id: page

    required property var editor
    readonly property var telemetry: editor.telemetry ? editor.telemetry : ({})
    readonly property string type: editor.effectType
    readonly property bool voiceType: type === "oss.denoise" || type === "oss.matcher"

    implicitHeight: type === "oss.matcher" ? 400 : voiceType ? 300 : lspLoader.item ? lspLoader.item.implicitHeight : 400

    Row {
        visible: page.voiceType
        anchors.horizontalCenter: parent.horizontalCenter
        height: parent.height
        spacing: 24
        FxOssMeter {
            objectName: page.voiceType ? "ossInputMeter" : ""
            editor: page.editor
            caption: "输入"
            peaks: page.telemetry.inputPeak
            height: parent.height
        }
        Column {
            spacing: 4
            FxOssParameter {
                editor: page.editor
                parameter: page.type === "oss.matcher" ? "blend" : "strength"
                large: true
                height: Math.min(implicitHeight, page.height - (residual.visible ? residual.height + 4 : 0))
            }
            FxNumber {
                id: residual
                visible: page.type === "oss.denoise"
                editor: page.editor
                parameter: "residualAttenuationDb"
                caption: "间隙残余抑制"
                unit: "dB"
                from: 0
                to: 12
                step: 1
            }
        }
        FxOssMeter {
            objectName: page.voiceType ? "ossOutputMeter" : ""
            editor: page.editor
            caption: "输出"
            peaks: page.telemetry.outputPeak
            height: parent.height
        }
    }
    Loader {
        id: lspLoader
        anchors.fill: parent
        active: !page.voiceType
        sourceComponent: FxOssLspPanel { editor: page.editor }
    }
}
