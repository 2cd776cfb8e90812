import QtQuick
import "../voice"
import "EditorRules.js" as Rules

// The main window's set of effect editor windows: one per (owner type, owner, effect), created on
// demand, cascaded, released when no longer in use, and the one place that decides which effect the
// engine inspects.
QtObject {
    id: windows

    required property var host
    property var editors: []
    property string inspectedId: ""

    signal nativeNotice(string message)

    property Component editorComponent: Component {
        FxEditor {}
    }
    property Component voiceComponent: Component {
        VoiceChainWindow {}
    }

    function editorFor(ownerType, ownerId, effectId) {
        return editors.find(e => e.ownerType === ownerType && e.ownerId === ownerId && e.effectId === effectId) || null
    }
    function visibleCount() { return editors.filter(e => e.visible).length }

    function open(ownerType, ownerId, effect, nativeOpen) {
        if (!effect || typeof effect.id !== "string")
            return undefined
        let editor = editorFor(ownerType, ownerId, effect.id)
        if (!editor && effect.type === "voice")
            editor = voiceWindow(ownerType, ownerId, effect.id, false)
        if (!editor) {
            editor = editorComponent.createObject(null, { host: host, ownerType: ownerType, ownerId: ownerId,
                                                          effectId: effect.id, inspectionManager: windows,
                                                          cascadeOffset: (visibleCount() % 7) * 24 })
            if (!editor)
                return undefined
            editor.editorInUseChanged.connect(() => { if (!editor.editorInUse) Qt.callLater(() => releaseIdle(editor)) })
            editor.nativeEditorNotice.connect(message => nativeNotice(message))
            editors = editors.concat([editor])
        }
        // A plug-in asked for with its own window shows only that window; otherwise the shell opens.
        if (nativeOpen === true && effect.type === "vst3" && typeof editor.openNativePlugin === "function")
            editor.openNativePlugin()
        else
            editor.open()
        return editor
    }
    // A voice-chain dialog in its own window: forgotten when it closes, swapped for the chain's
    // other dialog when it asks for it.
    function voiceWindow(ownerType, ownerId, effectId, equalizer) {
        const window = voiceComponent.createObject(null, { host: host, ownerType: ownerType, ownerId: ownerId, effectId: effectId,
                                                           inspectionManager: windows, equalizer: equalizer,
                                                           cascadeOffset: (visibleCount() % 7) * 24 })
        if (!window)
            return null
        window.visibleChanged.connect(() => { if (!window.visible) Qt.callLater(() => forget(window)) })
        window.swapRequested.connect(() => {
            const next = voiceWindow(window.ownerType, window.ownerId, window.effectId, !window.equalizer)
            window.close()
            if (next)
                next.open()
        })
        editors = editors.concat([window])
        return window
    }
    function forget(editor) {
        const at = editors.indexOf(editor)
        if (at < 0)
            return
        const rest = editors.slice()
        rest.splice(at, 1)
        editors = rest
        editor.destroy()
    }
    function releaseIdle(editor) {
        if (editor && editors.indexOf(editor) >= 0 && !editor.editorInUse)
            forget(editor)
    }
    function inspect(id, opened) {
        if (!opened && id !== inspectedId)
            return
        if (opened) {
            inspectedId = id
        } else {
            let next = ""
            for (let i = editors.length - 1; i >= 0; --i) {
                const e = editors[i]
                if (e.visible && e.effectId !== id && e.effectType !== "vst3") {
                    next = e.effectId
                    break
                }
            }
            inspectedId = next
        }
        host.engineBackend.command("effectInspect", { id: inspectedId })
    }
}
