import QtQuick
import QtTest
import "../../../../apps/desktop/qml/components"
import "../../../../apps/desktop/qml/components/MeterBallistics.js" as Ballistics

Item {
    id: root
    width: 300
    height: 100

    // The meter's clock, moved by hand so that every frame's time is known.
    property real now: 1000

    Component {
        id: meterComponent
        Meter {
            width: 168
            clock: () => root.now
        }
    }

    TestCase {
        name: "Meter"
        when: windowShown

        // The bar fraction of a level in dB, worked out independently of the meter.
        function at(db) { return (db + 84) / 84 }
        function amplitude(db) { return Math.pow(10, db / 20) }

        function makeMeter(props) {
            root.now = 1000
            return createTemporaryObject(meterComponent, root, Object.assign({ frame: 1 }, props || {}))
        }
        // One tick of the fall timer `ms` after the last.
        function tick(meter, ms) {
            root.now += ms
            meter.fallTick()
        }

        function test_scale_data() {
            return [
                { tag: "0 dB is full", sample: 1, expected: 1 },
                { tag: "-84 dB is the floor", sample: amplitude(-84), expected: 0 },
                { tag: "below the floor", sample: amplitude(-100), expected: 0 },
                { tag: "-42 dB is half", sample: amplitude(-42), expected: 0.5 },
                { tag: "above 0 dB is clamped", sample: 4, expected: 1 },
                { tag: "zero", sample: 0, expected: 0 },
                { tag: "negative", sample: -0.5, expected: 0 },
                { tag: "not a number", sample: NaN, expected: 0 },
                { tag: "infinite", sample: Infinity, expected: 0 }
            ]
        }
        function test_scale(data) {
            fuzzyCompare(Ballistics.fraction(data.sample), data.expected, 1e-9)
        }

        // The body falls 60 dB/s towards a quieter RMS, 80 ms at a time.
        function test_body_falls_at_sixty_db_per_second() {
            const meter = makeMeter({ values: [1, 1], rmsValues: [amplitude(-6), amplitude(-6)] })
            fuzzyCompare(meter.lanes[0].shown, at(-6), 1e-9)
            meter.rmsValues = [amplitude(-30), amplitude(-30)]
            for (let frame = 1; frame <= 5; ++frame) {
                tick(meter, 80)
                fuzzyCompare(meter.lanes[0].shown, at(-6 - 4.8 * frame), 1e-9)
            }
            // A late tick counts at most 250 ms.
            tick(meter, 1000)
            fuzzyCompare(meter.lanes[0].shown, at(-30), 1e-9)
            verify(!meter.lanes[0].falling)
        }

        // A peak above the live one drops at 48 dB/s; with the signal gone everything drops at 360 dB/s.
        function test_marker_and_silence_data() {
            return [
                { tag: "quieter peak: 48 dB/s", next: amplitude(-24), rate: 48, body: 48, target: -24 },
                { tag: "silence: 360 dB/s", next: 0, rate: 360, body: 360, target: -84 }
            ]
        }
        function test_marker_and_silence(data) {
            const meter = makeMeter({ values: [1, 1], rmsValues: null })
            compare(meter.lanes[0].held, 1)
            meter.values = [data.next, data.next]
            verify(meter.lanes[0].falling)
            tick(meter, 80)
            const expected = Math.max(at(data.target), 1 - 0.08 * data.rate / 84)
            fuzzyCompare(meter.lanes[0].held, expected, 1e-9)
            for (let i = 0; i < 30; ++i)
                tick(meter, 80)
            fuzzyCompare(meter.lanes[0].held, Math.max(0, at(data.target)), 1e-9)
            verify(!meter.lanes[0].falling)
        }

        // The marker holds 80 ms at a new peak before it falls (frame by frame on the lane itself).
        function test_peak_hold() {
            const lane = Ballistics.newLane()
            Ballistics.apply(lane, 1, 0.5, false, 0)
            Ballistics.apply(lane, 0.5, 0.5, false, 10)
            verify(lane.falling)
            Ballistics.fall(lane, 0.5, 0.5, 0.04, 50)
            compare(lane.held, 1, "held until 80 ms")
            Ballistics.fall(lane, 0.5, 0.5, 0.04, 90)
            fuzzyCompare(lane.held, 1 - 0.04 * 48 / 84, 1e-9)
            // A peak of 0 cancels the hold at once.
            const quiet = Ballistics.newLane()
            Ballistics.apply(quiet, 1, 1, false, 0)
            Ballistics.apply(quiet, 0, 0, false, 10)
            Ballistics.fall(quiet, 0, 0, 0.04, 50)
            fuzzyCompare(quiet.held, 1 - 0.04 * 360 / 84, 1e-9)
        }

        function test_clears_data() {
            return [
                { tag: "silenced", change: meter => { meter.silenced = true } },
                { tag: "workspace silent", change: meter => { meter.workspaceSilent = true } },
                { tag: "hidden", change: meter => { meter.visible = false } },
                { tag: "stale after 750 ms", change: meter => { root.now += 750; meter.checkFreshness() } }
            ]
        }
        function test_clears(data) {
            const meter = makeMeter({ values: [0.5, 0.5] })
            verify(meter.lanes[0].shown > 0)
            root.now += 749
            meter.checkFreshness()
            verify(meter.fresh, "fresh until 750 ms")
            root.now -= 749
            data.change(meter)
            verify(meter.cleared)
            compare(meter.lanes[0].shown, 0)
            compare(meter.lanes[0].held, 0)
            const fill = findChild(meter, "meterLaneFill0")
            compare(fill.width, 0)
        }

        function test_new_frame_keeps_it_fresh() {
            const meter = makeMeter({ values: [0.5, 0.5] })
            root.now += 700
            meter.frame = 2
            root.now += 700
            meter.checkFreshness()
            verify(meter.fresh)
            verify(findChild(meter, "meterPeakMarker0").visible)
        }

        function test_mono_and_stereo() {
            const mono = makeMeter({ stereo: false, values: [amplitude(-30), amplitude(-6)] })
            fuzzyCompare(mono.lanes[0].shown, at(-6), 1e-9)
            compare(mono.implicitHeight, 6)
            const stereo = makeMeter({ values: [amplitude(-30), amplitude(-6)], rmsValues: null })
            fuzzyCompare(stereo.lanes[0].shown, at(-30), 1e-9)
            fuzzyCompare(stereo.lanes[1].shown, at(-6), 1e-9)
            const fill = findChild(stereo, "meterLaneFill1")
            fuzzyCompare(fill.width, at(-6) * stereo.width, 1e-6)
        }

        // Frames that leave the bars where they are (silence, or a hidden meter) hand the bars no
        // new lanes; the first frame that moves one does.
        function test_frames_that_change_nothing_data() {
            return [
                // The fall timer's tick too: a silent meter has nothing left to fall.
                { tag: "silent", hide: false, values: [0, 0], ticks: true },
                // A cleared meter's timer is stopped: frames only.
                { tag: "hidden", hide: true, values: [0.5, 0.5], ticks: false }
            ]
        }
        function test_frames_that_change_nothing(data) {
            const meter = makeMeter({ values: [0, 0] })
            meter.visible = !data.hide
            const before = meter.lanes
            for (let frame = 2; frame <= 6; ++frame) {
                root.now += 100
                meter.values = data.values.slice()
                meter.frame = frame
                if (data.ticks)
                    tick(meter, 80)
            }
            verify(meter.lanes === before, "the lanes were replaced by equal ones")
            meter.visible = true
            root.now += 100
            meter.values = [amplitude(-6), amplitude(-6)]
            meter.frame = 7
            verify(meter.lanes !== before)
            fuzzyCompare(meter.lanes[0].shown, at(-6), 1e-9)
            fuzzyCompare(findChild(meter, "meterLaneFill0").width, at(-6) * meter.width, 1e-6)
        }
    }
}
