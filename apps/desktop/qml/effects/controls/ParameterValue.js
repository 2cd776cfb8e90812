.pragma library

// The value model the parameter controls share: stored values in the effect's units, shown values
// in the control's units (decibels for linear gains, else the stored value times a scale).

function available(stored) {
    return stored !== null && stored !== undefined && typeof stored === "number" && isFinite(stored)
}

function toShown(stored, gainDecibels, scale) {
    return gainDecibels ? 20 * Math.log10(Math.max(0.00001, stored)) : stored * scale
}

function toStored(shown, gainDecibels, scale) {
    return gainDecibels ? Math.pow(10, shown / 20) : shown / scale
}

// The catalog's `min` or `max` of a parameter in shown units; `fallback` when the catalog has none.
function bound(editor, parameter, member, fallback, gainDecibels, scale) {
    const catalog = editor ? editor.catalog : null
    const descriptors = catalog && catalog.parameters ? catalog.parameters : null
    const descriptor = descriptors && parameter !== "" ? descriptors[parameter] : null
    const raw = descriptor ? descriptor[member] : undefined
    if (typeof raw !== "number" || !isFinite(raw))
        return fallback
    return toShown(raw, gainDecibels, scale)
}

// A shown value ready to send: clamped, and slopes kept to whole multiples of 12 dB/oct.
function prepared(shown, minimum, maximum, parameter) {
    let value = Math.min(maximum, Math.max(minimum, shown))
    if (parameter === "eqSlope")
        value = Math.round(value / 12) * 12
    return value
}

function decimals(step) {
    return Math.max(0, Math.min(3, Math.ceil(-Math.log10(step))))
}

function text(isAvailable, shown, step) {
    return isAvailable ? Number(shown).toFixed(decimals(step)) : "—"
}

// The stamp a knob or slider puts on its gestures.
function identity(editContext, parameter, arrayIndex) {
    return JSON.stringify([String(editContext), parameter, arrayIndex])
}

function objectName(prefix, parameter, arrayIndex) {
    return prefix + parameter + (arrayIndex >= 0 ? "_" + arrayIndex : "")
}
