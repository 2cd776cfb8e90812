.pragma library
.import "../DeviceCatalog.js" as Catalog

// The first use of the audio start: whether the engine's routing is still the first use, the verified
// live endpoint that lets the first start go without a microphone or headphones, the default live
// output still to come, and the hint the devices dialog shows. Reads of the controller only.

// The product's own live endpoint is listed, routable and in the engine's format.
function hasVerifiedLiveOutput(controller) {
    return controller.outputs.some(d => {
        if (!Catalog.isObject(d) || d.virtual !== true || !Catalog.hasRecordingEndpoint(d) || d.routingBlocked === true)
            return false
        const channels = Catalog.isObject(d.engineFormat) ? d.engineFormat.channels : undefined
        return d.supportsEngineFormat === true && Number.isInteger(channels) && channels >= 2 && channels <= 32
            && controller.isLiveEndpoint(d.id)
    })
}

function defaultLiveOutputPending(controller) {
    const startupRouting = controller.routing()
    if (!controller.stateReadyNow() || !startupRouting || startupRouting.valid !== true)
        return false
    const resolved = controller.autoResolvedOf(startupRouting)
    return resolved.outputPending === true && !Catalog.text(resolved.output) && controller.selectedOutput === ""
        && !controller.hasHandChoice("output") && controller.isLiveEndpoint(resolved.preferredOutput)
}

function firstUseRouting(controller, startupRouting) {
    const stored = controller.preferences || {}
    return startupRouting !== null && startupRouting.initialized !== true && !Catalog.text(stored.inputDevice)
        && !Catalog.text(stored.monitorDevice) && !Catalog.text(stored.outputDevice)
}

function firstUseHint(controller) {
    if (!controller.stateReadyNow())
        return ""
    if (!(controller.v("deviceDiscovery.ready", true) === true))
        return "正在发现音频设备，请稍候…"
    const startupRouting = controller.routing()
    if (controller.isAutoResolved(startupRouting) || !firstUseRouting(controller, startupRouting))
        return ""
    const hints = []
    if (controller.selectedInput === "") {
        if (controller.hasHandChoice("input"))
            hints.push("请选择输入设备。")
        else if (Catalog.firstDeviceCandidate(controller.inputs, "microphone", 1).count > 1)
            hints.push("发现多个可用麦克风，请选择输入设备。")
        else
            hints.push("未找到类型与格式已确认的麦克风，请手动选择输入设备。")
    }
    if (controller.selectedMonitor === "") {
        if (controller.hasHandChoice("monitor"))
            hints.push("请选择监听设备。")
        else if (Catalog.firstDeviceCandidate(controller.localOutputs, "headphones", 2).count > 1)
            hints.push("发现多个可用耳机，请选择监听设备。")
        else
            hints.push("耳机类型或格式尚未确认，请手动选择监听设备。")
    }
    if (hints.length > 0 && hasVerifiedLiveOutput(controller))
        hints.push("已识别 Zolv 直播端点，可先启动；麦克风或耳机会在连接后自动恢复。")
    else if (defaultLiveOutputPending(controller))
        hints.push("正在等待已核验的 Zolv 直播端点，不会改接其他虚拟声卡。")
    return hints.join(" ")
}
