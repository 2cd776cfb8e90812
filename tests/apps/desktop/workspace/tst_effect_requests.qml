import QtQuick
import QtTest
import "../../../../apps/desktop/qml/workspace"
import "../../../../apps/desktop/qml/workspace/chain"

// The tracking of effect chain edits over a scripted Backend: acknowledgements inside the command
// call, commit revisions that a push must reach, owners and effects that vanish, disconnects, one
// request per owner, the global add latch and stale move snapshots.
Item {
    id: root
    width: 800
    height: 600

    Component { id: backendComponent; ScriptedBackend {} }
    Component {
        id: preferencesComponent
        QtObject {
            property string inputDevice: ""
            property string monitorDevice: ""
            property string outputDevice: ""
            property string channelCardOrder: "[]"
            property string mixCardOrder: "[]"
            property string hiddenMixFaders: "[]"
        }
    }
    Component { id: controllerComponent; AudioStartController {} }
    Component { id: routingComponent; RoutingController {} }
    Component { id: requestsComponent; EffectRequests {} }
    Component { id: pickerComponent; ProcessorPicker {} }

    readonly property var micChain: [{ id: "fx-gain", type: "free.input", enabled: true, parameters: { gainDb: -20 } },
                                     { id: "fx-limit", type: "oss.limiter", enabled: true, parameters: {} }]
    function session(micEffects, extra) {
        return Object.assign({
            sources: [{ id: "source-mic", name: "麦克风", kind: "device", microphone: true },
                      { id: "source-line", name: "线路", kind: "device" }],
            channels: [{ id: "channel-mic", name: "麦克风", sourceIds: ["source-mic"], effects: micEffects },
                       { id: "channel-line", name: "线路", sourceIds: ["source-line"], effects: [] }],
            sends: [{ id: "send-mic-live", channelId: "channel-mic", mixId: "mix-live", enabled: true, effects: [] }],
            mixes: [{ id: "mix-monitor", name: "监听", effects: [] }, { id: "mix-live", name: "直播", effects: [] }]
        }, extra || {})
    }
    function state(revision, document) {
        return { running: true, emergency: false, deviceDiscovery: { ready: true }, sessionCapabilities: { available: true },
                 sessionRevision: revision, session: document, effectCatalog: { effects: [] } }
    }
    function setUp(test) {
        const backend = test.createTemporaryObject(backendComponent, root)
        backend.audioSafety = { engineInstance: "e", ownerGeneration: "1", faultEpoch: 0, effectiveSilent: false }
        backend.state = state(6, session(micChain))
        const preferences = test.createTemporaryObject(preferencesComponent, root)
        const controller = test.createTemporaryObject(controllerComponent, root, {
            backend: backend, preferences: preferences, platformName: "linux", autoStartEnabled: false })
        const routing = test.createTemporaryObject(routingComponent, root, { controller: controller, preferences: preferences })
        const requests = test.createTemporaryObject(requestsComponent, root, { routing: routing })
        const picker = test.createTemporaryObject(pickerComponent, root, { routing: routing, requests: requests,
                                                                           channelId: "channel-mic", mixId: "" })
        requests.picker = picker
        let serial = 0
        requests.random = () => { serial += 1; return serial / 1000 }
        test.wait(0)
        backend.sent = []
        return { backend: backend, routing: routing, requests: requests, picker: picker }
    }
    // A push of the engine's state with the session at `revision`.
    function push(test, f, revision, document) {
        f.backend.stateRevision += 1
        f.backend.state = state(revision, document)
        test.wait(0)
        test.wait(0)
    }
    function ack(f, entry, ok, members) { f.backend.acknowledge(entry, ok, members) }
    function job(f, type, id) { return f.requests.effectRequests[f.requests.effectRequestKey(type, id)] }
    function error(f, type, id) { return f.requests.effectError(type, id) }
    function bypass(f, id) {
        return f.requests.submitEffectRequest("update", "channel", "channel-mic", id,
                                              { action: "effect.update", ownerType: "channel", ownerId: "channel-mic", id: id,
                                                patch: { enabled: false } }, { enabled: false })
    }
    function withEnabled(id, enabled) {
        return micChain.map(effect => effect.id === id ? Object.assign({}, effect, { enabled: enabled }) : effect)
    }

    TestCase {
        name: "EffectRequests"
        when: windowShown

        // The engine answers inside the call; the job keeps that answer and settles with the push.
        function test_acknowledgementInsideTheCall() {
            const f = setUp(this)
            f.backend.during = entry => ack(f, entry, true, { sessionRevision: 7 })
            const id = bypass(f, "fx-gain")
            verify(id > 0)
            compare(f.backend.sent.length, 1)
            compare(f.backend.sent[0].args.patch.enabled, false)
            const waiting = job(f, "channel", "channel-mic")
            verify(waiting !== undefined, "the job waits for the commit revision")
            compare(waiting.requestId, id)
            compare(waiting.accepted, true)
            compare(waiting.commitRevision, 7)
            compare(waiting.submitting, false)
            push(this, f, 7, session(withEnabled("fx-gain", false)))
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), "")
        }

        // Only a push at or past the commit revision settles a job, and only the committed result counts.
        function test_commitRevision_data() {
            return [
                { tag: "push at 7 confirms", pushes: [[7, false]], waiting: false, message: "" },
                { tag: "push at 6 keeps waiting", pushes: [[6, false]], waiting: true, message: "" },
                { tag: "push before the ack, then 7", pushes: [[6, false], [7, false]], waiting: false, message: "" },
                { tag: "a skipped revision: 8 settles", pushes: [[8, false]], waiting: false, message: "" },
                { tag: "another client enabled it again", pushes: [[7, true]], waiting: false,
                  message: "操作结果已被后续更改取代，请核对当前状态后重试" }
            ]
        }
        function test_commitRevision(data) {
            const f = setUp(this)
            const id = bypass(f, "fx-gain")
            ack(f, f.backend.sent[0], true, { sessionRevision: 7 })
            verify(job(f, "channel", "channel-mic").accepted)
            for (const [revision, enabled] of data.pushes)
                push(this, f, revision, session(withEnabled("fx-gain", enabled)))
            compare(job(f, "channel", "channel-mic") !== undefined, data.waiting)
            compare(error(f, "channel", "channel-mic"), data.message)
        }

        // Acknowledgements that cannot be verified or that refuse the edit release the job at once.
        function test_refusedOrUnverifiable_data() {
            return [
                { tag: "revision below the one at submission", ok: true, members: { sessionRevision: 5 },
                  message: "未收到可验证的会话版本，请核对当前状态后重试" },
                { tag: "no revision", ok: true, members: {}, message: "未收到可验证的会话版本，请核对当前状态后重试" },
                { tag: "a fraction", ok: true, members: { sessionRevision: 7.5 }, message: "未收到可验证的会话版本，请核对当前状态后重试" },
                { tag: "revision as text", ok: true, members: { sessionRevision: "7" }, message: "未收到可验证的会话版本，请核对当前状态后重试" },
                { tag: "the revision at submission passes, and the push at it decides", ok: true, members: { sessionRevision: 6 },
                  message: "操作结果已被后续更改取代，请核对当前状态后重试" },
                { tag: "refused with a reason", ok: false, members: { error: "效果器不存在" }, message: "效果器不存在" },
                { tag: "refused without one", ok: false, members: {}, message: "效果器操作失败，请重试" }
            ]
        }
        function test_refusedOrUnverifiable(data) {
            const f = setUp(this)
            bypass(f, "fx-gain")
            ack(f, f.backend.sent[0], data.ok, data.members)
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), data.message)
            // The next request for that owner clears its error.
            verify(bypass(f, "fx-limit") > 0)
            compare(error(f, "channel", "channel-mic"), "")
        }

        // Ids are compared as text, and an acknowledgement of another command leaves the job alone.
        function test_acknowledgementMatching() {
            const f = setUp(this)
            const id = bypass(f, "fx-gain")
            f.backend.commandFinished(id + 1, "sessionEdit", false, "别的请求", {})
            verify(job(f, "channel", "channel-mic") !== undefined)
            f.backend.commandFinished(id, "sessionSave", false, "别的操作", {})
            verify(job(f, "channel", "channel-mic") !== undefined)
            f.backend.commandFinished(String(id), "sessionEdit", false, "按文本比较", {})
            compare(error(f, "channel", "channel-mic"), "按文本比较")
        }

        // The owner or the effect removed before the confirming push.
        function test_targetRemoved_data() {
            return [
                { tag: "owner channel removed", document: () => session([]).channels.filter(c => c.id !== "channel-mic") },
                { tag: "effect removed", document: () => session([micChain[1]]).channels }
            ]
        }
        function test_targetRemoved(data) {
            const f = setUp(this)
            bypass(f, "fx-gain")
            push(this, f, 7, Object.assign(session(micChain), { channels: data.document() }))
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), "操作目标已删除，请重新选择效果器")
        }

        // A disconnect releases every job and the add latch; also when it happens inside the call.
        function test_disconnect() {
            const f = setUp(this)
            bypass(f, "fx-gain")
            f.picker.channelId = "channel-line"
            wait(0)
            verify(f.requests.addProcessor("free.input", undefined, 0) !== "")
            verify(f.requests.pendingEffectAdd !== null)
            compare(Object.keys(f.requests.effectRequests).length, 2)
            const epoch = f.requests.effectMoveEpoch
            f.backend.connected = false
            compare(Object.keys(f.requests.effectRequests).length, 0)
            compare(f.requests.pendingEffectAdd, null)
            verify(f.requests.effectMoveEpoch > epoch)
            compare(error(f, "channel", "channel-mic"), "连接已中断，请重连后核对当前效果器")
            compare(error(f, "channel", "channel-line"), "连接已中断，请重连后核对当前效果器")
            compare(f.picker.actionError, "连接已中断，请重连后核对当前效果器")
        }
        function test_disconnectInsideTheCall() {
            const f = setUp(this)
            f.backend.during = entry => { f.backend.connected = false }
            compare(bypass(f, "fx-gain"), 0)
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), "连接已中断，请重连后核对当前效果器")
        }
        function test_newConnectionGeneration() {
            const f = setUp(this)
            bypass(f, "fx-gain")
            f.backend.connectionGeneration += 1
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), "连接已中断，请重连后核对当前效果器")
        }

        // Refused locally: nothing is sent.
        function test_refusedLocally_data() {
            return [
                { tag: "a job for the owner already", setup: f => bypass(f, "fx-gain"), sentBefore: 1 },
                { tag: "mutations off", setup: f => { f.backend.audioMutationsEnabled = false }, sentBefore: 0 },
                { tag: "state not ready", setup: f => { f.backend.stateReady = false }, sentBefore: 0 },
                { tag: "missing owner", owner: "channel-gone", sentBefore: 0 }
            ]
        }
        function test_refusedLocally(data) {
            const f = setUp(this)
            if (data.setup)
                data.setup(f)
            const owner = data.owner || "channel-mic"
            compare(f.requests.submitEffectRequest("remove", "channel", owner, "fx-limit",
                                                   { action: "effect.remove", ownerType: "channel", ownerId: owner, id: "fx-limit" }, {}), 0)
            compare(f.backend.sent.length, data.sentBefore)
        }
        function test_commandNotSent_data() {
            return [
                { tag: "with the Backend's reason", reason: "引擎忙", message: "引擎忙" },
                { tag: "without one", reason: "", message: "效果器请求未发送，请重试" }
            ]
        }
        function test_commandNotSent(data) {
            const f = setUp(this)
            f.backend.refuse = { sessionEdit: data.reason }
            compare(bypass(f, "fx-gain"), 0)
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), data.message)
        }

        // A pending duplicate is an add: no other owner can add until it settles.
        function test_pendingDuplicateBlocksAdding() {
            const f = setUp(this)
            const copy = f.requests.duplicateProcessor("channel", "channel-mic", "fx-gain")
            verify(copy.startsWith("fx-"))
            const sent = f.backend.lastSent("sessionEdit").args
            compare(sent.action, "effect.duplicate")
            compare(sent.id, "fx-gain")
            compare(sent.newId, copy)
            f.picker.channelId = "channel-line"
            wait(0)
            compare(f.requests.addProcessor("free.input", undefined, 0), "")
            f.picker.channelId = ""
            f.picker.mixId = "mix-live"
            wait(0)
            compare(f.requests.addProcessor("free.input", undefined, 0), "")
            compare(f.backend.sentOps("sessionEdit").length, 1)
            // Confirmed once the copy is in the chain; adding is free again.
            ack(f, f.backend.sent[0], true, { sessionRevision: 7 })
            push(this, f, 7, session(micChain.concat([{ id: copy, type: "free.input", enabled: true }])))
            compare(f.requests.pendingEffectAdd, null)
            compare(error(f, "channel", "channel-mic"), "")
            const added = f.requests.addProcessor("free.input", { gainDb: 6 }, 0)
            verify(added !== "")
            const args = f.backend.lastSent("sessionEdit").args
            compare(args.action, "effect.add")
            compare(args.ownerType, "mix")
            compare(args.ownerId, "mix-live")
            compare(args.item, { id: added, type: "free.input", parameters: { gainDb: 6 } })
            compare(args.index, 0)
        }

        // A move addresses full-chain places (smart tuning effects included) and needs a live snapshot.
        function test_moveSnapshots_data() {
            return [
                { tag: "live snapshot: sent with the full-chain index", change: null, sent: true },
                { tag: "the channel's sources changed meanwhile", sent: false,
                  change: s => { s.channels[0].sourceIds = ["source-mic", "source-line"]; return s } },
                { tag: "another send appeared", sent: false,
                  change: s => { s.sends.push({ id: "send-mic-monitor", channelId: "channel-mic", mixId: "mix-monitor", effects: [] }); return s } },
                { tag: "the chain changed", sent: false,
                  change: s => { s.channels[0].effects = s.channels[0].effects.concat([{ id: "fx-new", type: "free.input", enabled: true }]); return s } },
                { tag: "a parameter changed: still valid", sent: true,
                  change: s => { s.channels[0].effects[1].parameters = { th: 0.5 }; return s } }
            ]
        }
        function test_moveSnapshots(data) {
            const f = setUp(this)
            const chain = [{ id: "fx-smart", type: "smart", enabled: true }].concat(micChain)
            push(this, f, 6, session(chain))
            const snapshot = f.requests.effectMoveSnapshot("channel", "channel-mic")
            compare(snapshot.ids, ["fx-smart", "fx-gain", "fx-limit"])
            if (data.change)
                push(this, f, 7, data.change(session(JSON.parse(JSON.stringify(chain)))))
            const id = f.requests.moveChannelEffect("channel", "channel-mic", "fx-limit", "fx-gain", snapshot)
            compare(id > 0, data.sent)
            compare(f.backend.sentOps("sessionEdit").length, data.sent ? 1 : 0)
            if (!data.sent)
                return
            const args = f.backend.lastSent("sessionEdit").args
            compare(args, { action: "effect.move", ownerType: "channel", ownerId: "channel-mic", id: "fx-limit", index: 1 })
            compare(job(f, "channel", "channel-mic").expected.ids, ["fx-smart", "fx-limit", "fx-gain"])
            // The committed order confirms it; any other order is reported.
            ack(f, f.backend.sent[0], true, { sessionRevision: 8 })
            push(this, f, 8, session([chain[0], chain[2], chain[1]]))
            compare(job(f, "channel", "channel-mic"), undefined)
            compare(error(f, "channel", "channel-mic"), "")
        }
        function test_moveRefusals() {
            const f = setUp(this)
            const snapshot = f.requests.effectMoveSnapshot("channel", "channel-mic")
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-gain", snapshot), 0)
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-missing", snapshot), 0)
            compare(f.requests.moveChannelEffect("source", "channel-mic", "fx-gain", "fx-limit", snapshot), 0)
            compare(f.requests.moveChannelEffect("send", "send-mic-live", "fx-gain", "fx-limit", snapshot), 0)
            // Each part of the snapshot on its own: a context or an order that is not the live one.
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-limit",
                                                 Object.assign({}, snapshot, { context: JSON.stringify(["channel", "channel-mic", []]) })), 0)
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-limit",
                                                 Object.assign({}, snapshot, { ids: ["fx-limit", "fx-gain"] })), 0)
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-limit",
                                                 Object.assign({}, snapshot, { epoch: snapshot.epoch - 1 })), 0)
            f.requests.retireEffectRequests()
            compare(f.requests.moveChannelEffect("channel", "channel-mic", "fx-gain", "fx-limit", snapshot), 0)
            compare(f.backend.sent.length, 0)
        }

        // New ids: "fx-", the time in base 36, up to eight random base-36 characters.
        function test_nextEffectId() {
            const f = setUp(this)
            f.requests.clock = () => 1700000000000
            f.requests.random = () => 0.123456789
            compare(f.requests.nextEffectId(), "fx-" + (1700000000000).toString(36) + (0.123456789).toString(36).substring(2, 10))
            verify(/^fx-[0-9a-z]+$/.test(f.requests.nextEffectId()))
        }
    }
}
