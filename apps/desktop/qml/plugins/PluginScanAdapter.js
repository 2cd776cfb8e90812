.pragma library

// Turns the engine's scan state, the plug-in effects of the session and their instance states into
// the plug-in manager's card entries, and the faulted instances into blocked classes. Pure: no
// window, no Backend.

function isList(value) {
    if (Array.isArray(value))
        return true
    // A Qt sequence handed over from the Backend: array-like, not a string or a map.
    return value !== null && typeof value === "object" && typeof value.length === "number" && typeof value !== "string"
        && !(value instanceof String)
}
function list(value) {
    if (Array.isArray(value))
        return value
    if (!isList(value))
        return []
    const copy = []
    for (let i = 0; i < value.length; ++i)
        copy.push(value[i])
    return copy
}
function isObject(value) { return value !== null && typeof value === "object" && !isList(value) }
function text(value) { return typeof value === "string" ? value : "" }
function reported(value) { return typeof value === "string" && value !== "" && value !== "none" }

// Paths keep their letter case here (the file system tells cases apart); only Windows folds it.
function moduleKey(path, platform) {
    const turned = text(path).replace(/\\/g, "/")
    return platform === "windows" ? turned.toLowerCase() : turned
}
function classKey(id) { return text(id).toUpperCase() }

const faultStatuses = ["crashed", "protocol-error", "processing-error", "deadline-overload", "teardown-fault", "unsupported", "failed"]
const recoveryCodes = ["restart-required", "history-invalidated", "transport-held", "control-unresponsive", "cancelled", "disabled"]
const incompatibleReasons = ["unsupported-platform", "architecture", "no-audio-class", "no-effect-class"]
const issueReasons = {
    "history-invalidated": "音频历史已清除，等待重新加载",
    "restart-required": "等待重新配置",
    "transport-held": "传输已暂停，等待恢复",
    "control-unresponsive": "控制操作未完成，等待恢复",
    "cancelled": "实例已停止",
    "disabled": "实例已安全停用",
    "crashed": "插件进程退出",
    "protocol-error": "实例通信错误",
    "processing-error": "实例处理错误",
    "deadline-overload": "实例持续处理超时",
    "unsupported": "此实例配置不受支持"
}
const blockErrors = {
    "crashed": "插件进程退出",
    "deadline-overload": "插件持续处理超时",
    "protocol-error": "插件通信错误",
    "processing-error": "插件处理失败",
    "unsupported": "插件配置不受支持",
    "teardown-fault": "插件退出异常"
}

function statusCode(state) { return isObject(state) ? text(state.status) || text(state.state) : "" }

// The hard fault of an instance ("" when none): its cause, else its status, when it is a fault;
// a disabled instance, and a missing one with an error, count as failed.
function blockingStatus(state) {
    if (!isObject(state))
        return ""
    const code = statusCode(state)
    const cause = text(state.faultReason)
    if (faultStatuses.indexOf(cause) >= 0)
        return cause
    if (faultStatuses.indexOf(code) >= 0)
        return code
    if (code === "disabled" || (code === "missing" && reported(state.error)))
        return "failed"
    return ""
}

// Every plug-in effect of the session projection: {ownerType, owner, effect, key}.
function pluginEffects(session, platform) {
    const found = []
    const projection = isObject(session) ? session : {}
    const kinds = [["channels", "channel"], ["sends", "send"], ["mixes", "mix"]]
    for (const [listName, ownerType] of kinds) {
        for (const owner of list(projection[listName])) {
            if (!isObject(owner))
                continue
            for (const effect of list(owner.effects)) {
                if (!isObject(effect))
                    continue
                const parameters = isObject(effect.parameters) ? effect.parameters : {}
                if (text(parameters.modulePath) === "" || text(parameters.classId) === "")
                    continue
                found.push({ ownerType: ownerType, owner: owner, effect: effect,
                             key: moduleKey(parameters.modulePath, platform) + "#" + classKey(parameters.classId) })
            }
        }
    }
    return found
}

