import QtQuick
import QtQuick.Window

// The main window until the full workspace replaces it: shows the connection and the engine state.
Window {
    id: root
    width: 960
    height: 600
    visible: true
    title: "Zolv"

    property bool autoStartEnabled: true
    property bool compactMode: false

    Column {
        anchors.centerIn: parent
        spacing: 8
        Text {
            text: backend.connected ? (backend.stateReady ? qsTr("音频引擎已连接") : qsTr("正在等待音频引擎状态"))
                                    : qsTr("正在连接音频引擎")
        }
        Text {
            text: backend.error
            color: "firebrick"
        }
    }
}
