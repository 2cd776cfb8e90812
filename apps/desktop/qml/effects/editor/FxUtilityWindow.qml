import QtQuick
import QtQuick.Window
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "../controls"
import "../displays"
import "../displays/FxIdentity.js" as Identity

// A light window frame for tools that are not one effect of a chain: header with a protection
// switch, identity and close button, the tool's own content, and a footer with the status line.
Window {
    id: card
    objectName: "fxUtilityWindow"

    required property var host
    property string effectType: ""
    property string editContext: ""
    property string scopeText: ""
    property string statusText: ""
    property bool advanced: false
    property bool showAdvanced: true
    property bool warningState: false
    property bool powerVisible: false
    property bool powerEnabled: false
    property bool powerChecked: false
    property Component headerAccessory: null
    property Component footerAccessory: null
    property real headerHeight: 52
    property real footerHeight: 56
    default property alias content: body.data

    readonly property var identity: Identity.get(effectType)
    readonly property bool light: Theme.light
    readonly property color ink: Theme.ink
    readonly property color muted: Theme.muted
    readonly property color bg: Theme.bg
    readonly property color surface: Theme.surface
    readonly property color raised: Theme.raised
    readonly property color stroke: Theme.stroke
    readonly property color windowOutline: Theme.windowOutline
    readonly property color cardHover: Theme.cardHover
    readonly property color cardSelected: Theme.raised
    readonly property color divider: Qt.rgba(stroke.r, stroke.g, stroke.b, 0.38)
    readonly property color accent: identity.color
    readonly property color selectionAccent: identity.color
    readonly property var backendObject: host ? host.engineBackend : null
    readonly property string backendError: backendObject && backendObject.error ? backendObject.error : ""

    signal opened()
    signal closed()
    signal powerClicked()

    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.NonModal
    transientParent: host
    visible: false
    color: "transparent"
    title: identity.name
    width: Math.min(560, Screen.desktopAvailableWidth - 16)
    height: Math.min(360, Screen.desktopAvailableHeight - 16)

    function open() {
        show()
        raise()
        requestActivate()
    }
    function place() {
        x = Math.max(Screen.virtualX + 8, host.x + (host.width - width) / 2)
        y = Math.max(Screen.virtualY + 8, host.y + Math.max(16, (host.height - height - 92) / 2))
    }
    onVisibleChanged: {
        if (visible) {
            place()
            advanced = false
            opened()
        } else {
            closed()
        }
    }
    Connections {
        target: card.host
        ignoreUnknownSignals: true
        function onVisibleChanged() { if (!card.host.visible) card.close() }
        function onClosing() { card.close() }
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: card.bg
        border.width: 1
        border.color: card.windowOutline
    }
    Item {
        id: header
        objectName: "fxUtilityHeader"
        x: 1
        y: 1
        width: parent.width - 2
        height: card.headerHeight
        MouseArea {
            anchors.fill: parent
            anchors.rightMargin: 48
            onPressed: card.startSystemMove()
        }
        Row {
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            FxEnableSwitch {
                objectName: "fxUtilityEnabled"
                visible: card.powerVisible
                enabled: card.powerEnabled
                paletteHost: card
                confirmedChecked: card.powerChecked
                anchors.verticalCenter: parent.verticalCenter
                text: card.powerChecked ? "保护已启用，滑动关闭" : "保护已关闭，滑动启用"
                Accessible.name: text
                onChangeRequested: card.powerClicked()
            }
            FxEffectTile {
                objectName: "fxUtilityLogo"
                width: 24
                height: 24
                anchors.verticalCenter: parent.verticalCenter
                effectType: card.effectType
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: card.identity.name
                    textFormat: Text.PlainText
                    color: card.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "fxUtilityScope"
                    visible: card.scopeText !== ""
                    text: card.scopeText
                    textFormat: Text.PlainText
                    color: card.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: 12
                }
            }
        }
        Row {
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Loader {
                active: card.headerAccessory !== null
                sourceComponent: card.headerAccessory
                anchors.verticalCenter: parent.verticalCenter
            }
            Controls.ToolButton {
                width: 32
                height: 32
                Accessible.name: "关闭"
                background: Rectangle { radius: 4; color: parent.hovered ? card.cardHover : "transparent" }
                contentItem: FxChromeIcon { name: "close"; tint: card.muted }
                onClicked: card.close()
            }
        }
    }
    Rectangle { x: 1; y: header.height; width: parent.width - 2; height: 1; color: card.divider }
    Item {
        id: body
        x: 1
        y: header.height + 1
        width: parent.width - 2
        height: parent.height - card.headerHeight - card.footerHeight - 2
    }
    Rectangle { x: 1; y: body.y + body.height; width: parent.width - 2; height: 1; color: card.divider }
    Item {
        objectName: "fxUtilityFooter"
        x: 1
        y: parent.height - card.footerHeight
        width: parent.width - 2
        height: card.footerHeight
        Text {
            objectName: "fxUtilityStatus"
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: footerRow.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: card.backendError !== "" ? card.backendError : card.statusText
            textFormat: Text.PlainText
            color: card.backendError !== "" ? Theme.red : card.warningState ? card.accent : card.muted
            font.family: Theme.fontFamily
            font.pixelSize: 12
            elide: Text.ElideRight
        }
        Row {
            id: footerRow
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            FxButton {
                objectName: "utilityAdvanced"
                visible: card.showAdvanced
                paletteHost: card
                text: card.advanced ? "返回" : "细调"
                onClicked: card.advanced = !card.advanced
            }
            Loader {
                active: card.footerAccessory !== null
                sourceComponent: card.footerAccessory
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
}
