.pragma library

// The compatibility voice chain's fields, presets and curves, shared by its two dialogs.

// ---- The chain's modules ----

const moduleKeys = ["denoise", "gate", "compressor", "deesser", "reverb"]
const moduleNames = ["降噪", "扩展 / 门限", "压缩", "去齿音", "混响"]

function moduleTitle(key) {
    const titles = { denoise: "人声降噪", gate: "向下扩展 / 噪声门", compressor: "动态压缩", deesser: "齿音抑制", reverb: "FDN 人声混响" }
    return titles[key] || "人声处理"
}

function tabs(key) {
    const pages = { gate: ["扩展曲线", "时间", "检测"], compressor: ["动态", "检测 / 并行"], deesser: ["频段", "动态"],
                    reverb: ["空间", "反射 / 色彩"], denoise: ["参数"] }
    return pages[key] || []
}

function field(key, module, page, caption, from, to, value, unit, extra) {
    return Object.assign({ key: key, module: module, page: page, caption: caption, from: from, to: to, defaultValue: value, unit: unit,
                           scale: 1, fader: false, logarithmic: false }, extra || {})
}

const fields = [
    field("denoiseStrength", "denoise", 0, "降噪强度", 0, 1, 1, "%", { scale: 100, fader: true }),
    field("gateThresholdDb", "gate", 0, "阈值", -90, -10, -55, "dBFS", { fader: true }),
    field("gateRatio", "gate", 0, "扩展比", 1, 20, 4, ":1"),
    field("gateRangeDb", "gate", 0, "最大衰减", 0, 80, 60, "dB"),
    field("gateKneeDb", "gate", 0, "软膝", 0, 24, 6, "dB"),
    field("gateAttackMs", "gate", 1, "开启", 0.1, 200, 5, "ms", { logarithmic: true }),
    field("gateHoldMs", "gate", 1, "保持", 0, 2000, 120, "ms"),
    field("gateReleaseMs", "gate", 1, "关闭", 10, 3000, 150, "ms", { logarithmic: true }),
    field("gateHysteresisDb", "gate", 2, "迟滞", 0, 12, 6, "dB"),
    field("gateSidechainHPHz", "gate", 2, "检测高通", 0, 1000, 0, "Hz"),
    field("gateSidechainLPHz", "gate", 2, "检测低通", 1000, 21600, 21600, "Hz", { logarithmic: true }),
    field("thresholdDb", "compressor", 0, "阈值", -60, 0, -18, "dBFS", { fader: true }),
    field("ratio", "compressor", 0, "压缩比", 1, 20, 3, ":1"),
    field("attackMs", "compressor", 0, "启动", 0.1, 200, 10, "ms", { logarithmic: true }),
    field("releaseMs", "compressor", 0, "释放", 10, 2000, 150, "ms", { logarithmic: true }),
    field("kneeDb", "compressor", 0, "软膝", 0, 24, 6, "dB"),
    field("makeupGain", "compressor", 0, "补偿", 0.1, 8, 1, "倍"),
    field("compressorRmsMs", "compressor", 1, "RMS 窗口", 1, 100, 10, "ms", { logarithmic: true }),
    field("compressorSidechainHPHz", "compressor", 1, "侧链高通", 0, 1000, 0, "Hz"),
    field("compressorMix", "compressor", 1, "并行混合", 0, 1, 1, "% 湿声", { scale: 100, fader: true }),
    field("deessHz", "deesser", 0, "中心频率", 1000, 21600, 5500, "Hz", { logarithmic: true }),
    field("deessBandwidthOct", "deesser", 0, "检测带宽", 0.1, 4, 1, "oct"),
    field("deessThresholdDb", "deesser", 0, "阈值", -60, 0, -32, "dBFS", { fader: true }),
    field("deessRangeDb", "deesser", 0, "最大衰减", 0, 30, 12, "dB"),
    field("deessRatio", "deesser", 1, "压缩比", 1, 20, 4, ":1"),
    field("deessAttackMs", "deesser", 1, "启动", 0.1, 50, 1, "ms", { logarithmic: true }),
    field("deessReleaseMs", "deesser", 1, "释放", 10, 1000, 80, "ms", { logarithmic: true }),
    field("deessAmount", "deesser", 1, "处理混合", 0, 1, 0.25, "%", { scale: 100, fader: true }),
    field("preDelayMs", "reverb", 0, "预延迟", 0, 80, 12, "ms"),
    field("reverbSeconds", "reverb", 0, "衰减时间", 0.1, 6, 1.2, "s", { logarithmic: true }),
    field("reverbMix", "reverb", 0, "干 / 湿", 0, 1, 0.15, "% 湿声", { scale: 100, fader: true }),
    field("reverbRoomSize", "reverb", 0, "空间尺寸", 0.1, 1, 0.5, "%", { scale: 100 }),
    field("reverbDiffusion", "reverb", 0, "扩散", 0, 1, 0.65, "%", { scale: 100 }),
    field("reverbDampingHz", "reverb", 1, "高频阻尼", 500, 18000, 6000, "Hz", { logarithmic: true }),
    field("reverbLowCutHz", "reverb", 1, "低切", 20, 1000, 120, "Hz", { logarithmic: true }),
    field("reverbHighCutHz", "reverb", 1, "高切", 1000, 21600, 12000, "Hz", { logarithmic: true }),
    field("reverbEarlyMix", "reverb", 1, "早期反射", 0, 1, 0.25, "%", { scale: 100 }),
    field("reverbWidth", "reverb", 1, "立体声宽度", 0, 2, 1, "%", { scale: 100 })
]

