import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "../../effects/displays"
import "ChainRules.js" as Rules
import "LibraryPlacement.js" as Placement

// The library of effects to add, opened above the panel's two buttons: the built-in effects or the
// scanned plug-ins. A row adds its effect to the end of the chain.
Controls.Popup {
    id: library
    objectName: "effectPluginLibrary"

    property var picker: null
    property var host: null
    property var scan: null
    // The button row it opens above.
    property Item buttons: null
    property string kind: "builtin"
    readonly property bool pluginKind: kind === "plugin"
    readonly property real rowHeight: pluginKind ? 46 : 38
    readonly property var rows: !picker ? [] : pluginKind ? pluginRows() : picker.catalog
    readonly property string errorText: picker && picker.actionError !== "" ? message(picker.actionError)
                                        : pluginKind && scan ? Rules.text(scan.pluginScanError) : ""
    readonly property real preferred: Placement.preferredHeight(rows.length, rowHeight, pluginKind, 24, noteText.implicitHeight,
                                                                errorText !== "" ? errorLine.implicitHeight : 0)
    property real room: preferred
    property real widthLimit: buttons ? buttons.width : 300

    padding: 5
    // Takes the keys while open, so that Esc closes it.
    focus: true
    closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent
    width: buttons ? Math.min(buttons.width, widthLimit) : 300
    height: Math.min(preferred, room)

    function message(text) { return host && typeof host.userMessage === "function" ? host.userMessage(text) : text }
    function pluginRows() {
        const hidden = scan ? Rules.list(scan.hiddenPluginScanKeys) : []
        return picker.pluginCatalog.filter(entry => hidden.indexOf(entry.catalogKey) < 0)
            .map(entry => ({ entry: entry, health: Rules.pluginLibraryHealth(entry, null) }))
            .sort((a, b) => a.health - b.health).map(pair => pair.entry)
    }
    function rowName(entry) {
        if (entry.plugin === true)
            return Rules.text(entry.classId) === "" ? Rules.text(entry.modulePath).split(/[\/\\]/).pop() : entry.name
        return entry.name
    }
    function healthText(health) { return health === 0 ? "可用" : health === 1 ? "不兼容" : "失效" }
    function toggle(nextKind) {
        if (visible && kind === nextKind) {
            close()
            return
        }
        kind = nextKind
        if (nextKind === "plugin" && scan && typeof scan.ensurePluginScan === "function")
            scan.ensurePluginScan(false)
        place()
        open()
    }
    // Above the button row, inside the screen's work area and the window.
    function place() {
        if (!buttons || !buttons.Window.window)
            return
        const window = buttons.Window.window
        const origin = buttons.mapToGlobal(0, 0)
        const centre = buttons.mapToGlobal(buttons.width / 2, buttons.height / 2)
        const backend = picker ? picker.backend : null
        const content = window.contentItem.mapToGlobal(0, 0)
        const contentArea = Qt.rect(content.x, content.y, window.width, window.height)
        const area = backend && typeof backend.screenAvailableGeometryAt === "function"
                     ? backend.screenAvailableGeometryAt(centre, window) : contentArea
        const placed = Placement.place(area, contentArea,
                                       Qt.rect(origin.x, origin.y, buttons.width, buttons.height), preferred)
        if (!placed)
            return
        widthLimit = placed.widthLimit
        room = placed.room
        const local = buttons.mapToItem(parent, placed.x, placed.y)
        x = local.x
        y = local.y
    }
    onPreferredChanged: if (visible) Qt.callLater(place)
    onVisibleChanged: if (host && typeof host.setEffectShortcutGate === "function") host.setEffectShortcutGate(library, visible, false)

    background: Rectangle {
        radius: 8
        color: Theme.surface
        border.width: 1
        border.color: Theme.windowOutline
    }
    contentItem: Column {
        spacing: 6
        Item {
            visible: library.pluginKind
            width: parent.width
            height: 24
            Text {
                objectName: "effectLibraryPluginCount"
                anchors.verticalCenter: parent.verticalCenter
                text: "已扫出 " + library.rows.length + " 个插件"
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            Action {
                objectName: "effectLibraryRescan"
                anchors.right: parent.right
                height: 24
                frameless: true
                readonly property bool scanning: library.scan !== null && library.scan.pluginScanBusy === true
                text: scanning ? "取消扫描" : "重新扫描"
                enabled: library.scan !== null && library.scan.pluginScanAvailable === true
                onClicked: {
                    if (scanning)
                        library.picker.backend.command("pluginScanCancel", {})
                    else
                        library.scan.requestPluginScan(library.picker.backend.pluginScanDirectories, true)
                }
            }
        }
        Text {
            id: noteText
            visible: library.pluginKind
            width: parent.width
            text: library.scan ? Rules.text(library.scan.pluginCompatibilityNote) : ""
            wrapMode: Text.Wrap
            color: Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 11
            font.bold: false
        }
        Text {
            id: errorLine
            objectName: "effectLibraryError"
            visible: library.errorText !== ""
            width: parent.width
            text: library.errorText
            maximumLineCount: 2
            elide: Text.ElideRight
            wrapMode: Text.Wrap
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: false
        }
        ListView {
            id: rowList
            objectName: "effectLibraryRows"
            width: parent.width
            height: Math.max(library.rowHeight, library.availableHeight - y)
            clip: true
            spacing: 4
            model: library.rows
            boundsBehavior: Flickable.StopAtBounds
            Controls.ScrollBar.vertical: Controls.ScrollBar { policy: rowList.contentHeight > rowList.height ? Controls.ScrollBar.AsNeeded : Controls.ScrollBar.AlwaysOff }
            Text {
                objectName: "effectLibraryEmpty"
                visible: library.rows.length === 0
                anchors.centerIn: parent
                text: !library.pluginKind ? "暂无可用效果器"
                      : library.scan && library.scan.pluginScanBusy === true ? "正在扫描 VST3…" : "暂无扫描结果"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
            delegate: Controls.AbstractButton {
                id: libraryRow
                required property var modelData
                readonly property var entry: modelData
                readonly property int health: entry.plugin === true ? Rules.pluginLibraryHealth(entry, null) : 0
                readonly property string marker: library.picker ? Rules.addedMarker(library.picker.addedCount(entry)) : ""
                objectName: "effectLibraryAdd_" + entry.key
                width: rowList.width
                height: library.rowHeight
                hoverEnabled: true
                enabled: library.picker !== null && library.picker.canAdd(entry)
                Accessible.name: "添加 " + library.rowName(entry)
                Accessible.description: [marker, entry.plugin === true ? library.healthText(health) : Rules.text(entry.description)]
                    .filter(part => part !== "").join(" · ")
                background: Rectangle {
                    radius: 6
                    color: libraryRow.hovered && libraryRow.enabled ? Theme.cardHover : "transparent"
                }
                contentItem: Item {
                    opacity: libraryRow.enabled ? 1 : 0.5
                    FxEffectTile {
                        x: 6
                        anchors.verticalCenter: parent.verticalCenter
                        width: 26
                        height: 26
                        effectType: libraryRow.entry.plugin === true ? "vst3" : libraryRow.entry.key
                    }
                    Column {
                        x: 40
                        width: parent.width - x - sideText.width - 10
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            width: parent.width
                            text: library.rowName(libraryRow.entry)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.ink
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Text {
                            visible: libraryRow.entry.plugin === true
                            width: parent.width
                            text: Rules.thirdPartyType(libraryRow.entry.category, true)
                            elide: Text.ElideMiddle
                            color: Theme.muted
                            font.family: Theme.fontFamily
                            font.pixelSize: 11
                            font.bold: false
                        }
                    }
                    Row {
                        id: sideText
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        Text {
                            objectName: "effectLibraryMarker_" + libraryRow.entry.key
                            visible: text !== ""
                            text: libraryRow.marker
                            color: Theme.outputAccent
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                        Text {
                            objectName: "effectLibraryKind_" + libraryRow.entry.key
                            text: libraryRow.entry.plugin === true ? library.healthText(libraryRow.health) : "内置"
                            color: libraryRow.entry.plugin !== true || libraryRow.health === 0 ? Theme.outputAccent
                                   : libraryRow.health === 1 ? Theme.muted : Theme.red
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                        }
                    }
                }
                onClicked: library.picker.addCatalogEntry(entry)
            }
        }
    }
    Connections {
        target: library.picker
        function onLibraryCloseRequested() { library.close() }
    }
}
