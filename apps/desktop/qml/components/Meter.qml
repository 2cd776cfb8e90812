import QtQuick
import "../theme"
import "MeterBallistics.js" as Ballistics

// A stereo or mono level bar: peaks and RMS as linear amplitude, the bar on a −84 dB .. 0 dB scale
// with a held peak marker. It clears while silenced, while the workspace is silent, while hidden
// and once meter frames have stopped for 750 ms.
Item {
    id: meter

    property var values: [0, 0]
    property var rmsValues: null
    property bool stereo: true
    property bool silenced: false
    property bool workspaceSilent: false
    // The state's meter frame number; every new frame (or sample) keeps the meter fresh.
    property var frame: 0
    // Milliseconds of a monotonic clock; tests hand in their own.
    property var clock: function () { return Date.now() }

    property bool fresh: false
    readonly property bool cleared: silenced || workspaceSilent || !visible || !fresh
    readonly property int laneCount: stereo ? 2 : 1
    property var lanes: [Ballistics.newLane(), Ballistics.newLane()]
    property real lastChangeAt: 0
    property real lastTickAt: 0
    readonly property string serial: JSON.stringify([frame, sample(values, 0), sample(values, 1), silenced || workspaceSilent])

    implicitWidth: 120
    implicitHeight: stereo ? 12 : 6

    function sample(list, index) {
        return list && list.length > index ? Number(list[index]) : 0
    }
    function peakTarget(lane) {
        if (!stereo)
            return Ballistics.fraction(Math.max(sample(values, 0), sample(values, 1)))
        return Ballistics.fraction(sample(values, lane))
    }
    function bodyTarget(lane) {
        if (!rmsValues || rmsValues.length !== 2)
            return peakTarget(lane)
        if (!stereo)
            return Ballistics.fraction(Math.max(sample(rmsValues, 0), sample(rmsValues, 1)))
        return Ballistics.fraction(sample(rmsValues, lane))
    }
    function now() { return Number(clock()) }

    function update(resync) {
        const at = now()
        const next = []
        let falling = false
        for (let i = 0; i < 2; ++i) {
            const lane = Object.assign({}, lanes[i])
            if (resync)
                Ballistics.resync(lane, peakTarget(i), bodyTarget(i), cleared, at)
            else
                Ballistics.apply(lane, peakTarget(i), bodyTarget(i), cleared, at)
            falling = falling || (i < laneCount && lane.falling)
            next.push(lane)
        }
        if (falling && !fallTimer.running)
            lastTickAt = at
        show(next)
        fallTimer.running = falling
    }
    // One step of the fall, as the 80 ms timer runs it.
    function fallTick() {
        const at = now()
        const elapsed = (at - lastTickAt) / 1000
        lastTickAt = at
        const next = []
        let falling = false
        for (let i = 0; i < 2; ++i) {
            const lane = Ballistics.fall(Object.assign({}, lanes[i]), peakTarget(i), bodyTarget(i), elapsed, at)
            falling = falling || (i < laneCount && lane.falling)
            next.push(lane)
        }
        show(next)
        fallTimer.running = falling
    }
    // A frame that leaves both lanes as they were (a silent or hidden meter, mostly) re-runs none of
    // the bars' bindings.
    function show(next) {
        if (!Ballistics.sameLane(next[0], lanes[0]) || !Ballistics.sameLane(next[1], lanes[1]))
            lanes = next
    }
    // Frames have stopped when none came for 750 ms; the expiry itself is no new frame.
    function checkFreshness() {
        fresh = now() - lastChangeAt < Ballistics.staleAfterMs
        if (fresh)
            staleTimer.restart()
    }

    onSerialChanged: {
        lastChangeAt = now()
        fresh = true
        staleTimer.restart()
        update(true)
    }
    onValuesChanged: update(false)
    onRmsValuesChanged: update(false)
    onClearedChanged: update(false)
    onStereoChanged: update(false)
    Component.onCompleted: {
        lastChangeAt = now()
        fresh = true
        staleTimer.restart()
        update(true)
    }

    Timer {
        id: fallTimer
        interval: Ballistics.tickMs
        repeat: true
        onTriggered: meter.fallTick()
    }
    Timer {
        id: staleTimer
        interval: Ballistics.staleAfterMs
        onTriggered: meter.checkFreshness()
    }

    Rectangle {
        id: bar
        anchors.fill: parent
        radius: height / 2
        color: Theme.light ? "#dcdce1" : "#3a3b3e"
        clip: true

        Repeater {
            model: meter.laneCount
            delegate: Item {
                id: laneItem
                required property int index
                readonly property real spacing: meter.laneCount === 2 ? Math.min(2, meter.height / 5) : 0
                readonly property var lane: meter.lanes[index]
                x: 0
                height: (bar.height - spacing) / meter.laneCount
                y: index * (height + spacing)
                width: bar.width

                Item {
                    objectName: "meterLaneFill" + laneItem.index
                    width: meter.cleared ? 0 : laneItem.lane.shown * laneItem.width
                    height: parent.height
                    clip: true
                    Rectangle {
                        width: laneItem.width
                        height: parent.height
                        radius: height / 2
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0; color: "#00ef30" }
                            GradientStop { position: Ballistics.position(-12); color: "#00ef30" }
                            GradientStop { position: Ballistics.position(-12) + 0.001; color: "#e9cb38" }
                            GradientStop { position: Ballistics.position(-6); color: "#f69a32" }
                            GradientStop { position: Ballistics.position(-1); color: "#ed4d4d" }
                            GradientStop { position: 1; color: "#ed4d4d" }
                        }
                    }
                }
                Rectangle {
                    objectName: "meterPeakMarker" + laneItem.index
                    visible: laneItem.lane.held > 0 && !meter.cleared
                    width: 2
                    height: parent.height
                    x: Math.max(0, Math.min(parent.width - width, laneItem.lane.held * parent.width - 2))
                    color: Ballistics.markerColor(laneItem.lane.held, Theme.light)
                }
            }
        }
    }
}
