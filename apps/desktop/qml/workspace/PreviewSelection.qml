import QtQuick
import "DeviceCatalog.js" as Catalog

// The local preview (headphone) choice: which device pair plays which mix. One request at a time; a
// pair that a formal output already uses asks before it is taken over.
QtObject {
    id: preview

    // The audio start controller: its backend, output lists and mix names.
    property var controller: null
    readonly property var backend: controller ? controller.backend : null
    property var previewRequest: null
    property var pendingPreviewRequest: null
    property string previewError: ""
    readonly property bool requestPending: pendingPreviewRequest !== null

    // {purpose "preview", endpointId, left, right, previousOwner}, answered by applyPreview(true).
    signal replaceConfirmationRequested(var request)
    signal replaceConfirmationSettled()

    // An empty endpoint follows the main monitor; a device with exactly one pair uses that pair.
    function selectPreview(endpoint, left, mixId) {
        const pairs = endpoint ? controller.outputPairs(endpoint) : []
        const pairLeft = !endpoint ? 0 : pairs.length === 1 ? Number(pairs[0].id) : Number(left)
        previewRequest = {
            endpointId: endpoint || "",
            left: pairLeft,
            right: endpoint ? pairLeft + 1 : 1,
            mixId: mixId
        }
        return applyPreview(false)
    }

    // The state's preview choice; the mix defaults to the live group while the engine previews it,
    // else to the monitor group.
    function previewState() { return controller ? controller.v("previewSelection", {}) || {} : {} }
    function previewMixId() {
        const chosen = Catalog.text(previewState().mixId)
        if (chosen !== "")
            return chosen
        return controller && controller.v("previewLive", false) === true ? "mix-live" : "mix-monitor"
    }
    function previewMixName() {
        const id = previewMixId()
        return controller && controller.hasMix(id) ? controller.mixName(id) : "未选择"
    }
    readonly property bool previewAvailable: controller !== null && controller.audioMutationsEnabled && !requestPending
                                             && controller.v("sessionCapabilities.independentPreview", false) === true
    // The ear of a mix card: the same device and pair (or following the monitor), another mix.
    function previewGroup(mix) {
        if (requestPending || !Catalog.isObject(mix))
            return 0
        const current = previewState()
        const endpoint = current.followsMonitor === true ? "" : Catalog.text(current.endpointId)
        return selectPreview(endpoint, Number(current.left) || 0, mix.id)
    }
    function togglePreview() {
        if (!controller || !controller.audioMutationsEnabled || controller.v("sessionCapabilities.independentPreview", false) !== true)
            return 0
        return backend.command("previewMute", { muted: previewState().muted !== true })
    }

    function applyPreview(replace) {
        if (!previewRequest || pendingPreviewRequest !== null)
            return 0
        const args = Object.assign({}, previewRequest, { replace: replace === true })
        const id = backend.command("previewSelect", args)
        if (id > 0)
            pendingPreviewRequest = { requestId: id, generation: backend.connectionGeneration }
        else
            previewError = backend.error
        return id
    }

    function onPreviewFinished(ok, error, result) {
        pendingPreviewRequest = null
        if (ok) {
            previewError = ""
            replaceConfirmationSettled()
            return
        }
        if (Catalog.isObject(result) && result.code === "bindingConflict" && Catalog.isObject(result.existing)) {
            const existing = result.existing
            replaceConfirmationRequested({
                purpose: "preview",
                endpointId: Catalog.text(existing.endpointId),
                left: existing.left,
                right: existing.right,
                previousOwner: controller.mixName(Catalog.text(existing.mixId)) || Catalog.text(existing.mixId)
            })
            return
        }
        previewError = error
    }

    readonly property Connections commandWatch: Connections {
        target: preview.backend
        ignoreUnknownSignals: true
        function onCommandFinished(id, op, ok, error, result) {
            const pending = preview.pendingPreviewRequest
            if (pending && Number(id) === Number(pending.requestId) && op === "previewSelect")
                preview.onPreviewFinished(ok, error, result)
        }
        function onConnectedChanged() {
            if (!preview.backend.connected)
                preview.pendingPreviewRequest = null
        }
    }
}
