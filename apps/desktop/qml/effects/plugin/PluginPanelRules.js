.pragma library

// Rules of the plug-in panel that need no window: the status line, the one piece of advice, the
// confirmed parameter values and the value a parameter edit sends.

function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
function text(value) { return typeof value === "string" ? value : "" }
function reported(value) { return typeof value === "string" && value !== "" && value !== "none" }

const statusTexts = {
    "disabled": "已安全停用 · 点击恢复插件以重试", "stopped": "尚未加载 · 点击恢复插件以加载", "starting": "正在准备",
    "ready": "就绪", "paused": "已暂停", "late": "短暂调度缺口 · 路径静音", "transport-held": "传输队列已暂停 · 请恢复插件",
    "control-unresponsive": "控制操作未完成 · 请恢复插件", "deadline-overload": "持续处理超时 · 已安全停用",
    "crashed": "插件进程退出 · 路径静音", "protocol-error": "通信错误 · 路径静音", "processing-error": "处理错误 · 路径静音",
    "restart-required": "等待重新配置 · 路径静音", "cancelled": "已取消 · 路径静音", "unsupported": "不受支持 · 路径静音",
    "history-invalidated": "等待恢复 · 路径静音", "missing": "插件缺失或尚未准备 · 路径静音"
}

// The facts of an instance state the panel reads.
function facts(instance) {
    const s = isObject(instance) ? instance : {}
    const status = text(s.status) || "missing"
    const ready = status === "ready" || status === "paused"
    return {
        status: status, ready: ready,
        automaticRecovery: s.automaticRecoveryPending === true || s.automaticRecoveryQueued === true,
        recoveryRequired: s.recoveryRequired === true,
        controlAvailable: s.controlAvailable !== false,
        controlBusy: s.controlBusy === true,
        recoveryNeeded: !ready || s.recoveryRequired === true || s.controlAvailable === false,
        callbackGap: s.lastCallbackGap === true || (typeof s.lastCallbackGap === "number" && s.lastCallbackGap > 0),
        error: reported(s.error) ? s.error : ""
    }
}

function statusText(instance) {
    const f = facts(instance)
    if (f.automaticRecovery)
        return "正在自动恢复 · 保留原参数与开关"
    if (f.recoveryRequired)
        return "部分音效播放路径已停用 · 请恢复插件"
    if (f.ready && !f.controlAvailable)
        return "音频就绪 · 控制待恢复"
    if (f.ready && f.callbackGap)
        return "短暂调度缺口 · 当前回调静音"
    return statusTexts[f.status] !== undefined ? statusTexts[f.status] : f.status
}

function mentionsMissingFile(detail) {
    const value = text(detail)
    return value.indexOf("插件文件缺失") >= 0 || value.indexOf("插件文件不存在") >= 0
        || /plugin\s+(file|module)\b.*\bnot\s+found/i.test(value) || /missing\s+(plugin|module)\s+file/i.test(value)
}

// The advice line; `s` holds connected, stateReady, instance, ownRecovery, failureDetail,
// nativeProgress (shown text), hasNativeEditor (false only when the plug-in says it has none) and
// editable.
function advice(s) {
    const f = facts(s.instance)
    if (!s.connected)
        return "音频引擎未连接，插件操作暂不可用。请等待重新连接并读取当前状态后重试。"
    if (!s.stateReady)
        return "当前插件状态尚未读取，暂不能确认操作对象。请等待状态同步完成后重试。"
    if (f.automaticRecovery)
        return "正在自动恢复插件，请等待准备和验证完成；原参数与开关保持不变，无需重复操作。"
    if (s.ownRecovery)
        return "正在恢复插件，尚未确认完成。请等待恢复结果；失败后按错误说明处理，再点击“恢复插件”。"
    if (f.status === "starting")
        return "正在加载插件并准备处理通道，控制暂不可用。请等待加载完成；若长时间未完成，请在插件管理中核对扫描错误和插件路径。"
    if (f.controlBusy)
        return "插件正在执行控制操作，暂不能重复提交。请等待当前操作完成；若窗口关闭或状态保存失败，请按下方说明重试。"
    if (f.status === "unsupported")
        return "插件不受当前系统、架构或处理格式支持。请安装适配当前系统与架构的 VST3 版本，在插件管理中重新扫描后再添加。"
    if (f.status === "missing" || mentionsMissingFile(s.failureDetail))
        return "插件文件缺失、路径未确认或实例尚未准备。请在插件管理的详情中核对路径；恢复完整插件文件并重新扫描后，点击“恢复插件”。"
    if (f.status === "crashed")
        return "插件进程已退出，受影响的处理路径保持静音。请先查看上方错误，再点击“恢复插件”；若再次退出，请更新插件或在效果链中停用它。"
    if (f.recoveryNeeded)
        return "插件处理或控制状态尚未确认，部分操作暂不可用。请查看上方状态和错误后点击“恢复插件”；若仍失败，请核对插件版本、路径及扫描结果。"
    if (text(s.nativeProgress) !== "")
        return "原生界面操作尚未完成，相关按钮暂不可用。请等待下方进度确认；失败后按错误说明重试。"
    if (s.hasNativeEditor === false)
        return "此插件未提供原生编辑器，“打开原生界面”不可用。请使用下方插件参数；只读参数由插件提供，不能在宿主中修改。"
    if (!s.editable)
        return "当前效果链不可编辑，侧链选择暂不可用。请确认引擎连接和插件支持状态，再返回所属效果链重试。"
    return "插件已就绪，无需恢复。若原生按钮仍不可用，请等待编辑器信息读取完成后重试；参数标为只读时，请使用其他可编辑参数。"
}

// The parameter ids in order, from the information document.
function parameterIds(instance) {
    const metadata = isObject(instance) && isObject(instance.metadata) ? instance.metadata : {}
    return (Array.isArray(metadata.parameters) ? metadata.parameters : []).filter(isObject).map(p => p.id)
}
function parameterRecord(instance, id) {
    const metadata = isObject(instance) && isObject(instance.metadata) ? instance.metadata : {}
    return (Array.isArray(metadata.parameters) ? metadata.parameters : []).find(p => isObject(p) && String(p.id) === String(id)) || {}
}

// The stored value under the parameter id written as text, else the plug-in's own, as a number.
function confirmedValue(effect, record) {
    const parameters = isObject(effect) && isObject(effect.parameters) ? effect.parameters : {}
    const values = isObject(parameters.values) ? parameters.values : {}
    const stored = values[String(record.id)]
    return Number(stored !== undefined ? stored : record.value)
}

// The value an edit sends: clamped to 0..1 and, for a stepped parameter, the nearest step; NaN for a
// value that is not finite.
function sentValue(value, steps) {
    const number = Number(value)
    if (typeof value === "boolean" || !isFinite(number))
        return NaN
    const clamped = Math.max(0, Math.min(1, number))
    const count = Number(steps)
    return count > 0 ? Math.round(clamped * count) / count : clamped
}

function unitLine(record) {
    const unit = text(record.unit)
    const kind = record.readOnly === true ? " · 只读" : record.automatable === true ? " · 可自动化" : " · 手动参数"
    return unit + kind
}
function frames(value) { return typeof value === "number" && isFinite(value) ? String(value) : "—" }
