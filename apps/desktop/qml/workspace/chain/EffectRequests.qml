import QtQuick
import "ChainRules.js" as Rules

// The bookkeeping of effect chain edits: one request in flight per chain owner (a channel, a send or
// a mix), each settled only by the engine's exact commit revision, a result that a later change
// overwrote reported as such, and every move checked against a snapshot of the chain and of the
// routing it belongs to.
QtObject {
    id: tracker

    property var routing: null
    readonly property var backend: routing ? routing.backend : null
    // The effect panel's state: its current owner, its duplicate check and its visible error.
    property var picker: null
    // Milliseconds and random numbers for new ids; tests hand in fixed ones.
    property var clock: function () { return Date.now() }
    property var random: function () { return Math.random() }

    property var effectRequests: ({})
    property var effectErrors: ({})
    property var pendingEffectAdd: null
    property int effectMoveEpoch: 0
    readonly property string effectMoveSources: moveSources(routing ? routing.session : null)
    onEffectMoveSourcesChanged: effectMoveEpoch += 1

    readonly property string notSent: "效果器请求未发送，请重试"
    readonly property string failed: "效果器操作失败，请重试"
    readonly property string unverifiable: "未收到可验证的会话版本，请核对当前状态后重试"
    readonly property string targetGone: "操作目标已删除，请重新选择效果器"
    readonly property string superseded: "操作结果已被后续更改取代，请核对当前状态后重试"
    readonly property string disconnected: "连接已中断，请重连后核对当前效果器"

    function moveSources(session) {
        const document = Rules.isObject(session) ? session : {}
        return JSON.stringify({
            channels: Rules.list(document.channels).filter(Rules.isObject).map(c => [c.id, Rules.list(c.sourceIds)]),
            sends: Rules.list(document.sends).filter(Rules.isObject).map(s => [s.id, s.channelId, s.mixId]),
            mixes: Rules.list(document.mixes).filter(Rules.isObject).map(m => m.id)
        })
    }
    function committedSession() {
        const document = routing ? routing.v("session", {}) : {}
        return Rules.isObject(document) ? document : {}
    }
    function currentRevision() {
        const revision = routing ? routing.v("sessionRevision", -1) : -1
        return typeof revision === "number" ? revision : -1
    }
    function stateCurrent() { return backend !== null && backend.connected === true && backend.stateReady === true }
    function mutationsEnabled() { return backend !== null && backend.audioMutationsEnabled === true }

    function effectOwner(type, id) {
        const document = committedSession()
        const owners = type === "channel" ? document.channels : type === "send" ? document.sends : document.mixes
        return Rules.list(owners).find(owner => Rules.isObject(owner) && String(owner.id) === String(id)) || null
    }
    function effectRequestKey(type, id) { return type + ":" + id }
    function effectMovePending(type, id) { return effectRequests[effectRequestKey(type, id)] !== undefined }
    function chainIds(owner) { return Rules.list(owner ? owner.effects : []).filter(Rules.isObject).map(effect => String(effect.id)) }
    function effectMoveContext(type, id) {
        const owner = type === "channel" || type === "send" || type === "mix" ? effectOwner(type, id) : null
        if (!owner)
            return ""
        if (type === "channel")
            return JSON.stringify([type, owner.id, Rules.list(owner.sourceIds)])
        if (type === "send") {
            const channel = effectOwner("channel", owner.channelId)
            return JSON.stringify([type, owner.id, owner.channelId, owner.mixId, Rules.list(channel ? channel.sourceIds : [])])
        }
        return JSON.stringify([type, owner.id])
    }
    function effectMoveSnapshot(type, id) {
        return { ownerType: type, ownerId: id, ids: chainIds(effectOwner(type, id)), context: effectMoveContext(type, id),
                 epoch: effectMoveEpoch }
    }
    function nextEffectId() {
        return "fx-" + Math.floor(clock()).toString(36) + random().toString(36).substring(2, 10)
    }

    function setJobs(next) { effectRequests = next }
    function withJob(key, job) {
        const next = Object.assign({}, effectRequests)
        if (job)
            next[key] = job
        else
            delete next[key]
        setJobs(next)
    }
    function setEffectError(type, id, message) {
        const next = Object.assign({}, effectErrors)
        next[effectRequestKey(type, id)] = message
        effectErrors = next
        if (picker && picker.ownerType === type && picker.ownerId === id)
            picker.actionError = message
    }
    function effectError(type, id) { return Rules.text(effectErrors[effectRequestKey(type, id)]) }
    function isCurrent(job) { return effectRequests[job.key] === job }

    function submitEffectRequest(kind, type, ownerId, effectId, args, expected) {
        const key = effectRequestKey(type, ownerId)
        if (!mutationsEnabled() || !stateCurrent() || !effectOwner(type, ownerId) || effectRequests[key] !== undefined)
            return 0
        const job = { key: key, kind: kind, ownerType: type, ownerId: ownerId, effectId: effectId, expected: expected || {},
                      epoch: effectMoveEpoch, sentRevision: currentRevision(), requestId: 0, submitting: true, early: [],
                      accepted: false, commitRevision: -1 }
        withJob(key, job)
        if (kind === "add")
            pendingEffectAdd = job
        setEffectError(type, ownerId, "")
        const id = backend.command("sessionEdit", args)
        if (!isCurrent(job) || !stateCurrent())
            return 0
        job.submitting = false
        job.requestId = id
        if (!id) {
            releaseEffectRequest(job, Rules.text(backend.error) || notSent)
            return 0
        }
        const early = job.early.find(ack => String(ack.id) === String(id))
        if (early)
            finishEffectRequest(job, early.ok, early.error, early.result)
        return id
    }
    function effectRequestFinished(id, op, ok, error, result) {
        if (op !== "sessionEdit")
            return
        for (const key in effectRequests) {
            const job = effectRequests[key]
            if (job.submitting)
                job.early.push({ id: id, ok: ok, error: error, result: result })
            else if (String(job.requestId) === String(id))
                finishEffectRequest(job, ok, error, result)
        }
    }
    function finishEffectRequest(job, ok, error, result) {
        if (!isCurrent(job))
            return
        if (!ok) {
            releaseEffectRequest(job, Rules.text(error) || failed)
            return
        }
        const revision = Rules.isObject(result) ? result.sessionRevision : undefined
        if (typeof revision !== "number" || !Number.isInteger(revision) || revision < job.sentRevision) {
            releaseEffectRequest(job, unverifiable)
            return
        }
        const accepted = Object.assign({}, job, { accepted: true, commitRevision: revision })
        replaceJob(job, accepted)
        reconcileEffectRequests()
    }
    function replaceJob(job, next) {
        withJob(job.key, next)
        if (pendingEffectAdd === job)
            pendingEffectAdd = next
    }
    function reconcileEffectRequests() {
        if (!stateCurrent())
            return
        const revision = currentRevision()
        for (const key in effectRequests) {
            const job = effectRequests[key]
            const owner = effectOwner(job.ownerType, job.ownerId)
            if (!owner || ((job.kind === "update" || job.kind === "move") && chainIds(owner).indexOf(String(job.effectId)) < 0)) {
                releaseEffectRequest(job, targetGone)
                continue
            }
            if (!job.accepted || !Number.isFinite(revision) || revision < job.commitRevision)
                continue
            releaseEffectRequest(job, effectRequestConfirmed(job, owner) ? "" : superseded)
        }
    }
    function effectRequestConfirmed(job, owner) {
        const ids = chainIds(owner)
        const id = String(job.effectId)
        if (job.kind === "add")
            return ids.indexOf(id) >= 0
        if (job.kind === "remove")
            return ids.indexOf(id) < 0
        if (job.kind === "update") {
            const effect = Rules.list(owner.effects).find(entry => Rules.isObject(entry) && String(entry.id) === id)
            return effect !== undefined && effect.enabled === job.expected.enabled
        }
        return JSON.stringify(ids) === JSON.stringify(Rules.list(job.expected.ids).map(String))
    }
    function retireEffectRequests() {
        effectMoveEpoch += 1
        for (const key in effectRequests)
            releaseEffectRequest(effectRequests[key], disconnected)
        pendingEffectAdd = null
    }
    function releaseEffectRequest(job, message) {
        if (!isCurrent(job))
            return
        withJob(job.key, null)
        if (pendingEffectAdd === job)
            pendingEffectAdd = null
        if (message)
            setEffectError(job.ownerType, job.ownerId, message)
    }

    function addProcessor(type, parameters, index) {
        const ownerType = picker ? picker.ownerType : ""
        const ownerId = picker ? picker.ownerId : ""
        if (!mutationsEnabled() || pendingEffectAdd !== null || ownerId === "" || effectMovePending(ownerType, ownerId))
            return ""
        const id = nextEffectId()
        const item = { id: id, type: type }
        if (parameters !== undefined && parameters !== null)
            item.parameters = parameters
        const args = { action: "effect.add", ownerType: ownerType, ownerId: ownerId, item: item }
        if (index !== undefined && index !== null)
            args.index = index
        return submitEffectRequest("add", ownerType, ownerId, id, args, parameters || {}) ? id : ""
    }
    function duplicateProcessor(ownerType, ownerId, effectId) {
        const owner = effectOwner(ownerType, ownerId)
        if (!owner || !picker || !picker.canDuplicate(owner, effectId))
            return ""
        const copy = nextEffectId()
        return submitEffectRequest("add", ownerType, ownerId, copy, { action: "effect.duplicate", ownerType: ownerType,
                                                                       ownerId: ownerId, id: effectId, newId: copy }, {}) ? copy : ""
    }
    function moveChannelEffect(type, ownerId, effectId, targetId, snapshot) {
        if (type !== "channel" && type !== "send" && type !== "mix")
            return 0
        const owner = effectOwner(type, ownerId)
        if (!owner || !Rules.isObject(snapshot) || snapshot.ownerType !== type || String(snapshot.ownerId) !== String(ownerId)
            || snapshot.epoch !== effectMoveEpoch || snapshot.context !== effectMoveContext(type, ownerId)
            || effectMovePending(type, ownerId))
            return 0
        const ids = chainIds(owner)
        if (JSON.stringify(ids) !== JSON.stringify(Rules.list(snapshot.ids).map(String)))
            return 0
        const from = ids.indexOf(String(effectId))
        const to = ids.indexOf(String(targetId))
        if (from < 0 || to < 0 || from === to)
            return 0
        const expected = ids.slice()
        expected.splice(from, 1)
        expected.splice(to, 0, String(effectId))
        return submitEffectRequest("move", type, ownerId, effectId, { action: "effect.move", ownerType: type, ownerId: ownerId,
                                                                       id: effectId, index: to }, { ids: expected })
    }

    // Reconciled on the next turn after the committed session changes; retired when the connection
    // changes or the state stops being current.
    property string seenGeneration: ""
    property bool wasCurrent: false
    function watchConnection() {
        const generation = backend ? String(backend.connectionGeneration) : ""
        const current = stateCurrent()
        const retire = (generation !== seenGeneration && seenGeneration !== "") || (wasCurrent && !current)
        seenGeneration = generation
        wasCurrent = current
        if (retire)
            retireEffectRequests()
    }
    readonly property Connections engineWatch: Connections {
        target: tracker.backend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) { tracker.effectRequestFinished(id, op, ok, error, result) }
        function onStateChanged() {
            tracker.watchConnection()
            Qt.callLater(tracker.reconcileEffectRequests)
        }
        function onStateReadyChanged() { tracker.watchConnection() }
        function onConnectedChanged() { tracker.watchConnection() }
        function onConnectionGenerationChanged() { tracker.watchConnection() }
    }
    Component.onCompleted: watchConnection()
}
