import QtQuick

// Opens, closes and saves a hosted plug-in's own editor window through the engine, one request at a
// time, and never loses an acknowledgement: a confirmed close is always followed by a state save, a
// rejected close is never taken as closed (it waits for the user's explicit retry), unsaved state is
// remembered per effect, and a lost connection invalidates everything in flight (the epoch).
// Acknowledgements that arrive while `Backend::command` still runs are kept in the job's early list.
QtObject {
    id: controller

    property var commandBackend: null
    property var windowOwner: null
    property var sessionDocument: null
    property string targetId: ""
    property string contextKey: ""
    property bool viewVisible: false
    property var instances: ({})

    property var pending: null
    property var inspection: null
    property string subscribedTarget: ""
    property string inspectedTarget: ""
    property string inspectionErrorTarget: ""
    property string inspectionError: ""
    property string openIntent: ""
    property string intentContext: ""
    property string openedTarget: ""
    property var openedIdentity: null
    property string openedContext: ""
    property string closeTarget: ""
    property bool cleanupBlocked: false
    property var unsavedEditors: ({})
    property string unsavedTarget: ""
    property var errors: ({})
    property int connectionEpoch: 0
    property int sequence: 0

    signal nativeOpenRequested()
    signal nativeClosed(string id, string context)
    signal fallbackRequested(string id)
    signal operationFailed(string id, string message)

    readonly property string unsavedPrefix: "插件状态未保存："
    readonly property var recoveryTexts: ({
        save: "窗口已关闭，但状态尚未保存。可重新打开插件检查，再关闭并保存；若已恢复或更换插件实例，请检查未保存的调整是否仍在。",
        close: "尚未确认原生窗口已关闭。请点击“关闭并保存状态”重试，确认关闭并保存成功后再打开其他插件。",
        inspect: "请等待插件加载完成后重新点击“打开原生界面”；仍失败时，请返回效果链检查并恢复插件。",
        open: "请确认插件已就绪后重试打开原生界面；若仍失败，请检查插件版本，或使用插件提供的参数面板。"
    })

    readonly property bool available: commandBackend !== null && commandBackend.connected === true && commandBackend.stateReady === true
    readonly property var state: instanceState(targetId)
    readonly property bool ready: isReady(targetId)
    readonly property bool busy: pending !== null || inspection !== null || (closeTarget !== "" && !cleanupBlocked)
    readonly property bool hasUnsaved: Object.keys(unsavedEditors).length > 0
    // Whether the editor window must stay alive for this controller.
    readonly property bool holdsEditor: busy || openedTarget !== "" || closeTarget !== "" || hasUnsaved
    readonly property bool canOpen: available && viewVisible && targetId !== "" && ready && state.recoveryRequired !== true
                                    && state.controlBusy !== true && !busy
                                    && !(inspectedTarget === targetId && isObject(state.metadata) && state.metadata.nativeEditor === false)
    readonly property bool canClose: available && viewVisible && targetId !== "" && ready && !busy
    readonly property string currentError: text(errors[targetId])
                                           || (inspectionErrorTarget !== "" && inspectionErrorTarget === targetId ? inspectionError : "")
                                           || (closeTarget !== "" ? text(errors[closeTarget]) : "")
                                           || (unsavedTarget !== "" ? text(errors[unsavedTarget]) : "")
    readonly property string progressText: pending !== null && pending.stage === "open" ? "正在打开原生界面…"
                                         : pending !== null && pending.stage === "close" ? "正在关闭原生界面…"
                                         : pending !== null && pending.stage === "save" ? "正在保存插件状态…"
                                         : inspection !== null ? "正在读取插件编辑器信息…"
                                         : openIntent !== "" ? "等待插件和编辑器信息…" : ""

    function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
    function text(value) { return typeof value === "string" ? value : "" }
    function reported(value) { return typeof value === "string" && value !== "" && value !== "none" }
    function instanceState(id) {
        const all = isObject(instances) ? instances : {}
        return id !== "" && isObject(all[id]) ? all[id] : {}
    }
    function statusOf(id) { return text(instanceState(id).status) || text(instanceState(id).state) }
    function isReady(id) { const status = statusOf(id); return status === "ready" || status === "paused" }
    function copy(value) { return JSON.parse(JSON.stringify(value)) }

    // ---- Errors and unsaved editors, per effect id ----

    function setError(id, message) {
        if (id === "")
            return
        let shown = message
        if (unsavedEditors[id] !== undefined && shown !== "" && !shown.startsWith(unsavedPrefix))
            shown = unsavedPrefix + shown
        const next = Object.assign({}, errors)
        next[id] = shown
        errors = next
    }
    function clearError(id) {
        if (errors[id] === undefined)
            return
        const next = Object.assign({}, errors)
        delete next[id]
        errors = next
    }
    function errorFor(id) { return text(errors[id]) }
    function rememberUnsaved(id, identity) {
        const next = Object.assign({}, unsavedEditors)
        next[id] = identity
        unsavedEditors = next
        unsavedTarget = id
    }
    function forgetUnsaved(id) {
        if (unsavedEditors[id] === undefined)
            return
        const next = Object.assign({}, unsavedEditors)
        delete next[id]
        unsavedEditors = next
        const left = Object.keys(next)
        if (unsavedTarget === id)
            unsavedTarget = left.length ? left[left.length - 1] : ""
    }
    function dropIntent() {
        openIntent = ""
        intentContext = ""
    }

    // ---- Requests ----

    function submit(stage, id) {
        if (!available || pending !== null)
            return
        const owner = text(commandBackend.nativeWindowId(windowOwner))
        if (stage === "open" && owner === "") {
            const message = "当前主窗口不可用，无法打开插件界面。请先返回 Zolv 主面板，再重试打开原生界面；也可使用插件提供的参数。"
            setError(id, message)
            operationFailed(id, errorFor(id))
            return
        }
        let op = "pluginEditor"
        const args = { id: id }
        if (stage === "save") {
            op = "pluginStateSave"
            if (isObject(unsavedEditors[id]))
                args.expectedEditor = copy(unsavedEditors[id])
        } else {
            args.open = stage === "open"
            args.owner = owner
            if (stage === "close" && openedTarget === id && isObject(openedIdentity))
                args.expectedEditor = copy(openedIdentity)
        }
        sequence += 1
        const job = { stage: stage, id: id, operation: op, context: stage === "open" ? intentContext || contextKey : contextKey,
                      request: 0, submitting: true, early: [], epoch: connectionEpoch, serial: sequence }
        pending = job
        if (stage === "open")
            nativeOpenRequested()
        const request = commandBackend.command(op, args)
        job.submitting = false
        if (pending !== job || job.epoch !== connectionEpoch || !available)
            return
        job.request = request
        if (!(request > 0)) {
            finish(job, false, text(commandBackend.error) || "插件命令未提交，请重试。", {})
            return
        }
        const early = job.early.find(ack => String(ack.id) === String(request))
        if (early)
            finish(job, early.ok, early.error, early.result)
    }

    function receive(id, operation, ok, error, result) {
        if (operation === "effectInspect") {
            const job = inspection
            if (job === null || job.epoch !== connectionEpoch)
                return
            if (job.submitting)
                job.early.push({ id: id, ok: ok, error: error, result: result })
            else if (String(job.request) === String(id))
                finishInspection(job, ok, error)
            return
        }
        const job = pending
        if (job === null || job.operation !== operation || job.epoch !== connectionEpoch)
            return
        if (job.submitting)
            job.early.push({ id: id, ok: ok, error: error, result: result })
        else if (String(job.request) === String(id))
            finish(job, ok, error, result)
    }

    function finish(job, ok, error, result) {
        if (pending !== job || job.epoch !== connectionEpoch)
            return
        pending = null
        const id = job.id
        if (!ok) {
            let message = (reported(error) ? error : "插件命令失败，未确认完成。") + "\n" + recoveryTexts[job.stage]
            if (job.stage === "save") {
                message = unsavedPrefix + message
                rememberUnsaved(id, null)
            }
            if (job.stage === "close") {
                closeTarget = id
                cleanupBlocked = true
            }
            setError(id, message)
            operationFailed(id, errorFor(id))
            const closingOpen = job.stage === "open" && closeTarget === id
            if (!closingOpen)
                dropIntent()
            else
                advance()
            return
        }
        if (!(job.stage === "open" && unsavedEditors[id] !== undefined))
            clearError(id)
        if (job.stage === "close") {
            const context = openedContext || job.context
            rememberUnsaved(id, openedTarget === id && isObject(openedIdentity) ? copy(openedIdentity) : null)
            openedTarget = ""
            openedIdentity = null
            openedContext = ""
            closeTarget = ""
            cleanupBlocked = false
            const retired = isObject(result) && result.editorSessionRetired === true
            if (retired)
                setError(id, "原会话已更换，窗口已关闭；旧会话中的插件调整未保存，保留当前会话参数。")
            else
                submit("save", id)
            if (openIntent === "" && openedTarget === "" && !(pending !== null && pending.stage === "open"))
                nativeClosed(id, context)
            if (retired)
                advance()
            return
        }
        if (job.stage === "open") {
            const acknowledged = isObject(result) && isObject(result.nativeEditorState) ? result.nativeEditorState : null
            const pushed = instanceState(id).nativeEditorState
            const candidate = acknowledged || (isObject(pushed) ? pushed : null)
            const known = candidate !== null && candidate.generation !== undefined && candidate.generation !== null
                          && String(candidate.generation) !== "0" && (acknowledged !== null || candidate.open === true)
            openedTarget = id
            openedIdentity = known ? copy(candidate) : null
            openedContext = job.context
            if (!viewVisible || targetId !== id || contextKey !== job.context)
                closeTarget = id
        } else if (job.stage === "save") {
            forgetUnsaved(id)
        }
        checkNativeClose()
        advance()
    }

    // ---- The machine ----

    function advance() {
        forgetRemoved()
        if (!available || pending !== null)
            return
        if (closeTarget !== "") {
            if (!cleanupBlocked)
                submit("close", closeTarget)
            return
        }
        if (openIntent === "" || !viewVisible)
            return
        if (openIntent !== targetId || intentContext !== contextKey) {
            dropIntent()
            return
        }
        const id = openIntent
        const s = instanceState(id)
        const status = statusOf(id)
        if (status === "starting")
            return
        if (!isReady(id) || s.recoveryRequired === true) {
            dropIntent()
            setError(id, (reported(s.error) ? s.error : "插件尚未就绪或需恢复；请先点击“恢复插件”，完成后再重试。") + "\n" + recoveryTexts.open)
            operationFailed(id, errorFor(id))
            return
        }
        if (s.controlBusy === true || inspection !== null)
            return
        if (inspectedTarget !== id) {
            requestInspection(id)
            return
        }
        if (!isObject(s.metadata) || typeof s.metadata.nativeEditor !== "boolean")
            return
        openIntent = ""
        if (s.metadata.nativeEditor === false) {
            intentContext = ""
            setError(id, "此插件没有提供原生编辑器，无法打开厂商窗口。请使用插件参数面板；若也没有参数，请向厂商确认可编辑功能。")
            fallbackRequested(id)
            return
        }
        submit("open", id)
        intentContext = ""
    }

    function requestOpen(id) {
        if (!available || id === "" || id !== targetId)
            return
        if (pending !== null && pending.stage === "open" && pending.id === id && closeTarget !== id)
            return
        if (unsavedEditors[id] === undefined)
            clearError(id)
        openIntent = id
        intentContext = contextKey
        cleanupBlocked = false
        advance()
    }

    function requestClose(id, explicitRetry) {
        if (openIntent === id)
            dropIntent()
        if (!available)
            return
        if (pending !== null) {
            if (pending.stage === "open" && pending.id === id)
                closeTarget = id
            return
        }
        if (closeTarget !== "") {
            if (explicitRetry !== false)
                cleanupBlocked = false
            advance()
            return
        }
        if (unsavedEditors[id] !== undefined && openedTarget !== id) {
            if (explicitRetry !== false)
                submit("save", id)
            return
        }
        if (openedTarget !== id && !isReady(id))
            return
        closeTarget = id
        cleanupBlocked = false
        advance()
    }

    function requestInspection(id) {
        if (!available || (id !== "" && id !== targetId))
            return
        if (inspection !== null && inspection.id === id && inspection.context === contextKey)
            return
        inspectedTarget = ""
        inspectionError = ""
        inspectionErrorTarget = ""
        inspection = null
        if (id === "") {
            releaseInspection()
            return
        }
        if (subscribedTarget !== "" && subscribedTarget !== id)
            releaseInspection()
        subscribedTarget = id
        const job = { id: id, context: contextKey, request: 0, submitting: true, early: [], epoch: connectionEpoch }
        inspection = job
        const request = commandBackend.command("effectInspect", { id: id, pluginView: true })
        job.submitting = false
        if (inspection !== job || job.epoch !== connectionEpoch || !available)
            return
        job.request = request
        if (!(request > 0)) {
            finishInspection(job, false, text(commandBackend.error) || "检查请求未提交，请重试。")
            return
        }
        const early = job.early.find(ack => String(ack.id) === String(request))
        if (early)
            finishInspection(job, early.ok, early.error)
    }

    function finishInspection(job, ok, error) {
        if (inspection !== job || job.epoch !== connectionEpoch)
            return
        inspection = null
        if (job.id !== targetId || job.context !== contextKey || !viewVisible)
            return
        if (!ok) {
            inspectionErrorTarget = job.id
            inspectionError = (reported(error) ? error : "读取插件编辑器信息失败。") + "\n" + recoveryTexts.inspect
            if (openIntent === job.id)
                dropIntent()
            operationFailed(job.id, inspectionError)
            return
        }
        inspectedTarget = job.id
        advance()
    }

    function releaseInspection() {
        inspectedTarget = ""
        const subscribed = subscribedTarget
        subscribedTarget = ""
        if (subscribed !== "" && available)
            commandBackend.command("effectInspect", { id: subscribed, pluginView: false })
    }

    // ---- Watching the state ----

    // The user closed the plug-in's own window: the state shows the same editor closed.
    function checkNativeClose() {
        if (!available || pending !== null || openedTarget === "" || !isObject(openedIdentity))
            return
        const pushed = instanceState(openedTarget).nativeEditorState
        if (!isObject(pushed) || pushed.open !== false)
            return
        if (String(pushed.instance) === String(openedIdentity.instance) && String(pushed.session) === String(openedIdentity.session)
            && String(pushed.generation) === String(openedIdentity.generation))
            requestClose(openedTarget, false)
    }

    // Effects that left the session are forgotten, but only when the session's lists are there: a
    // missing instance alone proves nothing.
    function forgetRemoved() {
        const doc = sessionDocument
        if (!available || !isObject(doc) || !Array.isArray(doc.channels) || !Array.isArray(doc.sends) || !Array.isArray(doc.mixes))
            return
        const present = {}
        for (const owners of [doc.channels, doc.sends, doc.mixes]) {
            for (const owner of owners) {
                for (const effect of (isObject(owner) && Array.isArray(owner.effects) ? owner.effects : [])) {
                    if (isObject(effect) && effect.type === "vst3")
                        present[String(effect.id)] = true
                }
            }
        }
        const gone = id => id !== "" && present[id] !== true
        if (pending !== null && gone(pending.id))
            pending = null
        if (inspection !== null && gone(inspection.id))
            inspection = null
        if (gone(openIntent))
            dropIntent()
        if (gone(openedTarget)) {
            openedTarget = ""
            openedIdentity = null
            openedContext = ""
        }
        if (gone(closeTarget)) {
            closeTarget = ""
            cleanupBlocked = false
        }
        for (const id of Object.keys(unsavedEditors)) {
            if (gone(id))
                forgetUnsaved(id)
        }
        if (gone(inspectedTarget))
            inspectedTarget = ""
        if (gone(inspectionErrorTarget)) {
            inspectionErrorTarget = ""
            inspectionError = ""
        }
        const kept = {}
        let changed = false
        for (const id of Object.keys(errors)) {
            if (gone(id))
                changed = true
            else
                kept[id] = errors[id]
        }
        if (changed)
            errors = kept
    }

    function contextChanged() {
        if (subscribedTarget !== "" && subscribedTarget !== targetId)
            releaseInspection()
        if (openIntent !== "" && (openIntent !== targetId || intentContext !== contextKey))
            dropIntent()
        if (inspection !== null && (inspection.id !== targetId || inspection.context !== contextKey))
            inspection = null
        inspectedTarget = ""
        if (pending !== null && pending.stage === "open" && (pending.id !== targetId || pending.context !== contextKey))
            closeTarget = pending.id
        else if (openedTarget !== "" && openedTarget !== targetId)
            requestClose(openedTarget, false)
    }

    onTargetIdChanged: contextChanged()
    onContextKeyChanged: contextChanged()
    onAvailableChanged: {
        if (available) {
            Qt.callLater(advance)
            return
        }
        subscribedTarget = ""
        connectionEpoch += 1
        const affected = pending !== null ? pending.id : openIntent || openedTarget || targetId
        pending = null
        inspection = null
        dropIntent()
        closeTarget = ""
        cleanupBlocked = false
        openedTarget = ""
        openedIdentity = null
        openedContext = ""
        inspectedTarget = ""
        inspectionError = ""
        inspectionErrorTarget = ""
        setError(affected, "连接或快照状态已失效，请重新读取插件后再次打开。")
    }
    onViewVisibleChanged: {
        if (viewVisible) {
            Qt.callLater(advance)
            return
        }
        releaseInspection()
        dropIntent()
        if (pending !== null && pending.stage === "open")
            closeTarget = pending.id
        else if (openedTarget !== "")
            requestClose(openedTarget, false)
    }
    onSessionDocumentChanged: {
        forgetRemoved()
        Qt.callLater(advance)
    }
    onInstancesChanged: {
        checkNativeClose()
        Qt.callLater(advance)
    }
    readonly property Connections acknowledgements: Connections {
        target: controller.commandBackend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) { controller.receive(id, op, ok, error, result) }
    }
    Component.onDestruction: {
        if (commandBackend !== null && typeof commandBackend.command === "function")
            releaseInspection()
    }
}
