import QtQuick
import "../controls"
import "../displays"
import "PageReadings.js" as Readings

// The adaptive equaliser's page: target and freeze, the live response, strength and learning time.
Item {
    id: page

    required property var editor

    implicitHeight: 340

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8
        Row {
            spacing: 16
            height: 32
            FxSelect {
                objectName: "fxAdaptiveTarget"
                paletteHost: page.editor
                width: 180
                enabled: page.editor.editable === true
                model: Readings.records(["人声", "流行", "广播", "自定义"])
                currentId: Number(page.editor.value("target", -1))
                Accessible.name: "目标音色"
                onChosen: id => page.editor.commit("target", id, -1)
            }
            ParameterToggle {
                objectName: "fxAdaptiveFreeze"
                editor: page.editor
                parameter: "freeze"
                text: "冻结学习"
            }
        }
        FxPlot {
            objectName: "fxAdaptiveResponse"
            editor: page.editor
            compact: true
            kind: "frequency"
            width: parent.width
            height: Math.max(120, parent.height - 32 - 124 - 2 * parent.spacing)
        }
        KnobRow {
            editor: page.editor
            width: parent.width
            height: 124
            specs: [
                { parameter: "strength", caption: "校正强度", unit: "%", from: 0, to: 100, step: 1, scale: 100 },
                { parameter: "learnSeconds", caption: "学习时间", unit: "s", from: 0.1, to: 60, step: 0.1 }
            ]
        }
    }
}
