.pragma library
.import "FileAdvice.js" as FileAdvice

// Turns a failure text and a context word into a reason, the steps that lead out and the details.
// It only presents: nothing here acknowledges a fault, retries a command or changes routing.

const contexts = {
    "audio": { label: "音频", recovery: "查看音频设置中的当前状态和原始错误详情，按已确认的原因处理；保留现有配置和详细信息。" },
    "effect": { label: "效果器", recovery: "在当前效果链中查看目标效果器的开关和状态，按页面说明操作；保留现有参数和错误详情。" },
    "plugin": { label: "插件", recovery: "查看此插件的状态和详细信息；先关闭有故障的插件，确认原插件文件完整后再手动恢复；扫描隔离需在插件管理中手动重新扫描。" },
    "sound": { label: "音效", recovery: "检查音效原文件是否可读取；重新导入该文件再预听，仍失败时保留详细信息。" },
    "route": { label: "路由", recovery: "查看当前输入、混音组和输出连接，检查重复声道或反馈回路；刷新当前状态后重新连接需要的线路。" },
    "storage": { label: "文件", recovery: "检查目标磁盘剩余空间与目录写入权限，改用可写目录重试；保留上次成功文件。" },
    "file": { label: FileAdvice.label, recovery: FileAdvice.advice.fallback },
    "general": { label: "当前", recovery: "查看当前连接状态和详细信息；等待当前操作结束后重试，仍失败时保留原始信息反馈。" }
}

function matches(pattern, text) {
    return new RegExp(pattern).test(text)
}

function blank(text) {
    return String(text).trim().length === 0
}

