import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "../workspace/Levels.js" as Levels

// The main monitor of the mix page's top bar: which local output the user listens on, and the
// monitor's volume and mute. Choosing an output goes through the audio start controller, which
// switches the device (and confirms it with the engine); volume and mute are engine commands.
Controls.AbstractButton {
    id: selector
    objectName: "monitorSelector"

    // The audio start controller: device lists, the monitor choice and the engine state.
    property var controller: null
    property bool narrow: false
    readonly property var backend: controller ? controller.backend : null
    readonly property var outputs: controller ? controller.localOutputs : []
    readonly property string monitorId: controller ? controller.selectedMonitor : ""
    readonly property string monitorName: {
        const device = outputs.find(output => output.id === monitorId)
        return device ? device.name : ""
    }
    readonly property var previewState: controller ? controller.v("previewSelection", {}) || {} : ({})
    readonly property bool monitorMuted: previewState.muted === true
    readonly property real monitorVolume: Levels.volumeValue(previewState.gainDb)

    readonly property real popupMinimumWidth: 280
    readonly property real popupMaximumHeight: 380
    readonly property real popupChromeHeight: 122
    readonly property real entryHeight: 36

    // Its width in the top bar's row, which lays items out by their preferred width.
    readonly property real preferredWidth: narrow ? 220 : 280
    width: preferredWidth
    height: 38
    enabled: controller !== null && controller.audioMutationsEnabled && controller.pendingDeviceRestart === null
             && controller.pendingMonitorSelect === null
    opacity: enabled ? 1 : 0.5
    text: monitorName !== "" ? monitorName : "选择监听设备"
    Accessible.name: "主监听输出 " + text

    function choose(id) {
        monitorMenu.close()
        controller.selectAudioDevice("monitor", id)
    }

    background: Rectangle {
        radius: 8
        color: selector.down || monitorMenu.visible ? Theme.cardSelected : (selector.hovered ? Theme.cardHover : Theme.surface)
    }
    contentItem: RowLayout {
        spacing: 8
        Symbol {
            Layout.leftMargin: 4
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            name: "ear"
            tint: Theme.outputAccent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                text: "主监听输出"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: 10
            }
            Text {
                objectName: "monitorSelectorName"
                Layout.fillWidth: true
                text: selector.text
                color: Theme.ink
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.bold: true
                elide: Text.ElideRight
            }
        }
        Symbol {
            Layout.rightMargin: 4
            Layout.preferredWidth: 14
            Layout.preferredHeight: 14
            name: "chevron-down"
            tint: Theme.muted
        }
    }
    onClicked: monitorMenu.open()

    Controls.Popup {
        id: monitorMenu
        objectName: "monitorSelectorPopup"
        // Right-aligned with the selector, which sits at the window's right edge.
        x: selector.width - width
        y: selector.height + 4
        width: Math.max(selector.popupMinimumWidth, selector.width)
        height: Math.min(selector.popupMaximumHeight, outputList.contentHeight + selector.popupChromeHeight)
        padding: 10
        closePolicy: Controls.Popup.CloseOnEscape | Controls.Popup.CloseOnPressOutsideParent
        background: Rectangle {
            radius: 10
            color: Theme.surface
            border.width: 1
            border.color: Theme.windowOutline
        }
        contentItem: ColumnLayout {
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    text: "监听音量"
                    color: Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textSmall
                }
                IconButton {
                    objectName: "monitorMuteButton"
                    symbol: "speaker"
                    silenced: selector.monitorMuted
                    volume: selector.monitorVolume
                    text: selector.monitorMuted ? "取消监听静音" : "静音监听"
                    enabled: selector.controller !== null && selector.controller.audioMutationsEnabled
                    onClicked: selector.backend.command("previewMute", { muted: !selector.monitorMuted })
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Fader {
                    id: monitorGain
                    objectName: "monitorOutputGain"
                    Layout.fillWidth: true
                    commitOnRelease: true
                    volumeControl: true
                    stateValue: selector.monitorVolume
                    contextKey: "monitorOutputGain"
                    enabled: selector.controller !== null && selector.controller.audioMutationsEnabled
                    Accessible.name: "监听音量"
                    onEdited: next => selector.backend.command("previewGain", { gainDb: Levels.volumeDb(next) })
                }
                Text {
                    objectName: "monitorOutputGainPercent"
                    Layout.preferredWidth: 40
                    horizontalAlignment: Text.AlignRight
                    text: Math.round(100 * monitorGain.shownValue) + "%"
                    color: Theme.ink
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textSmall
                }
            }
            Rectangle {
                Layout.fillWidth: true
                height: 1
                color: Theme.stroke
            }
            Text {
                text: "主监听输出"
                color: Theme.muted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.textSmall
            }
            ListView {
                id: outputList
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: selector.outputs
                delegate: Controls.ItemDelegate {
                    id: entry
                    required property var modelData
                    required property int index
                    objectName: "monitorSelectorOption_" + index
                    width: outputList.width
                    height: selector.entryHeight
                    text: modelData.name
                    highlighted: modelData.id === selector.monitorId
                    contentItem: Text {
                        text: entry.text
                        color: Theme.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.textBody
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                    }
                    background: Rectangle {
                        radius: 6
                        color: entry.highlighted ? Theme.cardSelected : (entry.hovered ? Theme.cardHover : "transparent")
                    }
                    onClicked: selector.choose(modelData.id)
                }
            }
        }
    }
}
