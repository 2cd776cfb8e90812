import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"

// A button of the mini console: an 18-pixel symbol and a small label, red while it warns, and a hint
// window with its text and the bound shortcut of its action.
Controls.Button {
    id: action
    property string actionKey: ""
    property string iconName: ""
    property string shortcutAction: ""
    property bool warning: false
    // The bound key sequence of the shortcut action (the main window's `shortcut`).
    property string shortcutText: ""
    readonly property string shownShortcut: shortcutText !== "" ? shortcutText : "未设置快捷键"

    height: 36
    implicitWidth: content.implicitWidth + 12
    leftPadding: 4
    rightPadding: 4
    topPadding: 0
    bottomPadding: 0
    font.family: Theme.fontFamily
    font.pixelSize: Theme.textSmall
    font.bold: true
    opacity: enabled ? 1 : 0.5
    Accessible.description: shownShortcut

    background: Rectangle {
        radius: 8
        color: action.warning ? (action.hovered ? Theme.warningHover : Theme.warningSurface)
                              : action.down ? Theme.cardSelected
                              : action.hovered || action.activeFocus ? Theme.cardHover : Theme.surface
    }
    contentItem: Row {
        id: content
        spacing: 5
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: Theme.iconSmall
            height: Theme.iconSmall
            name: action.iconName
            tint: action.warning ? Theme.red : Theme.ink
            silenced: action.warning
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: action.text
            font: action.font
            color: action.warning ? Theme.red : Theme.ink
        }
    }

    MiniHint {
        objectName: action.objectName + "ShortcutHint"
        anchorItem: action
        hovered: action.hovered
        text: action.text + " · " + action.shownShortcut
        backgroundColor: Theme.raised
        textColor: Theme.ink
        fontFamily: Theme.fontFamily
        textSize: Theme.textSmall
    }
}
