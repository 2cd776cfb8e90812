.pragma library

// The smart tuning card's readings of the engine's `tuning` object that need no window.

function isObject(value) { return value !== null && typeof value === "object" && !Array.isArray(value) }
function list(value) { return Array.isArray(value) ? value : [] }
function text(value) { return typeof value === "string" ? value : "" }

const analysingStatuses = ["preparing", "environment", "voice"]
function analysing(tuning) { return isObject(tuning) && analysingStatuses.indexOf(tuning.status) >= 0 }
function ready(tuning) { return isObject(tuning) && tuning.status === "ready" && tuning.stale !== true }
function applied(tuning) { return isObject(tuning) && tuning.status === "applied" && tuning.stale !== true }
// A missing comparison counts as "off".
function comparisonStatus(tuning) {
    const comparison = isObject(tuning) && isObject(tuning.comparison) ? tuning.comparison : {}
    return text(comparison.status) || "off"
}
function comparisonMode(tuning) {
    const comparison = isObject(tuning) && isObject(tuning.comparison) ? tuning.comparison : {}
    return text(comparison.mode) || "off"
}

function phaseTitle(tuning) {
    if (!isObject(tuning))
        return "让人声更清晰、稳定"
    if (tuning.status === "preparing")
        return "准备分析"
    if (analysing(tuning) && tuning.phase === "processing")
        return "分析声音特征"
    if (tuning.status === "environment")
        return "聆听环境"
    if (tuning.status === "voice")
        return "聆听人声"
    if (ready(tuning))
        return "分析完成，等待应用"
    if (applied(tuning))
        return "调音已应用"
    return "让人声更清晰、稳定"
}

// {text, error}: the Backend's error, a failure, the comparison's or the state's message, else the hint.
function message(tuning, backendError, running) {
    const state = isObject(tuning) ? tuning : {}
    const comparison = isObject(state.comparison) ? state.comparison : {}
    if (text(backendError) !== "")
        return { text: backendError, error: true }
    if (state.status === "failed" && text(state.message) !== "")
        return { text: state.message, error: true }
    if (text(comparison.message) !== "")
        return { text: comparison.message, error: false }
    if (text(state.message) !== "")
        return { text: state.message, error: false }
    return { text: running ? "先安静 2 秒，再说话或唱歌 6 秒" : "先绑定麦克风并启动音频", error: false }
}

// The display gain of the waveform: what lifts its peak to 0.85, between 1 and 128.
function waveformGain(pairs) {
    let peak = 0
    for (const pair of list(pairs)) {
        for (const value of list(pair)) {
            if (typeof value === "number" && isFinite(value))
                peak = Math.max(peak, Math.abs(value))
        }
    }
    return peak > 0 ? Math.max(1, Math.min(128, 0.85 / peak)) : 1
}
// One vertical stroke {x, top, bottom} per drawable (minimum, maximum) pair.
function waveformStrokes(pairs, width, height) {
    const rows = list(pairs)
    const gain = waveformGain(rows)
    const y = value => height / 2 - Math.max(-1, Math.min(1, value * gain)) * 0.46 * height
    const strokes = []
    for (let i = 0; i < rows.length; ++i) {
        const pair = list(rows[i])
        const low = pair[0]
        const high = pair[1]
        if (typeof low !== "number" || typeof high !== "number" || !isFinite(low) || !isFinite(high) || low === high)
            continue
        strokes.push({ x: (i + 0.5) * width / rows.length, top: y(high), bottom: y(low) })
    }
    return strokes
}

// The points of one matcher curve: row 0 holds the frequencies.
function curvePoints(curves, row, width, height) {
    const rows = list(curves)
    const frequencies = list(rows[0])
    const values = list(rows[row])
    const end = Math.min(frequencies.length, values.length) - 2
    const points = []
    for (let i = 2; i < end; ++i) {
        const f = frequencies[i]
        const v = values[i]
        if (!(f > 0) || !(v > 0))
            continue
        const db = Math.max(-24, Math.min(24, 20 * Math.log10(v)))
        points.push({ x: Math.log(f / 20) / Math.log(1000) * width, y: height * (0.5 - db / 48) })
    }
    return points
}

function levelText(peak, online) {
    if (!online)
        return "等待输入"
    return peak > 0 ? (20 * Math.log10(peak)).toFixed(1) + " dBFS" : "−∞ dBFS"
}
function levelFill(peak, online) {
    if (!online || !(peak > 0))
        return 0
    return Math.max(0, Math.min(1, (20 * Math.log10(peak) + 60) / 60))
}
