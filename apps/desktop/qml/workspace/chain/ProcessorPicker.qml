import QtQuick
import "ChainRules.js" as Rules
import "../../plugins/PluginScanAdapter.js" as Adapter
import "../../effects/displays/FxIdentity.js" as Identity

// The effect panel's shared state: whose chain it shows (a channel's input chain, one send's chain or
// a mix's chain), the cached library and chain rows, and the checks its controls follow. The lists
// are rebuilt on the next turn after their watch changes and replaced only when their revision text
// differs, so that meter and status pushes do not rebuild the list views.
QtObject {
    id: picker

    property var routing: null
    property var requests: null
    readonly property var backend: routing ? routing.backend : null

    property string channelId: "channel-mic"
    property string mixId: "mix-monitor"
    property string actionError: ""
    readonly property string ownerType: channelId !== "" && mixId !== "" ? "send" : channelId !== "" ? "channel" : mixId !== "" ? "mix" : ""
    readonly property var owner: ownerOf(ownerType, channelId, mixId, routing ? routing.session : null)
    readonly property string ownerId: owner ? String(owner.id) : ""

    property var catalog: []
    property var pluginCatalog: []
    property var ownerEffects: []
    property var entries: []
    property string catalogRevision: ""
    property string catalogKeys: ""
    property string pluginRevision: ""
    // The classes a faulted instance blocks, by module key + "#" + class key, and their JSON text.
    property var blockedClasses: ({})
    property string blockedClassText: "{}"
    property string platformOs: Qt.platform.os
    property string ownerRevision: ""
    property string entriesRevision: ""
    // The effect the list scrolls to once its row appears.
    property string pendingScrollId: ""

    signal dragCancelRequested()
    signal libraryCloseRequested()

    function ownerOf(type, channel, mix, session) {
        if (!routing || type === "")
            return null
        if (type === "send")
            return routing.findSend(channel, mix) || null
        return type === "channel" ? routing.channelById(channel) : routing.mixById(mix)
    }

    // ---- Facts the controls follow ----

    readonly property bool mutations: backend !== null && backend.audioMutationsEnabled === true
    readonly property bool current: backend !== null && backend.connected === true && backend.stateReady === true
    readonly property bool inFlight: requests !== null && ownerId !== "" && requests.effectRequests[requests.effectRequestKey(ownerType, ownerId)] !== undefined
    readonly property var ownerJob: inFlight ? requests.effectRequests[requests.effectRequestKey(ownerType, ownerId)] : null
    readonly property bool addPending: requests !== null && requests.pendingEffectAdd !== null
    readonly property bool chainEditable: mutations && ownerId !== "" && !inFlight

    function effectById(id) { return ownerEffects.find(effect => String(effect.id) === String(id)) || null }
    function instance(effectId) {
        const instances = backend && Rules.isObject(backend.pluginInstances) ? backend.pluginInstances : {}
        return Rules.isObject(instances[effectId]) ? instances[effectId] : null
    }
    function pluginClassBlock(entry) {
        if (!Rules.isObject(entry))
            return {}
        const record = blockedClasses[Adapter.moduleKey(entry.modulePath, platformOs) + "#" + Adapter.classKey(entry.classId)]
        return Rules.isObject(record) ? record : {}
    }
    function pluginLibraryHealth(entry, state) { return Rules.pluginLibraryHealth(entry, state) }
    function scanAvailable() { return backend !== null && backend.connected === true && backend.pluginsAvailable === true }
    function canAddPluginClass(modulePath, classId) {
        return scanAvailable() && Rules.text(pluginClassBlock({ modulePath: modulePath, classId: classId }).status) === ""
    }
    function canAdd(entry) {
        if (ownerId === "" || !mutations || !current || addPending || inFlight || !Rules.isObject(entry))
            return false
        if (entry.plugin === true)
            return canAddPluginClass(entry.modulePath, entry.classId) && Rules.pluginLibraryHealth(entry, null) === 0
        return entry.available === true
    }
    function canDuplicate(chainOwner, effectId) {
        const effect = Rules.list(chainOwner ? chainOwner.effects : []).find(e => Rules.isObject(e) && String(e.id) === String(effectId))
        if (!effect)
            return false
        if (effect.type !== "vst3")
            return true
        const parameters = Rules.isObject(effect.parameters) ? effect.parameters : {}
        if (!canAddPluginClass(parameters.modulePath, parameters.classId))
            return false
        const scanned = pluginCatalog.find(entry => Rules.samePlugin(entry, parameters))
        if (scanned)
            return Rules.pluginLibraryHealth(scanned, null) === 0
        if (pluginCatalog.some(entry => Rules.normalisedPath(entry.modulePath) === Rules.normalisedPath(parameters.modulePath)))
            return false
        const status = Rules.statusOf(instance(effectId))
        return status === "ready" || status === "paused" || status === "late"
    }
    function canSwitch(row) {
        const effect = row ? effectById(row.effectId) : null
        if (!effect || !mutations || !current || inFlight)
            return false
        if (row.typeKey !== "vst3")
            return true
        return Rules.canSwitchPlugin(row, instance(row.effectId), { mutations: mutations, current: current, owner: ownerId !== "",
                                                                    inFlight: inFlight, enabled: effect.enabled === true })
    }
    function addedCount(entry) {
        return entries.filter(row => row.catalogKey === entry.catalogKey || (entry.plugin !== true && row.typeKey === entry.key)).length
    }

    // ---- Chain edits, all through the request tracking ----

    function addCatalogEntry(entry) {
        if (!canAdd(entry))
            return ""
        const plugin = entry.plugin === true
        const parameters = plugin ? { modulePath: entry.modulePath, classId: entry.classId, name: entry.name, state: "",
                                      values: {}, sidechainChannelId: "", latencyFrames: 0, tailFrames: 0 } : undefined
        const id = requests.addProcessor(plugin ? "vst3" : entry.key, parameters, Rules.list(owner.effects).length)
        if (id !== "") {
            pendingScrollId = id
            Qt.callLater(libraryCloseRequested)
        }
        return id
    }
    function setEffectEnabled(row, enabled) {
        if (!row || !effectById(row.effectId) || (row.typeKey === "vst3" && !canSwitch(row)))
            return 0
        return requests.submitEffectRequest("update", ownerType, ownerId, row.effectId,
                                            { action: "effect.update", ownerType: ownerType, ownerId: ownerId, id: row.effectId,
                                              patch: { enabled: enabled } }, { enabled: enabled })
    }
    function removeEffect(row) {
        if (!row || !effectById(row.effectId))
            return 0
        return requests.submitEffectRequest("remove", ownerType, ownerId, row.effectId,
                                            { action: "effect.remove", ownerType: ownerType, ownerId: ownerId, id: row.effectId }, {})
    }
    function duplicateEffect(row) {
        return row && !addPending && chainEditable ? requests.duplicateProcessor(ownerType, ownerId, row.effectId) : ""
    }

    // ---- Owner selection ----

    function loadOwnerError() { actionError = requests && ownerId !== "" ? requests.effectError(ownerType, ownerId) : "" }
    // A host showing its effects tab: the owner it shows, its stored error, a plug-in scan soon.
    function prepare(channel, mix) {
        cancelPickerDrag()
        channelId = channel
        mixId = mix
        loadOwnerError()
        refresh()
    }
    function selectChannel(id) {
        if (!routing || !routing.channelById(id))
            return false
        channelId = id
        actionError = ""
        return true
    }
    function cancelPickerDrag() { dragCancelRequested() }
    onOwnerIdChanged: {
        loadOwnerError()
        cancelPickerDrag()
        libraryCloseRequested()
        pendingScrollId = ""
        Qt.callLater(refresh)
    }
    onOwnerTypeChanged: Qt.callLater(refresh)

    // ---- Cached lists ----

    function identityName(type) { return Identity.get(type).name }
    function refresh() {
        const effects = routing ? Rules.list(routing.v("effectCatalog.effects", [])) : []
        const catalogWatch = JSON.stringify([current, effects.length])
        if (catalogWatch !== catalogRevision || catalog.length === 0) {
            const built = Rules.builtinCatalog(effects, identityName)
            const keys = JSON.stringify(built.map(entry => [entry.key, entry.available]))
            if (catalogWatch !== catalogRevision || keys !== catalogKeys) {
                catalogRevision = catalogWatch
                catalogKeys = keys
                catalog = built
            }
        }
        const chain = Rules.list(owner ? owner.effects : []).filter(Rules.isObject)
        const ownerWatch = JSON.stringify([ownerId, chain.map(effect => [effect.id, effect.type, effect.enabled])])
        if (ownerWatch !== ownerRevision) {
            ownerRevision = ownerWatch
            ownerEffects = JSON.parse(JSON.stringify(chain))
        }
        refreshPlugins()
        const rows = Rules.rebuildEntries(ownerEffects, catalog, pluginCatalog, backend ? backend.pluginInstances : {}, current)
        const rowsWatch = JSON.stringify([ownerId, rows.map(row => [row.key, row.effectId, row.name, row.usable])])
        if (rowsWatch !== entriesRevision) {
            entriesRevision = rowsWatch
            entries = rows
        }
    }
    // The scanned classes as library entries, replaced only when their rows' facts change, and the
    // blocked classes, re-read only when their text changes.
    function refreshPlugins() {
        const scanState = backend ? backend.pluginScan : null
        const session = backend ? backend.pluginScanSession : null
        const instances = backend ? backend.pluginInstances : null
        const evaluated = Adapter.evaluate(scanState, { ready: current, available: scanAvailable(), pending: false, error: "",
                                                        platform: platformOs }, session, instances)
        const plugins = evaluated.entries.map(entry => Object.assign({}, entry, {
            catalogKey: entry.key, plugin: true, typeKey: "vst3", pluginIndex: entry.key,
            description: Rules.text(entry.description) || Adapter.categoryDescription(entry.category)
        }))
        const pluginWatch = JSON.stringify(plugins.map(entry => [entry.key, entry.name, entry.usable, entry.moduleOk, entry.disabled,
                                                                 entry.quarantined, entry.incompatible, entry.error]))
        if (pluginWatch !== pluginRevision) {
            pluginRevision = pluginWatch
            pluginCatalog = plugins
        }
        const signature = Adapter.blockedClassSignature(session, instances, platformOs)
        if (signature !== blockedClassText) {
            blockedClassText = signature
            blockedClasses = JSON.parse(signature)
        }
    }
    readonly property Connections stateWatch: Connections {
        target: picker.routing
        ignoreUnknownSignals: true
        function onSessionChanged() { Qt.callLater(picker.refresh) }
    }
    // What the lists are built from besides the session (above) and the catalog's size (below): the
    // state's readiness, the connection, the plug-in scan and the plug-in instances.
    readonly property Connections backendWatch: Connections {
        target: picker.backend
        ignoreUnknownSignals: true
        function onStateReadyChanged() { Qt.callLater(picker.refresh) }
        function onConnectedChanged() { Qt.callLater(picker.refresh) }
        function onPluginScanChanged() { Qt.callLater(picker.refresh) }
        function onPluginInstancesChanged() { Qt.callLater(picker.refresh) }
        function onPluginScanSessionChanged() { Qt.callLater(picker.refresh) }
        function onPluginsAvailableChanged() { Qt.callLater(picker.refresh) }
    }
    property int catalogCount: routing ? Rules.list(routing.v("effectCatalog.effects", [])).length : 0
    onCatalogCountChanged: Qt.callLater(refresh)
    onCurrentChanged: Qt.callLater(refresh)
    Component.onCompleted: refresh()
}