// Each rule answers {reason, recovery} for the lower-cased text, or null when it does not apply.
const rules = [
    (t, c) => matches("(效果器|效果|插件).*(尚未启用|未启用|未添加|已旁路)", t)
        ? ["此效果器尚未启用", "请先打开此效果器的启用开关，等待加载完成后，再打开效果器面板。"] : null,
    (t, c) => matches("没有可以撤销|no.*undo", t) ? ["当前没有可以撤销的操作", "先完成一次参数或路由修改，再使用撤销。"] : null,
    (t, c) => matches("没有可以重做|no.*redo", t) ? ["当前没有可以重做的操作", "先撤销一次修改，再使用重做。"] : null,
    (t, c) => c === "plugin" && matches("参数.*只读|read.only.*parameter|parameter.*read.only", t)
        ? ["插件参数为只读，不能修改", "只读参数不能在宿主中写入，请选择插件提供的其他可编辑参数。"] : null,
    (t, c) => matches("插件.*隔离|扫描.*隔离|已隔离|已被隔离|quarantin", t)
        ? ["此插件已被隔离，不能直接启用",
           "在插件管理中查看此插件的错误，确认原插件完整且来源可信后手动点击“重新扫描”；扫描通过后再添加或启用，不会自动解除隔离。"] : null,
    (t, c) => matches("紧急静音|user.?panic|panic.*mute", t)
        ? ["用户已选择紧急静音", "先确认设备连接和音量安全，再明确解除紧急静音；如仍有故障静音，请在音频设置中使用“恢复音频”。"] : null,
    (t, c) => c !== "plugin" && matches("restart.?required|重新启动程序|需重启引擎|需要重新启动引擎|请重启引擎", t)
        ? ["音频故障需要重新启动引擎",
           "保持输出静音，点击“重新启动音频引擎”：Zolv 关闭并重新启动音频引擎，引擎重新连接后再启动音频。"] : null,
    (t, c) => c !== "plugin" && matches("故障静音|fault.?latched", t)
        ? ["音频因故障保持静音，需明确恢复",
           "保持输出静音并检查设备与错误详情，等待清理完成后在音频设置中点击“恢复音频”；不要通过反复取消静音绕过故障。"] : null,
    (t, c) => matches("控制连接.*(改变|失效)|配置.*(改变|失效)|未应用旧结果|stale.?owner|owner.?generation.*changed", t)
        ? ["操作期间连接或配置已改变，旧结果未应用", "等待当前连接状态重新同步，检查最新配置后重新发起所需操作；不要重复应用旧结果。"] : null,
    (t, c) => matches("控制连接.*(中断|断开)|引擎.*连接.*(中断|断开)|^连接已中断|(?:control|engine|socket).*(closed|disconnect|lost|not connected)|^not connected$|connection refused", t)
        ? ["与音频引擎的控制连接已断开", "重新打开 Zolv，等待引擎连接成功并显示最新状态后再操作；不要同时启动多个独立引擎实例。"] : null,
    (t, c) => matches("磁盘.*(已满|空间不足)|空间不足|no space left|disk full|enospc", t)
        ? ["目标磁盘空间不足，写入未完成", "在目标磁盘释放足够空间或改存到空间充足的可写目录后重试；保留上次成功文件。"] : null,
    (t, c) => matches("只读|read.only|erofs", t)
        ? ["目标位置只读，不能保存", "改存到当前用户可写的目录，或为目标目录恢复写入权限后重试；保留上次成功文件。"] : null,
    (t, c) => matches("权限|permission|access denied|not permitted|eacces|eperm", t) ? permissionAdvice(t, c) : null,
    (t, c) => matches("反馈|feedback|routing cycle", t)
        ? ["音频路由形成了反馈回路", "断开将监听输出重新送回自身输入的线路；耳机监听保留单一路径，再检查混音组到输出的连接。"] : null,
    (t, c) => matches("重复.*(路由|声道|绑定)|声道.*(已由|只能|已用|占用)|同一输出.*一个|duplicate.*(route|channel|binding)|channel pair.*in use|routing conflict", t)
        ? ["路由声道被重复绑定，存在冲突", "同一物理声道或混音输出对只保留一个采集或输出连接；多个通道需复用同一音源，移除重复绑定后重试。"] : null,
    (t, c) => matches("kaudiohardwareillegaloperationerror", t)
        ? ["音频设备当前不允许此操作", "先停止音频并等待清理完成，检查系统设备和驱动状态，再使用共享模式启动；查看原始错误以确认具体限制。"] : null,
    (t, c) => matches("device.*(busy|in use|occupied)|exclusive.*(owner|busy)|hog mode|设备.*(占用|独占)", t)
        ? ["音频设备正在被其他程序独占或占用", "关闭独占该设备的其他应用，检查声卡驱动的独占设置；回到音频设置使用共享模式并重新启动音频。"] : null,
    (t, c) => matches("设备.*(离线|不可用|未连接|断开)|所选输入.*不可用|device.*(not found|missing|unavailable|unplugged|disconnect|not connected)|kaudiohardwarebaddeviceerror", t)
        ? ["原音频设备离线或当前不可用", "重新连接麦克风和耳机并等待设备识别，再在音频设置中启动音频；原设备偏好会保留，若仍不可用请检查驱动与声道。"] : null,
    (t, c) => matches("audiodevice(start|stop).*?(timed? ?out|timeout)|device.*(start|stop).*timeout", t)
        ? ["音频设备启动或停止超时，尚未确认完成", "停止重复启动请求，等待设备清理完成；重新连接设备并关闭独占它的应用，再从音频设置启动音频。"] : null,
    (t, c) => (c === "sound" && matches("不支持|unsupported|codec|decoder|解码", t))
              || matches("文件.*(格式.*不支持|不支持.*格式)|unsupported.*(file|codec)|解码.*失败", t)
        ? ["音效文件格式或编码不受支持", "将音效转换为常见 PCM WAV 格式后重新导入；确认转换后文件可正常播放，再在 Zolv 中预听。"] : null,
    (t, c) => matches("文件.*(缺失|不存在|找不到)|file.*(missing|not found)|module.*(missing|not found)|no such file", t) ? missingFileAdvice(t, c) : null,
    (t, c) => c === "plugin" && matches("元数据|metadata|state.*(invalid|format)|插件状态.*无效", t)
        ? ["插件元数据或保存状态无效", "关闭后重新打开插件详情以重新读取插件状态；若原插件文件或版本已变化，在插件管理中手动重新扫描，保留原状态再重试。"] : null,
    (t, c) => matches("声道|采样率|格式.*(不支持|无效)|unsupported.*(format|sample|channel)|channel.*(layout|range|invalid)|kaudiodeviceunsupportedformaterror", t)
        ? ["设备格式、采样率或声道映射不受支持", "在音频设置中检查设备真实可用声道，使用共享模式；调整超出范围的声道映射后重新启动音频。"] : null,
    (t, c) => matches("削波|clipp", t)
        ? ["分析输入发生削波，人声波形已失真", "降低麦克风或声卡的真实输入增益，确认大声说话时不削波后重新分析；软件限幅不能修复已削波的输入。"] : null,
    (t, c) => matches("低于可靠分析|too quiet|input.*too low", t)
        ? ["人声输入太小，无法可靠分析", "适当提高麦克风或声卡的真实输入增益，按平时距离说话或唱歌，确认没有削波后重新分析。"] : null,
    (t, c) => matches("背景.*相差|low.?snr|voice.*background.*similar", t)
        ? ["人声与背景声音差距太小，分析依据不足", "靠近麦克风或降低环境噪声，先保持安静再按平时音量连续说话或唱歌，然后重新分析。"] : null,
    (t, c) => matches("有效声音|分析.*(不足|不完整)|输入不足|未送达数据|insufficient.*(speech|voice|activity|analysis)|not enough.*(speech|audio|samples)", t)
        ? (matches("未送达数据|input.*no data", t)
           ? ["麦克风输入数据不足，尚未完成分析", "检查麦克风连接和静音状态，确认输入电平有变化后重新分析；先安静 2 秒，再连续说话或唱歌，累计至少 2 秒。"]
           : ["有效人声或声音样本不足，尚未完成分析", "重新开始分析，先安静 2 秒，再按平时音量连续说话或唱歌，累计至少 2 秒；不要只播放背景音乐。"]) : null,
    (t, c) => matches("尚不支持.*快照|整链比较暂不可用|snapshot.*(unsupported|not supported)", t)
        ? ["插件不支持当前比较所需的完整状态快照", "保留当前效果，继续使用分析和应用参数；整链比较暂不可用，可关闭比较或换用支持状态快照的插件后再准备。"] : null,
    (t, c) => matches("准备|加载中|等待.*确认|繁忙|preparing|loading|lifecycle_busy|operation.*pending|still starting", t)
              && !matches("超时|timed? ?out|timeout", t)
        ? ["当前操作仍在准备，尚未确认完成", "等待当前准备、加载或清理操作完成，再检查最新状态；若长时间没有进展，保留原始错误详情，按对应操作的状态说明处理。"] : null,
    (t, c) => (c === "plugin" || matches("worker|插件", t))
              && matches("崩溃|超时|故障|失败|failed|crash|timed? ?out|timeout|protocol.error|processing.error|control.unresponsive|deadline.overload|restart.required", t)
        ? [pluginFaultReason(t), "先关闭此故障插件并保留错误详情，确认原插件文件完整后在插件详情中手动恢复或重新加载；若已被扫描隔离，必须在插件管理中手动重新扫描。"] : null,
    (t, c) => c === "storage" && matches("写入|保存.*失败|write.*fail|cannot.*save|fsync|io error", t)
        ? ["写入或保存未得到确认", "检查目标磁盘空间与目录写入权限，改用可写目录重试；保留上次成功文件，不要覆盖唯一备份。"] : null
]

