.pragma library

// Rules of the effect editor window that depend only on what they are given: layout classes,
// sizes, texts and the explanations of unavailable controls.

function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }

function referenceCard(type) {
    return String(type).indexOf("oss.") === 0
        || ["denoise", "compressor", "deesser", "reverb", "pitch", "voicechanger", "equalizer", "free.equalizer8"].indexOf(type) >= 0
}

// {width, body}: the natural width and the body height of an effect type's window; `pageHeight`
// is the page's implicit height, or null before the page exists.
function naturalSize(type, pageHeight) {
    const modules = { "oss.denoise": [420, 300], "oss.equalizer": [860, 570], "oss.reverb": [740, 470],
                      "oss.limiter": [860, 540], "oss.autogain": [880, 570], "oss.deesser": [900, 600] }
    const builtIn = { "denoise": [720, 280], "compressor": [720, 344], "deesser": [720, 332], "reverb": [720, 308],
                      "pitch": [720, 312], "equalizer": [720, 312], "free.equalizer8": [720, 312], "resonance": [780, 440] }
    const page = typeof pageHeight === "number" && isFinite(pageHeight) ? pageHeight : null
    if (modules[type]) return { width: modules[type][0], body: modules[type][1] }
    if (String(type).indexOf("oss.") === 0) return { width: 860, body: 540 }
    if (type === "voicechanger") return { width: 760, body: page === null ? 380 : page }
    if (type === "vst3") return { width: 650, body: page === null ? 340 : Math.min(420, page) }
    if (builtIn[type]) return { width: builtIn[type][0], body: builtIn[type][1] }
    return { width: 640, body: 360 }
}

function chromeHeights(reference) {
    return reference ? { title: 52, scope: 0, actions: 0, footer: 36 } : { title: 46, scope: 24, actions: 36, footer: 44 }
}

// The window's position: centred over the host, moved by the cascade and kept on the screen.
function position(host, screen, width, height, cascade) {
    let x = host.x + (host.width - width) / 2 + cascade
    x = Math.min(x, screen.x + screen.width - width - 4)
    x = Math.max(x, screen.x + 4)
    let y = host.y + Math.max(16, (host.height - height - 92) / 2) + cascade
    y = Math.min(y, Math.min(screen.y + screen.height - height - 4, host.y + host.height - height - 92))
    y = Math.max(y, screen.y + 4)
    return { x: Math.round(x), y: Math.round(y) }
}

function scopeText(ownerType, owner, session) {
    if (!owner)
        return "目标已移除"
    if (ownerType === "channel")
        return "输入共用 · " + (owner.name || owner.id)
    if (ownerType === "mix")
        return "输出组 · " + (owner.name || owner.id)
    const byId = (list, id) => (Array.isArray(list) ? list : []).find(entry => entry && entry.id === id)
    const channel = byId(session.channels, owner.channelId)
    const mix = byId(session.mixes, owner.mixId)
    return "发送 · " + (channel && channel.name ? channel.name : owner.channelId) + " → " + (mix && mix.name ? mix.name : owner.mixId)
}

function auditionStatus(mode) {
    const texts = { 1: "噪声试听 · 仅耳机", 2: "齿音试听 · 仅耳机", 3: "差值试听 · 仅耳机", 4: "原声试听 · 仅耳机", 5: "效果试听 · 仅耳机" }
    return texts[mode] || "试听 · 仅耳机"
}

// The telemetry status: why an effect shows no live processing. `s` holds connected, stateReady,
// running, emergency, ownerType and owner.
function telemetryStatus(s) {
    if (!s.connected) return "音频引擎未连接"
    if (s.stateReady === false) return "音频状态待确认"
    if (s.running !== true) return "音频未运行"
    if (s.emergency === true) return "紧急静音中"
    if (s.owner && s.owner.muted === true)
        return s.ownerType === "send" ? "此发送已静音" : s.ownerType === "channel" ? "此输入已静音" : "此输出组已静音"
    if (s.ownerType === "send" && s.owner && s.owner.enabled === false) return "此发送未启用"
    return "等待处理数据"
}