// The classes that a faulted instance blocks, as JSON text: "{}" when none. Text, so that the
// effect picker re-reads it only when it changes, not on every counter push.
function blockedClassSignature(membership, instances, platform) {
    const all = isObject(instances) ? instances : {}
    const records = {}
    let any = false
    for (const id in all) {
        const status = blockingStatus(all[id])
        if (status === "")
            continue
        const state = all[id]
        records[id] = { status: status, error: reported(state.error) ? state.error
                                                : blockErrors[status] || "请先验证并恢复故障插件" }
        any = true
    }
    if (!any)
        return "{}"
    const blocked = {}
    for (const entry of pluginEffects(membership, platform)) {
        const record = records[text(String(entry.effect.id))]
        if (record && blocked[entry.key] === undefined)
            blocked[entry.key] = record
    }
    return JSON.stringify(blocked)
}

// The instance issues per class key, and the hard ones among them as load failures.
function instanceIssues(session, instances, platform) {
    const all = isObject(instances) ? instances : {}
    const issues = {}
    const failures = {}
    for (const found of pluginEffects(session, platform)) {
        const state = all[String(found.effect.id)]
        if (!isObject(state))
            continue
        const code = statusCode(state)
        const hard = blockingStatus(state) !== ""
        const controlUnavailable = state.controlAvailable === false
        const recovery = hard || recoveryCodes.indexOf(code) >= 0 || controlUnavailable || state.recoveryRequired === true
        if (!recovery)
            continue
        const reason = reported(state.error) ? state.error
                     : issueReasons[code] !== undefined ? issueReasons[code]
                     : controlUnavailable ? "控制暂不可用，健康音频可继续；请恢复此实例" : "此实例等待恢复"
        const issue = {
            effectId: String(found.effect.id), ownerType: found.ownerType, ownerId: text(String(found.owner.id || "")),
            ownerName: text(found.owner.name) || String(found.owner.id || ""), state: code,
            enabled: found.effect.enabled !== false, recoveryRequired: recovery, reason: reason, details: state
        }
        issues[found.key] = (issues[found.key] || []).concat([issue])
        if (hard)
            failures[found.key] = (failures[found.key] || []).concat([issue])
    }
    return { issues: issues, failures: failures }
}

function phaseOf(scan, context) {
    const state = isObject(scan) ? scan : {}
    if (context.ready !== true || context.available !== true)
        return "unavailable"
    if (text(context.error) !== "")
        return "error"
    if (state.busy === true || context.pending === true)
        return "scanning"
    if (state.cancelled === true)
        return "cancelled"
    if (isList(state.results))
        return "complete"
    return "unknown"
}

// {scanState, entries}: one entry per module and class (one for a module without classes).
function evaluate(scan, context, session, instances) {
    const ctx = isObject(context) ? context : {}
    const platform = text(ctx.platform)
    const state = isObject(scan) ? scan : {}
    const health = instanceIssues(session, instances, platform)
    const entries = []
    const seen = {}
    for (const module of list(state.results)) {
        if (!isObject(module))
            continue
        const classes = list(module.classes).filter(isObject)
        const moduleKeyText = moduleKey(module.path, platform)
        for (const record of classes.length ? classes : [null]) {
            const key = moduleKeyText + "#" + (record ? classKey(record.id) : "module")
            if (seen[key])
                continue
            seen[key] = true
            const entry = Object.assign({}, record || {})
            const moduleOk = module.ok === true
            const failures = health.failures[key] || []
            const issues = health.issues[key] || []
            Object.assign(entry, {
                key: key,
                classId: record ? classKey(record.id) : "",
                modulePath: text(module.path),
                name: (record && text(record.name)) || text(module.path) || "未命名模块",
                module: module,
                moduleOk: moduleOk,
                moduleReason: text(module.reason),
                moduleError: text(module.error),
                moduleFingerprint: text(module.fingerprint),
                incompatible: incompatibleReasons.indexOf(text(module.reason)) >= 0,
                disabled: module.disabled === true || (record !== null && record.disabled === true),
                quarantined: module.quarantined === true || (record !== null && record.quarantined === true),
                usable: moduleOk && record !== null && record.usable === true,
                error: (record && text(record.error)) || text(module.error) || text(module.reason) || "",
                loadFailed: failures.length > 0,
                loadFailures: failures
            })
            if (failures.length > 0 && entry.error === "")
                entry.error = failures[0].ownerName + "：" + failures[0].reason
            if (issues.length > 0) {
                entry.instanceIssues = issues
                entry.instanceRecoveryRequired = issues.some(issue => issue.recoveryRequired)
                entry.instanceSummary = issues.map(issue => issue.ownerName + "：" + issue.reason).join("；")
            }
            entries.push(entry)
        }
    }
    return { scanState: phaseOf(state, ctx), entries: entries }
}

