import QtQuick
import QtQuick.Controls.Basic as Controls
import "../controls"
import "PluginPanelRules.js" as Rules

// The page of a hosted VST3 plug-in: its instance's status with one piece of advice, its recovery,
// the buttons of its own editor (run by the editor window's controller), the latencies, the side
// chain and its parameters as normalised values.
Item {
    id: page

    required property var editor
    readonly property var host: editor.host
    readonly property var backend: editor.backendObject ? editor.backendObject : host && host.engineBackend ? host.engineBackend : null
    property string instanceId: ""
    readonly property var effect: editor.effect
    readonly property var instances: host && host.v ? host.v("plugins.instances", ({})) : ({})
    readonly property var instance: Rules.isObject(instances) && Rules.isObject(instances[instanceId]) ? instances[instanceId] : ({})
    readonly property var facts: Rules.facts(instance)
    readonly property bool ready: facts.ready
    readonly property string parameterTarget: Rules.text(instance.parameterTarget)
    readonly property bool connected: backend !== null && backend.connected === true
    readonly property bool stateReady: connected && backend.stateReady === true
    readonly property string statusText: Rules.statusText(instance)
    readonly property string failureDetail: recoveryError !== "" ? recoveryError : facts.error
    readonly property string nativeError: Rules.text(editor.nativeEditorError)
    readonly property string nativeProgress: Rules.text(editor.nativeEditorProgress)
    readonly property bool hasNativeEditor: !(Rules.isObject(instance.metadata) && instance.metadata.nativeEditor === false)
    readonly property string adviceText: Rules.advice({ connected: connected, stateReady: stateReady, instance: instance,
                                                        ownRecovery: pendingRecovery !== null || recoverySubmitting,
                                                        failureDetail: failureDetail, nativeProgress: nativeProgress,
                                                        hasNativeEditor: hasNativeEditor, editable: editor.editable === true })
    property var parameterList: []
    property string search: ""

    // The page's own recovery request.
    property var pendingRecovery: null
    property bool recoverySubmitting: false
    property var synchronousRecoveryId: null
    property var synchronousRecoveryError: null
    property int recoveryConnectionEpoch: 0
    property string recoveryError: ""
    readonly property bool canRecover: connected && stateReady && facts.recoveryNeeded && !facts.automaticRecovery
                                       && !facts.controlBusy && pendingRecovery === null && !recoverySubmitting

    implicitHeight: parameterList.length > 0 ? 750 : 450

    Component.onCompleted: {
        instanceId = editor.effectId
        refreshParameters()
    }
    onInstanceChanged: refreshParameters()
    // Rows are replaced only when the sequence of ids changes, so value updates keep a drag going.
    function refreshParameters() {
        const ids = Rules.parameterIds(instance)
        if (JSON.stringify(ids) !== JSON.stringify(parameterList))
            parameterList = ids
    }
    function parameterValue(id, confirmed) {
        return backend && typeof backend.pluginParameterValue === "function"
               ? backend.pluginParameterValue(instanceId, parameterTarget, id, confirmed) : confirmed
    }
    function setParameter(id, target, value) {
        const record = Rules.parameterRecord(instance, id)
        if (!ready || target === "" || target !== parameterTarget || record.readOnly === true || !backend)
            return
        const sent = Rules.sentValue(value, record.steps)
        if (!isFinite(sent))
            return
        backend.setPluginParameter(instanceId, target, id, sent)
    }

    function recover() {
        if (!canRecover)
            return
        const epoch = recoveryConnectionEpoch
        const id = instanceId
        recoveryError = ""
        recoverySubmitting = true
        synchronousRecoveryId = null
        synchronousRecoveryError = null
        const request = backend.command("pluginRecover", { id: id })
        recoverySubmitting = false
        const early = synchronousRecoveryId
        synchronousRecoveryId = null
        if (!(request > 0) || !connected || !stateReady || epoch !== recoveryConnectionEpoch || id !== instanceId) {
            if (!(request > 0))
                recoveryError = Rules.text(backend.error) || "恢复请求未提交，请重试。"
            return
        }
        if (early !== null && String(early) === String(request)) {
            finishRecovery(synchronousRecoveryError === null, synchronousRecoveryError)
            return
        }
        pendingRecovery = request
    }
    function finishRecovery(ok, error) {
        pendingRecovery = null
        recoveryError = ok ? "" : Rules.reported(error) ? error : "插件恢复失败，未确认成功；请重试。"
    }
    Connections {
        target: page.backend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) {
            if (op !== "pluginRecover")
                return
            if (page.recoverySubmitting) {
                page.synchronousRecoveryId = id
                page.synchronousRecoveryError = ok ? null : Rules.text(error)
            } else if (page.pendingRecovery !== null && String(page.pendingRecovery) === String(id)) {
                page.finishRecovery(ok, error)
            }
        }
        function onConnectedChanged() {
            page.recoveryConnectionEpoch += 1
            if (!page.connected)
                page.pendingRecovery = null
        }
    }

    Column {
        id: content
        anchors.fill: parent
        anchors.margins: 18
        spacing: 10

        Row {
            width: parent.width
            spacing: 10
            Text {
                objectName: "pluginRuntimeStatus"
                width: parent.width - recoverButton.width - 10
                anchors.verticalCenter: parent.verticalCenter
                text: page.statusText
                color: page.ready ? page.editor.accent : page.host && page.host.red ? page.host.red : "#d84a4a"
                font.pixelSize: 15
                font.bold: true
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            FxButton {
                id: recoverButton
                objectName: "pluginRecover"
                paletteHost: page.editor
                text: page.facts.automaticRecovery ? "正在恢复…" : "恢复插件"
                enabled: page.canRecover
                onClicked: page.recover()
            }
        }
        Text {
            objectName: "pluginFailureDetail"
            width: parent.width
            visible: text !== ""
            text: page.failureDetail
            color: page.host && page.host.red ? page.host.red : "#d84a4a"
            font.pixelSize: 12
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            objectName: "pluginOperationAdvice"
            width: parent.width
            text: page.adviceText
            color: page.editor.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Row {
            spacing: 10
            FxButton {
                objectName: "pluginNativeOpen"
                paletteHost: page.editor
                text: "打开原生界面"
                enabled: typeof page.editor.canOpenPluginView === "function" && page.editor.canOpenPluginView(page.instanceId)
                onClicked: page.editor.openPluginView(page.instanceId)
            }
            FxButton {
                objectName: "pluginNativeClose"
                paletteHost: page.editor
                text: "关闭并保存状态"
                enabled: typeof page.editor.canClosePluginView === "function" && page.editor.canClosePluginView(page.instanceId)
                onClicked: page.editor.closePluginView(page.instanceId)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "宿主传输 " + Rules.frames(page.instance.transportLatencyFrames) + " 帧"
                color: page.editor.muted
                font.pixelSize: 12
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "插件延迟 " + Rules.frames(page.instance.pluginLatencyFrames) + " 帧"
                color: page.editor.muted
                font.pixelSize: 12
            }
        }
        Text {
            objectName: "pluginNativeCommandStatus"
            width: parent.width
            visible: text !== ""
            text: page.nativeError !== "" ? page.nativeError : page.nativeProgress
            color: page.nativeError !== "" ? (page.host && page.host.red ? page.host.red : "#d84a4a") : page.editor.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Row {
            spacing: 10
            Text { anchors.verticalCenter: parent.verticalCenter; text: "侧链输入"; color: page.editor.ink; font.pixelSize: 13 }
            FxSelect {
                objectName: "pluginSidechain"
                paletteHost: page.editor
                width: 245
                enabled: page.editor.editable === true
                textRole: "name"
                model: [{ id: "", name: "无侧链" }].concat((page.host && page.host.session && Array.isArray(page.host.session.channels)
                                                            ? page.host.session.channels : []).map(c => ({ id: c.id, name: c.name || c.id })))
                currentId: page.effect && page.effect.parameters ? Rules.text(page.effect.parameters.sidechainChannelId) : ""
                onChosen: id => page.editor.commit("sidechainChannelId", id)
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "尾音 " + Rules.frames(page.instance.tailFrames) + " 帧"
                color: page.editor.muted
                font.pixelSize: 12
            }
        }
        Text {
            visible: page.parameterList.length === 0
            width: parent.width
            text: page.ready ? "此插件未提供可显示的参数。可尝试原生界面；若也未提供，请向厂商确认可编辑功能。"
                             : "插件尚未就绪，参数暂不可用；加载完成或恢复成功后显示。"
            color: page.editor.muted
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }
        Column {
            visible: page.parameterList.length > 0
            width: parent.width
            spacing: 6
            Text { text: "插件参数"; color: page.editor.ink; font.pixelSize: 14; font.bold: true }
            Controls.TextField {
                objectName: "pluginParameterSearch"
                width: parent.width
                placeholderText: "搜索参数"
                onTextChanged: page.search = text
            }
            Text {
                width: parent.width
                text: "数值为插件的归一化参数（0–1），不是实际单位换算。只读参数由插件限制，请使用其他可编辑参数；数值为“—”时尚无有效读数，请等待读取或重试原生界面。"
                color: page.editor.muted
                font.pixelSize: 11
                wrapMode: Text.Wrap
            }
            Repeater {
                model: page.parameterList
                delegate: PluginParameterRow {
                    required property var modelData
                    panel: page
                    parameterId: modelData
                    visible: page.search === "" || title.toLowerCase().indexOf(page.search.toLowerCase()) >= 0
                    height: visible ? 66 : 0
                }
            }
        }
    }
}
