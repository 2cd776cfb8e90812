.pragma library

// The icon of a pad: the supplied sounds have their own; every other sound gets one of four,
// picked by a hash of its stable key (or its id) so that it keeps its icon across restarts.
const builtinIcons = {
    applause: "laugh", laughter: "laughter", cheer: "cheer", surprise: "surprise", hehe: "hehe", wow: "wow",
    finished: "finished", despair: "despair", ouch: "ouch", mwah: "mwah", slap: "slap", shot: "shot"
}
const customIcons = ["wave", "music", "play", "sound"]

function iconName(item) {
    if (!item)
        item = {}
    if (item.builtin === true && Object.prototype.hasOwnProperty.call(builtinIcons, item.builtinKey))
        return "soundpad-" + builtinIcons[item.builtinKey]
    let identity = typeof item.stableKey === "string" ? item.stableKey : ""
    if (identity === "")
        identity = item.id === undefined || item.id === null || item.id === 0 ? "" : String(item.id)
    let hash = 0
    for (let i = 0; i < identity.length; ++i)
        hash = (Math.imul(hash, 31) + identity.charCodeAt(i)) >>> 0
    return "soundpad-custom-" + customIcons[hash % 4]
}
