import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/controls"

Item {
    id: root
    width: 600
    height: 500

    Component { id: editorComponent; ScriptedEditor {} }
    Component { id: gateComponent; FxEditThrottle { interval: 1000000 } }
    Component { id: defaultGateComponent; FxEditThrottle {} }
    Component {
        id: knobComponent
        FxKnob { x: 20; y: 20 }
    }
    Component {
        id: numberComponent
        FxNumber { x: 20; y: 300 }
    }
    Component {
        id: sliderComponent
        FxParameterSlider { x: 20; y: 360; width: 400 }
    }
    Component {
        id: labelComponent
        Text { x: 20; y: 440; width: 60; elide: Text.ElideRight; font.pixelSize: 14 }
    }
    Component {
        id: hintComponent
        FxTextHint {}
    }
    Component {
        id: switchComponent
        FxEnableSwitch { x: 300; y: 20 }
    }

    // The gate on its own, stepped by hand: after each step, how many values it has let out.
    TestCase {
        name: "EditGate"
        when: windowShown

        function test_gate_data() {
            return [
                { tag: "first value at once", steps: ["submit"], delivered: [1] },
                { tag: "a second value inside the interval waits", steps: ["submit", "submit"], delivered: [1, 1] },
                { tag: "the waiting value leaves when the interval ends", steps: ["submit", "submit", "submit", "expire"], delivered: [1, 1, 1, 2] },
                { tag: "an interval with nothing waiting lets nothing out", steps: ["submit", "expire", "expire"], delivered: [1, 1, 1] },
                { tag: "nothing while busy, not even at expiry", steps: ["busy", "submit", "expire", "submit"], delivered: [0, 0, 0, 0] },
                { tag: "the end of busy lets the newest out at once", steps: ["busy", "submit", "submit", "idle"], delivered: [0, 0, 0, 1] },
                { tag: "the end of busy while the interval runs waits for it", steps: ["submit", "busy", "submit", "idle", "expire"], delivered: [1, 1, 1, 1, 2] },
                { tag: "finish sends what waits even while busy", steps: ["submit", "busy", "submit", "finish"], delivered: [1, 1, 1, 2] },
                { tag: "finish with nothing waiting sends nothing", steps: ["submit", "finish"], delivered: [1, 1] },
                { tag: "finish sends once, then the gate is open", steps: ["submit", "submit", "finish", "submit"], delivered: [1, 1, 2, 3] },
                { tag: "cancel drops what waits", steps: ["submit", "submit", "cancel", "expire", "finish"], delivered: [1, 1, 1, 1, 1] }
            ]
        }
        // On the gate's own clock: the second value of a gesture leaves one interval after the
        // first, and that interval is 16 ms for every control of the editors.
        function test_second_value_leaves_one_16_ms_interval_later_data() {
            return [{ tag: "gate", component: null, props: {} },
                    { tag: "knob", component: knobComponent, props: {} },
                    { tag: "slider", component: sliderComponent, props: {} }]
        }
        function test_second_value_leaves_one_16_ms_interval_later(data) {
            let gate
            if (data.tag === "gate") {
                gate = createTemporaryObject(defaultGateComponent, root)
            } else {
                const editor = createTemporaryObject(editorComponent, root, { parameters: { mix: 0.2 } })
                const control = createTemporaryObject(data.component, root, { editor: editor, parameter: "mix", from: 0, to: 1, step: 0.01 })
                gate = control.throttle
            }
            compare(gate.interval, 16)
            let delivered = 0
            gate.delivered.connect(() => ++delivered)
            gate.timer.stop()
            gate.submitLatest()
            compare(delivered, 1, "the first value at once")
            // The clock is stepped by hand from here on.
            gate.timer.stop()
            gate.timer.start()
            gate.submitLatest()
            compare(delivered, 1, "the second waits for the interval")
            gate.timer.stop()
            gate.expire()
            compare(delivered, 2, "one interval later it leaves")
        }

        function test_gate(data) {
            const gate = createTemporaryObject(gateComponent, root)
            let delivered = 0
            gate.delivered.connect(() => ++delivered)
            for (let i = 0; i < data.steps.length; ++i) {
                const step = data.steps[i]
                if (step === "submit") gate.submitLatest()
                else if (step === "expire") gate.expire()
                else if (step === "finish") gate.finish()
                else if (step === "cancel") gate.cancel()
                else if (step === "busy") gate.busy = true
                else if (step === "idle") { gate.busy = false; wait(0) }
                compare(delivered, data.delivered[i], "after step " + i + " (" + step + ")")
            }
        }
    }

    TestCase {
        name: "KnobGesture"
        when: windowShown

        function knobOver(editor, props) {
            const knob = createTemporaryObject(knobComponent, root, Object.assign({ editor: editor, parameter: "mix", from: 0, to: 1, step: 0.01 }, props || {}))
            knob.throttle.interval = 1000000
            return knob
        }
        function scripted(props) {
            return createTemporaryObject(editorComponent, root, Object.assign({ parameters: { mix: 0.2 }, holdRequests: true }, props || {}))
        }
        function shownValue(knob) { return knob.valueAt(knob.dial.position) }

        function test_drag_sends_first_at_once_then_only_the_newest() {
            const editor = scripted()
            const knob = knobOver(editor)
            const dial = knob.dial
            const cx = dial.width / 2, cy = dial.height / 2
            mousePress(dial, cx, cy)
            mouseMove(dial, cx, cy - 8)
            compare(editor.commits.length, 1, "the first move goes out at once")
            fuzzyCompare(editor.commits[0].value, shownValue(knob), 1e-9)
            verify(editor.pendingRequest !== null)
            mouseMove(dial, cx, cy - 14)
            mouseMove(dial, cx, cy - 20)
            knob.throttle.expire()
            compare(editor.commits.length, 1, "nothing while the request is unacknowledged")
            const newest = shownValue(knob)
            editor.acknowledge()
            knob.throttle.expire()
            compare(editor.commits.length, 2, "the acknowledgement lets one value out")
            fuzzyCompare(editor.commits[1].value, newest, 1e-9)
            mouseMove(dial, cx, cy - 26)
            const last = shownValue(knob)
            verify(editor.pendingRequest !== null)
            mouseRelease(dial, cx, cy - 26)
            compare(editor.commits.length, 3, "release sends the newest value even while busy")
            fuzzyCompare(editor.commits[2].value, last, 1e-9)
            verify(last > 0.2)
        }

        function test_drag_is_dropped_data() {
            return [
                { tag: "another effect", change: editor => editor.editContext = "channel:mic:fx2" },
                { tag: "the editor made read-only", change: editor => editor.editable = false },
                { tag: "the editor hidden", change: editor => editor.visible = false },
                { tag: "the editor closed", change: editor => editor.closed() }
            ]
        }
        function test_drag_is_dropped(data) {
            const editor = scripted()
            const knob = knobOver(editor)
            const dial = knob.dial
            const cx = dial.width / 2, cy = dial.height / 2
            mousePress(dial, cx, cy)
            mouseMove(dial, cx, cy - 8)
            mouseMove(dial, cx, cy - 16)
            compare(editor.commits.length, 1)
            data.change(editor)
            editor.acknowledge()
            knob.throttle.expire()
            mouseMove(dial, cx, cy - 24)
            mouseRelease(dial, cx, cy - 24)
            knob.throttle.expire()
            compare(editor.commits.length, 1, "nothing further for the dropped gesture")
        }

        function test_refused_send_holds_nothing_back() {
            const editor = scripted({ holdRequests: false })
            const knob = knobOver(editor)
            editor.pendingRequest = 0
            const dial = knob.dial
            const cx = dial.width / 2, cy = dial.height / 2
            mousePress(dial, cx, cy)
            mouseMove(dial, cx, cy - 8)
            compare(editor.commits.length, 1, "a refused request (0) does not hold the gate")
            mouseRelease(dial, cx, cy - 8)
        }

        function test_wheel_folds_and_a_model_update_drops_it() {
            const editor = scripted({ holdRequests: false })
            const knob = knobOver(editor)
            mouseWheel(knob.dial, 10, 10, 0, 120)
            mouseWheel(knob.dial, 10, 10, 0, 120)
            compare(editor.commits.length, 0)
            tryVerify(() => editor.commits.length === 1, 1000)
            fuzzyCompare(editor.commits[0].value, 0.22, 1e-9)
            mouseWheel(knob.dial, 10, 10, 0, 120)
            editor.parameters = { mix: 0.5 }
            wait(60)
            compare(editor.commits.length, 1, "the model update dropped the waiting wheel step")
        }

        function test_keys_and_double_click_default() {
            const editor = scripted({ holdRequests: false, catalog: { defaults: { mix: 0.75 }, parameters: {} } })
            const knob = knobOver(editor)
            knob.dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            fuzzyCompare(editor.lastValue(), 0.21, 1e-9)
            keyClick(Qt.Key_Left, Qt.ShiftModifier)
            fuzzyCompare(editor.lastValue(), 0.199, 1e-9)
            mouseDoubleClickSequence(knob.dial, knob.dial.width / 2, knob.dial.height / 2)
            compare(editor.lastValue(), 0.75)
        }
    }

    TestCase {
        name: "ValueModel"
        when: windowShown

        function test_gain_in_decibels() {
            const editor = createTemporaryObject(editorComponent, root, { parameters: { gain: 0.1 } })
            const knob = createTemporaryObject(knobComponent, root, { editor: editor, parameter: "gain", gainDecibels: true, from: -60, to: 12, step: 0.1 })
            compare(knob.field.text, "-20.0")
            editor.parameters = { gain: 0 }
            compare(knob.field.text, "-100.0", "silence shows the -100 dB floor")
            knob.field.forceActiveFocus()
            knob.field.selectAll()
            keyClick(Qt.Key_6); keyClick(Qt.Key_Return)
            compare(editor.commits.length, 1)
            fuzzyCompare(editor.commits[0].value, Math.pow(10, 6 / 20), 1e-9)
        }

        function test_slope_multiples_of_twelve_data() {
            return [{ tag: "typed 30", typed: "30", sent: 36 }, { tag: "typed 17", typed: "17", sent: 12 }, { tag: "typed 5", typed: "5", sent: 0 }]
        }
        function test_slope_multiples_of_twelve(data) {
            const editor = createTemporaryObject(editorComponent, root, { parameters: { eqSlope: 12 } })
            const number = createTemporaryObject(numberComponent, root, { editor: editor, parameter: "eqSlope", from: 0, to: 48, step: 1, unit: "dB/oct" })
            number.field.forceActiveFocus()
            number.field.selectAll()
            for (const ch of data.typed) keyClick(ch)
            keyClick(Qt.Key_Return)
            compare(editor.commits.length, 1)
            compare(editor.commits[0].value, data.sent)
            const slider = createTemporaryObject(sliderComponent, root, { editor: editor, parameter: "eqSlope", from: 0, to: 48, step: 1 })
            slider.slider.forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(editor.lastValue() % 12, 0, "the slider's step lands on a multiple of 12 too")
        }

        function test_out_of_range_number_is_not_sent() {
            const editor = createTemporaryObject(editorComponent, root, { parameters: { mix: 0.5 } })
            const knob = createTemporaryObject(knobComponent, root, { editor: editor, parameter: "mix", from: 0, to: 1, step: 0.01 })
            knob.field.forceActiveFocus()
            knob.field.selectAll()
            keyClick(Qt.Key_5); keyClick(Qt.Key_Return)
            compare(editor.commits.length, 0, "Return does not send 5 on a 0..1 knob")
            knob.dial.forceActiveFocus()
            tryCompare(knob.field, "text", "0.50")
            compare(editor.commits.length, 0)
        }

        function test_missing_parameter_takes_no_input() {
            const editor = createTemporaryObject(editorComponent, root, { parameters: {}, catalog: { defaults: { other: 1 }, parameters: {} } })
            const knob = createTemporaryObject(knobComponent, root, { editor: editor, parameter: "mix", from: 0, to: 1, step: 0.01 })
            compare(knob.field.text, "—")
            compare(knob.opacity, 0.72)
            const dial = knob.dial
            mousePress(dial, dial.width / 2, dial.height / 2)
            mouseMove(dial, dial.width / 2, dial.height / 2 - 20)
            mouseRelease(dial, dial.width / 2, dial.height / 2 - 20)
            mouseWheel(dial, 10, 10, 0, 120)
            dial.forceActiveFocus()
            keyClick(Qt.Key_Up)
            mouseDoubleClickSequence(dial, dial.width / 2, dial.height / 2)
            wait(40)
            compare(editor.commits.length, 0)
        }

        function test_catalog_bounds_win() {
            const editor = createTemporaryObject(editorComponent, root, { parameters: { mix: 0.5 }, catalog: { defaults: {}, parameters: { mix: { min: 0.25, max: 0.75 } } } })
            const knob = createTemporaryObject(knobComponent, root, { editor: editor, parameter: "mix", from: 0, to: 1, step: 0.01 })
            compare(knob.minimum, 0.25)
            compare(knob.maximum, 0.75)
            knob.dial.forceActiveFocus()
            for (let i = 0; i < 3; ++i) keyClick(Qt.Key_Up)
            editor.parameters = { mix: 0.74 }
            keyClick(Qt.Key_Up)
            compare(editor.lastValue(), 0.75, "clamped at the catalog's maximum")
        }

        function test_text_hint_shows_the_full_text_of_an_elided_label_data() {
            return [{ tag: "elided", text: "一段很长很长的效果器名称与说明文字", shown: true }, { tag: "fits", text: "短", shown: false }]
        }
        function test_text_hint_shows_the_full_text_of_an_elided_label(data) {
            const editor = createTemporaryObject(editorComponent, root)
            const label = createTemporaryObject(labelComponent, root, { text: data.text })
            const hint = createTemporaryObject(hintComponent, root, { paletteHost: editor, target: label })
            hint.hovered = true
            wait(200)
            verify(!hint.opened, "not before its delay")
            if (data.shown) {
                tryVerify(() => hint.opened, 2000)
                compare(hint.contentItem.text, data.text)
                verify(hint.width <= root.width - 16)
                hint.hovered = false
                tryVerify(() => !hint.opened, 2000)
            } else {
                wait(700)
                verify(!hint.opened, "a label that fits needs no hint")
            }
        }

        function test_enable_switch_shows_only_the_confirmed_state() {
            const editor = createTemporaryObject(editorComponent, root)
            const toggle = createTemporaryObject(switchComponent, root, { paletteHost: editor, confirmedChecked: true })
            let requested = []
            toggle.changeRequested.connect(desired => requested.push(desired))
            mouseClick(toggle)
            compare(requested, [false])
            compare(toggle.checked, true, "it springs back until the model confirms")
            toggle.confirmedChecked = false
            compare(toggle.checked, false)
        }
    }
}