function fieldsOf(module, page) { return fields.filter(f => f.module === module && (page === undefined || f.page === page)) }
function fieldDefault(key) { const f = fields.find(entry => entry.key === key); return f ? f.defaultValue : undefined }

// Columns of a page's card grid: three for a page of exactly six fields, else up to four.
function columns(count, width) { return Math.max(1, Math.min(count === 6 ? 3 : 4, Math.floor((width + 12) / 132))) }

// "恢复默认": every field of the module at its default, its switch, and its detector or mode.
function resetValues(module) {
    const values = {}
    for (const f of fieldsOf(module)) values[f.key] = f.defaultValue
    values[module] = module !== "denoise"
    if (module === "compressor") values.compressorDetector = 0
    if (module === "deesser") values.deessMode = 0
    return values
}

// ---- Reverb space presets ----

const reverbKeys = ["reverbMix", "reverbSeconds", "preDelayMs", "reverbRoomSize", "reverbDiffusion", "reverbDampingHz", "reverbLowCutHz",
                    "reverbHighCutHz", "reverbEarlyMix", "reverbWidth"]
const reverbPresets = [
    { name: "紧凑人声", values: [0.08, 0.35, 8, 0.22, 0.5, 7800, 160, 12000, 0.3, 0.8] },
    { name: "录音室", values: [0.12, 0.6, 12, 0.32, 0.7, 6500, 120, 12000, 0.25, 1] },
    { name: "自然房间", values: [0.14, 0.9, 15, 0.42, 0.62, 7200, 140, 13000, 0.35, 1] },
    { name: "温暖人声", values: [0.16, 1.2, 24, 0.48, 0.75, 4500, 180, 9000, 0.2, 0.9] },
    { name: "流行空间", values: [0.18, 1.5, 32, 0.55, 0.8, 6500, 180, 12000, 0.18, 1.15] },
    { name: "小型舞台", values: [0.20, 1.8, 26, 0.65, 0.72, 5500, 160, 11000, 0.32, 1.1] },
    { name: "宽阔大厅", values: [0.22, 2.4, 38, 0.82, 0.85, 6000, 200, 13000, 0.2, 1.4] },
    { name: "氛围长尾", values: [0.26, 3.4, 48, 0.95, 0.9, 4800, 240, 10000, 0.12, 1.6] }
]

// `valueOf(key)` gives the current value of a key.
function reverbPresetIndex(valueOf) {
    return reverbPresets.findIndex(p => reverbKeys.every((key, i) => Math.abs(Number(valueOf(key)) - p.values[i]) <= 0.001))
}
function reverbPresetValues(index) {
    const values = { reverb: true }
    reverbKeys.forEach((key, i) => { values[key] = reverbPresets[index].values[i] })
    return values
}

// ---- The six-band equaliser ----

const eqArrays = ["eqDb", "eqHz", "eqQ", "eqType", "eqSlope", "eqBandEnabled", "eqDynamic", "eqThresholdDb", "eqRangeDb", "eqRatio",
                  "eqAttackMs", "eqReleaseMs"]
