.pragma library
.import "../../plugins/PluginScanAdapter.js" as Adapter

// The rules of the effect chain panel that need no window: the rows of a chain, the health and the
// switch rule of plug-in rows, their descriptions and the limiter meter's segments.

function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
function list(value) { return Array.isArray(value) ? value : [] }
function text(value) { return typeof value === "string" ? value : "" }

const descriptions = {
    "smart": "分析、试听并优化当前人声",
    "oss.denoise": "减少人声中的背景噪声",
    "oss.autogain": "平稳整理轻重不一的音量",
    "oss.equalizer": "八段参数均衡与滤波",
    "oss.compressor": "控制动态，稳定人声",
    "oss.deesser": "控制刺耳的齿音",
    "oss.reverb": "空间、早期反射与衰减",
    "oss.limiter": "限制输出峰值"
}

const statusLabels = {
    "starting": "当前实例正在准备…", "loading": "当前实例正在加载…", "preparing": "当前实例正在准备…",
    "ready": "当前实例就绪", "paused": "当前实例已暂停", "disabled": "当前实例已停用", "failed": "当前实例加载失败",
    "crashed": "当前实例已崩溃", "protocol-error": "当前实例协议错误", "processing-error": "当前实例处理失败",
    "control-unresponsive": "当前实例控制未响应", "deadline-overload": "当前实例处理超时",
    "transport-held": "当前实例已安全暂停", "restart-required": "当前实例需要重启"
}

// Statuses after which an instance needs the user; a usable row may be switched on again from them.
const troubledStatuses = ["failed", "crashed", "protocol-error", "processing-error", "control-unresponsive",
                          "deadline-overload", "restart-required", "transport-held", "history-invalidated", "missing",
                          "stopped", "disabled", "cancelled"]
const incompatibleReasons = ["unsupported-platform", "architecture", "no-audio-class", "no-effect-class"]
const incompatibleErrors = /incompatible architecture|wrong architecture|bad cpu type|not a valid win32 application|error number: (193|216)(?![0-9])|48 kHz Float32 processing setup rejected/i
const blockingStatuses = ["starting", "loading", "preparing", "unsupported"].concat(troubledStatuses)

function description(type) { return descriptions[type] !== undefined ? descriptions[type] : "" }
function statusOf(instance) { return isObject(instance) ? text(instance.status) || text(instance.state) : "" }
function reported(value) { return typeof value === "string" && value !== "" && value !== "none" }
// A module path as the plug-in scan keys it (letter case kept where the file system keeps it).
function normalisedPath(path) { return Adapter.moduleKey(path, Qt.platform.os) }
function samePlugin(a, b) {
    return normalisedPath(a.modulePath) === normalisedPath(b.modulePath)
        && text(a.classId).toUpperCase() === text(b.classId).toUpperCase()
}

// The built-in library: the catalog's product entries other than the smart tuning entry.
function builtinCatalog(effects, identityName) {
    return list(effects).filter(entry => isObject(entry) && entry.productEntry === true && entry.typeId !== "smart")
        .map(entry => ({
            key: entry.typeId,
            name: identityName(entry.typeId) || text(entry.name) || entry.typeId,
            available: entry.available === true,
            description: description(entry.typeId),
            icon: "wave-sine",
            category: entry.typeId === "oss.reverb" ? 4 : 1
        }))
}

// 0 usable, 1 incompatible, 2 failed.
function pluginLibraryHealth(entry, state) {
    const row = isObject(entry) ? entry : {}
    const instance = isObject(state) ? state : {}
    const status = statusOf(instance)
    if (status === "unsupported" || row.incompatible === true || incompatibleReasons.indexOf(row.moduleReason) >= 0
        || incompatibleErrors.test(text(row.error)))
        return 1
    if (row.usable !== true || row.quarantined === true || row.disabled === true || instance.recoveryRequired === true
        || instance.safetyBlocked === true || reported(instance.error) || reported(instance.faultReason)
        || blockingStatuses.indexOf(status) >= 0)
        return 2
    return 0
}

