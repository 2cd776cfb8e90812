import QtQuick

// Binds a voice-chain dialog to one "voice" effect of a chain: the effect, its parameters and
// telemetry from the engine's state, and the edits that go back as session edits.
QtObject {
    id: context

    property var host: null
    property var inspectionManager: null
    property string ownerType: "channel"
    property string ownerId: ""
    property string effectId: ""

    readonly property bool active: effectId !== ""
    readonly property var session: host && host.session ? host.session : ({})
    readonly property var owner: findOwner()
    readonly property var effect: findEffect()
    readonly property var parameters: effect && effect.parameters && typeof effect.parameters === "object" ? effect.parameters : ({})
    readonly property var backendObject: host ? host.engineBackend : null
    readonly property bool connected: backendObject !== null && backendObject !== undefined && backendObject.connected === true
    readonly property var telemetry: active ? telemetryEntry() : ({})

    function stateValue(path, fallback) { return host && host.v ? host.v(path, fallback) : fallback }
    function findOwner() {
        const list = ownerType === "mix" ? session.mixes : ownerType === "channel" ? session.channels : session[ownerType + "s"]
        return (Array.isArray(list) ? list : []).find(entry => entry && entry.id === ownerId) || null
    }
    function findEffect() {
        if (!active || !owner || !Array.isArray(owner.effects))
            return null
        return owner.effects.find(entry => entry && entry.id === effectId && entry.type === "voice") || null
    }
    function telemetryEntry() {
        const all = stateValue("effectTelemetry", ({}))
        return all && typeof all === "object" && all[effectId] && typeof all[effectId] === "object" ? all[effectId] : {}
    }
    // Writes `values` into the effect's parameters; nothing without the effect or the engine.
    function patch(values) {
        if (!effect || !connected)
            return 0
        return host.edit("effect.update", { ownerType: ownerType, ownerId: ownerId, id: effectId, patch: { parameters: values } })
    }
    function set(key, value) { return patch({ [key]: value }) }
    function inspect(open) {
        if (!active)
            return
        if (inspectionManager)
            inspectionManager.inspect(effectId, open)
        else if (backendObject)
            backendObject.command("effectInspect", { id: open ? effectId : "" })
    }
}
