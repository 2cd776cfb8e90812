import QtQuick
import QtQuick.Window
import "../../theme"
import "../../components"
import "../../effects/controls"
import "../../effects/editor"
import "ChainRules.js" as Rules

// The read-only card of one mix's fixed output protection: its ceiling on a dial that never
// commits, the final stage's peak meters and the reduction it applies.
FxUtilityWindow {
    id: card
    objectName: "limiterDialog"

    property var routing: null
    property string mixId: ""
    readonly property var mix: routing && mixId !== "" ? routing.mixById(mixId) : null
    readonly property var protection: mix && Rules.isObject(mix.protection) ? mix.protection : ({})
    readonly property var meter: {
        const meters = routing && mixId !== "" ? routing.v("sessionMeters.mixes", {}) : {}
        const entry = Rules.isObject(meters) && Rules.isObject(meters[mixId]) ? meters[mixId].limiter : null
        return Rules.isObject(entry) ? entry : {}
    }
    readonly property bool meterAvailable: meter.available === true
    readonly property var peaks: Rules.list(meter.outputPeak)
    readonly property color segmentAccent: identity.color
    readonly property color unlit: light ? "#cfd0d4" : raised

    // The dial reads the card as its editor: never editable, so nothing is ever committed.
    readonly property bool editable: false
    readonly property bool compactCard: false
    readonly property var catalog: ({ parameters: { ceilingDb: { min: -12, max: -0.1 } } })
    readonly property var pendingRequest: null
    function value(parameter) { return parameter === "ceilingDb" && typeof protection.ceilingDb === "number" ? protection.ceilingDb : null }
    function commit() { return 0 }

    effectType: "limiter"
    showAdvanced: false
    powerVisible: false
    width: Math.min(720, Screen.desktopAvailableWidth - 16)
    height: Math.min(404, Screen.desktopAvailableHeight - 16)
    headerHeight: 56
    footerHeight: 38
    scopeText: "输出组 · " + (mix ? Rules.text(mix.name) || mix.id : "未选择")
    statusText: meterAvailable ? "实际衰减 " + (typeof meter.gainReductionDb === "number" ? meter.gainReductionDb : 0).toFixed(1) + " dB · 固定末级保护"
                               : "固定末级保护 · 等待数据"
    headerAccessory: Component {
        Select {
            objectName: "limiterMix"
            width: 236
            height: 40
            model: card.routing ? card.routing.mixes.map(entry => ({ id: entry.id, name: Rules.text(entry.name) || entry.id })) : []
            currentId: card.mixId
            Accessible.name: "保护的混音组"
            onChosen: id => card.mixId = id
        }
    }

    // The mix shown when none was chosen: the live group, else the first.
    function defaultMixId() {
        const mixes = routing ? Rules.list(routing.session.mixes).filter(Rules.isObject) : []
        const live = mixes.find(entry => entry.id === "mix-live")
        return live ? live.id : mixes.length > 0 ? mixes[0].id : ""
    }
    onOpened: if (mix === null) mixId = defaultMixId()
    // Closes when its mix goes while shown.
    onMixChanged: if (visible && mix === null && mixId !== "") close()

    Item {
        anchors.fill: parent
        FxKnob {
            objectName: "limiterCeiling"
            x: 24
            y: 16
            width: 216
            height: 250
            editor: card
            parameter: "ceilingDb"
            caption: "输出上限"
            unit: card.protection.truePeak === true ? "dB 重建峰值" : "dBFS"
            from: -12
            to: -0.1
            step: 0.1
            large: true
            dialDiameter: 144
            valueHeight: 36
        }
        Column {
            x: parent.width - width - 40
            y: 16
            spacing: 8
            Text {
                text: "末级电平 · L / R"
                color: card.ink
                font.family: Theme.fontFamily
                font.pixelSize: 13
            }
            Row {
                spacing: 68 - 32
                Repeater {
                    model: 2
                    Column {
                        id: meterColumn
                        required property int index
                        readonly property real level: Rules.limiterLevel(card.peaks[index], card.meterAvailable)
                        objectName: "limiterMeter_" + (index === 0 ? "L" : "R")
                        spacing: 2
                        Repeater {
                            model: 17
                            Rectangle {
                                required property int index
                                objectName: "limiterSegment_" + index
                                readonly property bool lit: Rules.segmentLit(index, meterColumn.level)
                                width: 32
                                height: 9
                                radius: 2
                                color: lit ? card.segmentAccent : card.unlit
                            }
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: meterColumn.index === 0 ? "L" : "R"
                            color: card.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                        }
                    }
                }
            }
            Text {
                objectName: "limiterMeterCaption"
                text: card.meterAvailable ? "采样峰值 dBFS" : "等待输入"
                color: card.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
        }
    }
}
