import QtQuick
import QtQuick.Window
import "../theme"
import "../components"

// The always-on-top mini console of compact mode. It opens where it was last left, pulled back
// onto the screen (40 pixels stay free at the bottom for the task bar).
Window {
    id: miniWindow
    objectName: "miniConsole"
    property var workspaceSettings
    property bool outputMuted: false
    signal panelRequested()
    signal panicRequested()

    readonly property int barWidth: Math.min(Math.ceil(bar.implicitWidth + 12), Screen.desktopAvailableWidth)
    width: barWidth
    minimumWidth: barWidth
    maximumWidth: barWidth
    height: 48
    minimumHeight: 48
    maximumHeight: 48
    flags: Qt.Window | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    color: "transparent"
    visible: false
    title: "Zolv"

    function clampedX(value) {
        return Math.max(screen.virtualX, Math.min(screen.virtualX + screen.width - width, value))
    }
    function clampedY(value) {
        return Math.max(screen.virtualY, Math.min(screen.virtualY + screen.height - height - 40, value))
    }
    function placeFromSettings() {
        x = clampedX(workspaceSettings.floatingX)
        y = clampedY(workspaceSettings.floatingY)
    }
    // Placed before it shows, so the platform maps it where it belongs.
    function open() {
        placeFromSettings()
        show()
    }
    onXChanged: if (visible) workspaceSettings.floatingX = x
    onYChanged: if (visible) workspaceSettings.floatingY = y
    // Closing the console through the system returns to the main window instead.
    onClosing: close => {
        close.accepted = false
        miniWindow.panelRequested()
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.bg
        border.width: 1
        border.color: Theme.windowOutline
        DragHandler {
            target: null
            onActiveChanged: if (active) miniWindow.startSystemMove()
        }
    }
    Row {
        id: bar
        x: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Image {
            objectName: "miniBrandMark"
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            source: "qrc:/assets/zolv-mini-mark.png"
            sourceSize: Qt.size(256, 256)
            smooth: true
            mipmap: true
            Accessible.name: "Zolv"
        }
        Action {
            objectName: "miniAction_panic"
            height: 36
            iconName: "speaker"
            text: miniWindow.outputMuted ? "恢复" : "静音"
            Accessible.name: miniWindow.outputMuted ? "恢复输出" : "静音所有输出"
            enabled: backend.connected
            onClicked: miniWindow.panicRequested()
        }
        Action {
            objectName: "miniAction_main"
            height: 36
            iconName: "home"
            text: "面板"
            onClicked: miniWindow.panelRequested()
        }
    }
}
