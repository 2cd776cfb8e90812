import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/controls"

Item {
    id: root
    width: 400
    height: 400

    QtObject {
        id: studioPalette
        property color blue: "#009dff"
        property color ink: "#f0f0f0"
        property color muted: "#aaabad"
        property color stroke: "#292a2c"
        property color raised: "#2b2b2e"
        property color bg: "#1a1a1d"
        property bool light: false
    }
    Component {
        id: knobComponent
        StudioKnob { host: studioPalette; label: "音调"; from: 0; to: 1; value: 0.5; x: 20; y: 20 }
    }
    Component {
        id: faderComponent
        StudioFader { host: studioPalette; label: "增益"; from: -12; to: 12; value: 0; x: 200; y: 20 }
    }

    TestCase {
        name: "StudioKnob"
        when: windowShown

        function knobWithSpy(props) {
            const knob = createTemporaryObject(knobComponent, root, props || {})
            const published = []
            knob.edited.connect(next => published.push(next))
            return { knob: knob, published: published }
        }

        function test_drag_publishes_every_75_ms_and_once_on_release() {
            const { knob, published } = knobWithSpy()
            const dial = knob.dial
            const cx = dial.width / 2, cy = dial.height / 2
            mousePress(dial, cx, cy)
            mouseMove(dial, cx, cy - 6)
            mouseMove(dial, cx, cy - 12)
            compare(published.length, 0, "the first move waits for the 75 ms timer")
            tryVerify(() => published.length === 1, 500)
            mouseMove(dial, cx, cy - 18)
            const newest = knob.localValue
            mouseRelease(dial, cx, cy - 18)
            compare(published[published.length - 1], newest, "release publishes the newest value")
            verify(knob.editing)
            tryVerify(() => !knob.editing, 1000, "the confirmed value shows again after 350 ms")
        }

        function test_wheel_folds_into_one_edit() {
            const { knob, published } = knobWithSpy()
            mouseWheel(knob.dial, 10, 10, 0, 120)
            mouseWheel(knob.dial, 10, 10, 0, 120)
            compare(published.length, 0)
            tryVerify(() => published.length === 1, 500)
            fuzzyCompare(published[0], 0.54, 1e-9)
            mouseWheel(knob.dial, 10, 10, 0, 120)
            knob.value = 0.3
            wait(120)
            compare(published.length, 1, "a new confirmed value drops the waiting wheel step")
        }

        function test_double_click_default_data() {
            return [{ tag: "with a default", defaultValue: 0.25, published: [0.25] }, { tag: "without", defaultValue: null, published: [] }]
        }
        function test_double_click_default(data) {
            const { knob, published } = knobWithSpy({ defaultValue: data.defaultValue })
            mouseDoubleClickSequence(knob.dial, knob.dial.width / 2, knob.dial.height / 2)
            wait(20)
            compare(published, data.published)
        }

        function test_a_new_context_cancels_the_drag() {
            const { knob, published } = knobWithSpy()
            const dial = knob.dial
            mousePress(dial, dial.width / 2, dial.height / 2)
            mouseMove(dial, dial.width / 2, dial.height / 2 - 10)
            knob.contextKey = "另一个"
            wait(120)
            mouseRelease(dial, dial.width / 2, dial.height / 2 - 10)
            compare(published.length, 0)
            verify(!knob.editing)
        }

        function test_keys_and_typed_value() {
            const { knob, published } = knobWithSpy({ displayScale: 100, decimals: 0 })
            knob.dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            fuzzyCompare(published[0], 0.505, 1e-9)
            keyClick(Qt.Key_End)
            compare(published[1], 1)
            knob.field.forceActiveFocus()
            knob.field.selectAll()
            keyClick(Qt.Key_4); keyClick(Qt.Key_0); keyClick(Qt.Key_Return)
            fuzzyCompare(published[2], 0.4, 1e-9)
            knob.field.selectAll()
            keyClick(Qt.Key_4); keyClick(Qt.Key_0); keyClick(Qt.Key_0); keyClick(Qt.Key_Return)
            compare(published.length, 3, "a value beyond the range is not accepted")
        }
    }

    TestCase {
        name: "StudioFader"
        when: windowShown

        function test_moves_wheel_and_field() {
            const fader = createTemporaryObject(faderComponent, root)
            const published = []
            fader.edited.connect(next => published.push(next))
            const slider = fader.slider
            mousePress(slider, slider.width / 2, slider.height / 2)
            mouseMove(slider, slider.width / 2, slider.height / 2 - 10)
            mouseMove(slider, slider.width / 2, slider.height / 2 - 20)
            mouseRelease(slider, slider.width / 2, slider.height / 2 - 20)
            verify(published.length >= 3, "every move publishes: " + published)
            verify(published[published.length - 1] > published[published.length - 2])
            tryVerify(() => !fader.editing, 1000)
            const last = () => published[published.length - 1]
            mouseWheel(slider, 10, 10, 0, 15)
            fuzzyCompare(last(), 0.48, 1e-9)
            mouseWheel(slider, 10, 10, 0, -360, Qt.NoButton, Qt.ShiftModifier)
            fuzzyCompare(last(), 0.48 - 0.024, 1e-9)
            fader.field.forceActiveFocus()
            fader.field.selectAll()
            keyClick(Qt.Key_Minus); keyClick(Qt.Key_6); keyClick(Qt.Key_Return)
            compare(last(), -6)
        }
    }
}