function eqDefaults() {
    const six = v => [v, v, v, v, v, v]
    return { eqDb: six(0), eqHz: [80, 200, 500, 1500, 4000, 10000], eqQ: six(0.707), eqType: six(0), eqSlope: six(12),
             eqBandEnabled: six(true), eqDynamic: six(false), eqThresholdDb: six(-24), eqRangeDb: six(-6), eqRatio: six(2),
             eqAttackMs: six(10), eqReleaseMs: six(150), eq: true }
}
function bandColours(light) {
    return light ? ["#ce335a", "#ae650c", "#887211", "#138264", "#286bc4", "#9750cf"]
                 : ["#ff6d8d", "#ffb459", "#dfd464", "#46dbae", "#569aff", "#c681fa"]
}
const eqTypeNames = ["钟形 Bell", "低架 Low Shelf", "高架 High Shelf", "高通 High Pass", "低通 Low Pass", "陷波 Notch"]
const eqSlopeNames = ["12 dB/oct", "24 dB/oct", "36 dB/oct", "48 dB/oct"]

const eqPresets = [
    { name: "监听 · 平直参考", gains: [0, 0, 0, 0, 0, 0], profile: 0 },
    { name: "监听 · 温暖人声", gains: [-1, 1.5, -1, 0, 1, 0.5], profile: 1 },
    { name: "监听 · 清晰咬字", gains: [0, -1, -1, 1.5, 2, 0], profile: 2 },
    { name: "监听 · 柔和高频", gains: [-1, 0, 0, 0.5, -1.5, -2], profile: 3 },
    { name: "监听 · 低频收敛", gains: [0, -2, -0.5, 0, 0.5, 0], profile: 4 },
    { name: "监听 · 减少闷浊", gains: [-1, -2, -2, 0.5, 1, 0], profile: 5 },
    { name: "监听 · 贴耳自然", gains: [-1, 0.5, -0.5, 1, 0.5, -0.5], profile: 6 },
    { name: "监听 · 轻盈通透", gains: [0, -0.5, -1, 0.5, 1.5, 2], profile: 7 }
]

// A preset's full values: the defaults with its gains, then its profile's band changes.
function eqPresetValues(index) {
    const preset = eqPresets[index]
    const v = eqDefaults()
    v.eqDb = preset.gains.slice()
    const p = preset.profile
    if (p === 1 || p === 3 || p === 7)
        v.eqType[5] = 2
    if (p === 2 || p === 4 || p === 7) {
        v.eqType[0] = 3
        v.eqSlope[0] = 24
        v.eqHz[0] = p === 2 ? 90 : 70
        v.eqDb[0] = 0
    }
    if (p === 2) {
        v.eqType[5] = 4
        v.eqHz[5] = 18000
        v.eqDb[5] = 0
    }
    if (p === 5)
        v.eqQ[2] = 1.2
    if (p === 6) {
        v.eqDynamic[4] = true
        v.eqHz[4] = 6200
        v.eqQ[4] = 1.5
        v.eqThresholdDb[4] = -28
        v.eqRangeDb[4] = -3
        v.eqRatio[4] = 2.5
        v.eqAttackMs[4] = 3
        v.eqReleaseMs[4] = 100
    }
    return v
}
function eqPresetIndex(valueOf) {
    for (let i = 0; i < eqPresets.length; ++i) {
        const wanted = eqPresetValues(i)
        const same = eqArrays.every(key => {
            const now = valueOf(key)
            if (!Array.isArray(now) || now.length !== 6)
                return false
            return wanted[key].every((w, b) => typeof w === "boolean" ? now[b] === w : Math.abs(Number(now[b]) - w) <= 0.001)
        })
        if (same)
            return i
    }
    return -1
}

