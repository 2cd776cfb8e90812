import QtQuick
import QtQuick.Controls.Basic as Controls
import QtQuick.Templates as T
import "../theme"
import "../components"
import "../shell/RecoveryAdvice.js" as Advice
import "DeviceCatalog.js" as Catalog
import "PickerPlacement.js" as Placement

// The source picker beside the control that opened it: input devices, applications, sources of
// other channels (with a target channel) and blank channels. Each choice goes through the routing
// controller, whose staged source request decides what is enabled and when the picker closes.
Controls.Popup {
    id: picker
    objectName: "addSourceDialog"

    property var routing: null
    // The workspace's add button: the anchor when the opener names none.
    property var defaultAnchor: null
    property var anchorItem: null
    // Opened from the channel dialog for its channel.
    property bool inline: false
    property string search: ""
    readonly property var controller: routing ? routing.controller : null
    readonly property var target: routing && routing.pickerTargetChannelId !== "" ? routing.channelById(routing.pickerTargetChannelId) : null
    readonly property bool hasTarget: routing !== null && routing.pickerTargetChannelId !== ""
    readonly property string title: hasTarget ? "添加到现有通道" : "创建输入通道"
    readonly property bool requestPending: routing !== null && routing.sourceRequestPending
    readonly property bool mutations: routing !== null && routing.mutationsEnabled()
    readonly property bool captureUnavailable: routing !== null && routing.applicationCaptureUnsupported
    readonly property string searchText: search.trim().toLowerCase()
    readonly property var inputs: controller ? controller.inputs : []
    readonly property var shownInputs: inputs.filter(device => Catalog.text(device.name).toLowerCase().indexOf(searchText) >= 0
                                                     && !routing.inputInUse(device.id))
    readonly property var applicationChoices: routing && visible ? routing.sourceApplicationChoices(search) : []
    readonly property var transferCandidates: !hasTarget || !routing ? []
        : routing.sources.filter(source => Catalog.list(target ? target.sourceIds : []).indexOf(source.id) < 0
                                 && sourceDisplayName(source).toLowerCase().indexOf(searchText) >= 0)
    readonly property bool libraryOwned: routing !== null && routing.effectsLibraryOwned()
    readonly property bool blankMenuOffered: !hasTarget || !libraryOwned

    signal inputMappingRequested(var device)

    parent: T.Overlay.overlay
    modal: false
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutside
    padding: 10
    width: Math.min(Placement.largestWidth, parent ? parent.width - 2 * Placement.edgeMargin : 330)

    function sourceDisplayName(source) {
        if (source.kind === "effects")
            return "内置音效库"
        return routing.applicationDisplayName(source.identity, Catalog.text(source.name))
    }
    function applicationStatus(row) {
        if (routing.applicationAlreadyUsed(row))
            return "已添加"
        if (row.supported === false)
            return "不支持按应用采集"
        if (row.running === false)
            return "未运行"
        return row.activeSession === true ? "有音频" : "空闲"
    }

    // Opens beside `anchor` (else the add button) for `channelId` (a new channel when empty).
    function openFor(channelId, anchor, channelDialogOpen) {
        anchorItem = anchor || defaultAnchor
        inline = Catalog.text(channelId) !== "" && channelDialogOpen === true && anchor !== undefined && anchor !== null
        routing.pickerTargetChannelId = Catalog.text(channelId)
        if (routing.backend)
            routing.backend.command("externalSources", {})
        search = ""
        routing.sourceNotice = ""
        reposition()
        open()
        scroll.contentY = 0
    }
    function reposition() {
        const host = parent
        if (!host)
            return
        const anchor = anchorItem ? anchorItem.mapToItem(host, 0, 0, anchorItem.width, anchorItem.height)
                                  : Qt.rect(host.width / 2, host.height / 2, 0, 0)
        const placed = Placement.place(host.width, host.height, anchor, width, column.implicitHeight + topPadding + bottomPadding)
        x = placed.x
        y = placed.y
        height = placed.height
    }
    onClosed: {
        blankMenu.close()
        if (anchorItem)
            anchorItem.forceActiveFocus()
    }
    Connections {
        target: picker.parent
        function onWidthChanged() { if (picker.visible) picker.reposition() }
        function onHeightChanged() { if (picker.visible) picker.reposition() }
    }

    background: Rectangle {
        radius: 10
        color: Theme.raised
        border.color: Theme.stroke
    }

    contentItem: Flickable {
        id: scroll
        clip: true
        contentWidth: width
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        Controls.ScrollBar.vertical: Controls.ScrollBar { policy: scroll.contentHeight > scroll.height ? Controls.ScrollBar.AlwaysOn : Controls.ScrollBar.AsNeeded }

        Column {
            id: column
            width: scroll.width
            spacing: 4
            onImplicitHeightChanged: if (picker.visible) picker.reposition()

            Text {
                objectName: "sourcePickerNotice"
                visible: text !== ""
                width: parent.width
                wrapMode: Text.Wrap
                text: picker.requestPending ? "正在添加音源…"
                      : picker.routing && picker.routing.sourceNotice !== "" ? Advice.recoveryText(picker.routing.sourceNotice, "route") : ""
                color: picker.requestPending ? Theme.muted : Theme.red
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            Controls.TextField {
                objectName: "sourceSearch"
                width: parent.width
                placeholderText: "搜索音频设备或应用…"
                text: picker.search
                font.family: Theme.fontFamily
                onTextEdited: picker.search = text
            }

            PickerHeading { text: "输入设备" }
            Repeater {
                model: picker.inputs
                delegate: PickerRow {
                    required property var modelData
                    required property int index
                    objectName: "inputDeviceOption_" + index
                    visible: picker.shownInputs.some(device => device.id === modelData.id)
                    symbol: "microphone"
                    text: Catalog.text(modelData.name)
                    enabled: picker.controller.v("sessionCapabilities.inputBindings", false) === true && !picker.requestPending
                    onClicked: {
                        if (!picker.routing.addPickedDevice(modelData))
                            picker.inputMappingRequested(modelData)
                    }
                }
            }
            PickerRow {
                objectName: "openAdvancedInputBinding"
                visible: picker.inputs.length > 0
                symbol: "adjustments"
                text: "高级声道映射…"
                enabled: !picker.requestPending
                onClicked: {
                    const matching = picker.hasTarget
                        ? picker.inputs.find(device => Catalog.text(device.name).toLowerCase().indexOf(picker.searchText) >= 0)
                        : picker.shownInputs[0]
                    picker.inputMappingRequested(matching || null)
                }
            }
            PickerNote {
                objectName: "noInputDevices"
                visible: picker.inputs.length === 0
                text: "未发现输入设备"
            }

            PickerNote {
                objectName: "applicationCaptureUnavailable"
                visible: picker.captureUnavailable
                text: picker.controller && picker.controller.windows ? "当前系统暂不支持按应用采集；已添加的音源会保留。"
                      : "当前系统不支持按应用采集。可在播放器或系统声音设置中把播放器输出切到独立虚拟线缆，再添加其录音输入。直播与监听请选择其他端点，避免回送。"
            }
            PickerNote {
                objectName: "windowsApplicationCopyHint"
                visible: !picker.captureUnavailable && picker.controller !== null && picker.controller.windows
                text: "按应用采集只复制声音，不会自动切换输出或静音原播放。需要只听 Zolv 处理后的声音时，请参照“音频设置”中的 Windows 手动独立路由说明。"
            }
            PickerHeading {
                visible: picker.applicationChoices.length > 0 || picker.searchText !== ""
                text: "应用"
            }
            Repeater {
                model: picker.applicationChoices
                delegate: PickerRow {
                    id: applicationRow
                    required property var modelData
                    readonly property bool used: picker.routing.applicationAlreadyUsed(modelData)
                    objectName: "applicationSourceOption_" + encodeURIComponent(modelData.identity)
                    imageSource: "image://process/" + (modelData.running === false ? "inactive/" : "") + "path/"
                                 + encodeURIComponent(modelData.identity)
                    text: picker.routing.applicationChoiceName(modelData)
                    status: picker.applicationStatus(modelData)
                    enabled: picker.mutations && Catalog.text(modelData.identity) !== "" && modelData.supported !== false
                             && !used && !picker.requestPending
                    Accessible.name: text + "应用声音" + (used ? "，已添加" : "")
                    onClicked: picker.routing.addApplication(modelData)
                }
            }
            PickerNote {
                objectName: "noMatchingApplications"
                visible: picker.searchText !== "" && picker.applicationChoices.length === 0
                text: "未找到匹配的应用"
            }
            PickerNote {
                objectName: "applicationCaptureStartHint"
                visible: !picker.captureUnavailable && picker.routing !== null
                         && (picker.routing.v("running", false) !== true || picker.routing.v("emergency", true) === true)
                text: "可先添加应用；启动引擎并解除紧急静音后才开始采集"
            }

            PickerHeading {
                visible: picker.hasTarget
                text: "从其他通道转移"
            }
            Repeater {
                model: picker.transferCandidates
                delegate: PickerRow {
                    required property var modelData
                    objectName: "existingSourceOption_" + modelData.id
                    symbol: modelData.microphone === true ? "microphone" : modelData.kind === "application" ? "music" : "wave-sine"
                    text: picker.sourceDisplayName(modelData)
                    status: picker.routing.sourceOwners(modelData.id).map(owner => picker.routing.channelDisplayName(owner)).join(" · ")
                            || "未分配"
                    enabled: picker.mutations && !picker.requestPending
                    onClicked: picker.routing.transferSourceToChannel(modelData)
                }
            }

            PickerRow {
                id: blankButton
                objectName: "addBlankChannel"
                visible: picker.blankMenuOffered
                symbol: "plus"
                text: picker.hasTarget ? "其他音源  ›" : "添加空白通道  ›"
                enabled: picker.mutations && !picker.requestPending
                onClicked: blankMenu.openBeside(blankButton)
                Keys.onRightPressed: blankMenu.openBeside(blankButton)
                Timer {
                    interval: 180
                    running: blankButton.hovered && blankButton.enabled && !blankMenu.visible
                    onTriggered: blankMenu.openBeside(blankButton)
                }
            }
        }
    }

    BlankChannelMenu {
        id: blankMenu
        routing: picker.routing
        withTarget: picker.hasTarget
        libraryOwned: picker.libraryOwned
    }

    // Section and note texts of the picker.
    component PickerHeading: Text {
        width: parent ? parent.width : 0
        topPadding: 6
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
        font.bold: true
    }
    component PickerNote: Text {
        width: parent ? parent.width : 0
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }
}