// [reason, recovery] for a disabled control. `s` holds connected, stateReady, validTarget,
// disabledVoiceChanger, effectType, catalog, pluginsAvailable and, for a plug-in, nativeEditorMissing,
// pluginBusy, pluginProgress, pluginNotReady and pluginError; `control` is {objectName, text, emptyList}.
function disabledReason(s, control) {
    const name = control.objectName || ""
    if (!s.connected)
        return ["音频引擎未连接，效果器操作暂不可用。", "等待引擎连接和状态同步完成，再重新打开此效果器。"]
    if (s.stateReady === false)
        return ["当前连接的效果器状态尚未确认。", "等待状态同步完成后重试，避免将修改提交到旧目标。"]
    if (!s.validTarget)
        return ["此效果器或所属目标已经被移除。", "关闭此窗口，从当前效果链重新选择存在的效果器。"]
    if (s.disabledVoiceChanger && (name === "fxProcessedAudition" || name === "fxCompareProcessedAudition"))
        return ["请先启用变声，再试听效果", null]
    if (name === "fxUndo")
        return ["当前没有可以撤销的操作。", "先完成一次参数或路由修改，再使用撤销；无需恢复音频。"]
    if (name === "fxRedo")
        return ["当前没有可以重做的操作。", "先撤销一次修改，再使用重做；无需恢复音频。"]
    if (control.emptyList)
        return ["当前列表没有可选项目。", "此效果未提供此类预设或选项；可以继续手动编辑可用参数，无需恢复音频。"]
    if (s.effectType === "vst3") {
        if (name === "pluginNativeOpen" && s.nativeEditorMissing === true)
            return ["此插件没有提供原生编辑器。", "请使用插件参数面板；若也没有可编辑参数，请向厂商确认可用功能。"]
        if (s.pluginBusy === true)
            return [s.pluginProgress || "插件正在加载或执行控制操作，尚未确认完成。",
                    "等待当前读取、加载、关闭或保存操作完成，再重试；若失败，请按原始错误说明处理。"]
        if (s.pluginNotReady === true)
            return [s.pluginError || "插件尚未就绪或需要明确恢复。", "查看插件状态与原始错误，点击“恢复插件”；确认恢复成功后再操作。"]
        if (name.indexOf("pluginParameter") >= 0)
            return ["此参数由插件标为只读，或尚未提供有效数值。", "只读参数不能在宿主中写入，请使用其他可编辑参数；无有效读数时等待读取完成后重试。"]
        if (s.pluginsAvailable === false)
            return ["当前平台的插件支持尚不可用。", "在插件管理中检查当前系统与架构的支持状态，安装兼容的 VST3 插件后重新扫描。"]
    } else if (!s.catalog || s.catalog.available !== true) {
        return [s.catalog && s.catalog.reason ? s.catalog.reason : "此效果尚未接入当前处理后端。",
                "选择当前版本支持的效果器，或更新到支持此效果的版本后重试；未接入的效果无法通过反复点击启用。"]
    }
    if (name === "fxStopAudition" || control.text === "结束试听")
        return ["当前没有正在进行的试听。", "无需结束；需要时先选择原声或效果试听。"]
    return ["此操作受当前模式或上级设置限制，暂不可用。", "检查此页的状态说明，先启用所需模式或选择有效目标，再使用此操作。"]
}

// The patch of an equaliser edit, with every disabled band it changes switched on in the same request.
function withEditedBandsEnabled(patch, stored) {
    if (patch.eqBandEnabled !== undefined || !Array.isArray(stored.eqBandEnabled))
        return patch
    const enabled = stored.eqBandEnabled.slice()
    let changed = false
    for (const key of ["eqHz", "eqDb", "eqQ", "eqType", "eqSlope"]) {
        const next = patch[key]
        if (!Array.isArray(next))
            continue
        const before = Array.isArray(stored[key]) ? stored[key] : []
        for (let i = 0; i < Math.min(enabled.length, next.length); ++i) {
            if (JSON.stringify(next[i]) !== JSON.stringify(before[i]) && enabled[i] !== true) {
                enabled[i] = true
                changed = true
            }
        }
    }
    if (!changed)
        return patch
    const result = Object.assign({}, patch)
    result.eqBandEnabled = enabled
    return result
}

// The topmost control under `point` (in `root`'s coordinates) inside `item`: children by
// descending z, then descending order; invisible and transparent items skipped, clipping honoured.
function controlAt(item, root, point, isControl) {
    if (!item || !item.visible || item.opacity <= 0)
        return null
    const local = item.mapFromItem(root, point.x, point.y)
    const inside = local.x >= 0 && local.y >= 0 && local.x < item.width && local.y < item.height
    if (item.clip && !inside)
        return null
    const children = []
    for (let i = 0; i < item.children.length; ++i)
        children.push({ child: item.children[i], index: i })
    children.sort((a, b) => a.child.z !== b.child.z ? b.child.z - a.child.z : b.index - a.index)
    for (const entry of children) {
        const found = controlAt(entry.child, root, point, isControl)
        if (found)
            return found
    }
    return inside && isControl(item) ? item : null
}

// The file of the page that fills the body for an effect type; empty when the type has none.
function pageFile(type) {
    const pages = { "compressor": "FxCompressor.qml", "deesser": "FxDeesser.qml", "denoise": "FxDenoise.qml",
                    "expander": "FxExpander.qml", "reverb": "FxReverb.qml", "softclip": "FxSoftclip.qml",
                    "stereo": "FxStereo.qml", "transform": "FxTransform.qml", "adaptiveeq": "FxAdaptiveEq.qml",
                    "equalizer": "FxEqualizer.qml", "free.equalizer8": "../free/Equalizer8Panel.qml",
                    "voicechanger": "FxVoiceChanger.qml", "pitch": "FxPitch.qml", "resonance": "FxResonance.qml",
                    "free.input": "../free/InputPanel.qml", "free.voice_delay": "../free/DelayPanel.qml",
                    "free.stereo_position": "../free/StereoPositionPanel.qml", "vst3": "../plugin/FxPlugin.qml" }
    if (String(type).indexOf("oss.") === 0)
        return "../modules/FxOpenSourcePanel.qml"
    return pages[type] || ""
}