function permissionAdvice(t, c) {
    if (c === "storage")
        return ["文件访问权限不足，系统拒绝写入", "为目标目录授予当前用户写入权限，或改存到可写目录后重试；保留上次成功文件。"]
    if (c === "plugin")
        return ["插件访问权限不足，系统拒绝加载", "确认当前用户可以读取原插件目录与文件；若系统拦截加载，核实厂商与签名并允许后，在插件管理中手动重新扫描。"]
    if (c === "sound")
        return ["音效文件访问权限不足", "确认当前用户可以读取此音效文件及其所在目录，恢复文件读取权限或将文件复制到可读目录后重新导入。"]
    if (c === "general")
        return ["本次操作所需的访问权限不足", "查看系统拒绝访问的具体资源，为 Zolv 授予访问本次设备或文件所需权限后重试；文件操作也可改用当前用户可访问的目录。"]
    if (matches("录屏|系统音频|screen|recording", t))
        return ["系统未授予屏幕或系统音频录制权限", "在系统隐私设置中允许 Zolv 使用录屏或系统音频录制权限，授权后重新打开 Zolv，再启动音频。"]
    return ["系统未授予本次音频操作所需权限", "在系统隐私设置中允许 Zolv 使用麦克风；若采集应用声音也被拒绝，再检查系统音频录制权限，授权后重新打开 Zolv。"]
}

function missingFileAdvice(t, c) {
    if (c === "plugin" || matches("plugin|插件|module", t))
        return ["原插件文件缺失，无法恢复此实例", "将原插件恢复到原安装路径，并在插件管理中手动重新扫描；不要用同名的其他插件替换原状态。"]
    if (c === "storage")
        return ["所需文件缺失，当前无法读取", "恢复原文件，或重新选择可读取的文件后再试；保留现有配置和上次成功保存的文件。"]
    return ["音效或输入文件缺失，当前无法读取", "将原文件恢复到原位置，或重新导入现有文件后再使用；不要仅修改显示名称。"]
}

