import QtQuick
import QtQuick.Window
import "theme"
import "components"

// The main window until the full workspace replaces it: shows the connection and the engine state.
Window {
    id: root
    width: 960
    height: 600
    visible: true
    title: "Zolv"
    color: Theme.bg

    property bool autoStartEnabled: true
    property bool compactMode: false

    Binding {
        target: Theme
        property: "mode"
        value: backend.theme
    }

    Column {
        anchors.centerIn: parent
        spacing: 8
        Text {
            text: backend.connected ? (backend.stateReady ? qsTr("音频引擎已连接") : qsTr("正在等待音频引擎状态"))
                                    : qsTr("正在连接音频引擎")
            color: Theme.ink
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textBody
        }
        Text {
            text: backend.error
            color: Theme.red
            font.family: Theme.fontFamily
            font.pixelSize: Theme.textSmall
        }
    }
}
