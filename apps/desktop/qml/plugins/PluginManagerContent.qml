import QtQuick
import QtQuick.Controls.Basic as Controls
import "PluginScanAdapter.js" as Adapter

// The card grid of the plug-in manager: rows of up to six cards, made only for the visible area.
// Its model is the row count; when that changes the position is kept only for a user who scrolled
// since the last search, else the view returns to the top.
ListView {
    id: grid
    objectName: "pluginManagerContent"

    required property var host
    property var scannedEntries: []
    property string scanState: "unknown"
    property string searchQuery: ""
    property bool navigated: false
    property string restoredQuery: ""

    readonly property var filtered: Adapter.filterEntries(scannedEntries, searchQuery)
    readonly property int columns: Adapter.gridColumns(width)
    readonly property int rowCount: Math.ceil(filtered.length / columns)

    signal detailsRequested(var entry)

    clip: true
    spacing: 0
    reuseItems: false
    cacheBuffer: 0
    model: rowCount
    boundsBehavior: Flickable.StopAtBounds
    Controls.ScrollBar.vertical: Controls.ScrollBar {
        objectName: "pluginManagerScrollBar"
        onPressedChanged: if (pressed) grid.navigated = true
    }
    onMovementStarted: navigated = true
    WheelHandler { onWheel: grid.navigated = true; acceptedButtons: Qt.NoButton }

    // A new row count keeps the reader's place only when they scrolled and searched nothing new.
    property int appliedRows: 0
    onRowCountChanged: {
        const keep = visible && navigated && restoredQuery === searchQuery
        const position = contentY
        appliedRows = rowCount
        Qt.callLater(() => {
            forceLayout()
            if (keep)
                contentY = Math.max(originY, Math.min(position, originY + Math.max(0, contentHeight - height)))
            else
                positionViewAtBeginning()
        })
    }
    onSearchQueryChanged: {
        navigated = false
        restoredQuery = searchQuery
        Qt.callLater(positionViewAtBeginning)
    }

    readonly property string noticeText: scanState === "scanning" ? "正在扫描；安装状态将在扫描完成后更新。"
        : scanState === "cancelled" ? "扫描已取消，未发现的插件状态尚不能确认。请重新点击扫描以完成查找。"
        : scanState === "error" ? "扫描未完成。请查看上方原始错误，确认插件文件和扫描目录可访问后重新扫描。"
        : scanState === "unavailable" ? "扫描器当前不可用，保留已有结果。请等待引擎连接和状态同步完成，再重试扫描。"
        : scanState === "complete" ? "扫描已完成。扫描通过不代表兼容性与音质验收；从效果链添加插件。"
        : "点击上方扫描查找本机插件。未扫描时不会判定为未安装。"
    readonly property string emptyText: searchQuery.trim() !== "" ? "没有匹配的扫描插件。请缩短或清空搜索内容后重试。"
        : scanState === "complete" ? "本次扫描范围未发现插件。请确认已安装完整 VST3 插件，在上方添加其所在目录后重新扫描。"
        : scanState === "scanning" ? "正在查找插件，请等待扫描完成…"
        : "暂无扫描结果。请在上方扫描；已安装到其他位置时先添加自定义目录。"

    header: Column {
        objectName: "pluginManagerScanHeader"
        width: grid.width
        spacing: 4
        bottomPadding: 8
        Text {
            objectName: "scanHeading"
            text: "本机扫描插件" + " · " + grid.filtered.length
            color: grid.host.ink
            font.pixelSize: 15
            font.bold: true
        }
        Text {
            objectName: "scanNotice"
            width: parent.width
            text: grid.noticeText
            color: grid.host.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "scanRecoveryAdvice"
            width: parent.width
            text: "路径缺失：恢复完整插件文件，添加正确目录后重新扫描。不兼容：安装适配当前系统与架构的 VST3 版本再扫描。加载失败或已隔离：查看详情中的原始错误，处理后到效果链点击“恢复插件”；反复崩溃时请更新或停用该插件。"
            color: grid.host.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
    }
    footer: Text {
        objectName: "pluginManagerScanFooter"
        width: grid.width
        visible: grid.filtered.length === 0
        height: visible ? implicitHeight + 16 : 0
        topPadding: 8
        text: grid.emptyText
        color: grid.host.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    delegate: Item {
        id: gridRow
        required property int index
        objectName: "scannedPluginRow_" + index
        width: grid.width - 12
        height: cards.implicitHeight + 12
        readonly property real cardWidth: Adapter.cardWidth(width, grid.columns)
        Row {
            id: cards
            spacing: 12
            Repeater {
                model: Math.max(0, Math.min(grid.columns, grid.filtered.length - gridRow.index * grid.columns))
                delegate: PluginScanCard {
                    required property int index
                    readonly property int entryIndex: gridRow.index * grid.columns + index
                    objectName: "scannedPluginCard_" + entryIndex
                    host: grid.host
                    entry: grid.filtered[entryIndex]
                    cardKey: String(entryIndex)
                    width: gridRow.cardWidth
                    height: Math.max(188, implicitHeight)
                    onDetailsRequested: entry => grid.detailsRequested(entry)
                    onActionFocused: button => {
                        grid.navigated = true
                        const top = button.mapToItem(grid.contentItem, 0, 0).y
                        if (top < grid.contentY)
                            grid.contentY = top
                        else if (top + button.height > grid.contentY + grid.height)
                            grid.contentY = top + button.height - grid.height
                    }
                }
            }
        }
    }
}
