import QtQuick
import "../components"
import "../theme"

// The main window's sidebar: the brand, the page buttons (matrix, nodes, plug-ins, sound board),
// settings and about, the expand toggle and, while an update is known, the update button.
Rectangle {
    id: sidebar
    objectName: "sidebar"
    // The main window whose pages and settings the sidebar switches.
    required property var host
    signal aboutRequested()
    width: host.sidebarWidth
    height: parent.height
    radius: host.cornerRadius
    color: Theme.sidebar

    IconButton {
        objectName: "sidebarToggle"
        x: 10
        y: 4
        width: 28
        height: 30
        symbol: host.sidebarExpanded ? "sidebar-collapse" : "sidebar-expand"
        tint: Theme.muted
        text: host.sidebarExpanded ? "收起侧边栏" : "展开侧边栏"
        onClicked: host.sidebarExpanded = !host.sidebarExpanded
    }

    Flickable {
        objectName: "workspaceNavigationScroll"
        anchors.fill: parent
        anchors.leftMargin: host.sidebarExpanded ? 10 : 7
        anchors.rightMargin: anchors.leftMargin
        anchors.topMargin: 38
        anchors.bottomMargin: (host.shortWindow ? 8 : 16) + (sidebarUpdate.visible ? sidebarUpdate.height + 8 : 0)
        contentHeight: navigation.implicitHeight
        flickableDirection: Flickable.VerticalFlick
        clip: true

        Column {
            id: navigation
            width: parent.width
            spacing: 3
            Item {
                objectName: "sidebarBrandRow"
                width: parent.width
                height: 33
                BrandLogo {
                    objectName: "brandLogo"
                    compact: !host.sidebarExpanded
                    anchors.verticalCenter: parent.verticalCenter
                    x: host.sidebarExpanded ? 4 : (parent.width - width) / 2
                }
            }
            NavButton {
                objectName: "workspaceCard"
                width: parent.width
                expanded: host.sidebarExpanded
                text: "矩阵混合"
                symbol: "nav-adjustments"
                selected: host.workspacePage === "mix" && host.workspaceSkin === "classic"
                onClicked: { host.workspaceSkin = "classic"; host.workspacePage = "mix" }
            }
            NavButton {
                objectName: "nodeWorkspaceButton"
                width: parent.width
                expanded: host.sidebarExpanded
                text: "节点连接"
                symbol: "nodes"
                enabled: host.nodeViewAvailable
                disabledReason: host.nodeViewUnavailableReason
                selected: host.workspacePage === "mix" && host.workspaceSkin === "nodes"
                onClicked: { host.workspaceSkin = "nodes"; host.workspacePage = "mix" }
            }
            Rectangle { width: parent.width; height: 1; color: Theme.stroke }
            NavButton {
                objectName: "pluginManagerButton"
                width: parent.width
                expanded: host.sidebarExpanded
                text: "插件"
                symbol: "wave-sine"
                selected: host.workspacePage === "plugins"
                onClicked: host.openPluginManager()
            }
            NavButton {
                objectName: "soundboardButton"
                width: parent.width
                expanded: host.sidebarExpanded
                text: "音效"
                symbol: "music"
                selected: host.workspacePage === "soundboard"
                onClicked: host.workspacePage = "soundboard"
            }
            Rectangle { width: parent.width; height: 1; color: Theme.stroke }
            NavButton {
                objectName: "settingsButton"
                width: parent.width
                height: 40
                expanded: host.sidebarExpanded
                text: "设置"
                symbol: "settings"
                onClicked: host.openSettingsDialog()
            }
            NavButton {
                objectName: "aboutButton"
                width: parent.width
                height: 40
                expanded: host.sidebarExpanded
                text: "关于"
                symbol: "nav-info"
                onClicked: sidebar.aboutRequested()
            }
        }
    }

    SidebarUpdateButton {
        id: sidebarUpdate
        controller: host.updateController
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: host.shortWindow ? 8 : 16
    }
}
