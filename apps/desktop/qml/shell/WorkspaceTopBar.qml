import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// The mix page's top bar: the audio status (a click retries the start or shows the devices), the
// main monitor output with its volume, and the workspace file menu.
Item {
    id: bar
    objectName: "workspaceTopBar"

    // The audio start controller and the engine's Backend.
    property var controller: null
    property var backend: null
    property bool narrow: false
    property real spacing: 7
    signal audioSettingsRequested()

    height: 38

    RowLayout {
        anchors.fill: parent
        spacing: bar.spacing
        Text {
            objectName: "audioSafetyStatus"
            Layout.maximumWidth: Math.max(0, bar.width - settingsButton.width - monitor.width - files.width - 3 * bar.spacing)
            text: bar.controller ? bar.controller.displayedAudioStatusText : ""
            color: bar.controller && bar.controller.displayedAudioReady ? Theme.green : Theme.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.bold: true
            elide: Text.ElideRight
            TapHandler { onTapped: bar.controller.statusClicked() }
        }
        AudioSettingsButton {
            id: settingsButton
            objectName: "audioSettingsButton"
            ready: bar.controller !== null && bar.controller.displayedAudioReady
            onClicked: bar.audioSettingsRequested()
        }
        Item { Layout.fillWidth: true }
        MonitorSelector {
            id: monitor
            Layout.preferredWidth: preferredWidth
            controller: bar.controller
            narrow: bar.narrow
        }
        IconButton {
            id: files
            objectName: "workspaceFilesButton"
            width: 38
            height: 38
            symbol: "folder"
            text: "矩阵混合配置"
            enabled: bar.backend !== null && bar.backend.presetSaving !== true
            // The hint would cover the menu's first entry.
            hintAllowed: !fileMenu.visible
            onClicked: fileMenu.open()
            Controls.Menu {
                id: fileMenu
                objectName: "workspaceFilesMenu"
                // Right-aligned with the button, which sits at the window's right edge.
                x: files.width - width
                y: files.height + 4
                // Both entries hand over to the Backend, which asks for the file and reports the
                // outcome through its error text and workspaceFileFinished.
                Controls.MenuItem {
                    objectName: "exportWorkspaceAction"
                    text: "导出矩阵混合配置…"
                    enabled: bar.backend !== null && bar.backend.presetSaving !== true
                    onTriggered: bar.backend.exportWorkspace()
                }
                Controls.MenuItem {
                    objectName: "importWorkspaceAction"
                    text: "导入矩阵混合配置…"
                    enabled: bar.backend !== null && bar.backend.presetSaving !== true
                    onTriggered: bar.backend.importWorkspace()
                }
            }
        }
    }
}
