import QtQuick
import QtQuick.Controls.Basic as Controls
import "../theme"

// A large button of the mix page's footer: symbol, title and the bound shortcut.
Controls.Button {
    id: footerAction
    property string symbol: ""
    property string description: ""
    property string shortcutText: ""
    property bool narrow: false
    property bool warning: false
    property bool selected: false
    property string disabledReason: ""
    readonly property string shownShortcut: shortcutText !== "" ? shortcutText : "未设置快捷键"

    implicitHeight: 60
    height: 60
    implicitWidth: narrow ? 100 : 200
    padding: 8
    opacity: enabled ? 1 : 0.5
    font.family: Theme.fontFamily
    Accessible.name: text
    Accessible.description: description + " · " + shownShortcut
    Hint {
        visible: footerAction.hovered
        delay: 600
        text: footerAction.description + " · " + footerAction.shownShortcut
    }

    contentItem: Row {
        spacing: 8
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            width: footerAction.narrow ? 18 : 24
            height: width
            name: footerAction.symbol
            tint: footerAction.warning ? Theme.red : Theme.ink
            silenced: footerAction.warning
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - (footerAction.narrow ? 26 : 32)
            Text {
                width: parent.width
                text: footerAction.text
                color: footerAction.warning ? Theme.red : Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: footerAction.narrow ? 12 : 14
                font.bold: true
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                text: footerAction.shownShortcut
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
                elide: Text.ElideRight
            }
        }
    }
    background: Rectangle {
        radius: 8
        color: footerAction.warning ? (footerAction.hovered ? Theme.warningHover : Theme.warningSurface)
                                    : footerAction.down || footerAction.selected ? Theme.cardSelected
                                    : footerAction.hovered || footerAction.visualFocus ? Theme.cardHover : Theme.surface
    }
}
