import QtQuick
import "../../../../apps/desktop/qml/shell"

// The settings and devices dialogs as the window holds them, over a scripted Backend that the
// settings reach by name, as they reach the program's.
Item {
    id: host
    property alias dialogs: dialogs
    property alias backend: backend
    property var controller: null

    ScriptedBackend {
        id: backend
    }
    QtObject {
        id: preferences
        property string closeBehavior: "tray"
        property string startupWorkspaceSkin: "nodes"
    }
    SetupDialogs {
        id: dialogs
        controller: host.controller
        workspaceSettings: preferences
    }
}
