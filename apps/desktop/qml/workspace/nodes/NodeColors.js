.pragma library

// Connection colours of the node canvas: a ten-colour palette by the mix's place in the session
// document, unless the user saved a colour for the mix ("Workspace/nodeColors", mix id -> "#rrggbb").

var palette = ["#438bff", "#ff922b", "#39d353", "#f5d742", "#a371f7", "#ed65b1", "#ad8055", "#ff5555", "#25cbd3", "#b4bbc7"]
var pattern = /^#[0-9a-fA-F]{6}$/

function validColor(text) { return typeof text === "string" && pattern.test(text) }

// The saved colours; unparsable text or anything but an object counts as none.
function parsed(saved) {
    try {
        const value = JSON.parse(saved)
        return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {}
    } catch (error) {
        return {}
    }
}

// `documentMixes` in session document order, not card order.
function colorFor(saved, documentMixes, mixId) {
    const chosen = parsed(saved)[mixId]
    if (validColor(chosen))
        return chosen
    const index = (documentMixes || []).findIndex(mix => mix && mix.id === mixId)
    return palette[Math.max(0, index) % palette.length]
}

// The saved text with the mix's colour set.
function stored(saved, mixId, color) {
    const next = Object.assign({}, parsed(saved))
    next[mixId] = String(color)
    return JSON.stringify(next)
}
