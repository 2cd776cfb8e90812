.pragma library

// Why a disabled control cannot be used, and which advice context it belongs to.

function controlText(control) {
    return String(control.objectName || "") + " " + String(control.text || "")
}

// The context word of a control: its own, else guessed from its object name and text.
function controlContext(control) {
    if (!control)
        return "general"
    if (typeof control.disabledContext === "string" && control.disabledContext.length > 0)
        return control.disabledContext
    const words = controlText(control).toLowerCase()
    if (/plugin|插件/.test(words))
        return "plugin"
    if (/sound|音效/.test(words))
        return "sound"
    if (/effect|processor|效果器/.test(words))
        return "effect"
    if (/route|binding|mix|send|路由|声道|输出组/.test(words))
        return "route"
    if (/resource|preset|export|import|资源|保存|导入|导出/.test(words))
        return "storage"
    if (/audio|device|monitor|preview|microphone|音频|麦克风|监听/.test(words))
        return "audio"
    return "general"
}

// The sentence that explains a disabled control. `s` describes the window at the moment of the tap:
// connected, stateReady, restartRequired, audioPending, faultLatched, startupDeclarationReady,
// startupDeclarationHint, pluginScanBusy, inputOverlap, inputReuse, inputNameBlank, mixNameBlank,
// mixCount, addingMix, exclusiveLowLatency, running, effectMovePending, requestPending.
function unavailableReason(control, s) {
    if (typeof control.disabledReason === "string" && control.disabledReason.length > 0)
        return control.disabledReason
    if (!s.connected)
        return "音频引擎未连接，请等待连接恢复。"
    if (!s.stateReady)
        return "当前连接的状态尚未确认，请等待状态同步完成。"
    if (s.restartRequired)
        return "音频故障需要重新启动引擎，当前不能操作。"
    if (s.audioPending)
        return "音频准备或清理尚未完成，请等待当前操作结束。"
    if (s.faultLatched)
        return "音频因故障保持静音，请在音频设置中明确恢复。"
    const name = String(control.objectName || "")
    const words = controlText(control)
    if (/undo|撤销/i.test(words))
        return "当前没有可以撤销的操作，请先完成一次参数或路由修改。"
    if (/redo|重做/i.test(words))
        return "当前没有可以重做的操作，请先撤销一次修改。"
    if (name === "audioToggleButton" && !s.startupDeclarationReady)
        return s.startupDeclarationHint || ""
    if (/plugin.*scan|pluginChooseDirectory|插件.*扫描/i.test(words) && s.pluginScanBusy)
        return "插件扫描正在进行，请等待扫描完成后再操作。"
    if (name.indexOf("shortcutClear_panic") >= 0)
        return "紧急静音快捷键必须保留；可以重新设置，不能清空。"
    if (control.alreadyAdded === true)
        return "此应用已经添加，请使用已有的输入通道。"
    if (control.modelData && control.modelData.supported === false)
        return "此应用目前不支持音频捕获，请使用支持的应用或系统采集来源。"
    if (name === "saveInputBinding") {
        if (s.inputOverlap && !s.inputReuse)
            return "输入声道已由其他音源使用，请复用已有音源或选择空闲声道。"
        if (s.inputNameBlank)
            return "输入名称为空，请填写名称后确定。"
        return "输入设备或声道映射尚未就绪，请连接设备并选择真实可用声道。"
    }
    if (name === "saveOutputGroup") {
        if (s.mixNameBlank)
            return "输出组名称为空，请填写名称后确定。"
        if ((s.mixCount || 0) >= 5 && s.addingMix)
            return "输出组数量已达到上限，请先删除不再使用的输出组。"
        return "输出设备的声道尚未就绪，请连接设备后重试。"
    }
    if (name === "channelSaveButton")
        return "通道名称为空或输入正在更新；填写名称并等待更新完成后保存。"
    if (name === "audioModeSelector" && s.exclusiveLowLatency !== true)
        return "当前音频后端不支持独占低延迟模式，请使用共享模式。"
    if (name.indexOf("resourceInstall_") >= 0)
        return "资源已安装或当前无法安装；在资源列表查看状态，未安装时选择可用下载源后重试。"
    if (name.indexOf("resourceRemove_") >= 0)
        return "此资源尚未安装，无需移除；安装完成后才可移除。"
    if (name.indexOf("resourceImport_") >= 0)
        return "资源已安装或文件路径为空；未安装时选择可读的本地资源文件后导入。"
    if (/fxOriginal|fxProcessed|effectPlay|system/i.test(name) && s.running !== true)
        return "音频尚未运行，请先启动音频再试听或采集。"
    if (name.indexOf("processorEffectRemove_") === 0 && s.effectMovePending)
        return "正在更新这个通道的效果链，请等当前操作完成后再删除。"
    if (s.requestPending)
        return "上一次操作尚未完成，请等待结果后再操作。"
    const text = String(control.text || "")
    return (text.length > 0 ? "“" + text + "”暂时不可用。" : "此操作暂时不可用。")
        + "请检查当前目标是否存在、所需内容是否已填写及页面中的状态说明。"
}
