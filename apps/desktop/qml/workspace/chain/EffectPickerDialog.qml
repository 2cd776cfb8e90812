import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "../DeviceCatalog.js" as Catalog
import "ChainRules.js" as Rules

// The standalone effect picker: the chain panel beside a panel for what feeds the chain (the
// channel's sources or the mix) with its level and, for a send, its switch.
AppDialog {
    id: dialog
    objectName: "effectPickerDialog"

    property var picker: null
    property var scan: null
    readonly property var routing: picker ? picker.routing : null
    readonly property var backend: routing ? routing.backend : null
    readonly property var channel: routing && picker && picker.channelId !== "" ? routing.channelById(picker.channelId) : null
    readonly property var mix: routing && picker && picker.mixId !== "" ? routing.mixById(picker.mixId) : null
    readonly property var sources: channel ? Catalog.list(channel.sourceIds).map(id => routing.sourceById(id)).filter(Boolean) : []
    // Only the meters the readout shows, the owner's mix or its sources, not the whole section.
    function ownerMeters() {
        if (!routing || !picker)
            return {}
        if (picker.ownerType === "mix")
            return { mixes: picker.owner ? { [picker.owner.id]: routing.v("sessionMeters.mixes." + picker.owner.id, null) } : {} }
        const found = {}
        for (const source of sources)
            found[source.id] = routing.v("sessionMeters.sources." + source.id, null)
        return { sources: found }
    }
    readonly property var readout: {
        const meters = ownerMeters()
        return Rules.sourceReadout(picker ? picker.ownerType : "", picker ? picker.owner : null, sources, meters, {
            connected: backend !== null && backend.connected === true,
            running: routing !== null && routing.v("running", false) === true,
            emergency: routing !== null && routing.v("emergency", false) === true,
            microphoneMuted: routing !== null && routing.v("micMuted", false) === true })
    }

    readonly property string glyph: sourceGlyph()
    title: "效果器"
    titleHeight: 54
    titleSize: 20
    modal: false
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutside
    readonly property real areaWidth: parent ? parent.width : 800
    readonly property real areaHeight: parent ? parent.height : 700
    width: Math.min(640, areaWidth - 32)
    height: Math.min(560, areaHeight - 128)
    x: Math.max(16, Math.min(Math.round((areaWidth - width) / 2), areaWidth - width - 16))
    y: Math.max(16, Math.min(Math.round((areaHeight - height - 96) / 2), areaHeight - height - 96))
    padding: 0

    function channelName() { return channel && routing ? routing.channelDisplayName(channel) : "" }
    function scopeText() {
        if (!picker || !picker.owner)
            return "目标已不存在"
        if (picker.ownerType === "send")
            return channelName() + " → " + (mix ? Catalog.text(mix.name) || mix.id : picker.mixId) + " · 发送效果"
        if (picker.ownerType === "channel")
            return channelName() + " · 输入共用效果"
        return (Catalog.text(mix.name) || mix.id) + " · 输出组效果"
    }
    function sourceName() {
        if (picker && picker.ownerType === "mix")
            return mix ? Catalog.text(mix.name) || mix.id : "目标已不存在"
        if (!channel)
            return "目标已不存在"
        if (sources.length === 0)
            return "未绑定输入来源"
        return sources.map(source => source.kind === "application"
                           ? routing.applicationDisplayName(source.identity, Catalog.text(source.name)) : Catalog.text(source.name)).join(" + ")
    }
    function sourceKind() {
        if (picker && picker.ownerType === "mix")
            return "输出组"
        if (sources.length > 1)
            return "多音源输入"
        if (sources.length === 0)
            return "空白通道"
        const source = sources[0]
        return source.microphone === true ? "麦克风" : source.kind === "device" ? "音频设备" : source.kind === "application" ? "应用音频"
               : source.kind === "system" ? "系统音频" : source.kind === "effects" ? "内置音效" : "输入来源"
    }
    function sourceGlyph() {
        if (picker && picker.ownerType === "mix")
            return mix && routing ? routing.mixIcon(mix) : "output"
        if (sources.length === 0)
            return "wave-sine"
        const source = sources[0]
        return source.microphone === true ? "microphone" : source.kind === "application" ? "music" : source.kind === "system" ? "system" : "wave-sine"
    }

    onAboutToShow: if (picker) picker.loadOwnerError()
    onOpened: if (scan && typeof scan.ensurePluginScan === "function") Qt.callLater(scan.ensurePluginScan, false)
    onClosed: if (picker) picker.cancelPickerDrag()

    contentItem: Item {
        Text {
            objectName: "effectPickerScope"
            x: 16
            y: 8
            width: parent.width - 32
            text: dialog.scopeText()
            elide: Text.ElideRight
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: false
        }
        Column {
            id: sourcePanel
            objectName: "effectSourcePanel"
            x: 16
            y: 52
            width: 184
            spacing: 8
            Select {
                objectName: "effectTargetChannel"
                visible: dialog.channel !== null
                width: parent.width
                model: dialog.routing ? dialog.routing.channels.map(entry => ({ id: entry.id, name: dialog.routing.channelDisplayName(entry) })) : []
                currentId: dialog.picker ? dialog.picker.channelId : ""
                placeholder: "选择输入通道"
                Accessible.name: "效果目标输入通道"
                onChosen: id => dialog.picker.selectChannel(id)
            }
            Rectangle {
                width: dialog.height - 128 < 390 ? 64 : 92
                height: width
                radius: 12
                color: Theme.raised
                Symbol {
                    anchors.centerIn: parent
                    width: parent.width * 0.5
                    height: width
                    name: dialog.glyph
                    tint: Theme.ink
                }
            }
            Text {
                objectName: "effectSourceName"
                width: parent.width
                text: dialog.sourceName()
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.bold: true
            }
            Text {
                visible: text !== dialog.sourceName()
                text: dialog.sourceKind()
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: false
            }
            Meter {
                objectName: "effectSourceMeter"
                width: parent.width
                height: 16
                values: dialog.readout.available ? dialog.readout.peak : [0, 0]
                workspaceSilent: !dialog.readout.available
                frame: dialog.routing ? dialog.routing.v("sessionMeters.frame", 0) : 0
            }
            Text {
                objectName: "effectSourceLevel"
                width: parent.width
                wrapMode: Text.Wrap
                text: dialog.readout.available ? Rules.levelDb(dialog.readout.peak) + " · " + dialog.readout.status : dialog.readout.status
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: false
            }
            Text {
                visible: dialog.picker !== null && dialog.picker.ownerType === "send"
                text: "→ " + (dialog.mix ? Catalog.text(dialog.mix.name) || dialog.mix.id : "")
                color: Theme.outputAccent
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Toggle {
                objectName: "effectSendEnabled"
                visible: dialog.picker !== null && dialog.picker.ownerType === "send" && dialog.picker.owner !== null
                text: "发送"
                checked: visible && dialog.picker.owner.enabled === true
                enabled: dialog.picker !== null && dialog.picker.mutations
                onToggled: {
                    dialog.routing.updateSend(dialog.channel, dialog.mix, { enabled: checked })
                    checked = Qt.binding(() => visible && dialog.picker.owner.enabled === true)
                }
            }
            Text {
                visible: dialog.picker !== null && dialog.picker.ownerType === "channel"
                width: parent.width
                wrapMode: Text.Wrap
                text: "同一输入的全部发送共用"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: false
            }
        }
        ProcessorContent {
            anchors.fill: parent
            anchors.bottomMargin: 12
            showSourcePanel: true
            picker: dialog.picker
            host: dialog.hostWindow
            scan: dialog.scan
        }
    }
}
