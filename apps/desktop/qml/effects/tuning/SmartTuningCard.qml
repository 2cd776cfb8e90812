import QtQuick
import QtQuick.Window
import QtQuick.Dialogs as Dialogs
import "../../theme"
import "../../components"
import "../controls"
import "../editor"
import "TuningRules.js" as Rules

// Smart tuning of one microphone of a channel: the engine listens to 2 s of quiet and 6 s of voice,
// proposes changes to the channel's chain, lets the user compare both chains on the headphones and
// applies or undoes them; the advanced part sets the reference recording of the matcher.
FxUtilityWindow {
    id: card
    objectName: "smartTuningDialog"

    property var routing: null
    property string channelId: ""
    property string sourceId: ""
    property bool advancedOpen: false

    readonly property var backend: backendObject
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property var channel: routing ? routing.channelById(channelId) : null
    readonly property var microphones: channel && routing
                                       ? Rules.list(channel.sourceIds).map(id => routing.sourceById(id))
                                           .filter(source => source && source.microphone === true && source.kind === "device")
                                       : []
    readonly property var rawTuning: routing ? routing.v("tuning", {}) : {}
    // The engine's tuning counts only for this channel and microphone.
    readonly property bool ownTarget: channel !== null && Rules.isObject(rawTuning) && rawTuning.channelId === channelId
                                      && rawTuning.sourceId === sourceId && sourceId !== ""
    readonly property var tuning: ownTarget ? rawTuning : ({})
    readonly property bool otherActive: !ownTarget && Rules.analysing(rawTuning)
    readonly property bool analysing: Rules.analysing(tuning)
    readonly property bool ready: Rules.ready(tuning)
    readonly property bool applied: Rules.applied(tuning)
    readonly property bool running: routing !== null && routing.v("running", false) === true
    readonly property var message: Rules.message(tuning, backendError, running)
    readonly property var meter: {
        const meters = routing && sourceId !== "" ? routing.v("sessionMeters.sources", {}) : {}
        return Rules.isObject(meters) && Rules.isObject(meters[sourceId]) ? meters[sourceId] : {}
    }
    readonly property bool meterOnline: meter.online === true
    readonly property real inputPeak: meterOnline ? Math.max(Number(Rules.list(meter.peak)[0]) || 0, Number(Rules.list(meter.peak)[1]) || 0) : 0
    readonly property var matcher: Rules.isObject(tuning.matcher) ? tuning.matcher : {}
    readonly property var matcherEffect: {
        const effects = Rules.list(channel ? channel.effects : []).filter(Rules.isObject)
        const named = Rules.text(matcher.effectId) !== "" ? effects.find(effect => effect.id === matcher.effectId) : null
        return named || effects.find(effect => effect.type === "oss.matcher") || null
    }
    readonly property string referenceFile: Rules.text(tuning.referenceFile)
    // The effect catalog marks the reference matcher unavailable (an LSP release without it): the
    // reference file could only be refused, so it cannot be chosen and the card says why.
    readonly property bool matcherMissing: {
        const effects = routing ? Rules.list(routing.v("effectCatalog.effects", [])) : []
        const entry = effects.find(effect => Rules.isObject(effect) && effect.type === "oss.matcher")
        return entry !== undefined && entry.available !== true
    }
    readonly property string matcherMissingText: "当前 LSP 版本没有参考音色匹配模块，无法使用参考音频"

    effectType: "smart"
    showAdvanced: false
    powerVisible: false
    width: Math.min(720, Screen.desktopAvailableWidth - 16)
    height: Math.min(advancedOpen ? 610 : 386, Screen.desktopAvailableHeight - 16)
    footerHeight: 60
    scopeText: "输入共用 · " + (channel ? Rules.text(channel.name) || channel.id : "未选择麦克风")
    statusText: tuning.stale === true ? "输入或参数已改变，请重新分析" : "本地分析，不保存音频"

    function send(op, args) { return backend ? backend.command(op, args) : 0 }
    function comparing() { return Rules.comparisonStatus(tuning) !== "off" }
    function mainAction() {
        if (analysing)
            return send("tuningCancel", {})
        if (ready)
            return send("tuningApply", {})
        if (applied)
            return send("tuningUndo", {})
        return send("tuningStart", { channelId: channelId, sourceId: sourceId })
    }
    function endComparison() { if (connected && comparing()) send("tuningCompare", { mode: "off" }) }
    function chooseMicrophone(id) {
        if (id === sourceId)
            return
        endComparison()
        sourceId = id
    }
    onChannelIdChanged: {
        endComparison()
        sourceId = microphones.length > 0 ? microphones[0].id : ""
    }
    onMicrophonesChanged: if (!microphones.some(source => source.id === sourceId)) sourceId = microphones.length > 0 ? microphones[0].id : ""
    onChannelChanged: if (visible && channel === null) close()
    onClosed: {
        if (!connected)
            return
        endComparison()
        if (analysing)
            send("tuningCancel", {})
    }

    footerAccessory: Component {
        Action {
            objectName: "tuningReset"
            width: 120
            height: 42
            text: "恢复默认"
            Accessible.name: "恢复智能参数默认"
            enabled: card.connected && card.channel !== null && Rules.list(card.channel.sourceIds).length === 1 && card.microphones.length === 1
            onClicked: card.send("tuningReset", { channelId: card.channelId })
        }
    }

    component Caption: Text {
        color: card.muted
        font.family: Theme.fontFamily
        font.pixelSize: 12
        font.bold: false
        wrapMode: Text.Wrap
    }

    Item {
        id: tuningBody
        anchors.fill: parent

        Column {
            id: instructions
            objectName: "tuningInstructions"
            x: 16
            y: 14
            width: Math.min(268, 0.34 * tuningBody.width)
            spacing: 10
            Action {
                objectName: "tuningAdvancedToggle"
                frameless: true
                height: 28
                text: card.advancedOpen ? "收起高级" : "高级 · 参考匹配"
                onClicked: card.advancedOpen = !card.advancedOpen
            }
            Text {
                objectName: "tuningPhaseTitle"
                width: parent.width
                text: Rules.phaseTitle(card.tuning)
                color: card.ink
                wrapMode: Text.Wrap
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                id: messageText
                objectName: "tuningMessage"
                width: parent.width
                text: card.message.text
                maximumLineCount: 3
                elide: Text.ElideRight
                wrapMode: Text.Wrap
                color: card.message.error ? Theme.red : card.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: false
                HoverHandler { id: messageHover }
                Hint { visible: messageHover.hovered && messageText.truncated; text: messageText.text }
            }
            Action {
                objectName: card.ready ? "tuningApply" : card.applied ? "tuningUndo" : "tuningStart"
                width: parent.width
                height: 46
                primary: true
                font.pixelSize: 22
                text: card.analysing ? "取消" : card.ready ? "应用" : card.applied ? "撤销调音" : "一键调音"
                enabled: card.connected && !card.otherActive
                         && (card.analysing || card.ready || card.applied || (card.running && card.sourceId !== ""))
                onClicked: card.mainAction()
            }
            Row {
                spacing: 6
                readonly property bool compareAllowed: card.connected && (card.ready || card.applied)
                                                       && Rules.comparisonStatus(card.tuning) !== "unavailable"
                Action {
                    objectName: "tuningCompareOriginal"
                    height: 32
                    text: "原链"
                    primary: Rules.comparisonMode(card.tuning) === "original"
                    enabled: parent.compareAllowed
                    onClicked: card.send("tuningCompare", { mode: "original" })
                }
                Action {
                    objectName: "tuningCompareProposed"
                    height: 32
                    text: "提案链"
                    primary: Rules.comparisonMode(card.tuning) === "proposed"
                    enabled: parent.compareAllowed
                    onClicked: card.send("tuningCompare", { mode: "proposed" })
                }
                Action {
                    objectName: "tuningCompareOff"
                    height: 32
                    text: "退出比较"
                    enabled: card.connected && card.comparing()
                    onClicked: card.send("tuningCompare", { mode: "off" })
                }
            }
        }

        Column {
            id: centre
            x: instructions.x + instructions.width + 20
            y: 14
            width: levelColumn.x - x - 20
            spacing: 10
            Select {
                objectName: "tuningMicrophone"
                width: parent.width
                model: card.microphones.map(source => ({ id: source.id, name: Rules.text(source.name) || source.id }))
                currentId: card.sourceId
                enabled: !card.analysing
                Accessible.name: "分析麦克风"
                onChosen: id => card.chooseMicrophone(id)
            }
            Row {
                spacing: 24
                Repeater {
                    model: [["安静", "2 秒"], ["说话或唱歌", "6 秒"]]
                    Column {
                        required property var modelData
                        Text { text: modelData[0]; color: card.ink; font.family: Theme.fontFamily; font.pixelSize: 13 }
                        Caption { text: modelData[1] }
                    }
                }
            }
            Canvas {
                id: waveform
                objectName: "tuningInputWaveform"
                width: parent.width
                height: 48
                Accessible.name: "真实麦克风波形"
                readonly property bool drawn: (card.tuning.status === "environment" || card.tuning.status === "voice")
                                              && card.tuning.phase !== "processing"
                readonly property var pairs: drawn ? Rules.list(card.tuning.waveform) : []
                readonly property real gain: Rules.waveformGain(pairs)
                onPairsChanged: requestPaint()
                onWidthChanged: requestPaint()
                onPaint: {
                    const context = getContext("2d")
                    context.reset()
                    context.fillStyle = card.raised
                    context.fillRect(0, 0, width, height)
                    context.strokeStyle = card.accent
                    context.lineWidth = 1.5
                    context.beginPath()
                    for (const stroke of Rules.waveformStrokes(pairs, width, height)) {
                        context.moveTo(stroke.x, stroke.top)
                        context.lineTo(stroke.x, stroke.bottom)
                    }
                    context.stroke()
                }
            }
            Caption {
                width: parent.width
                text: card.analysing ? "实时输入 · 显示放大 ×%1".arg(Math.round(waveform.gain)) : "开始分析后显示真实输入波形"
            }
            Rectangle {
                objectName: "tuningProgress"
                visible: card.analysing
                width: parent.width
                height: 4
                radius: 2
                color: card.raised
                Rectangle {
                    objectName: "tuningProgressFill"
                    width: parent.width * Math.max(0, Math.min(1, Number(card.tuning.progress) || 0))
                    height: parent.height
                    radius: 2
                    color: card.accent
                }
            }
            Caption {
                objectName: "tuningStatistics"
                visible: typeof card.tuning.voiceDb === "number"
                text: visible ? "背景 " + Number(card.tuning.noiseDb).toFixed(1) + " · 人声 " + card.tuning.voiceDb.toFixed(1) + " dBFS" : ""
            }
            Caption {
                objectName: "tuningChangesHint"
                readonly property int count: Rules.list(card.tuning.parameterChanges).length
                visible: (card.ready || card.applied) && count > 0
                width: parent.width
                text: "将优化 %1 个效果器，应用后作用于此输入的所有发送".arg(count)
            }
        }

        Column {
            id: levelColumn
            x: tuningBody.width - width - 16
            y: 14
            width: 86
            spacing: 6
            Caption { text: "输入电平" }
            Caption {
                objectName: "tuningInputLevelLabel"
                text: Rules.levelText(card.inputPeak, card.meterOnline)
            }
            Rectangle {
                objectName: "tuningInputLevel"
                width: 16
                height: 150
                radius: 3
                color: card.raised
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: parent.height * Rules.levelFill(card.inputPeak, card.meterOnline)
                    radius: 3
                    color: card.accent
                }
            }
        }

        Item {
            id: advanced
            visible: card.advancedOpen
            x: 16
            y: tuningBody.height - height - 6
            width: tuningBody.width - 32
            height: 210
            Column {
                width: 260
                spacing: 8
                Text { text: "参考音色匹配"; color: card.ink; font.family: Theme.fontFamily; font.pixelSize: 14; font.bold: true }
                Row {
                    spacing: 6
                    Action {
                        objectName: "tuningReferenceFile"
                        height: 32
                        text: "参考文件"
                        enabled: !card.analysing && !card.matcherMissing
                        onClicked: referenceDialog.open()
                    }
                    Action {
                        height: 32
                        text: "清除"
                        enabled: !card.analysing && card.referenceFile !== ""
                        onClicked: card.send("tuningReference", { path: "" })
                    }
                    FxToggle {
                        objectName: "tuningMatcherEnabled"
                        paletteHost: card
                        text: "启用"
                        readonly property bool confirmed: card.matcherEffect !== null && card.matcherEffect.enabled === true
                        checked: confirmed
                        enabled: card.matcherEffect !== null && !card.analysing && card.connected
                        // The switch shows the engine's state; a flip is a request.
                        onToggled: {
                            card.routing.edit("effect.update", { ownerType: "channel", ownerId: card.channelId,
                                                                 id: card.matcherEffect.id, patch: { enabled: checked } })
                            checked = Qt.binding(() => confirmed)
                        }
                    }
                }
                Caption {
                    objectName: "tuningReferenceHint"
                    width: parent.width
                    elide: Text.ElideMiddle
                    wrapMode: card.referenceFile !== "" ? Text.NoWrap : Text.Wrap
                    text: card.referenceFile !== "" ? card.referenceFile.split(/[\/\\]/).pop()
                          : card.matcherMissing ? card.matcherMissingText
                          : "默认关闭。选择参考人声后重新分析；应用后可启用，自动音色 EQ 将暂停。"
                }
                Caption {
                    width: parent.width
                    text: card.matcher.ready === true
                          ? "FFT 延迟 %1 ms · 输入 / 参考 / 匹配曲线".arg((1000 * (Number(card.matcher.latencyFrames) || 0)
                                                                     / (Number(card.matcher.sampleRate) || 48000)).toFixed(2))
                          : "分析后显示实测频谱与 FFT 延迟"
                }
            }
            Canvas {
                id: curves
                objectName: "tuningMatcherCurves"
                x: 280
                width: parent.width - x
                height: parent.height
                readonly property var rows: Rules.list(card.matcher.profileCurves)
                onRowsChanged: requestPaint()
                onPaint: {
                    const context = getContext("2d")
                    context.reset()
                    context.fillStyle = card.surface
                    context.fillRect(0, 0, width, height)
                    const colours = [[4, "#70b4ef"], [6, "#c993ff"], [1, "#00d56a"]]
                    for (const [row, colour] of colours) {
                        const points = Rules.curvePoints(rows, row, width, height)
                        context.strokeStyle = colour
                        context.lineWidth = 1.5
                        context.beginPath()
                        points.forEach((point, i) => i === 0 ? context.moveTo(point.x, point.y) : context.lineTo(point.x, point.y))
                        context.stroke()
                    }
                }
            }
        }
    }
    Dialogs.FileDialog {
        id: referenceDialog
        title: "选择参考人声"
        nameFilters: ["音频 (*.wav *.flac *.aiff *.aif)"]
        onAccepted: card.send("tuningReference", { path: selectedFile.toString() })
    }
}
