import QtQuick
import "../controls"

// A row of knobs sharing the width, one per entry of `specs`: {parameter, caption, unit, from, to,
// step, scale, gainDecibels, linear}; `fine` makes them the compact 64-pixel kind.
Row {
    id: row

    required property var editor
    property var specs: []
    property bool fine: true
    property bool horizontal: false
    property real dialDiameter: -1
    readonly property alias knobs: repeater

    Repeater {
        id: repeater
        model: row.specs
        FxKnob {
            required property var modelData
            editor: row.editor
            width: row.width / Math.max(1, row.specs.length)
            height: row.height
            fineTune: row.fine
            horizontal: row.horizontal
            parameter: modelData.parameter
            caption: modelData.caption
            unit: modelData.unit || ""
            from: modelData.from
            to: modelData.to
            step: modelData.step
            scale: modelData.scale || 1
            gainDecibels: modelData.gainDecibels === true
            logarithmic: modelData.linear === true ? false : fineTune && minimum > 0 && (unit === "Hz" || unit === "ms" || unit === "s")
            dialDiameter: row.dialDiameter > 0 ? row.dialDiameter : fineTune ? 64 : editor.compactCard === true ? 76 : 64
            accent: modelData.accent ? modelData.accent : fineTune ? fineTuneAccent() : editor.accent
        }
    }
}
