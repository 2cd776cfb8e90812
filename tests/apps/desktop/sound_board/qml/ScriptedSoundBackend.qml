import QtQuick

// Plays the Backend for the sound board page: the library and state are set by the test, and every
// call is written down as "name:arguments". moveEffect applies the move only when `applyMoves` is set.
QtObject {
    property var effects: []
    property var state: ({ running: true, preparedEffects: [], activeEffects: [] })
    property string effectPlaybackError: ""
    property string error: ""
    property bool restoreResult: true
    property bool removeResult: true
    property bool applyMoves: false
    property var calls: []
    signal effectRemoved(int id)

    function log(entry) { calls = calls.concat([entry]) }
    function triggerEffect(index) { log("trigger:" + index) }
    function pressEffect(index) { log("press:" + index) }
    function previewEffect(index) { log("preview:" + index) }
    function stopEffect(id, preview) { log("stop:" + id + "," + preview) }
    function stopEffects() { log("stopAll") }
    function prepareEffect(index) { log("prepare:" + index) }
    function configureEffect(index, values) { log("configure:" + index + "," + JSON.stringify(values)) }
    function importEffects() { log("importEffects") }
    function importEffect(index) { log("import:" + index) }
    function addEffects(urls) { log("add:" + urls.length) }
    function removeEffect(index) { log("remove:" + index); return removeResult }
    function restoreBuiltinEffects() { log("restore"); return restoreResult }
    function moveEffect(from, to) {
        log("move:" + from + "," + to)
        if (!applyMoves)
            return
        const list = effects.slice()
        const moved = list.splice(from, 1)[0]
        list.splice(to, 0, moved)
        effects = list
    }
}
