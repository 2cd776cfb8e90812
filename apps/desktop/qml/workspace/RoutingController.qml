import QtQuick
import "DeviceCatalog.js" as Catalog
import "RoutingModel.js" as Model
import "CardOrder.js" as CardOrder
import "ApplicationChoices.js" as Choices

// The editing side of the routing workspace: sources, channels, sends, mixes and their output
// bindings, each change a command whose outcome the engine's next state push shows. It keeps the
// request state the editing dialogs follow: one staged source request at a time, the pending mix,
// binding and removal requests, and the subject of the replace confirmation.
QtObject {
    id: routing

    // The audio start controller: state access, device lists, the workspace error line.
    property var controller: null
    readonly property var backend: controller ? controller.backend : null
    // The "Workspace" preferences: channelCardOrder, mixCardOrder, hiddenMixFaders.
    property var preferences: null
    // Milliseconds and random numbers for new ids; tests hand in fixed ones.
    property var clock: function () { return Date.now() }
    property var random: function () { return Math.random() }

    // Document views, rebuilt only when their text changes so that meter pushes keep drag state.
    property var session: ({})
    property var sources: []
    property var channels: []
    property var mixes: []
    property string documentSignature: ""

    // The staged source request and the last source message.
    property var pendingSource: null
    property string sourceNotice: ""
    readonly property bool sourceRequestPending: pendingSource !== null
    // The source picker's and the input mapping dialog's target channel.
    property string pickerTargetChannelId: ""

    // The output-group dialog's draft {mixId ("" new), name, icon, endpointId, pair}.
    property var mixDraft: null
    property var pendingMixRequest: null
    property string pendingNewMixId: ""
    property var pendingNewMixBinding: null
    property bool pendingNewMixReplace: false
    property bool closeAfterBinding: false
    property var pendingMixRemoval: null
    property var pendingBindingRequest: null
    // The replace confirmation's subject.
    property string bindingPurpose: "mix"
    property string bindingEndpoint: ""
    property int bindingLeft: 0
    property int bindingRight: 1
    property string bindingPreviousMix: ""

    // The input mapping dialog's binding or unbinding of an existing source.
    property var pendingInputRequest: null

    property var pendingChannelRemoval: null
    property string channelRemovalError: ""
    property string channelToDelete: ""

    signal sourceDialogsCloseRequested()
    signal sourcePickerCloseRequested()
    signal inputDialogCloseRequested()
    signal mixDialogCloseRequested()
    signal mixDialogSwitched(string mixId)
    signal replaceConfirmationRequested(var request)
    signal replaceConfirmationSettled()
    signal channelRemovalConfirmationRequested()
    signal channelRemovalSettled()
    signal mixRemovalSettled()

    function v(path, fallback) { return controller ? controller.v(path, fallback) : fallback }
    function edit(action, args) { return controller.edit(action, args) }
    function mutationsEnabled() { return backend !== null && backend.audioMutationsEnabled === true }

    // ---- Document views ----

    // A push converts and compares the session only when the session changed with it (the Backend
    // counts each member's changes before the push reaches QML); a stand-in without the count
    // refreshes on every push.
    property real seenSessionChanges: -1
    onBackendChanged: seenSessionChanges = -1
    function statePushed() {
        const changes = backend && typeof backend.stateMemberChanges === "function" ? Number(backend.stateMemberChanges("session")) : -1
        if (changes >= 0 && changes === seenSessionChanges)
            return
        seenSessionChanges = changes
        refreshDocument()
    }
    function refreshDocument() {
        const current = v("session", {})
        const document = Catalog.isObject(current) ? current : {}
        const channelOrder = preferences ? preferences.channelCardOrder : "[]"
        const mixOrder = preferences ? preferences.mixCardOrder : "[]"
        const signature = JSON.stringify([document, channelOrder, mixOrder])
        if (signature === documentSignature)
            return
        documentSignature = signature
        session = document
        sources = Catalog.list(document.sources)
        channels = CardOrder.ordered(Catalog.list(document.channels), channelOrder)
        mixes = CardOrder.ordered(Catalog.list(document.mixes), mixOrder)
    }
    function saveCardOrder(output, fromId, toId) {
        if (output)
            preferences.mixCardOrder = CardOrder.moved(mixes, fromId, toId)
        else
            preferences.channelCardOrder = CardOrder.moved(channels, fromId, toId)
        refreshDocument()
    }
    function hiddenMixFaders() {
        const ids = preferences ? CardOrder.parsedIds(preferences.hiddenMixFaders) : null
        return ids === null ? [] : ids
    }
    function alwaysShowMixFaders(id) { return hiddenMixFaders().indexOf(id) < 0 }
    function setMixFadersVisible(id, visible) {
        const ids = hiddenMixFaders().filter(other => other !== id)
        if (!visible)
            ids.push(id)
        preferences.hiddenMixFaders = JSON.stringify(ids)
    }

    function sourceById(id) { return Model.byId(sources, id) }
    function channelById(id) { return Model.byId(Catalog.list(session.channels), id) }
    function mixById(id) { return Model.byId(Catalog.list(session.mixes), id) }
    function findSend(channelId, mixId) { return Model.findSend(session.sends, channelId, mixId) }
    function sourceOwners(sourceId) { return Model.sourceOwners(session.channels, sourceId) }
    function channelApplications(channel) {
        return Catalog.list(channel ? channel.sourceIds : []).map(id => sourceById(id))
            .filter(source => source && source.kind === "application" && Catalog.text(source.identity) !== "")
    }
    // A channel whose sources are all the sound library shows the music glyph.
    function channelOnlyEffects(channel) {
        const ids = Catalog.isObject(channel) ? Catalog.list(channel.sourceIds) : []
        return ids.length > 0 && ids.every(id => {
            const source = sourceById(id)
            return source !== null && source.kind === "effects"
        })
    }
    function outputBindings(mixId) { return Model.outputBindings(controller.confirmedOutputBindings, mixId) }
    function mixIcon(mix) { return Model.mixIcon(mix) }
    // The application presentations kept by the window's timer; a fresh metadata call stands in
    // for an identity they do not (yet) present.
    property var presentations: null
    function applicationDisplayName(identity, fallback) {
        if (Catalog.text(identity) === "")
            return fallback
        let record = presentations ? presentations.applicationPresentation(identity) : null
        if (!record || record.available !== true)
            record = backend && typeof backend.applicationMetadata === "function" ? backend.applicationMetadata(identity) : null
        return record && record.available === true && Catalog.text(record.name) !== "" ? record.name : fallback
    }
    function channelDisplayName(channel) {
        if (!Catalog.isObject(channel))
            return ""
        const ids = Catalog.list(channel.sourceIds)
        const only = ids.length === 1 ? sourceById(ids[0]) : null
        if (only && only.kind === "application" && only.name === channel.name)
            return applicationDisplayName(only.identity, channel.name)
        return Catalog.text(channel.name)
    }
    function channelHasEnabledEffects(channel) { return Model.channelHasEnabledEffects(session, channel) }

    // ---- Meters and status ----

    function metersLive() {
        return controller !== null && controller.currentStateReady && !controller.effectiveSilent && controller.running
    }
    function peaks(kind, id) {
        const peak = metersLive() ? v("sessionMeters." + kind + "." + id + ".peak", [0, 0]) : [0, 0]
        return Model.twoValues(peak) ? peak : [0, 0]
    }
    function rms(kind, id) {
        return metersLive() ? v("sessionMeters." + kind + "." + id + ".rms", null) : [0, 0]
    }
    function channelOnline(channel) {
        return metersLive() && Catalog.list(channel.sourceIds).some(id => v("sessionMeters.sources." + id + ".online", false) === true)
    }
    function channelInputPeaks(channel) {
        if (!channelOnline(channel))
            return [0, 0]
        const meter = v("sessionMeters.channels." + channel.id, null)
        const meterPeak = Catalog.isObject(meter) && meter.available === true && Model.twoValues(meter.peak) ? meter.peak : null
        if (meterPeak && (meterPeak[0] > 0 || meterPeak[1] > 0))
            return meterPeak
        let counted = null
        for (const id of Catalog.list(channel.sourceIds)) {
            const source = v("sessionMeters.sources." + id, null)
            if (Catalog.isObject(source) && source.online === true && Model.twoValues(source.peak))
                counted = counted ? Model.louder(counted, source.peak) : [Number(source.peak[0]), Number(source.peak[1])]
        }
        return counted || meterPeak || [0, 0]
    }
    function channelInputRms(channel) { return channelOnline(channel) ? rms("channels", channel.id) : [0, 0] }
    function outputStatus(mixId) {
        return Model.outputStatus(session, controller.confirmedOutputBindings, mixId, backend !== null && backend.connected === true)
    }

    // ---- Sends ----

    function routeConflict(channel, mix) {
        return Model.routeConflict(session, channel, mix, other => channelDisplayName(other))
    }
    // Adds or changes the channel's send into the mix; refuses, before sending, a send that would
    // count one source twice in the mix.
    function updateSend(channel, mix, patch) {
        const send = findSend(channel.id, mix.id)
        const enabling = patch.enabled !== false && (!send || send.enabled === false)
        if (enabling) {
            const conflict = routeConflict(channel, mix)
            if (conflict !== "") {
                controller.deviceError = conflict
                return false
            }
        }
        controller.deviceError = ""
        if (send)
            return edit("send.update", { id: send.id, patch: patch })
        return edit("send.add", { item: Object.assign({ channelId: channel.id, mixId: mix.id, enabled: true, muted: false }, patch) })
    }
    function removeSend(send) { return edit("send.remove", { id: send.id }) }

    // ---- The staged source request ----

    function newSuffix() { return Model.newSuffix(Number(clock()), Number(random())) }
    function nextMixId(icon) { return Model.nextMixId(icon, session.mixes, newSuffix()) }

    function trackSourceRequest(request) {
        pendingSource = request
        if (!(request.requestId > 0))
            finishSource(false, backend.error)
    }
    function finishSource(ok, error) {
        const request = pendingSource
        pendingSource = null
        if (!ok) {
            sourceNotice = Catalog.text(error) || "未能添加音源"
            return
        }
        if (!request.keepOpen)
            sourceDialogsCloseRequested()
    }
    // Runs for every acknowledgement before the other handlers, so that a stage's follow-up is
    // sent, and its id kept, before any later answer arrives.
    function sourceCommandFinished(id, ok, error) {
        const request = pendingSource
        if (!request || Number(id) !== Number(request.requestId))
            return
        if (!ok) {
            if (request.stage === "capture" && request.targetChannelId === "")
                edit("channel.remove", { id: request.channelId })
            if (request.stage === "capture" || request.stage === "channel")
                edit("source.remove", { id: request.sourceId })
            finishSource(false, error)
            return
        }
        if (request.stage === "source") {
            const next = Object.assign({}, request, { stage: "channel" })
            if (request.targetChannelId !== "") {
                const target = channelById(request.targetChannelId)
                if (!target) {
                    edit("source.remove", { id: request.sourceId })
                    pendingSource = null
                    sourceNotice = "目标通道已不存在"
                    return
                }
                next.requestId = edit("channel.update", { id: target.id,
                                                          patch: { sourceIds: Catalog.list(target.sourceIds).concat([request.sourceId]) } })
            } else {
                next.requestId = edit("channel.add", { item: { id: request.channelId, name: request.name,
                                                               icon: request.icon, sourceIds: [request.sourceId] } })
            }
            trackSourceRequest(next)
            return
        }
        if (request.stage === "channel") {
            if (request.operation === "") {
                pendingSource = null
                sourceDialogsCloseRequested()
                return
            }
            const args = Object.assign({ sourceId: request.sourceId }, request.parameters || {})
            trackSourceRequest(Object.assign({}, request, { stage: "capture", requestId: backend.command(request.operation, args) }))
            return
        }
        finishSource(true, "")
    }

    function addBoundSource(name, kind, identity, microphone, icon, operation, parameters, targetChannelId, keepOpen) {
        if (Catalog.text(identity) === "" || pendingSource !== null)
            return 0
        sourceNotice = ""
        const suffix = newSuffix()
        const sourceId = "source-" + suffix
        const requestId = edit("source.add", { item: { id: sourceId, name: name, kind: kind, identity: identity, microphone: microphone } })
        trackSourceRequest({ requestId: requestId, stage: "source", sourceId: sourceId, channelId: "channel-" + suffix,
                             targetChannelId: targetChannelId || "", keepOpen: keepOpen === true, name: name, kind: kind,
                             icon: icon, operation: operation || "", parameters: parameters || {} })
        return requestId
    }
    function trackSingleStage(stage, requestId, keepOpen) {
        trackSourceRequest({ requestId: requestId, stage: stage, sourceId: "", channelId: "", targetChannelId: "",
                             keepOpen: keepOpen === true, name: "", kind: "", icon: "", operation: "", parameters: {} })
        return requestId
    }

    readonly property bool applicationCaptureUnsupported:
        (backend && backend.externalSources && backend.externalSources.processSupported === false)
        || v("sessionCapabilities.applicationCaptureMode", "") === "unavailable"

    // ---- Application choices of the source picker ----

    // The engine's running applications that play sound, without this program and its engine.
    readonly property var externalProcesses: Catalog.list(backend && backend.externalSources ? backend.externalSources.processes : [])
        .filter(row => Catalog.isObject(row) && row.audioSession === true && row.activeSession === true && !Model.isOwnProgram(row.name))
    function applicationChoiceName(row) { return Choices.choiceName(row) }
    function sourceApplicationChoices(query) {
        if (!backend)
            return []
        const text = Catalog.text(query).trim().toLowerCase()
        // Read so that a finished catalog scan evaluates the list again.
        const catalogRevision = backend.applicationCatalogRevision
        const installed = text !== "" && typeof backend.installedApplications === "function" ? backend.installedApplications(text) : []
        const processes = backend.externalSources ? backend.externalSources.processes : []
        return Choices.choices(processes, installed, text, applicationCaptureUnsupported)
    }
    function applicationAlreadyUsed(row) {
        const owned = sources.filter(source => source.kind === "application" && Catalog.text(source.identity) !== ""
                                     && sourceOwners(source.id).length > 0)
        return Choices.alreadyUsed(row, owned, backend && backend.externalSources ? backend.externalSources.processes : [])
    }

    function addApplication(row, targetChannelId, keepOpen) {
        if (pendingSource !== null)
            return 0
        const target = targetChannelId === undefined ? pickerTargetChannelId : Catalog.text(targetChannelId)
        if (applicationCaptureUnsupported || row.supported === false) {
            sourceNotice = Catalog.text(row.reason) || "当前系统不支持按应用采集，请选择设备输入。"
            return 0
        }
        const existing = sources.find(source => source.kind === "application" && source.identity === row.identity)
        if (existing) {
            if (target !== "")
                return attachSourceToChannel(target, existing.id, keepOpen)
            return transferSourceToChannel(existing)
        }
        const capture = row.running !== false && v("running", false) === true && v("emergency", true) === false
                        ? "sourceAttach" : "sourceSelect"
        return addBoundSource(row.name, "application", row.identity, false, "music", capture, { pid: Number(row.pid) },
                              target, keepOpen)
    }

    function inputOverlap(endpointId, left, right, sourceId) {
        return Model.inputOverlap(controller.confirmedInputBindings, endpointId, left, right, sourceId)
    }
    function addDeviceSource(name, microphone, parameters, targetChannelId) {
        if (pendingSource !== null)
            return 0
        const target = targetChannelId === undefined ? pickerTargetChannelId : Catalog.text(targetChannelId)
        const overlap = inputOverlap(parameters.endpointId, parameters.left, parameters.right, "")
        if (overlap && (overlap.left !== parameters.left || overlap.right !== parameters.right)) {
            sourceNotice = "这些输入声道已在使用，请打开已有音源的声道设置。"
            return 0
        }
        if (overlap) {
            if (target !== "")
                return attachSourceToChannel(target, overlap.sourceId, false)
            sourceNotice = ""
            return trackSingleStage("reuse", edit("channel.add", { item: { id: "channel-" + newSuffix(), name: name,
                                                                           icon: "microphone", sourceIds: [overlap.sourceId] } }), false)
        }
        return addBoundSource(name, "device", Model.deviceSourceIdentity(parameters.endpointId, parameters.left, parameters.right),
                              microphone, "microphone", "sourceInputBind",
                              { endpointId: parameters.endpointId, left: parameters.left, right: parameters.right }, target, false)
    }
    // A picked input: a one- or two-channel device becomes a microphone on its first channel, for
    // both sides; anything else opens the mapping dialog (answered with false).
    function addPickedDevice(device) {
        const channels = controller.deviceChannels(controller.inputs, device.id)
        const firstUsed = Catalog.list(controller.confirmedInputBindings).some(binding => binding.endpointId === device.id
                                                                                && (binding.left === 0 || binding.right === 0))
        if (channels < 1 || channels > 2 || firstUsed)
            return false
        addDeviceSource(device.name, true, { endpointId: device.id, left: 0, right: 0 }, pickerTargetChannelId)
        return true
    }

    function attachSourceToChannel(channelId, sourceId, keepOpen) {
        const channel = channelById(channelId)
        if (pendingSource !== null || !channel)
            return 0
        if (Catalog.list(channel.sourceIds).indexOf(sourceId) >= 0) {
            sourceNotice = "此音源已在该通道中"
            return 0
        }
        sourceNotice = ""
        const id = trackSingleStage("membership", edit("channel.update", { id: channelId,
                                                                          patch: { sourceIds: Catalog.list(channel.sourceIds).concat([sourceId]) } }), keepOpen)
        if (id > 0 && keepOpen !== true)
            sourceDialogsCloseRequested()
        return id
    }
    function detachChannelSource(channelId, sourceId) {
        const channel = channelById(channelId)
        if (pendingSource !== null || !channel)
            return 0
        return trackSingleStage("membership", edit("channel.update", { id: channelId,
                                                                      patch: { sourceIds: Catalog.list(channel.sourceIds).filter(id => id !== sourceId) } }), true)
    }
    // The input mapping dialog on an existing source: a new pair, or no binding at all.
    function bindInput(sourceId, endpointId, left, right) {
        return trackInputRequest(backend.command("sourceInputBind", { sourceId: sourceId, endpointId: endpointId, left: left, right: right }))
    }
    function unbindInput(sourceId) { return trackInputRequest(backend.command("sourceInputUnbind", { sourceId: sourceId })) }
    function trackInputRequest(id) {
        pendingInputRequest = id > 0 ? { requestId: id } : null
        return id
    }
    // Whether an input already feeds a channel: an owned device source on it, or a confirmed
    // binding of it whose source is owned.
    function inputInUse(endpointId) {
        const prefix = endpointId + Model.deviceChannelsMarker
        const owned = source => sourceOwners(source.id).length > 0
        return sources.some(source => source.kind === "device" && owned(source)
                            && (source.identity === endpointId || Catalog.text(source.identity).startsWith(prefix)))
            || Catalog.list(controller.confirmedInputBindings).some(binding => binding.endpointId === endpointId
                                                                     && sourceOwners(binding.sourceId).length > 0)
    }

    // ---- Blank channels ----

    readonly property var blankChannelChoices: [
        { key: "system", name: "系统音源", icon: "system" },
        { key: "microphone", name: "麦克风", icon: "microphone" },
        { key: "browser", name: "浏览器", icon: "browser" },
        { key: "game", name: "游戏", icon: "gamepad" },
        { key: "effects", name: "音效", icon: "music" },
        { key: "chat", name: "语音聊天", icon: "chat" },
        { key: "aux1", name: "辅助 1", icon: "wave-sine" },
        { key: "aux2", name: "辅助 2", icon: "wave-sine" }
    ]
    readonly property string systemSourceId: "source-system"
    function effectsLibraryOwned() {
        const library = sources.find(source => source.kind === "effects" && source.identity === Model.effectsIdentity)
        return library !== undefined && sourceOwners(library.id).length > 0
    }
    // A channel of the menu's kind, unowned by any source (the engine names it); the system entry
    // brings the system source with it. Not tracked: the picker closes at once.
    function addBlankChannel(key) {
        const choice = blankChannelChoices.find(entry => entry.key === key)
        if (!choice)
            return
        if (key === "system") {
            const owner = sourceOwners(systemSourceId)[0]
            if (owner) {
                sourceNotice = "系统音源已绑定到“" + channelDisplayName(owner) + "”通道"
                sourcePickerCloseRequested()
                return
            }
            const system = { name: "系统音源", kind: "system", identity: "", microphone: false }
            const existing = sourceById(systemSourceId)
            if (!existing)
                edit("source.add", { item: Object.assign({ id: systemSourceId }, system) })
            else if (existing.kind !== "system" && !(existing.kind === "virtual" && existing.identity === "builtin:system"))
                edit("source.update", { id: systemSourceId, patch: system })
            edit("channel.add", { item: { id: "channel-system", name: "系统音源", icon: "custom:system", sourceIds: [systemSourceId] } })
        } else {
            edit("channel.add", { item: { name: choice.name, icon: key === "microphone" ? "microphone" : "custom:" + choice.icon,
                                          sourceIds: [] } })
        }
        sourcePickerCloseRequested()
    }

    function transferSourceToChannel(source) {
        if (pendingSource !== null || !mutationsEnabled() || !source || !sourceById(source.id))
            return 0
        let args
        if (pickerTargetChannelId !== "") {
            const target = channelById(pickerTargetChannelId)
            if (!target) {
                sourceNotice = "目标通道已不存在"
                return 0
            }
            if (Catalog.list(target.sourceIds).indexOf(source.id) >= 0) {
                sourceNotice = "此音源已在该通道中"
                return 0
            }
            args = { sourceId: source.id, targetChannelId: target.id }
        } else {
            const icon = source.microphone === true ? "microphone" : source.kind === "application" ? "music"
                       : source.kind === "effects" ? "effects" : "wave-sine"
            args = { sourceId: source.id, newChannel: { id: "channel-" + newSuffix(),
                                                        name: applicationDisplayName(source.identity, source.name), icon: icon } }
        }
        sourceNotice = ""
        return trackSingleStage("transfer", backend.command("sourceTransfer", args), false)
    }
    function addEffectsSource() {
        if (pendingSource !== null)
            return 0
        if (!mutationsEnabled()) {
            sourceNotice = "音频控制暂不可用，请稍后重试"
            return 0
        }
        const existing = sources.find(source => source.kind === "effects" && source.identity === Model.effectsIdentity)
        if (existing) {
            if (sourceOwners(existing.id).length > 0) {
                sourceNotice = "内置音效库已添加，可在列表中转移到其他通道"
                return 0
            }
            return pickerTargetChannelId !== "" ? attachSourceToChannel(pickerTargetChannelId, existing.id, false)
                                                : transferSourceToChannel(existing)
        }
        sourceNotice = ""
        const requestId = edit("source.add", { item: { id: "source-effects", name: "音效", kind: "effects",
                                                       identity: Model.effectsIdentity, microphone: false } })
        trackSourceRequest({ requestId: requestId, stage: "source", sourceId: "source-effects", channelId: "channel-effects",
                             targetChannelId: pickerTargetChannelId, keepOpen: false, name: "音效", kind: "effects",
                             icon: "effects", operation: "", parameters: {} })
        return requestId
    }

    // ---- Output groups ----

    // The draft of the output-group dialog; a new group when `mix` is null.
    function openMix(mix) {
        const fresh = !Catalog.isObject(mix)
        mixDraft = { mixId: fresh ? "" : mix.id, name: fresh ? "新输出组" : Catalog.text(mix.name),
                     icon: fresh ? "headphones" : mixIcon(mix), endpointId: "", pair: 0 }
        pendingNewMixId = ""
        pendingNewMixBinding = null
        pendingNewMixReplace = false
        closeAfterBinding = false
    }
    readonly property bool canAddMix: Catalog.list(session.mixes).length < Model.maxMixes
    function boundPairOwner(endpointId, left) {
        return Catalog.list(controller.confirmedOutputBindings).find(binding => binding.endpointId === endpointId && binding.left === left) || null
    }
    function askReplace(purpose, endpointId, left, owner) {
        bindingPurpose = purpose
        bindingEndpoint = endpointId
        bindingLeft = left
        bindingRight = left + 1
        bindingPreviousMix = controller.mixName(owner.mixId) || owner.mixId
        replaceConfirmationRequested({ purpose: purpose, endpointId: endpointId, left: left, right: left + 1,
                                       previousOwner: bindingPreviousMix })
    }
    function saveMix(replace) {
        if (!mixDraft || pendingMixRequest !== null)
            return 0
        const value = { name: Catalog.text(mixDraft.name).trim(), icon: mixDraft.icon }
        if (value.name === "")
            return 0
        if (mixDraft.mixId !== "") {
            const id = edit("mix.update", { id: mixDraft.mixId, patch: value })
            pendingMixRequest = id > 0 ? { requestId: id, newMix: false, replace: false } : null
            return id
        }
        if (!canAddMix)
            return 0
        const endpoint = Catalog.text(mixDraft.endpointId)
        const owner = endpoint !== "" ? boundPairOwner(endpoint, mixDraft.pair) : null
        if (owner && replace !== true) {
            askReplace("newMix", endpoint, mixDraft.pair, owner)
            return 0
        }
        pendingNewMixReplace = replace === true
        pendingNewMixId = nextMixId(value.icon)
        pendingNewMixBinding = endpoint !== "" ? { endpointId: endpoint, left: mixDraft.pair, right: mixDraft.pair + 1 } : null
        const id = edit("mix.add", { item: Object.assign({ id: pendingNewMixId }, value) })
        pendingMixRequest = id > 0 ? { requestId: id, newMix: true, replace: pendingNewMixReplace } : null
        return id
    }
    function onMixFinished(request, ok) {
        pendingMixRequest = null
        const binding = pendingNewMixBinding
        const newId = pendingNewMixId
        const replace = pendingNewMixReplace
        pendingNewMixId = ""
        pendingNewMixBinding = null
        pendingNewMixReplace = false
        if (ok && request.newMix && binding) {
            mixDraft = Object.assign({}, mixDraft, { mixId: newId })
            mixDialogSwitched(newId)
            closeAfterBinding = true
            requestOutputBinding(binding.endpointId, binding.left, replace)
            return
        }
        if (ok) {
            mixDialogCloseRequested()
            return
        }
        if (request.replace)
            replaceConfirmationSettled()
    }
    function requestOutputBinding(endpointId, left, replace) {
        bindingPurpose = "mix"
        bindingEndpoint = endpointId
        bindingLeft = left
        bindingRight = left + 1
        const owner = boundPairOwner(endpointId, left)
        if (owner && owner.mixId !== mixDraft.mixId && replace !== true) {
            askReplace("mix", endpointId, left, owner)
            return 0
        }
        return applyOutputBinding(replace)
    }
    function applyOutputBinding(replace) {
        if (pendingBindingRequest !== null || !mixDraft)
            return 0
        const id = backend.command("sessionBind", { mixId: mixDraft.mixId, endpointId: bindingEndpoint, left: bindingLeft,
                                                    right: bindingRight, replace: replace === true })
        pendingBindingRequest = id > 0 ? { requestId: id } : null
        return id
    }
    function onBindingFinished(ok) {
        pendingBindingRequest = null
        if (!ok)
            return
        replaceConfirmationSettled()
        if (closeAfterBinding) {
            closeAfterBinding = false
            mixDialogCloseRequested()
        }
    }
    function unbindOutput(binding) { return backend.command("sessionUnbind", { id: binding.id }) }
    function removeMix(mixId) {
        if (pendingMixRemoval !== null)
            return 0
        const id = edit("mix.remove", { id: mixId })
        pendingMixRemoval = id > 0 ? { requestId: id } : null
        return id
    }

    // ---- Channel removal ----

    function askDeleteChannel(channel) {
        channelToDelete = channel.id
        channelRemovalError = ""
        channelRemovalConfirmationRequested()
    }
    function submitChannelRemoval() {
        if (pendingChannelRemoval !== null)
            return 0
        const id = edit("channel.remove", { id: channelToDelete })
        if (id > 0)
            pendingChannelRemoval = { requestId: id }
        else
            channelRemovalError = Catalog.text(backend.error) || "删除请求未提交，请稍后重试"
        return id
    }

    function onCommandFinished(id, op, ok, error) {
        sourceCommandFinished(id, ok, error)
        const matches = request => request !== null && Number(request.requestId) === Number(id)
        if (matches(pendingMixRequest))
            onMixFinished(pendingMixRequest, ok)
        if (matches(pendingBindingRequest))
            onBindingFinished(ok)
        if (matches(pendingInputRequest)) {
            pendingInputRequest = null
            if (ok)
                inputDialogCloseRequested()
        }
        if (matches(pendingMixRemoval)) {
            pendingMixRemoval = null
            if (ok)
                mixRemovalSettled()
        }
        if (matches(pendingChannelRemoval)) {
            pendingChannelRemoval = null
            if (ok) {
                channelRemovalError = ""
                channelRemovalSettled()
            } else {
                channelRemovalError = Catalog.text(error) || "删除未完成，请稍后重试"
            }
        }
    }

    readonly property Connections engineWatch: Connections {
        target: routing.backend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) { routing.onCommandFinished(id, op, ok, error) }
        function onStateChanged() { routing.statePushed() }
        function onConnectedChanged() {
            if (routing.backend.connected || routing.pendingChannelRemoval === null)
                return
            routing.pendingChannelRemoval = null
            routing.channelRemovalError = "连接已中断，请重新连接后检查通道"
        }
    }
    readonly property Connections preferenceWatch: Connections {
        target: routing.preferences
        ignoreUnknownSignals: true
        function onChannelCardOrderChanged() { routing.refreshDocument() }
        function onMixCardOrderChanged() { routing.refreshDocument() }
    }
    Component.onCompleted: refreshDocument()
}