function pluginFaultReason(t) {
    if (matches("crash|崩溃", t))
        return "插件处理进程已崩溃"
    if (matches("timeout|timed? ?out|超时|deadline.overload|control.unresponsive", t))
        return "插件处理或控制响应超时"
    if (matches("protocol.error", t))
        return "插件进程通信协议异常"
    return "插件实例需要明确恢复或重新启动"
}

// The raw text and the caller's extra details of a value: a text, an object with error, message,
// reason or details, or anything else in its string form.
function rawParts(value) {
    if (value === undefined || value === null)
        return { text: "", extra: "" }
    if (typeof value === "string")
        return { text: value, extra: "" }
    if (typeof value === "object") {
        const extra = typeof value.details === "string" ? value.details : ""
        const keys = ["error", "message", "reason", "details"]
        for (let i = 0; i < keys.length; ++i) {
            const candidate = value[keys[i]]
            if (typeof candidate === "string" && !blank(candidate))
                return { text: candidate, extra: extra }
        }
        return { text: "", extra: extra }
    }
    return { text: String(value), extra: "" }
}

function contextWord(context) {
    return Object.prototype.hasOwnProperty.call(contexts, context) ? context : "general"
}

// A preset or workspace file failure: the reader's or validator's own text is the reason, after the
// file context's label, and the advice is about files, whatever the caller's context was.
function fileReasonRecovery(raw) {
    const reason = blank(raw.text) ? FileAdvice.label + "操作未完成，尚未收到具体原因"
                                   : FileAdvice.label + "：" + raw.text
    const details = !blank(raw.extra) && raw.extra !== raw.text ? raw.extra : ""
    return { reason: reason, recovery: FileAdvice.recovery(raw.text), details: details }
}

// Whether a value is a preset or workspace file failure that the reader or a validator reported.
function isFileFailure(value) {
    return FileAdvice.isFileMessage(rawParts(value).text)
}

function reasonRecovery(value, context) {
    const raw = rawParts(value)
    const word = contextWord(context)
    if (word === "file" || FileAdvice.isFileMessage(raw.text))
        return fileReasonRecovery(raw)
    const entry = contexts[word]
    let reason = entry.label + (blank(raw.text) ? "操作未完成，尚未收到具体原因" : "操作未完成，系统返回了未识别的原因")
    let recovery = entry.recovery
    const lowered = raw.text.toLowerCase()
    for (let i = 0; i < rules.length; ++i) {
        const found = rules[i](lowered, word)
        if (found) {
            reason = found[0]
            recovery = found[1]
            break
        }
    }
    let details = ""
    if (/[\u3400-\u9fff]/.test(raw.text))
        reason = raw.text
    else
        details = blank(raw.text) ? "" : raw.text
    if (!blank(raw.extra) && raw.extra !== raw.text)
        details = details.length > 0 ? details + "\n" + raw.extra : raw.extra
    return { reason: reason, recovery: recovery, details: details }
}

// The engine's English reasons of the session graph, in the words the user reads.
const enginePhrases = [
    ["source counted more than once in a mix", "同一音源不能重复发送到同一个输出组，请检查重复音源或路由"],
    ["duplicate channel-to-mix send", "此通道已经连接到该输出组"],
    ["missing referenced object", "所选音源、通道或输出组已不存在"],
    ["session capacity exceeded", "通道或路由数量已达到上限"],
    ["output endpoint/channel pair already bound", "该输出设备的声道已被其他输出组占用"],
    ["invalid or non-finite parameter", "设置值无效，请重新选择"],
    // A stage that cannot be made (a denoiser whose model state cannot be allocated, a delay line
    // too long): the edit is refused and the chain plays as it was.
    ["effect graph exceeds available preparation resources", "效果图超过可用准备资源，请减少效果数量或资源需求"]
]

// `context` is "general" unless the caller knows better (a file operation's failure is "file").
function userMessage(value, context) {
    if (value === undefined || value === null || value === "")
        return ""
    let text = value
    if (typeof text === "string") {
        for (let i = 0; i < enginePhrases.length; ++i)
            text = text.split(enginePhrases[i][0]).join(enginePhrases[i][1])
    }
    return reasonRecovery(text, context || "general").reason
}

function recoveryText(value, context) {
    if (value === undefined || value === null || value === "" || value === false)
        return ""
    const advice = reasonRecovery(value, context)
    return advice.reason + "\n恢复：" + advice.recovery
}
