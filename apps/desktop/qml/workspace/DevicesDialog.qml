import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as Controls
import "../theme"
import "../components"
import "DeviceCatalog.js" as Catalog
import "Levels.js" as Levels

// Why audio does or does not run, and the choice of microphone, main monitor and live output. A
// view over the audio start controller: it holds no request state of its own.
AppDialog {
    id: dialog
    objectName: "deviceSettingsDialog"
    title: "声卡输入与输出"

    property var controller
    readonly property var backend: controller ? controller.backend : null
    readonly property bool windows: controller ? controller.windows : false
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property bool mutationsEnabled: controller ? controller.audioMutationsEnabled : false

    // The custom preview choice, loaded on every opening and sent only by "应用监听".
    property bool advanced: false
    property string previewEndpoint: ""
    property string previewMix: "mix-monitor"
    property int previewLeft: 0
    property bool previewRequestPending: false

    signal liveOutputGroupRequested()
    signal previewSelectionRequested(string endpointId, int left, string mixId)

    width: Math.min(520, (parent ? parent.width : 560) - 40)
    height: Math.min(implicitHeight, (parent ? parent.height : 600) - 40)

    function v(path, fallback) { return controller ? controller.v(path, fallback) : fallback }
    function message(text) { return text && controller ? controller.userMessage(text, "audio") : (text || "") }
    function refreshDevices() {
        backend.command("devices", {})
        backend.command("externalSources", {})
    }

    readonly property bool startOutstanding: controller !== null && (controller.pendingStartRequest !== null
                                                                    || controller.pendingDeviceRestart !== null
                                                                    || controller.autoStartRetry !== null)
    readonly property bool faultLatched: controller !== null && controller.audioSafety.faultLatched === true
    readonly property var mixes: Catalog.list(v("session.mixes", [])).filter(m => Catalog.isObject(m) && typeof m.id === "string")
    readonly property bool hasLiveMix: mixes.some(m => m.id === "mix-live")
    readonly property var preview: v("previewSelection", {}) || {}
    readonly property var previewPairs: previewEndpoint === "" ? [{ id: 0, name: "跟随主监听声道" }] : controller.outputPairs(previewEndpoint)
    readonly property bool pairSelectorShown: previewEndpoint === "" || previewPairs.length > 1

    onAboutToShow: {
        advanced = false
        const selection = v("previewSelection", {}) || {}
        previewEndpoint = selection.followsMonitor === true ? "" : Catalog.text(selection.endpointId)
        previewMix = Catalog.text(selection.mixId) || "mix-monitor"
        previewLeft = typeof selection.left === "number" ? selection.left : 0
    }

    component Caption: Text {
        Layout.fillWidth: true
        color: Theme.ink
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textBody
        font.bold: true
        wrapMode: Text.Wrap
    }
    component Note: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: Theme.muted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.textSmall
    }
    component Warning: Note {
        color: Theme.red
        visible: text !== ""
    }

    contentItem: Flickable {
        implicitHeight: content.implicitHeight
        contentHeight: content.implicitHeight
        clip: true
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: parent.width
            spacing: 8

            Warning {
                objectName: "deviceSelectionError"
                text: dialog.message([controller.deviceError, dialog.windows ? Catalog.text(dialog.v("startupRouting.error", "")) : "",
                                      Catalog.text(dialog.v("system.error", "")), dialog.backend ? dialog.backend.error : "",
                                      controller.firstUseDeviceHint].find(t => typeof t === "string" && t !== "") || "")
            }
            ColumnLayout {
                objectName: "interruptedRoutingNotice"
                Layout.fillWidth: true
                spacing: 6
                visible: controller.interruptedRoutingWrite !== null
                Warning {
                    objectName: "interruptedRoutingText"
                    text: controller.interruptedRoutingWrite === null ? ""
                          : controller.choosingDevicesAnew ? "请选择输入、主监听与直播输出后启动音频；启动确认后新的设备设置将替换未保存完成的配置。"
                          : "上次设备设置没有保存完成，音频未自动启动。可保留已保存的设备，或重新选择设备。"
                }
                Warning {
                    objectName: "keepSavedDevicesRefusal"
                    readonly property string refusal: controller.interruptedRoutingWrite === null ? ""
                                                      : controller.routingResumeError
                                                        || (controller.interruptedRoutingWrite.resumable === true ? ""
                                                            : Catalog.text(controller.interruptedRoutingWrite.error))
                    text: dialog.message(refusal)
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Action {
                        objectName: "keepSavedDevicesButton"
                        visible: controller.keepSavedDevicesOffered && !controller.choosingDevicesAnew
                        text: "保留已保存的设备"
                        enabled: dialog.mutationsEnabled && controller.routingResumeRequest === 0
                        onClicked: controller.keepSavedDevices()
                    }
                    Action {
                        objectName: "chooseDevicesAnewButton"
                        visible: !controller.choosingDevicesAnew && controller.interruptedRoutingWrite !== null
                                 && controller.interruptedRoutingWrite.choosable === true
                        text: "重新选择设备"
                        enabled: dialog.connected
                        onClicked: controller.chooseDevicesAnew()
                    }
                }
            }
            Note {
                objectName: "audioAutomationHelp"
                text: "设备会自动检测，断开后尝试恢复；需要处理时会提示原因。多支麦克风请在各输入通道分别设置。"
            }
            Action {
                objectName: "refreshAudioRoutes"
                text: "重新检测"
                enabled: dialog.connected
                onClicked: dialog.refreshDevices()
            }

            Caption { text: "默认麦克风 / 声卡输入（可选）" }
            Select {
                objectName: "audioInputSelector"
                Layout.fillWidth: true
                model: controller.microphoneInputs
                currentId: controller.selectedInput
                placeholder: controller.defaultMicrophoneConflict ? "请选择真实麦克风或声卡输入" : "使用各通道的输入设置"
                enabled: dialog.mutationsEnabled && controller.pendingDeviceRestart === null
                onChosen: id => controller.selectAudioDevice("input", id)
            }
            Warning {
                objectName: "defaultMicrophoneConflict"
                text: controller.defaultMicrophoneConflict ? "已保存的默认输入可能回采直播或存在路由冲突。请选择真实麦克风或声卡输入；原绑定已保留。" : ""
            }
            Note {
                objectName: "sameNameDeviceNote"
                readonly property var input: Catalog.device(controller.inputs, controller.selectedInput)
                readonly property var monitor: Catalog.device(controller.outputs, controller.selectedMonitor)
                visible: input !== null && monitor !== null && input.name === monitor.name
                text: "已找到同名声卡的输入与耳机输出；它们是两个独立端点。"
            }
            Warning {
                objectName: "virtualLiveUnavailable"
                text: dialog.connected && dialog.windows && !controller.hasVirtualLiveOutput
                      ? "未检测到 Zolv 直播设备。请重新检测或检查设备连接；已保存的绑定不会自动更换。" : ""
            }

            ColumnLayout {
                visible: dialog.windows
                Layout.fillWidth: true
                spacing: 4
                Toggle {
                    id: noiseGate
                    objectName: "microphoneNoiseGate"
                    text: "麦克风底噪保护"
                    checked: dialog.v("microphoneNoiseGate", true) !== false
                    enabled: dialog.connected
                    onToggled: controller.set("microphoneNoiseGate", checked)
                }
                RowLayout {
                    Layout.fillWidth: true
                    Text {
                        text: "开启阈值"
                        color: Theme.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.textSmall
                    }
                    Controls.Slider {
                        id: threshold
                        objectName: "microphoneNoiseGateThreshold"
                        Layout.fillWidth: true
                        from: -80
                        to: -20
                        stepSize: 1
                        snapMode: Controls.Slider.SnapAlways
                        value: dialog.v("microphoneNoiseGateThresholdDb", -45)
                        enabled: dialog.connected && noiseGate.checked
                        function commit() { controller.set("microphoneNoiseGateThresholdDb", Math.round(value)) }
                        onMoved: if (!pressed) commit()
                        onPressedChanged: if (!pressed) commit()
                    }
                    Text {
                        objectName: "microphoneNoiseGateThresholdValue"
                        text: Math.round(threshold.value) + " dB"
                        color: Theme.ink
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.textSmall
                    }
                }
                Note { text: "安静时抑制底噪。轻声被截断时降低阈值；仍有底噪时适当提高。可关闭此功能。" }
            }

            Caption { text: "监听 / 耳机" }
            Select {
                objectName: "audioMonitorSelector"
                Layout.fillWidth: true
                model: controller.localOutputs
                currentId: controller.selectedMonitor
                placeholder: "选择耳机 / 声卡输出"
                enabled: dialog.mutationsEnabled && controller.pendingDeviceRestart === null && controller.pendingMonitorSelect === null
                onChosen: id => controller.selectAudioDevice("monitor", id)
            }

            Caption {
                visible: dialog.hasLiveMix
                text: "直播输出"
            }
            Select {
                objectName: "audioLiveSelector"
                visible: dialog.hasLiveMix
                Layout.fillWidth: true
                model: [{ id: "", name: "未连接直播输出" }].concat(controller.outputs)
                // While the engine waits for its verified live endpoint, no entry is current.
                currentId: controller.defaultLiveOutputPending() ? null : controller.selectedOutput
                placeholder: "Zolv（等待连接）"
                enabled: dialog.mutationsEnabled && controller.pendingDeviceRestart === null
                onChosen: id => controller.selectAudioDevice("output", id)
            }
            Action {
                objectName: "createLiveOutputGroup"
                visible: !dialog.hasLiveMix
                text: "添加直播输出组"
                enabled: dialog.mutationsEnabled && dialog.mixes.length < 5
                onClicked: {
                    dialog.close()
                    dialog.liveOutputGroupRequested()
                }
            }

            Caption { text: "耳机音量" }
            RowLayout {
                Layout.fillWidth: true
                Fader {
                    objectName: "previewHeadphoneGain"
                    Layout.fillWidth: true
                    Accessible.name: "耳机音量"
                    stateValue: Levels.volumeValue(dialog.preview.gainDb)
                    commitOnRelease: true
                    volumeControl: true
                    enabled: dialog.mutationsEnabled
                    onEdited: next => dialog.backend.command("previewGain", { gainDb: Levels.volumeDb(next) })
                }
                Action {
                    objectName: "previewHeadphoneMute"
                    text: dialog.preview.muted === true ? "取消静音" : "静音"
                    enabled: dialog.mutationsEnabled
                    onClicked: dialog.backend.command("previewMute", { muted: dialog.preview.muted !== true })
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                Text {
                    objectName: "deviceConnectionStatus"
                    Layout.fillWidth: true
                    readonly property var recovery: dialog.v("autoRecovery", {}) || {}
                    readonly property string recoveryStatus: Catalog.text(recovery.status) || "idle"
                    text: recoveryStatus !== "ready" && recoveryStatus !== "idle" ? dialog.message(Catalog.text(recovery.message))
                                                                                  : controller.audioStatusText
                    wrapMode: Text.Wrap
                    color: controller.audioReady ? Theme.green : Theme.muted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.textSmall
                    font.bold: true
                }
                Action {
                    objectName: "audioToggleButton"
                    // With a restart required, the button restarts the engine: nothing else brings audio back.
                    readonly property bool offersRestart: controller.restartRequired && !controller.audioPending && !controller.running
                    text: controller.audioPending ? "停止/取消"
                                                  : dialog.startOutstanding ? "取消启动"
                                                                            : controller.running ? "停止音频"
                                                                                                 : offersRestart ? "重新启动音频引擎"
                                                                                                 : dialog.faultLatched ? "恢复音频" : "启动音频"
                    enabled: offersRestart ? controller.engineRestartAvailable
                                           : controller.currentStateReady
                             && (controller.audioPending || dialog.startOutstanding || controller.running
                                 || (controller.startupDeclarationReady && (!dialog.faultLatched || controller.backendRecoveryAvailable)))
                    success: controller.running && !controller.audioPending
                    primary: !success
                    onClicked: controller.toggleAudio()
                }
            }

            Warning {
                objectName: "legacySystemCaptureWarning"
                readonly property bool shown: !dialog.windows && dialog.v("system.active", false) === true
                                              && dialog.v("windowsSystemRoute.active", false) !== true
                text: shown ? "系统声音采集仍在运行，可能把未添加的播放器或监听声音重复送入直播。建议停止此采集，使用“添加输入音源”逐个添加应用。" : ""
            }
            Action {
                objectName: "stopLegacySystemCapture"
                visible: !dialog.windows && dialog.v("system.active", false) === true && dialog.v("windowsSystemRoute.active", false) !== true
                text: "停止系统声音采集"
                enabled: dialog.mutationsEnabled
                onClicked: dialog.backend.command("systemStop", {})
            }
            Note {
                objectName: "windowsManualRoutingHelp"
                visible: dialog.windows
                text: "Windows 的 F1 静音本地与直播，F2 静音麦克风，F3 静音监听。接管系统声音时，请在 Zolv 的“主监听输出”切换耳机或扬声器。Windows 默认播放设备用于接收原声，任务栏会显示该设备已静音。"
            }

            Action {
                objectName: "deviceAdvancedToggle"
                Layout.fillWidth: true
                frameless: true
                textAlignment: Text.AlignLeft
                text: dialog.advanced ? "收起设备排查 ▴" : "设备排查 ▾"
                onClicked: dialog.advanced = !dialog.advanced
            }
            ColumnLayout {
                objectName: "deviceAdvancedBlock"
                visible: dialog.advanced
                Layout.fillWidth: true
                spacing: 8
                Note { text: "更换设备时音频会短暂停止并自动重启。" }
                ColumnLayout {
                    visible: dialog.v("sessionCapabilities.exclusiveLowLatency", false) === true
                    Layout.fillWidth: true
                    Caption { text: "音频兼容性模式" }
                    Select {
                        objectName: "audioModeSelector"
                        Layout.fillWidth: true
                        model: [{ id: "shared", name: "共享模式" }, { id: "exclusive-low-latency", name: "独占低延迟" }]
                        currentId: dialog.v("audioMode", "shared")
                        enabled: dialog.mutationsEnabled && !controller.running
                        onChosen: id => dialog.backend.command("audioMode", { mode: id })
                    }
                    Note { text: "独占模式会占用所选设备；其他应用可能无法同时使用。设备不支持时将提示错误。" }
                }
                Caption { text: "自定义监听（可选）" }
                Note {
                    objectName: "previewRoutingHelp"
                    text: "默认跟随主监听。只有使用另一副耳机或多声道声卡时才需要修改；监听哪一组也可直接点击输出卡片的耳朵图标。"
                }
                Select {
                    objectName: "previewDeviceSelector"
                    Layout.fillWidth: true
                    model: [{ id: "", name: "跟随主监听设备" }].concat(controller.localOutputs)
                    currentId: dialog.previewEndpoint
                    enabled: dialog.v("sessionCapabilities.independentPreview", false) === true
                    onChosen: id => {
                        dialog.previewEndpoint = id
                        dialog.previewLeft = 0
                    }
                }
                Select {
                    objectName: "previewPairSelector"
                    visible: dialog.pairSelectorShown
                    Layout.fillWidth: true
                    model: dialog.previewPairs
                    currentId: dialog.previewLeft
                    enabled: dialog.v("sessionCapabilities.independentPreview", false) === true
                    onChosen: id => dialog.previewLeft = id
                }
                Select {
                    objectName: "previewMixSelector"
                    Layout.fillWidth: true
                    model: dialog.mixes.map(m => ({ id: m.id, name: Catalog.text(m.name) || m.id }))
                    currentId: dialog.previewMix
                    onChosen: id => dialog.previewMix = id
                }
                Note {
                    objectName: "previewCurrent"
                    text: "当前：" + controller.mixName(Catalog.text(dialog.preview.mixId) || "mix-monitor") + " · "
                          + (dialog.preview.online === true ? "在线" : "离线")
                }
                Action {
                    objectName: "applyPreviewSelection"
                    text: "应用监听"
                    enabled: dialog.mutationsEnabled && dialog.v("sessionCapabilities.independentPreview", false) === true
                             && !dialog.previewRequestPending && dialog.mixes.some(m => m.id === dialog.previewMix)
                             && (dialog.previewEndpoint === "" || dialog.previewPairs.length > 0)
                    onClicked: {
                        const pairs = dialog.previewPairs
                        const left = pairs.length === 1 ? pairs[0].id : dialog.previewLeft
                        dialog.previewSelectionRequested(dialog.previewEndpoint, left, dialog.previewMix)
                    }
                }
                Note {
                    objectName: "audioLatencyInfo"
                    text: "监听算法延迟 " + Number(dialog.v("monitorProcessingLatencyMs", 0)).toFixed(1) + " ms · 直播算法延迟 "
                          + Number(dialog.v("liveProcessingLatencyMs", 0)).toFixed(1) + " ms；物理往返延迟尚未测量。"
                }
                Action {
                    objectName: "refreshAudioDevices"
                    text: "重新检测设备"
                    enabled: dialog.connected
                    onClicked: dialog.refreshDevices()
                }
            }
        }
    }

    footer: Item {
        implicitHeight: 56
        Action {
            objectName: "closeDeviceSettings"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: "关闭"
            onClicked: dialog.close()
        }
    }
}
