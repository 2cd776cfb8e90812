.pragma library

// The routing decisions of the node canvas's port drag, on plain session data so that they read as
// tables: which send an output port picks up, and what a release asks of the engine.

function enabledSend(send) { return send !== null && typeof send === "object" && send.enabled !== false }

function sendById(sends, id) {
    return id === "" ? null : (sends || []).find(send => send && send.id === id) || null
}

// The send a press on the mix's output port picks up, or null: the selected input's send to this
// mix, then the active (else hovered) send ending here, then the last enabled one in document order.
function pickUpSend(sends, mixId, selectedChannelId, activeId, hoveredId) {
    const ending = (sends || []).filter(send => enabledSend(send) && send.mixId === mixId)
    if (selectedChannelId !== "") {
        const selected = ending.find(send => send.channelId === selectedChannelId)
        if (selected)
            return selected
    }
    const focused = sendById(ending, activeId !== "" ? activeId : hoveredId)
    if (focused)
        return focused
    return ending.length > 0 ? ending[ending.length - 1] : null
}

// What a release asks for. `drag` is {sendId, channelId, mixId, atOutput}; `target` the id of the
// card in reach in the free end's column ("" for none); `blank` whether the release point is on the
// canvas background; `exists(kind, id)` tells whether a channel ("channel") or mix ("mix") is still
// there. Returns {kind: "none" | "remove" | "retarget" | "duplicate" | "add" | "enable", send,
// channelId, mixId}.
function dropRequest(sends, drag, target, blank, exists) {
    const none = { kind: "none" }
    const picked = drag.sendId !== "" ? sendById(sends, drag.sendId) : null
    if (drag.sendId !== "" && (picked === null || picked.channelId !== drag.channelId || picked.mixId !== drag.mixId))
        return none
    if (target === "")
        return picked !== null && blank ? { kind: "remove", send: picked } : none
    const channelId = drag.atOutput ? drag.channelId : target
    const mixId = drag.atOutput ? target : drag.mixId
    if (!exists("channel", channelId) || !exists("mix", mixId))
        return none
    const pairSend = (sends || []).find(send => send && send.channelId === channelId && send.mixId === mixId) || null
    if (picked !== null) {
        if (channelId === picked.channelId && mixId === picked.mixId)
            return none
        if (pairSend !== null)
            return { kind: "duplicate", send: picked, channelId: channelId, mixId: mixId }
        return { kind: "retarget", send: picked, channelId: channelId, mixId: mixId }
    }
    if (pairSend === null)
        return { kind: "add", channelId: channelId, mixId: mixId }
    if (pairSend.enabled === false)
        return { kind: "enable", send: pairSend, channelId: channelId, mixId: mixId }
    return none
}

// The send whose mix colours an input port, or null when the channel has no enabled send to an
// existing mix: the send to the selected output, the active (else hovered) send from this channel,
// else the channel's last send in document order.
function portSend(sends, channelId, mixExists, selectedMixId, activeId, hoveredId) {
    const own = (sends || []).filter(send => enabledSend(send) && send.channelId === channelId && mixExists(send.mixId))
    if (own.length === 0)
        return null
    if (selectedMixId !== "") {
        const selected = own.find(send => send.mixId === selectedMixId)
        if (selected)
            return selected
    }
    const focused = sendById(own, activeId !== "" ? activeId : hoveredId)
    return focused || own[own.length - 1]
}

// Pending mutes of this view: send id -> {requestId, muted, commitRevision}. A mark lives only while
// its request is in flight: an answer that refuses it drops it, and so does the first state push at
// or past the revision its acknowledgement committed.
function acknowledgeMute(pending, requestId, ok, revision) {
    const next = {}
    for (const id in pending) {
        const mark = pending[id]
        if (Number(mark.requestId) !== Number(requestId)) {
            next[id] = mark
            continue
        }
        if (ok && Number.isFinite(Number(revision)) && revision !== null && revision !== undefined)
            next[id] = { requestId: mark.requestId, muted: mark.muted, commitRevision: Number(revision) }
    }
    return next
}
function settleMutes(pending, sessionRevision) {
    const next = {}
    for (const id in pending) {
        const mark = pending[id]
        if (!(mark.commitRevision >= 0 && Number(sessionRevision) >= mark.commitRevision))
            next[id] = mark
    }
    return next
}