// One biquad section's coefficients {b0, b1, b2, a1, a2}, normalised by a0; null for an unknown type.
// Peaking EQ, low and high shelf with shelf slope 1, high-pass, low-pass and notch.
function section(type, hz, gainDb, q, rate) {
    const A = Math.pow(10, gainDb / 40)
    const w = 2 * Math.PI * hz / rate
    const cw = Math.cos(w), sw = Math.sin(w)
    const alpha = sw / (2 * q)
    let b0, b1, b2, a0, a1, a2
    if (type === 0) {
        b0 = 1 + alpha * A; b1 = -2 * cw; b2 = 1 - alpha * A
        a0 = 1 + alpha / A; a1 = -2 * cw; a2 = 1 - alpha / A
    } else if (type === 1 || type === 2) {
        // Shelf slope 1: alpha = sin w / 2 × √((A + 1/A)(1/S − 1) + 2) = sin w / √2.
        const shelf = 2 * Math.sqrt(A) * sw / Math.SQRT2
        if (type === 1) {
            b0 = A * ((A + 1) - (A - 1) * cw + shelf); b1 = 2 * A * ((A - 1) - (A + 1) * cw); b2 = A * ((A + 1) - (A - 1) * cw - shelf)
            a0 = (A + 1) + (A - 1) * cw + shelf; a1 = -2 * ((A - 1) + (A + 1) * cw); a2 = (A + 1) + (A - 1) * cw - shelf
        } else {
            b0 = A * ((A + 1) + (A - 1) * cw + shelf); b1 = -2 * A * ((A - 1) + (A + 1) * cw); b2 = A * ((A + 1) + (A - 1) * cw - shelf)
            a0 = (A + 1) - (A - 1) * cw + shelf; a1 = 2 * ((A - 1) - (A + 1) * cw); a2 = (A + 1) - (A - 1) * cw - shelf
        }
    } else if (type === 3 || type === 4) {
        const k = type === 3 ? (1 + cw) / 2 : (1 - cw) / 2
        b0 = k; b1 = type === 3 ? -(1 + cw) : 1 - cw; b2 = k
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha
    } else if (type === 5) {
        b0 = 1; b1 = -2 * cw; b2 = 1
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha
    } else {
        return null
    }
    return { b0: b0 / a0, b1: b1 / a0, b2: b2 / a0, a1: a1 / a0, a2: a2 / a0 }
}

// The sections of one band: high- and low-passes cascade slope / 12 of them, Butterworth-spread.
function bandSections(type, hz, gainDb, q, slope, rate) {
    if (type !== 3 && type !== 4)
        return [section(type, hz, gainDb, q, rate)].filter(s => s !== null)
    const n = Math.max(1, Math.round(Number(slope) / 12))
    const list = []
    for (let s = 0; s < n; ++s)
        list.push(section(type, hz, gainDb, n > 1 ? (q / 0.707) / (2 * Math.cos((2 * s + 1) * Math.PI / (4 * n))) : q, rate))
    return list
}

function magnitudeSquared(c, hz, rate) {
    const w = 2 * Math.PI * hz / rate
    const c1 = Math.cos(w), s1 = Math.sin(w), c2 = Math.cos(2 * w), s2 = Math.sin(2 * w)
    const nr = c.b0 + c.b1 * c1 + c.b2 * c2, ni = -(c.b1 * s1 + c.b2 * s2)
    const dr = 1 + c.a1 * c1 + c.a2 * c2, di = -(c.a1 * s1 + c.a2 * s2)
    return (nr * nr + ni * ni) / (dr * dr + di * di)
}

// The sections of every enabled band (`dynamicDb[b]` added to band b's gain).
function eqSections(values, dynamicDb, rate) {
    const list = []
    for (let b = 0; b < 6; ++b) {
        const at = key => Array.isArray(values[key]) ? values[key][b] : undefined
        if (at("eqBandEnabled") === false)
            continue
        const gain = Number(at("eqDb")) + (Array.isArray(dynamicDb) && isFinite(Number(dynamicDb[b])) ? Number(dynamicDb[b]) : 0)
        for (const s of bandSections(Number(at("eqType")), Number(at("eqHz")), gain, Number(at("eqQ")), Number(at("eqSlope")), rate))
            list.push(s)
    }
    return list
}

function responseDb(sections, hz, rate) {
    let sum = 0
    for (const s of sections) sum += 10 * Math.log10(Math.max(1e-20, magnitudeSquared(s, hz, rate)))
    return sum
}

// The band width shown for a band, in octaves.
function bandwidthOct(q, hz, rate) {
    const w = 2 * Math.PI * hz / rate
    return 2 / Math.LN2 * Math.asinh(1 / (2 * q)) * Math.sin(w) / w
}

// ---- Readings ----

