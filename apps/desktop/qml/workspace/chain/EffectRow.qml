import QtQuick
import QtQuick.Controls.Basic as Controls
import "../../theme"
import "../../components"
import "../../effects/displays"
import "ChainRules.js" as Rules

// One effect of the chain: its power button, tile, name and description (which open its editor), a
// remove button on hover or focus and a grip that reorders it by dragging or with Ctrl and the arrows.
Rectangle {
    id: row

    required property var modelData
    required property int index
    readonly property var entry: modelData
    property var picker: null
    property var host: null
    property real listWidth: width
    property bool dropTarget: false
    readonly property var effect: picker ? picker.effectById(entry.effectId) : null
    readonly property bool enabledEffect: effect !== null && effect.enabled === true
    readonly property bool plugin: entry.typeKey === "vst3"
    readonly property var instance: plugin && picker ? picker.instance(entry.effectId) : null
    readonly property bool recovery: plugin && Rules.recoveryRow(entry, instance)
    readonly property bool chainControls: picker !== null && effect !== null && picker.chainEditable
    readonly property string description: plugin && picker ? Rules.pluginDescription(entry, instance, {
        current: picker.current, enabled: enabledEffect,
        requestEffectId: picker.ownerJob ? String(picker.ownerJob.effectId) : "" })
        : entry.typeKey === "limiter" ? "输出末端保护 · 选择输出组" : Rules.text(entry.description)
    property alias grip: gripArea

    // The grip's gestures, handled by the list that owns the drag.
    signal gripPressed(var row, point scenePoint)
    signal gripMoved(point scenePoint)
    signal gripReleased(point scenePoint)
    signal gripCancelled()
    signal stepRequested(var row, int step)
    signal menuRequested(var row, point position)

    objectName: "effectRow_" + entry.key
    width: listWidth
    height: 44
    radius: 5
    color: hoverArea.containsMouse ? Theme.cardHover : Theme.surface
    border.width: 1
    border.color: dropTarget ? Theme.ink : Theme.stroke

    MouseArea {
        id: hoverArea
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.RightButton
        onClicked: mouse => row.menuRequested(row, Qt.point(mouse.x, mouse.y))
    }
    Keys.onMenuPressed: row.menuRequested(row, Qt.point(width / 2, height / 2))

    Controls.AbstractButton {
        id: power
        objectName: "effectPower_" + row.entry.key
        x: 7
        anchors.verticalCenter: parent.verticalCenter
        width: 30
        height: 30
        enabled: row.picker !== null && row.effect !== null && row.picker.canSwitch(row.entry)
        Accessible.name: row.enabledEffect ? "旁路 " + row.entry.name : row.recovery ? "验证并启用 " + row.entry.name : "启用 " + row.entry.name
        Accessible.description: row.recovery ? "验证并启用此插件" : ""
        background: Rectangle {
            radius: 6
            color: row.enabledEffect ? Theme.primary : Theme.raised
            opacity: power.enabled ? 1 : 0.5
        }
        contentItem: Item {
            Symbol {
                anchors.centerIn: parent
                width: 16
                height: 16
                name: "power"
                tint: row.enabledEffect ? "white" : Theme.muted
            }
        }
        Hint {
            visible: power.hovered
            text: row.enabledEffect ? "旁路" : "启用"
        }
        onClicked: row.picker.setEffectEnabled(row.entry, !row.enabledEffect)
    }
    FxEffectTile {
        objectName: "effectTile_" + row.entry.key
        visible: !row.plugin
        x: power.x + power.width + 8
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 28
        effectType: row.entry.typeKey
        bypassed: !row.enabledEffect
    }
    PluginArtwork {
        objectName: "effectArtwork_" + row.entry.key
        visible: row.plugin
        x: power.x + power.width + 8
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 28
        modulePath: row.plugin ? Rules.text(row.entry.modulePath) : ""
        fingerprint: Rules.text(row.entry.moduleFingerprint)
        classId: Rules.text(row.entry.classId)
        bypassed: !row.enabledEffect
    }
    Controls.AbstractButton {
        id: openButton
        objectName: "effectOpen_" + row.entry.key
        x: power.x + power.width + 8 + 28 + 8
        width: remove.x - x - 4
        height: parent.height
        enabled: row.picker !== null && row.picker.current && row.effect !== null
        Accessible.name: row.recovery ? "查看插件状态与恢复：" + row.entry.name : "打开 " + row.entry.name
        readonly property bool nativeOpen: row.plugin && row.enabledEffect && !row.recovery
                                           && !(row.instance && (row.instance.automaticRecoveryPending === true
                                                                 || row.instance.automaticRecoveryQueued === true))
                                           && row.picker !== null && row.picker.mutations
        background: Item {}
        contentItem: Item {
            Text {
                id: nameText
                objectName: "effectName_" + row.entry.key
                width: Math.min(Math.max(70, Math.min(112, implicitWidth)), row.listWidth / 4)
                anchors.verticalCenter: parent.verticalCenter
                text: row.entry.name
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.bold: true
            }
            Text {
                visible: row.plugin
                x: nameText.width + 10
                width: Math.max(0, parent.width - x - stateText.width - 8)
                anchors.verticalCenter: parent.verticalCenter
                text: Rules.thirdPartyType(row.entry.category, true)
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 11
            }
            Text {
                id: stateText
                objectName: "effectDescription_" + row.entry.key
                x: row.plugin ? parent.width - width : nameText.width + 10
                width: row.plugin ? Math.min(80, row.listWidth / 5) : Math.max(0, parent.width - x)
                anchors.verticalCenter: parent.verticalCenter
                text: (row.recovery ? "查看恢复 · " : "") + row.description
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 12
                font.bold: false
            }
        }
        onClicked: if (row.host) row.host.editEffect(row.picker.ownerType, row.picker.ownerId, row.entry.effectId, nativeOpen)
    }
    IconButton {
        id: remove
        objectName: "effectRemove_" + row.entry.key
        x: gripArea.x - width - 2
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 26
        symbol: "trash"
        tint: Theme.muted
        text: "删除 " + row.entry.name
        opacity: hoverArea.containsMouse || hovered || activeFocus ? 1 : 0
        enabled: row.chainControls
        onClicked: row.picker.removeEffect(row.entry)
    }
    Item {
        id: gripArea
        objectName: "effectGrip_" + row.entry.key
        x: parent.width - width - 4
        width: 22
        height: parent.height
        enabled: row.picker !== null && row.picker.chainEditable
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: "调整顺序 " + row.entry.name
        Grid {
            anchors.centerIn: parent
            columns: 2
            spacing: 3
            opacity: gripArea.enabled ? 1 : 0.4
            Repeater {
                model: 6
                Rectangle { width: 3; height: 3; radius: 1.5; color: Theme.muted }
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.SizeVerCursor
            preventStealing: true
            onPressed: mouse => { gripArea.forceActiveFocus(); row.gripPressed(row, mapToItem(null, mouse.x, mouse.y)) }
            onPositionChanged: mouse => row.gripMoved(mapToItem(null, mouse.x, mouse.y))
            onReleased: mouse => row.gripReleased(mapToItem(null, mouse.x, mouse.y))
            onCanceled: row.gripCancelled()
        }
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                row.gripCancelled()
                event.accepted = true
            } else if (event.modifiers & Qt.ControlModifier) {
                if (event.key === Qt.Key_Up || event.key === Qt.Key_Left) {
                    row.stepRequested(row, -1)
                    event.accepted = true
                } else if (event.key === Qt.Key_Down || event.key === Qt.Key_Right) {
                    row.stepRequested(row, 1)
                    event.accepted = true
                }
            }
        }
    }
}