function automaticRecovery(instance) {
    return isObject(instance) && (instance.automaticRecoveryPending === true || instance.automaticRecoveryQueued === true)
}
function recoveryRow(row, instance) {
    if (!isObject(row) || text(row.effectId) === "" || automaticRecovery(instance) || !isObject(instance))
        return false
    const status = statusOf(instance)
    return reported(instance.error) || reported(instance.faultReason) || instance.recoveryRequired === true
        || troubledStatuses.indexOf(status) >= 0 || status === "unsupported"
}

// Whether a plug-in row's power button may act; `context` {mutations, current, owner, inFlight, enabled}.
function canSwitchPlugin(row, instance, context) {
    if (!context.mutations || !context.current || !context.owner || context.inFlight || !isObject(row) || text(row.effectId) === "")
        return false
    if (context.enabled)
        return true
    const state = isObject(instance) ? instance : {}
    const status = statusOf(state)
    if (row.usable === false || row.quarantined === true || row.disabled === true || state.safetyBlocked === true
        || state.controlBusy === true || automaticRecovery(state) || status === "starting" || status === "unsupported")
        return false
    if (status === "ready" || status === "paused")
        return true
    return row.usable === true && (status === "" || state.recoveryRequired === true || troubledStatuses.indexOf(status) >= 0)
}

// A saved plug-in the scan does not list is healthy only while its instance runs without complaint.
function savedPluginHealthy(effect, pluginCatalog, instance, current) {
    const path = normalisedPath(isObject(effect.parameters) ? effect.parameters.modulePath : "")
    const moduleTrouble = list(pluginCatalog).some(entry => normalisedPath(entry.modulePath) === path
                                                    && (entry.moduleOk === false || entry.disabled === true || entry.quarantined === true))
    const state = isObject(instance) ? instance : {}
    const status = statusOf(state)
    return !moduleTrouble && current && (status === "ready" || status === "paused" || status === "late")
        && state.controlAvailable !== false && state.recoveryRequired !== true && state.safetyBlocked !== true
        && !reported(state.error)
}

// The rows of a chain: one per listed effect (smart tuning effects keep their places unlisted), keyed
// uniquely. `instances` maps effect ids to plug-in instance states.
function rebuildEntries(effects, catalog, pluginCatalog, instances, current) {
    const pool = list(catalog).map(entry => Object.assign({}, entry, { typeKey: entry.key, catalogKey: entry.key }))
    const plugins = list(pluginCatalog)
    const used = {}
    const rows = []
    for (const effect of list(effects)) {
        if (!isObject(effect) || effect.type === "smart")
            continue
        const parameters = isObject(effect.parameters) ? effect.parameters : {}
        let base = null
        if (effect.type === "vst3") {
            base = plugins.find(entry => samePlugin(entry, parameters)) || null
            if (!base) {
                const healthy = savedPluginHealthy(effect, plugins, instances ? instances[effect.id] : null, current)
                base = { key: "saved_" + effect.id, catalogKey: "saved_" + effect.id, typeKey: "vst3", plugin: true,
                         pluginIndex: "saved_" + effect.id, modulePath: text(parameters.modulePath),
                         classId: text(parameters.classId).toUpperCase(), name: text(parameters.name) || "已保存插件",
                         usable: healthy, error: healthy ? "" : "当前扫描未确认此插件", description: "" }
            }
        } else {
            base = pool.find(entry => entry.key === effect.type) || null
            if (!base)
                base = { key: effect.type, catalogKey: effect.type, typeKey: effect.type, name: effect.type, description: "" }
        }
        const row = Object.assign({}, base, { effectId: effect.id })
        if (row.typeKey === undefined)
            row.typeKey = "vst3"
        if (row.pluginIndex === undefined)
            row.pluginIndex = row.key
        if (used[row.catalogKey]) {
            row.pluginIndex = row.pluginIndex + "_" + effect.id
            row.key = base.key + "__" + effect.id
        }
        used[row.catalogKey] = true
        rows.push(row)
    }
    return rows
}

