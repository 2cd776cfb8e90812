.pragma library

// The user's card order of channels and mixes: a view preference kept as a JSON array of ids. The
// session's own order never changes; listed ids come first, the rest follow in document order.

function parsedIds(saved) {
    try {
        const parsed = JSON.parse(saved)
        return Array.isArray(parsed) ? parsed : null
    } catch (error) {
        return null
    }
}

function ordered(items, saved) {
    const list = Array.isArray(items) ? items : []
    const ids = parsedIds(saved)
    if (ids === null)
        return list.slice()
    const rank = {}
    let listed = 0
    for (const id of ids) {
        if (typeof id === "string" && !Object.prototype.hasOwnProperty.call(rank, id))
            rank[id] = listed++
    }
    const keyed = list.map((item, index) => {
        const id = item && typeof item.id === "string" ? item.id : ""
        return { item: item, rank: Object.prototype.hasOwnProperty.call(rank, id) ? rank[id] : listed + index }
    })
    keyed.sort((a, b) => a.rank - b.rank)
    return keyed.map(entry => entry.item)
}

// The complete order after moving one card onto another's place, as JSON.
function moved(items, fromId, toId) {
    const ids = (Array.isArray(items) ? items : []).map(item => item.id)
    const from = ids.indexOf(fromId)
    const to = ids.indexOf(toId)
    if (from >= 0 && to >= 0 && from !== to) {
        ids.splice(from, 1)
        ids.splice(to, 0, fromId)
    }
    return JSON.stringify(ids)
}
