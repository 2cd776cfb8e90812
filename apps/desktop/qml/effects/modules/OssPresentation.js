.pragma library

// How a module parameter is shown: the module's raw value (linear gain, ratio, plain number) in
// the units its descriptor names, and a shown value written back as the raw value.

function descriptorOf(catalog, id) {
    const all = catalog && catalog.parameters ? catalog.parameters : null
    const d = all && id !== "" ? all[id] : null
    return d && typeof d === "object" ? d : null
}

// 20 for amplitude gains, 10 for power gains, 0 for everything shown without decibels.
function decibelFactor(d) {
    if (!d) return 0
    return d.conversion === "amplitude-db" ? 20 : d.conversion === "power-db" ? 10 : 0
}

function scaleOf(d) { return d && d.conversion === "percent-ratio" ? 100 : 1 }

function number(value, fallback) { return typeof value === "number" && isFinite(value) ? value : fallback }

function shown(d, raw) {
    const factor = decibelFactor(d)
    const value = typeof raw === "boolean" ? (raw ? 1 : 0) : Number(raw)
    if (!isFinite(value)) return NaN
    return factor > 0 ? factor * Math.log10(Math.max(0.0001, value)) : value * scaleOf(d)
}

function minimum(d) {
    const factor = decibelFactor(d)
    return factor > 0 ? factor * Math.log10(Math.max(0.0001, number(d.min, 0))) : number(d.min, 0) * scaleOf(d)
}

function maximum(d) {
    const factor = decibelFactor(d)
    return factor > 0 ? factor * Math.log10(Math.max(0.0001, number(d.max, 1))) : number(d.max, 1) * scaleOf(d)
}

function step(d) {
    if (decibelFactor(d) > 0) return 0.1
    if (d.type === "integer") return 1
    return Math.max(0.001, number(d.step, 0.01) * scaleOf(d))
}

// "toggle", "select" or "knob".
function control(d) {
    if (!d) return ""
    if (d.type === "boolean") return "toggle"
    if (Array.isArray(d.items) && d.items.length > 0) return "select"
    return "knob"
}

function logarithmic(d) { return decibelFactor(d) === 0 && d.logarithmic === true && minimum(d) > 0 }

function unit(d) { return d && typeof d.displayUnit === "string" ? d.displayUnit : "" }

function caption(d, id) { return d && typeof d.name === "string" && d.name !== "" ? d.name : id }

function decimals(d, value) {
    const u = unit(d)
    if (d.type === "integer" || u === "%" || (u === "Hz" && Math.abs(value) >= 100)) return 0
    if (decibelFactor(d) > 0) return 1
    const size = Math.abs(value)
    return size >= 100 ? 0 : size >= 10 ? 1 : 2
}

// The raw value for a shown one, clamped to the shown range; a gain whose `min` is 0 turned fully
// down writes 0 itself, not the smallest gain the decibel scale reaches.
function raw(d, value) {
    const low = minimum(d), high = maximum(d)
    const clamped = Math.min(high, Math.max(low, value))
    const factor = decibelFactor(d)
    let result
    if (factor > 0)
        result = d.min === 0 && clamped <= low ? 0 : Math.pow(10, clamped / factor)
    else
        result = clamped / scaleOf(d)
    return d.type === "integer" ? Math.round(result) : result
}

// The records a select lists, their ids the raw values (item index plus `min`).
function records(d) {
    const offset = number(d.min, 0)
    return (Array.isArray(d.items) ? d.items : []).map((name, index) => ({ id: index + offset, name: String(name) }))
}
