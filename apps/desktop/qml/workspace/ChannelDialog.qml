import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "DeviceCatalog.js" as Catalog
import "chain"

// One channel's settings: its name (saved with "保存"), its icon (sent at once), its inputs and
// applications with their devices, and which effect chain the effects tab shows. Every change is a
// command; the dialog shows the engine's document as the next push brings it.
AppDialog {
    id: dialog
    objectName: "channelSettingsDialog"

    property var routing: null
    property var presentations: null
    // The effect panel's shared state and the window's plug-in scan requests.
    property var effectPicker: null
    property var pluginScan: null
    readonly property var controller: routing ? routing.controller : null
    readonly property var backend: routing ? routing.backend : null

    property string channelId: ""
    // The last record seen, so that a channel removed under the dialog still shows until it closes.
    property var lastChannel: null
    readonly property var liveChannel: routing ? routing.channelById(channelId) : null
    readonly property var channel: liveChannel || lastChannel
    property int tab: 0
    // "" for the channel's own chain, else the id of one of its sends with effects.
    property string sendScope: ""
    property string nameDraft: ""

    readonly property int applicationsTab: 0
    readonly property int effectsTab: 1
    readonly property int nameLimit: 48
    readonly property string customPrefix: "custom:"
    // USB mixers with a loopback switch send the computer's own playback back on some inputs.
    readonly property var loopbackMixerNames: [/mixer/i, /调音台/]

    readonly property bool mutationsEnabled: routing !== null && routing.mutationsEnabled()
    readonly property bool sourcePending: routing !== null && routing.sourceRequestPending
    readonly property var channelSources: channel && routing ? Catalog.list(channel.sourceIds).map(id => routing.sourceById(id)).filter(Boolean) : []
    readonly property var inputSources: channelSources.filter(source => source.kind !== "application")
    readonly property var applications: channel && routing ? routing.channelApplications(channel) : []
    readonly property var scopes: effectScopes()

    // Asks the window to open the input mapping dialog for a source, the source picker inline for
    // this channel, or the sound board; and to close an inline picker again.
    signal inputSourceRequested(var source)
    signal sourcePickerRequested(string channelId, var anchor)
    signal inlinePickerCloseRequested()
    signal soundboardRequested()

    title: "音源设置"
    width: Math.min(780, (parent ? parent.width : 820) - 40)
    height: Math.min(560, (parent ? parent.height : 600) - 40)

    function openChannel(target, openTab) {
        if (!Catalog.isObject(target))
            return
        const effects = openTab === effectsTab || openTab === "effects"
        if (!effects)
            backend.command("externalSources", {})
        if (target.id !== channelId)
            inlinePickerCloseRequested()
        channelId = target.id
        lastChannel = target
        sendScope = ""
        nameDraft = routing.channelDisplayName(target)
        routing.sourceNotice = ""
        tab = effects ? effectsTab : applicationsTab
        open()
        if (effects)
            prepareEffects()
    }
    // The panel shows this channel's input chain or the chosen send's.
    function scopeMixId() {
        const send = sendScope !== "" && routing ? Catalog.list(routing.session.sends).find(entry => Catalog.isObject(entry) && entry.id === sendScope) : null
        return send ? Catalog.text(send.mixId) : ""
    }
    function prepareEffects() {
        if (!effectPicker || !visible || tab !== effectsTab)
            return
        effectPicker.prepare(channelId, scopeMixId())
        if (pluginScan && typeof pluginScan.ensurePluginScan === "function")
            Qt.callLater(pluginScan.ensurePluginScan, false)
    }
    onSendScopeChanged: prepareEffects()
    function showTab(next) {
        if (next === tab)
            return
        if (next !== applicationsTab)
            inlinePickerCloseRequested()
        else
            backend.command("externalSources", {})
        tab = next
        prepareEffects()
    }
    onClosed: {
        inlinePickerCloseRequested()
        if (effectPicker)
            effectPicker.cancelPickerDrag()
    }
    onLiveChannelChanged: if (liveChannel) lastChannel = liveChannel

    // The picker's choice without the "custom:" marking; a channel without a custom icon shows "none".
    function pickerIcon() {
        const icon = channel ? Catalog.text(channel.icon) : ""
        return icon.startsWith(customPrefix) ? icon.slice(customPrefix.length) : "none"
    }
    // "none" goes back to the stored default: the microphone for a channel led by a microphone.
    function iconForChoice(choice) {
        if (choice !== "none")
            return customPrefix + choice
        const first = channelSources.length > 0 ? channelSources[0] : null
        return first && first.microphone === true ? "mic" : "input"
    }
    function chooseIcon(choice) {
        return routing.edit("channel.update", { id: channel.id, patch: { icon: iconForChoice(choice) } })
    }
    function save() {
        const name = nameDraft.trim()
        if (name === "" || sourcePending || !channel)
            return 0
        const id = routing.edit("channel.update", { id: channel.id, patch: { name: name } })
        close()
        return id
    }

    function boundEndpoint(source) {
        if (!controller)
            return ""
        const binding = Catalog.list(controller.confirmedInputBindings).find(entry => entry.sourceId === source.id)
        return binding ? binding.endpointId : controller.selectedInput
    }
    function showsMixerHint(source) {
        if (source.microphone !== true || !controller)
            return false
        const name = controller.deviceName(controller.inputs, boundEndpoint(source))
        return typeof name === "string" && loopbackMixerNames.some(pattern => pattern.test(name))
    }
    // A stored application, replaced by the engine's live process row of the same identity.
    function applicationRecord(source) {
        const processes = backend && backend.externalSources ? Catalog.list(backend.externalSources.processes) : []
        return processes.find(row => Catalog.isObject(row) && row.identity === source.identity) || source
    }
    function applicationInactive(identity) {
        const record = presentations ? presentations.applicationPresentation(identity) : { available: false }
        return record.available === true && record.running !== true
    }
    function statusText() {
        if (sourcePending)
            return "正在更新输入…"
        const notice = routing ? routing.sourceNotice : ""
        return notice !== "" && hostWindow && typeof hostWindow.recoveryText === "function" ? hostWindow.recoveryText(notice, "route") : notice
    }
    function effectScopes() {
        const list = [{ id: "", name: "输入共用效果" }]
        if (!channel || !routing || !controller)
            return list
        for (const send of Catalog.list(routing.session.sends)) {
            if (Catalog.isObject(send) && send.channelId === channel.id && Catalog.list(send.effects).length > 0)
                list.push({ id: send.id, name: "发送到 " + controller.mixName(send.mixId) })
        }
        return list
    }
    onScopesChanged: if (!scopes.some(scope => scope.id === sendScope)) sendScope = ""

    component SectionText: Text {
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
        wrapMode: Text.Wrap
    }
    component TabButton: Action {
        property int index: 0
        frameless: dialog.tab !== index
        onClicked: dialog.showTab(index)
    }

    contentItem: ColumnLayout {
        spacing: 12
        Controls.TextField {
            objectName: "channelDetailName"
            Layout.fillWidth: true
            maximumLength: dialog.nameLimit
            text: dialog.nameDraft
            placeholderText: "通道名称"
            font.family: Theme.fontFamily
            onTextEdited: dialog.nameDraft = text
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 16

            // The channel's picture, its icon choice and its input level.
            ColumnLayout {
                Layout.preferredWidth: 180
                Layout.alignment: Qt.AlignTop
                spacing: 10
                SourceIdentity {
                    objectName: "channelDetailIdentity"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 96
                    Layout.preferredHeight: 96
                    channel: dialog.channel
                    prefix: "channelDetail_"
                    applications: dialog.applications
                    onlyEffects: dialog.routing !== null && dialog.routing.channelOnlyEffects(dialog.channel)
                    inactiveIdentities: dialog.presentations ? dialog.presentations.inactiveIdentities() : []
                }
                Action {
                    id: iconButton
                    objectName: "channelIconPicker"
                    Layout.fillWidth: true
                    text: "图标选择"
                    enabled: dialog.mutationsEnabled && dialog.channel !== null
                    onClicked: iconPicker.open()
                    IdentityIconPicker {
                        id: iconPicker
                        objectName: "channelIconChoices"
                        inputPalette: true
                        choicePrefix: "channelIcon_"
                        selectedIcon: dialog.pickerIcon()
                        onChosen: icon => dialog.chooseIcon(icon)
                    }
                }
                Meter {
                    objectName: "channelDetailMeter"
                    Layout.fillWidth: true
                    values: dialog.channel && dialog.routing ? dialog.routing.channelInputPeaks(dialog.channel) : [0, 0]
                    rmsValues: dialog.channel && dialog.routing ? dialog.routing.channelInputRms(dialog.channel) : null
                    workspaceSilent: dialog.controller !== null && dialog.controller.effectiveSilent
                    frame: dialog.routing ? dialog.routing.v("sessionMeters.frame", 0) : 0
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 8
                Row {
                    spacing: 4
                    TabButton {
                        objectName: "channelApplicationsTab"
                        index: dialog.applicationsTab
                        text: "应用与输入"
                    }
                    TabButton {
                        objectName: "channelEffectsTab"
                        index: dialog.effectsTab
                        text: "效果器"
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    height: 1
                    color: Theme.stroke
                }

                // Inputs and applications.
                Flickable {
                    objectName: "channelInputsPanel"
                    visible: dialog.tab === dialog.applicationsTab
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentHeight: inputsColumn.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Column {
                        id: inputsColumn
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: dialog.inputSources
                            delegate: Column {
                                id: inputEntry
                                required property var modelData
                                readonly property var source: modelData
                                width: inputsColumn.width
                                spacing: 6
                                RowLayout {
                                    width: parent.width
                                    Text {
                                        Layout.fillWidth: true
                                        text: inputEntry.source.kind === "effects" ? "内置音效库" : Catalog.text(inputEntry.source.name)
                                        color: Theme.ink
                                        font.family: Theme.fontFamily
                                        font.pixelSize: Theme.textBody
                                        elide: Text.ElideRight
                                    }
                                    IconButton {
                                        objectName: "channelSourceRemove_" + inputEntry.source.id
                                        symbol: "close"
                                        text: "移除此输入"
                                        enabled: dialog.mutationsEnabled && !dialog.sourcePending
                                        onClicked: dialog.routing.detachChannelSource(dialog.channel.id, inputEntry.source.id)
                                    }
                                }
                                RowLayout {
                                    visible: inputEntry.source.kind === "device"
                                    width: parent.width
                                    Select {
                                        objectName: "channelMicrophoneDevice_" + inputEntry.source.id
                                        Layout.fillWidth: true
                                        model: dialog.controller ? dialog.controller.inputs : []
                                        currentId: inputEntry.source.kind === "device" ? dialog.boundEndpoint(inputEntry.source) : ""
                                        placeholder: "自动识别麦克风"
                                        enabled: dialog.mutationsEnabled
                                        onChosen: id => dialog.backend.command("sourceInputBind", { sourceId: inputEntry.source.id,
                                                                                                     endpointId: id, left: 0, right: 0 })
                                    }
                                    Action {
                                        objectName: "channelInputMapping_" + inputEntry.source.id
                                        text: "声道设置…"
                                        onClicked: dialog.inputSourceRequested(inputEntry.source)
                                    }
                                }
                                SectionText {
                                    objectName: "mixerRoutingHint"
                                    visible: inputEntry.source.kind === "device" && dialog.showsMixerHint(inputEntry.source)
                                    width: parent.width
                                    text: "带回环开关的 USB 调音台接口：送往电脑的信号请选择不含回环的输入通道，避免把音乐混回麦克风。"
                                }
                                Action {
                                    objectName: "channelBuiltinSoundboard"
                                    visible: inputEntry.source.kind === "effects"
                                    text: "打开音效库"
                                    onClicked: {
                                        dialog.close()
                                        dialog.soundboardRequested()
                                    }
                                }
                            }
                        }
                        Repeater {
                            model: dialog.applications
                            delegate: Rectangle {
                                id: applicationRow
                                required property var modelData
                                readonly property var record: dialog.applicationRecord(modelData)
                                readonly property string encodedIdentity: encodeURIComponent(modelData.identity)
                                objectName: "channelAppOption_" + encodedIdentity
                                width: inputsColumn.width
                                height: 44
                                radius: 6
                                color: rowArea.containsMouse ? Theme.cardHover : "transparent"
                                MouseArea {
                                    id: rowArea
                                    anchors.fill: parent
                                    hoverEnabled: true
                                    enabled: dialog.mutationsEnabled && !dialog.sourcePending
                                    onClicked: dialog.routing.detachChannelSource(dialog.channel.id, applicationRow.modelData.id)
                                }
                                Image {
                                    x: 8
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 28
                                    height: 28
                                    sourceSize: Qt.size(28, 28)
                                    asynchronous: true
                                    fillMode: Image.PreserveAspectFit
                                    source: "image://process/" + (dialog.applicationInactive(applicationRow.modelData.identity) ? "inactive/" : "")
                                            + "path/" + applicationRow.encodedIdentity
                                }
                                Text {
                                    x: 46
                                    width: parent.width - 46 - 40
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: dialog.routing ? dialog.routing.applicationDisplayName(applicationRow.modelData.identity,
                                                                                                 Catalog.text(applicationRow.record.name)) : ""
                                    color: Theme.ink
                                    font.family: Theme.fontFamily
                                    font.pixelSize: Theme.textBody
                                    elide: Text.ElideRight
                                }
                                IconButton {
                                    objectName: "channelAppRemove_" + applicationRow.encodedIdentity
                                    anchors.right: parent.right
                                    anchors.rightMargin: 6
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: rowArea.containsMouse || hovered || activeFocus
                                    symbol: "close"
                                    text: "移除此应用"
                                    enabled: rowArea.enabled
                                    onClicked: dialog.routing.detachChannelSource(dialog.channel.id, applicationRow.modelData.id)
                                }
                            }
                        }
                        SectionText {
                            objectName: "channelNoSources"
                            visible: dialog.channelSources.length === 0
                            text: "还没有添加音源"
                        }
                        SectionText {
                            objectName: "channelSourceStatus"
                            visible: text !== ""
                            width: inputsColumn.width
                            text: dialog.statusText()
                        }
                        Action {
                            id: addInput
                            objectName: "channelAddInput"
                            text: "＋  添加应用或设备"
                            enabled: !dialog.sourcePending && dialog.channel !== null
                            onClicked: dialog.sourcePickerRequested(dialog.channel.id, addInput)
                        }
                    }
                }

                // Which chain the effects tab edits.
                ColumnLayout {
                    objectName: "channelEffectsPanel"
                    visible: dialog.tab === dialog.effectsTab
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    SectionText {
                        visible: dialog.scopes.length > 1
                        text: "已有发送效果范围"
                    }
                    Select {
                        objectName: "channelEffectScope"
                        visible: dialog.scopes.length > 1
                        Layout.fillWidth: true
                        model: dialog.scopes
                        currentId: dialog.sendScope
                        onChosen: id => dialog.sendScope = id
                    }
                    ProcessorContent {
                        objectName: "channelEffectChain"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        picker: dialog.effectPicker
                        host: dialog.hostWindow
                        scan: dialog.pluginScan
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Action {
                objectName: "channelDeleteButton"
                text: "删除通道"
                danger: true
                enabled: dialog.channel !== null
                onClicked: dialog.routing.askDeleteChannel(dialog.channel)
            }
            Item { Layout.fillWidth: true }
            Action {
                objectName: "channelSaveButton"
                text: "保存"
                primary: true
                enabled: dialog.nameDraft.trim() !== "" && !dialog.sourcePending && dialog.channel !== null
                onClicked: dialog.save()
            }
        }
    }
}
