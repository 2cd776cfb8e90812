.pragma library

// The equaliser pages' edits, from the stored band arrays alone: a node move and a filter type
// change, each as the patch to send or null when nothing is to be sent.

const gainTypes = [0, 1, 2]

function hasGain(type) { return gainTypes.indexOf(Number(type)) >= 0 }

function banded(list, count) { return Array.isArray(list) && list.length === count }

// A node moved to (`hz`, `db`): the whole `eqHz` array when the rounded frequency differs from
// `previousHz`, the whole `eqDb` array when a gain type's rounded gain differs from `previousDb`
// (the stored values when no previous ones are given); both arrays go in one patch. Arrays of
// another length than the band count are never touched.
function nodePatch(stored, bandCount, maximumHz, band, hz, db, previousHz, previousDb) {
    if (!(band >= 0 && band < bandCount) || !isFinite(hz) || !isFinite(db))
        return null
    if (!banded(stored.eqHz, bandCount) || !banded(stored.eqDb, bandCount))
        return null
    const patch = {}
    const nextHz = Math.round(Math.min(maximumHz, Math.max(20, hz)))
    const lastHz = typeof previousHz === "number" && isFinite(previousHz) ? previousHz : stored.eqHz[band]
    if (nextHz !== lastHz) {
        const list = stored.eqHz.slice()
        list[band] = nextHz
        patch.eqHz = list
    }
    const type = banded(stored.eqType, bandCount) ? stored.eqType[band] : 0
    if (hasGain(type)) {
        const nextDb = Math.round(Math.min(18, Math.max(-18, db)) * 10) / 10
        const lastDb = typeof previousDb === "number" && isFinite(previousDb) ? previousDb : stored.eqDb[band]
        if (nextDb !== lastDb) {
            const list = stored.eqDb.slice()
            list[band] = nextDb
            patch.eqDb = list
        }
    }
    return Object.keys(patch).length > 0 ? patch : null
}

const dynamicOffNotice = "低切、高切与陷波不支持动态处理，已仅关闭本段动态。"
const dynamicLockedNotice = "动态处理已锁定；请先解锁，再切换低切、高切或陷波。"

// A band's filter type changed to `type`: {patch, notice}, with patch null when nothing is sent.
// A cut or notch type switches off the band's dynamic processing in the same patch, unless the
// user locked it, which refuses the change.
function typePatch(stored, bandCount, band, type, lockedIds, handlesDynamics) {
    if (!Number.isInteger(type) || type < 0 || type > 5 || !(band >= 0 && band < bandCount))
        return { patch: null, notice: "" }
    if (!banded(stored.eqType, bandCount) || Number(stored.eqType[band]) === type)
        return { patch: null, notice: "" }
    const types = stored.eqType.slice()
    types[band] = type
    const patch = { eqType: types }
    const dynamic = handlesDynamics && banded(stored.eqDynamic, bandCount) && stored.eqDynamic[band] === true
    if (type >= 3 && dynamic) {
        if (Array.isArray(lockedIds) && lockedIds.indexOf("eqDynamic") >= 0)
            return { patch: null, notice: dynamicLockedNotice }
        const flags = stored.eqDynamic.slice()
        flags[band] = false
        patch.eqDynamic = flags
        return { patch: patch, notice: dynamicOffNotice }
    }
    return { patch: patch, notice: "" }
}
