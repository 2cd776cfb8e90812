.pragma library
.import "../DeviceCatalog.js" as Catalog

// The status line of the audio start and its notices, from the controller's state: the engine's
// audio status, the system route's on Windows, the physical monitor's silence and whether the
// default Windows output feeds the live mix. Reads of the controller only.

function statusText(controller) {
    const text = engineStatusText(controller)
    return controller.engineRestarted && controller.backend && controller.backend.stateReady === true
        ? "音频引擎已重新启动 · " + text : text
}

function engineStatusText(controller) {
    if (!controller.backend || controller.backend.connected !== true)
        return "引擎未连接"
    if (controller.backend.stateReady !== true)
        return "音频状态待确认"
    if (controller.v("deviceDiscovery.ready", true) !== true)
        return Catalog.text(controller.v("deviceDiscovery.error", "")) || "正在发现音频设备…"
    const safety = controller.audioSafety
    if (safety.restartRequired === true)
        return "音频已保持静音，需重启引擎"
    if (safety.faultLatched === true)
        return "音频故障静音；清理完成后可明确恢复，紧急静音保持用户选择"
    const power = Catalog.isObject(safety.systemPower) ? safety.systemPower : {}
    if (power.suspended === true)
        return "系统休眠期间音频保持停止"
    if (power.resumePending === true)
        return "正在等待清理完成，恢复休眠前的设备与效果链"
    if (safety.cleanupPending === true)
        return "正在停止并释放音频设备"
    if (controller.pendingNow())
        return "正在等待原生音频确认"
    const emergency = controller.v("emergency", false) === true
    if (controller.windows && (emergency || (controller.runningNow() && controller.v("outputMuted", false) === true))) {
        if (controller.v("windowsMonitorMute.error", "") || false)
            return "Zolv 已静音，本地原声可能仍在播放"
        if (controller.v("windowsMonitorMute.pending", false) === true)
            return "Zolv 已静音，正在确认本地静音"
        if (controller.v("windowsSystemRoute.managedOriginal", false) === true)
            return "已静音，原声保持隔离"
        return "Zolv 已静音"
    }
    if (emergency)
        return "已静音"
    if (controller.silentNow()) {
        const reasons = Catalog.list(safety.reasons)
        if (reasons.indexOf("owner_lost") >= 0)
            return "控制连接已丢失，音频保持静音"
        if (reasons.indexOf("unsupported") >= 0)
            return "当前平台不支持音频输出"
        const stopped = reasons.indexOf("stopped") >= 0
        if (stopped && controller.autoStartDeclarationWait === null && controller.pendingStartRequest === null
                && controller.autoStartRetry === null && controller.pendingDeviceRestart === null)
            return "音频已停止"
        if (!controller.runningNow() && !controller.declarationReadyNow())
            return controller.declarationHintNow()
        if (stopped)
            return "音频已停止"
        return "原生音频尚未确认，保持静音"
    }
    if (controller.runningNow() && controller.windowsAudioStatusText !== "")
        return controller.windowsAudioStatusText
    return "音频运行已就绪"
}

function windowsStatusText(controller) {
    if (!controller.windows || controller.v("windowsSystemRoute.automatic", false) !== true)
        return ""
    const route = controller.v("windowsSystemRoute", {}) || {}
    const status = Catalog.text(route.status)
    const reason = Catalog.text(route.error) !== "" ? controller.userMessage(route.error, "audio") : ""
    if (status === "waiting") {
        const hint = Catalog.text(route.hint) || Catalog.text(route.error)
        const message = hint !== "" ? controller.userMessage(hint, "audio") : ""
        if (message === "" && controller.runningNow())
            return ""
        return message || "等待音频设备连接"
    }
    if (["error", "failed", "rollback-required"].indexOf(status) >= 0 || reason !== "")
        return "音频连接失败" + (reason !== "" ? "：" + reason : "")
    if (route.supported === false)
        return "当前系统暂不支持自动音频连接"
    if (status === "acquiring-paused")
        return "正在准备音频连接，静音已保留"
    if (["acquiring", "starting", "preparing"].indexOf(status) >= 0)
        return status === "starting" && route.managedOriginal !== true && controller.runningNow() ? "" : "正在准备音频连接…"
    if (status === "paused")
        return "音频连接已暂停"
    if (status === "capturing-muted")
        return route.managedOriginal === true ? "系统原声保持隔离" : ""
    if (route.supported === true && route.active === true && status === "active" && controller.v("outputMuted", false) !== true)
        return ""
    if (controller.runningNow())
        return ["off", "unsupported", ""].indexOf(status) >= 0 ? "" : "正在准备音频连接…"
    return ""
}

function physicalMonitorHint(controller) {
    if (!controller.stateReadyNow() || !controller.runningNow())
        return ""
    const name = Catalog.text(controller.v("monitorSafety.physicalOutputName", ""))
    if (name === "")
        return ""
    const silence = controller.v("monitorSafety.physicalOutputSilence", "")
    if (silence === "muted")
        return "主监听“%1”在 Windows 中已静音。可在该设备的“级别”中取消静音。".arg(name)
    if (silence === "zero")
        return "主监听“%1”的 Windows 音量为零。可在该设备的“级别”中调高音量。".arg(name)
    return ""
}

function defaultFeedsLive(controller) {
    if (!controller.windows)
        return false
    const defaults = controller.outputs.filter(d => Catalog.isObject(d) && d.isDefault === true && d.virtual === true
                                                    && Catalog.hasRecordingEndpoint(d))
    return defaults.some(d => controller.confirmedOutputBindings.some(b => {
        if (!Catalog.isObject(b) || b.mixId !== "mix-live" || b.online === false)
            return false
        const target = Catalog.device(controller.outputs, b.endpointId)
        return target !== null && target.virtual === true && target.recordingEndpointNativeId === d.recordingEndpointNativeId
    }))
}
