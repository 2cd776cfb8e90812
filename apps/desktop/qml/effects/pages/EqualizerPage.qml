import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Layouts
import "../../theme"
import "../controls"
import "../displays"
import "EqualizerRules.js" as Rules

// A parametric equaliser's page: the strip of the selected band's type, frequency, gain, slope and
// Q, and the response plot with one draggable node per band. A node drag previews under the
// pointer and sends through the edit gate; the release sends the final position once more.
Item {
    id: page

    required property var editor
    property int bandCount: 6
    property real maximumHz: 21600
    property string nodePrefix: "fxEqNode_"
    property int selectedBand: 0
    // Whether a change to a cut or notch type also switches off the band's dynamic processing.
    property bool handlesDynamics: true
    property real stripSpacing: 24
    property real columnSpacing: 10
    property string typeNotice: ""
    readonly property var bandColors: ["#59c6e9", "#8fd8bd", "#e49cbe", "#efd184", "#b69bdc", "#84d2d5", "#efb88b", "#9ab7ed"]
    readonly property var stored: ({ eqType: editor.value("eqType", -1), eqHz: editor.value("eqHz", -1), eqDb: editor.value("eqDb", -1),
                                     eqDynamic: editor.value("eqDynamic", -1) })
    readonly property int selectedType: Number(editor.value("eqType", selectedBand))
    readonly property bool selectedHasGain: Rules.hasGain(selectedType)
    readonly property string selectionText: {
        const hz = Number(editor.value("eqHz", selectedBand))
        let text = "频段 " + (selectedBand + 1) + " · " + (isFinite(hz) ? Math.round(hz) : "—") + " Hz"
        if (selectedHasGain) {
            const db = Number(editor.value("eqDb", selectedBand))
            text += " · " + (isFinite(db) ? db.toFixed(1) : "—") + " dB"
        }
        return text
    }
    readonly property alias plot: response

    implicitHeight: 350

    function commitNode(band, hz, db, previousHz, previousDb) {
        if (editor.editable !== true)
            return
        const patch = Rules.nodePatch(stored, bandCount, maximumHz, band, hz, db, previousHz, previousDb)
        if (patch)
            editor.patchParameters(patch)
    }
    function changeType(band, type) {
        if (editor.editable !== true)
            return
        if (!handlesDynamics) {
            if (Number.isInteger(type) && type >= 0 && type <= 5 && Number(editor.value("eqType", band)) !== type)
                editor.commit("eqType", type, band)
            return
        }
        const locked = editor.effect && Array.isArray(editor.effect.lockedParameterIds) ? editor.effect.lockedParameterIds : []
        const change = Rules.typePatch(stored, bandCount, band, type, locked, true)
        typeNotice = change.notice
        if (change.patch)
            editor.patchParameters(change.patch)
    }
    onSelectedBandChanged: typeNotice = ""

    Column {
        anchors.fill: parent
        anchors.margins: 12
        spacing: page.columnSpacing
        GridLayout {
            id: strip
            objectName: "fxEqParameterStrip"
            width: parent.width
            columns: page.width < 600 ? 2 : page.selectedHasGain ? 4 : 3
            columnSpacing: page.stripSpacing
            rowSpacing: 6
            Text {
                objectName: "freeEqSelectionFeedback"
                Layout.fillWidth: true
                text: page.typeNotice !== "" ? page.typeNotice : page.selectionText
                color: page.typeNotice !== "" ? page.editor.accent : page.editor.ink
                font.family: Theme.fontFamily
                font.pixelSize: 13
                elide: Text.ElideRight
            }
            FxSelect {
                objectName: "fxEqType"
                paletteHost: page.editor
                Layout.preferredWidth: 130
                enabled: page.editor.editable === true
                model: ["钟形", "低架", "高架", "低切", "高切", "陷波"].map((name, i) => ({ id: i, name: name }))
                currentId: page.selectedType
                Accessible.name: "所选频段滤波类型"
                onChosen: id => page.changeType(page.selectedBand, id)
            }
            FxParameterSlider {
                editor: page.editor
                Layout.fillWidth: true
                Layout.preferredWidth: 220
                parameter: "eqHz"
                arrayIndex: page.selectedBand
                valueObjectName: "fxValue_eqHz_" + page.selectedBand
                caption: "频率"
                unit: "Hz"
                from: 20
                to: page.maximumHz
                step: 1
            }
            FxParameterSlider {
                visible: page.selectedHasGain
                editor: page.editor
                Layout.fillWidth: true
                Layout.preferredWidth: 220
                parameter: "eqDb"
                arrayIndex: page.selectedBand
                caption: "增益"
                unit: "dB"
                from: -18
                to: 18
                step: 0.1
            }
            FxParameterSlider {
                visible: page.selectedType === 3 || page.selectedType === 4
                editor: page.editor
                Layout.fillWidth: true
                Layout.preferredWidth: 220
                parameter: "eqSlope"
                arrayIndex: page.selectedBand
                caption: "斜率"
                unit: "dB/oct"
                from: 12
                to: 48
                step: 12
            }
            FxParameterSlider {
                visible: page.selectedType !== 3 && page.selectedType !== 4
                editor: page.editor
                Layout.fillWidth: true
                Layout.preferredWidth: 220
                parameter: "eqQ"
                arrayIndex: page.selectedBand
                caption: "Q"
                from: 0.1
                to: 18
                step: 0.01
            }
        }
        FxPlot {
            id: response
            objectName: "fxEqualizerResponse"
            editor: page.editor
            kind: "frequency"
            width: parent.width
            height: parent.height - strip.height - parent.spacing
            minimumHz: 20
            maximumHz: page.maximumHz
            minimumDb: -18
            maximumDb: 18
            bandColors: page.bandColors.slice(0, page.bandCount)
            selectedBand: page.selectedBand

            Repeater {
                model: page.bandCount
                EqualizerNode {
                    required property int index
                    panel: page
                    band: index
                    plot: response
                }
            }
        }
    }
}