// "已添加 ×2" for a type held twice, "已添加" once, "" not at all.
function addedMarker(count) { return count > 1 ? "已添加 ×" + count : count === 1 ? "已添加" : "" }

// A plug-in row's second line; `context` {current, requestEffectId, enabled}.
function pluginDescription(row, instance, context) {
    if (!isObject(row) || text(row.effectId) === "")
        return ""
    if (context.requestEffectId === row.effectId)
        return "等待当前输入确认…"
    if (!context.current)
        return "等待当前输入状态"
    const state = isObject(instance) ? instance : {}
    if (automaticRecovery(state))
        return "正在自动恢复…"
    if (reported(state.error))
        return state.error
    if (reported(state.faultReason))
        return state.faultReason
    if (state.recoveryRequired === true)
        return "当前实例需要恢复"
    if (row.quarantined === true)
        return "此插件已被扫描隔离" + (text(row.error) !== "" ? " · " + row.error : "")
    if ((state.controlBusy === true && state.controlOperation !== "parameterRefresh") || state.closePending === true
        || state.stateSavePending === true)
        return "当前实例正在处理请求…"
    const label = statusLabels[statusOf(state)] || "等待当前实例状态"
    return label + (context.enabled ? "" : " · 已旁路")
}

// The limiter meter: a peak's level on a 48 dB scale, and whether segment k (0 at the top) of 17 is lit.
const limiterSegments = 17
function limiterLevel(peak, available) {
    if (!available)
        return 0
    const d = typeof peak === "number" && peak > 0 ? 20 * Math.log10(peak) : -96
    return Math.max(0, Math.min(1, (d + 48) / 48))
}
function segmentLit(k, level) { return k >= limiterSegments - Math.ceil(limiterSegments * level) }

// The type line of a plug-in row: the declared category's words and the format.
function thirdPartyType(category, categoryFirst) { return Adapter.thirdPartyType(category, categoryFirst) }

// A peak is valid as an array of at least two finite numbers, both at or above 0.
function validPeak(peak) {
    return Array.isArray(peak) && peak.length >= 2 && [peak[0], peak[1]].every(v => typeof v === "number" && isFinite(v) && v >= 0)
}
// The standalone picker's level of what feeds the chain: {available, peak [L, R], status}.
// `facts` {connected, running, emergency, microphoneMuted}; `sources` the bound source records.
function sourceReadout(ownerType, owner, sources, meters, facts) {
    const off = status => ({ available: false, peak: [0, 0], status: status })
    if (!facts.connected)
        return off("音频引擎未连接")
    if (!facts.running)
        return off("音频未运行")
    if (facts.emergency)
        return off("输出已锁定")
    const all = isObject(meters) ? meters : {}
    if (ownerType === "mix") {
        const meter = isObject(all.mixes) && owner ? all.mixes[owner.id] : null
        return isObject(meter) && meter.available === true && validPeak(meter.peak)
            ? { available: true, peak: [meter.peak[0], meter.peak[1]], status: "输出峰值 max L/R" } : off("暂无输出电平")
    }
    if (list(sources).length === 0)
        return off("尚未绑定输入来源")
    let counted = 0
    const peak = [0, 0]
    for (const source of list(sources)) {
        const meter = isObject(all.sources) ? all.sources[source.id] : null
        if (!isObject(meter) || meter.online !== true || meter.available === false || !validPeak(meter.peak)
            || (typeof meter.sourceId === "string" && meter.sourceId !== source.id) || (source.microphone === true && facts.microphoneMuted))
            continue
        counted += 1
        peak[0] = Math.max(peak[0], meter.peak[0])
        peak[1] = Math.max(peak[1], meter.peak[1])
    }
    if (counted === 0)
        return off("暂无可用输入电平")
    return { available: true, peak: peak, status: list(sources).length > 1 ? "绑定音源最大峰值 L/R" : "输入峰值 max L/R" }
}
function levelDb(peak) {
    const louder = Math.max(peak[0], peak[1])
    return louder <= 0.00003 ? "−∞ dB" : (20 * Math.log10(louder)).toFixed(1) + " dB"
}