// The words of a declared category as a label: "%1 · VST3" when `categoryFirst`, else "VST3 · %1".
const categoryWords = { "dynamics": "动态处理", "eq": "均衡", "filter": "滤波", "reverb": "混响", "delay": "延迟",
                        "distortion": "失真", "analyzer": "信号分析" }
function thirdPartyType(category, categoryFirst) {
    const parts = text(category).split("|").map(part => part.trim())
        .filter(part => part !== "" && part.toLowerCase() !== "fx")
        .map(part => categoryWords[part.toLowerCase()] !== undefined ? categoryWords[part.toLowerCase()] : part)
    const kind = parts.length ? parts.join(" / ") : "音频效果"
    return categoryFirst ? kind + " · VST3" : "VST3 · " + kind
}

// A description from the declared category, for entries the scan gives none.
function categoryDescription(category) {
    const lower = text(category).toLowerCase()
    if (lower.indexOf("dynamics") >= 0)
        return "按声明类别：处理音量动态"
    if (lower.indexOf("eq") >= 0 || lower.indexOf("filter") >= 0)
        return "按声明类别：调整频段响应"
    if (lower.indexOf("reverb") >= 0)
        return "按声明类别：添加空间余音"
    if (lower.indexOf("delay") >= 0)
        return "按声明类别：加入延迟或回声"
    if (lower.indexOf("distortion") >= 0)
        return "按声明类别：改变谐波与音色"
    if (lower.indexOf("analyzer") >= 0)
        return "按声明类别：分析音频信号"
    return "扫描未提供；请在插件中查看"
}

// The card's health labels, in order.
function healthLabels(entry) {
    const labels = []
    if (entry.moduleOk === true && entry.usable === true)
        labels.push("扫描通过")
    if (entry.incompatible === true)
        labels.push("不兼容")
    if (entry.quarantined === true)
        labels.push("已隔离")
    if (entry.loadFailed === true)
        labels.push("加载失败")
    else if (entry.instanceRecoveryRequired === true)
        labels.push("实例待恢复")
    if (entry.disabled === true)
        labels.push("已停用")
    if (labels.length === 0)
        labels.push(entry.usable === true ? "扫描通过" : text(entry.error) !== "" ? "扫描失败" : "状态待确认")
    return labels
}

// The details dialog's status line.
function detailStatus(entry) {
    const parts = []
    if (entry.incompatible === true)
        parts.push("不兼容")
    if (entry.quarantined === true)
        parts.push("已隔离")
    if (entry.loadFailed === true)
        parts.push("加载失败")
    if (entry.disabled === true)
        parts.push("已停用")
    if (text(entry.error) !== "")
        parts.push(entry.error)
    if (parts.length === 0)
        parts.push(entry.usable === true ? "扫描通过 · 尚未验证兼容性" : "状态待确认")
    return parts.join(" · ")
}

// The card grid: columns for a view width, and the width of each card in a row.
function gridColumns(viewWidth) {
    const area = viewWidth - 12
    return Math.max(1, Math.min(6, Math.floor((area + 12) / 272)))
}
function cardWidth(rowWidth, columns) { return Math.min(300, (rowWidth - 12 * (columns - 1)) / columns) }

// The entries whose name, vendor, module path and description contain the query.
function filterEntries(entries, query) {
    const wanted = text(query).trim().toLowerCase()
    return list(entries).filter(entry => wanted === ""
        || [text(entry.name), text(entry.vendor), text(entry.modulePath), text(entry.description)].join(" ").toLowerCase().indexOf(wanted) >= 0)
}
