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
