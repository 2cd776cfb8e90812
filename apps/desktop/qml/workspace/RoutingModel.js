.pragma library

// Pure helpers of the routing workspace over the engine's session document: lookups, identities,
// route conflicts and status texts. Records are the document's own objects.

.import "DeviceCatalog.js" as Catalog

var maxMixes = 5
var deviceChannelsMarker = "#channels="
var effectsIdentity = "builtin:effects"
var ownProgramNames = ["zolv", "zolvengine"]

function byId(items, id) {
    return Catalog.list(items).find(item => Catalog.isObject(item) && item.id === id) || null
}

// The identity of a device source: its endpoint and zero-based channel pair.
function deviceSourceIdentity(endpointId, left, right) {
    return endpointId + deviceChannelsMarker + left + "," + right
}

// {endpointId, left, right} of a device-source identity, or null.
function parseDeviceSourceIdentity(identity) {
    const text = Catalog.text(identity)
    const at = text.lastIndexOf(deviceChannelsMarker)
    if (at <= 0)
        return null
    const pair = /^(\d+),(\d+)$/.exec(text.slice(at + deviceChannelsMarker.length))
    return pair ? { endpointId: text.slice(0, at), left: Number(pair[1]), right: Number(pair[2]) } : null
}

// The shared suffix of a new source and its channel: the time in base 36 and up to six random
// base-36 digits.
function newSuffix(nowMs, random) {
    const digits = random.toString(36)
    const point = digits.indexOf(".")
    return nowMs.toString(36) + (point >= 0 ? digits.slice(point + 1, point + 7) : "")
}

function nextMixId(icon, mixes, suffix) {
    const fixed = icon === "broadcast" ? "mix-live" : icon === "capture" ? "mix-capture" : icon === "headphones" ? "mix-monitor" : ""
    if (fixed !== "" && !byId(mixes, fixed))
        return fixed
    return "mix-" + suffix
}

function mixIcon(mix) {
    if (!Catalog.isObject(mix))
        return ""
    const icon = Catalog.text(mix.icon)
    if (icon !== "output")
        return icon
    return mix.id === "mix-monitor" ? "headphones" : mix.id === "mix-capture" ? "capture" : mix.id === "mix-live" ? "broadcast" : "speaker"
}

function findSend(sends, channelId, mixId) {
    return Catalog.list(sends).find(send => Catalog.isObject(send) && send.channelId === channelId && send.mixId === mixId) || null
}

function sourceOwners(channels, sourceId) {
    return Catalog.list(channels).filter(channel => Catalog.isObject(channel) && Catalog.list(channel.sourceIds).indexOf(sourceId) >= 0)
}

// The reason a send from `channel` into `mix` would count a source twice in that mix, else "".
function routeConflict(session, channel, mix, displayName) {
    if (!Catalog.isObject(channel) || !Catalog.isObject(mix))
        return ""
    const own = Catalog.list(channel.sourceIds)
    for (const send of Catalog.list(session.sends)) {
        if (!Catalog.isObject(send) || send.mixId !== mix.id || send.enabled === false || send.channelId === channel.id)
            continue
        const other = byId(session.channels, send.channelId)
        if (!other)
            continue
        const shared = Catalog.list(other.sourceIds).find(id => own.indexOf(id) >= 0)
        if (shared === undefined)
            continue
        const source = byId(session.sources, shared)
        const sourceName = source && Catalog.text(source.name) !== "" ? source.name : "此音源"
        return sourceName + "已通过“" + displayName(other) + "”连接到“" + (Catalog.text(mix.name) || mix.id)
            + "”。请先移除重复音源或删除原路由，再连接此通道。"
    }
    return ""
}

function outputBindings(bindings, mixId) {
    return Catalog.list(bindings).filter(binding => Catalog.isObject(binding) && binding.mixId === mixId)
}

function outputStatus(session, bindings, mixId, connected) {
    const own = outputBindings(bindings, mixId)
    if (own.length === 0)
        return "未绑定输出"
    if (!connected)
        return "输出离线"
    const online = own.filter(binding => binding.online === true).length
    const fed = Catalog.list(session.sends).some(send => Catalog.isObject(send) && send.mixId === mixId
                                                  && send.enabled !== false && send.muted !== true)
    return online + " / " + own.length + (online > 0 ? " 输出在线" : " 输出离线") + (fed ? "" : " · 无音源发送")
}

// The first confirmed input binding of another source on the endpoint sharing a channel, or null.
function inputOverlap(bindings, endpointId, left, right, sourceId) {
    return Catalog.list(bindings).find(binding => Catalog.isObject(binding) && binding.sourceId !== sourceId
                                       && binding.endpointId === endpointId
                                       && (binding.left === left || binding.left === right
                                           || binding.right === left || binding.right === right)) || null
}

function isOwnProgram(name) {
    const plain = Catalog.text(name).toLowerCase().replace(/\.exe$/, "")
    return ownProgramNames.indexOf(plain) >= 0
}

function channelHasEnabledEffects(session, channel) {
    const enabled = effects => Catalog.list(effects).some(effect => Catalog.isObject(effect) && effect.enabled !== false)
    if (!Catalog.isObject(channel))
        return false
    return enabled(channel.effects)
        || Catalog.list(session.sends).some(send => Catalog.isObject(send) && send.channelId === channel.id && enabled(send.effects))
}

// Per side the larger of two [L, R] pairs.
function louder(a, b) {
    return [Math.max(Number(a[0]) || 0, Number(b[0]) || 0), Math.max(Number(a[1]) || 0, Number(b[1]) || 0)]
}

function twoValues(value) {
    return Array.isArray(value) && value.length === 2
}
