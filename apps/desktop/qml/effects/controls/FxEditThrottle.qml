import QtQuick

// The edit gate of a continuous gesture: the first value goes out at once, then at most one per
// interval and none while the editor's previous request is unacknowledged. The caller keeps its
// newest value and sends it on `delivered()`, so values in between are skipped, never queued.
QtObject {
    id: gate

    property bool busy: false
    property bool pending: false
    property alias interval: timer.interval
    readonly property bool running: timer.running

    signal delivered()

    function submitLatest() {
        if (timer.running || busy) {
            pending = true
            return
        }
        timer.start()
        delivered()
    }
    // The gesture ended: whatever waits goes out now, even while busy.
    function finish() {
        const waiting = pending
        cancel()
        if (waiting)
            delivered()
    }
    function cancel() {
        timer.stop()
        pending = false
    }
    // The interval has passed (the timer calls this; tests call it to step the clock).
    function expire() {
        timer.stop()
        if (pending && !busy) {
            pending = false
            timer.start()
            delivered()
        }
    }

    // Checked once the change has settled, so that a send from `delivered()` may set busy again.
    function resume() {
        if (!busy && pending && !timer.running) {
            pending = false
            submitLatest()
        }
    }
    onBusyChanged: if (!busy) Qt.callLater(resume)

    property Timer timer: Timer {
        id: timer
        interval: 16
        repeat: false
        onTriggered: gate.expire()
    }
}