function peakDb(value) {
    const list = Array.isArray(value) ? value : [value]
    let peak = 0
    for (const v of list) if (isFinite(Number(v))) peak = Math.max(peak, Math.abs(Number(v)))
    return peak <= 0.000001 ? "−∞" : (20 * Math.log10(peak)).toFixed(1)
}

// Entry index of a module in a bus's module meters.
function meterIndex(module) { return ({ denoise: 0, gate: 1, compressor: 3, deesser: 4, reverb: 5 })[module] }

// While a session graph runs the bus's own chain is not in what is played: the engine says so with
// "modulesMetered" false, and its zeros are no readings.
const kBusChainOutsideGraph = "会话路由运行中：此总线的处理未接入播放，无模块电平"
function busChainMetered(busMeter) { return !busMeter || busMeter.modulesMetered !== false }
// While a session graph runs, a bus's voice settings are played by the "voice" effect "voice-<bus>" on
// the microphone's send to the bus ("send-mic-<bus>"): the engine carries a bus's voice edits into
// that effect's parameters and into nothing else. Without the effect, or with it switched off, the
// bus's voice controls change nothing that is heard.
const kBusVoiceNotHeard = "会话路由运行中：麦克风到此总线的发送上没有启用的人声链，这些设置不会被听到"
const kBusChainInSend = "会话路由运行中：此总线的处理在麦克风发送的人声链中，无模块电平"
function busVoiceEffect(session, bus) {
    const sends = session && Array.isArray(session.sends) ? session.sends : []
    const send = sends.find(entry => entry && entry.id === "send-mic-" + bus)
    const effects = send && Array.isArray(send.effects) ? send.effects : []
    return effects.find(entry => entry && entry.id === "voice-" + bus && entry.type === "voice") || null
}
function busVoiceHeard(graphRuns, session, bus) {
    if (!graphRuns)
        return true
    const effect = busVoiceEffect(session, bus)
    return effect !== null && effect.enabled === true
}
function busVoiceReason(graphRuns, session, bus) { return busVoiceHeard(graphRuns, session, bus) ? "" : kBusVoiceNotHeard }
// `inSend`: the bus's voice settings play in its microphone send's voice effect (busVoiceHeard with a graph).
function busReadout(busMeter, module, inSend) {
    if (!busChainMetered(busMeter))
        return inSend === true ? kBusChainInSend : kBusChainOutsideGraph
    const modules = busMeter && Array.isArray(busMeter.modules) ? busMeter.modules : []
    const meter = modules[meterIndex(module)]
    if (!meter || !meter.input || !meter.output)
        return "等待实际模块电平"
    return "模块输入 " + peakDb(meter.input.peak) + "  →  输出 " + peakDb(meter.output.peak) + " dBFS"
}
function busReduction(busMeter, module) {
    if (!busChainMetered(busMeter))
        return ""
    const modules = busMeter && Array.isArray(busMeter.modules) ? busMeter.modules : []
    const meter = modules[meterIndex(module)]
    let value = meter && isFinite(Number(meter.gainReductionDb)) ? Number(meter.gainReductionDb) : NaN
    if (!isFinite(value) && busMeter) {
        const key = module === "gate" ? "gateReductionDb" : module === "deesser" ? "deessReductionDb" : "compressorReductionDb"
        value = Number(busMeter[key])
    }
    return isFinite(value) ? "GR " + value.toFixed(1) + " dB" : ""
}
// An instance's readout: the whole chain's input, then the module's levels where the engine's
// telemetry of the stage carries its module meters.
function instanceReadout(telemetry, module) {
    if (!telemetry || telemetry.available !== true)
        return "暂无当前实例实时电平"
    const whole = "整条兼容链输入 " + peakDb(telemetry.inputPeak) + " dBFS"
    const meter = Array.isArray(telemetry.modules) ? telemetry.modules[meterIndex(module)] : null
    if (!meter || !meter.input || !meter.output)
        return whole + "；模块电平未提供"
    return whole + "；模块输入 " + peakDb(meter.input.peak) + "  →  输出 " + peakDb(meter.output.peak) + " dBFS"
}
function instanceReduction(telemetry, module) {
    if (!telemetry || telemetry.available !== true || !Array.isArray(telemetry.modules))
        return ""
    return busReduction({ modules: telemetry.modules }, module)
}
