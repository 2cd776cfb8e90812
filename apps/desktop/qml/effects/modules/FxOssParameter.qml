import QtQuick
import "../controls"
import "OssPresentation.js" as Presentation

// One control for one module parameter, made from its descriptor: a switch, a list of the
// module's items, or a knob over the shown value (decibels, percent or the plain number). It
// keeps the module's parameter id and writes the module's raw value.
Item {
    id: cell

    required property var editor
    property string parameter: ""
    property bool large: false
    property color accent: editor.light === true ? Qt.darker(editor.accent, 1.4) : editor.accent

    readonly property var descriptor: Presentation.descriptorOf(editor.catalog, parameter)
    readonly property string kind: Presentation.control(descriptor)
    readonly property var stored: descriptor ? editor.value(parameter, -1) : null

    implicitWidth: large ? 180 : 110
    implicitHeight: large ? 245 : 146

    // The knob's view of the editor: shown values, the shown range and no catalog range of its own,
    // and a context stamp that names the parameter, so a knob re-bound to another id drops its gesture.
    QtObject {
        id: shownEditor
        readonly property var catalog: ({})
        readonly property bool editable: cell.editor.editable === true
        readonly property bool visible: cell.editor.visible !== false
        readonly property string editContext: String(cell.editor.editContext) + "|" + cell.parameter
        readonly property var pendingRequest: cell.editor.pendingRequest
        readonly property bool light: cell.editor.light === true
        readonly property color accent: cell.accent
        readonly property color ink: cell.editor.ink
        readonly property color muted: cell.editor.muted
        readonly property color stroke: cell.editor.stroke
        readonly property color raised: cell.editor.raised
        readonly property color cardSelected: cell.editor.cardSelected
        readonly property bool compactCard: cell.editor.compactCard === true
        readonly property string telemetryStatus: cell.editor.telemetryStatus !== undefined ? cell.editor.telemetryStatus : ""
        signal closed()
        function value(key, index) {
            const shown = Presentation.shown(cell.descriptor, cell.stored)
            return cell.descriptor && cell.stored !== null && cell.stored !== undefined && isFinite(shown) ? shown : null
        }
        function commit(key, shown, index) {
            if (!cell.descriptor || !editable || !visible || !cell.visible || !isFinite(shown))
                return 0
            return cell.editor.commit(cell.parameter, Presentation.raw(cell.descriptor, shown), -1)
        }
    }
    Connections {
        target: cell.editor
        ignoreUnknownSignals: true
        function onClosed() { shownEditor.closed() }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: cell.kind === "knob" ? knobControl : cell.kind === "toggle" ? toggleControl : cell.kind === "select" ? selectControl : null
    }
    Component {
        id: knobControl
        FxKnob {
            editor: shownEditor
            parameter: cell.parameter
            large: cell.large
            caption: Presentation.caption(cell.descriptor, cell.parameter)
            unit: Presentation.unit(cell.descriptor)
            from: Presentation.minimum(cell.descriptor)
            to: Presentation.maximum(cell.descriptor)
            step: Presentation.step(cell.descriptor)
            logarithmic: Presentation.logarithmic(cell.descriptor)
            decimals: Presentation.decimals(cell.descriptor, actual)
            dialDiameter: cell.large ? 128 : 64
            accent: cell.accent
        }
    }
    Component {
        id: toggleControl
        Column {
            spacing: 8
            topPadding: 20
            Text {
                text: Presentation.caption(cell.descriptor, cell.parameter)
                textFormat: Text.PlainText
                color: cell.editor.muted
                font.pixelSize: 12
                width: cell.width
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
            FxToggle {
                id: toggle
                objectName: "ossToggle_" + cell.parameter
                paletteHost: cell.editor
                anchors.horizontalCenter: parent.horizontalCenter
                enabled: cell.editor.editable === true && cell.stored !== null && cell.stored !== undefined
                readonly property bool confirmed: cell.stored === true || Number(cell.stored) > 0.5
                checked: confirmed
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => toggle.confirmed)
                    if (cell.editor.visible !== false && cell.visible)
                        cell.editor.commit(cell.parameter, wanted, -1)
                }
            }
        }
    }
    Component {
        id: selectControl
        Column {
            spacing: 8
            topPadding: 20
            Text {
                text: Presentation.caption(cell.descriptor, cell.parameter)
                textFormat: Text.PlainText
                color: cell.editor.muted
                font.pixelSize: 12
                width: cell.width
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
            }
            FxSelect {
                objectName: "ossSelect_" + cell.parameter
                paletteHost: cell.editor
                width: cell.width - 8
                anchors.horizontalCenter: parent.horizontalCenter
                enabled: cell.editor.editable === true
                model: Presentation.records(cell.descriptor)
                currentId: Number(cell.stored)
                Accessible.name: Presentation.caption(cell.descriptor, cell.parameter)
                onChosen: id => {
                    if (cell.editor.visible !== false && cell.visible)
                        cell.editor.commit(cell.parameter, id, -1)
                }
            }
        }
    }
}
