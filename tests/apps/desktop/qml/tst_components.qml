import QtQuick
import QtTest
import "../../../../apps/desktop/qml/theme"
import "../../../../apps/desktop/qml/components"

Item {
    id: root
    width: 600
    height: 400

    Component {
        id: stepperComponent
        Stepper {
            from: 0
            to: 10
            step: 3
            decimals: 1
        }
    }
    Component {
        id: toggleComponent
        Toggle { text: "自动启动" }
    }
    Component {
        id: noticeComponent
        FooterNotice { paced: true }
    }
    Component {
        id: symbolComponent
        Symbol {}
    }
    SignalSpy {
        id: editedSpy
        signalName: "edited"
    }

    function child(item, name) {
        if (item.objectName === name)
            return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = child(item.children[i], name)
            if (found)
                return found
        }
        return null
    }

    TestCase {
        name: "Stepper"

        function makeStepper(value) {
            const stepper = createTemporaryObject(stepperComponent, root, { value: value })
            editedSpy.clear()
            editedSpy.target = stepper
            return stepper
        }

        function test_buttons_stay_in_range_data() {
            return [
                { tag: "plus near top", value: 9, button: "stepperIncrease", sent: 10 },
                { tag: "plus in range", value: 4, button: "stepperIncrease", sent: 7 },
                { tag: "minus near bottom", value: 2, button: "stepperDecrease", sent: 0 },
                { tag: "minus in range", value: 8, button: "stepperDecrease", sent: 5 },
                { tag: "plus below range", value: -5, button: "stepperIncrease", sent: 0 },
            ]
        }
        function test_buttons_stay_in_range(data) {
            const stepper = makeStepper(data.value)
            child(stepper, data.button).clicked()
            compare(editedSpy.count, 1)
            compare(editedSpy.signalArguments[0][0], data.sent)
        }

        function test_buttons_disable_at_the_bounds() {
            const atTop = makeStepper(10)
            verify(!child(atTop, "stepperIncrease").enabled)
            verify(child(atTop, "stepperDecrease").enabled)
            const atBottom = makeStepper(0)
            verify(!child(atBottom, "stepperDecrease").enabled)
        }

        function test_field_shows_value_only_in_range() {
            const stepper = makeStepper(2.5)
            const field = child(stepper, "stepperField")
            compare(field.text, "2.5")
            stepper.value = 11
            compare(field.text, "")
        }

        function test_finished_edit_data() {
            return [
                { tag: "acceptable", typed: "7.5", sent: 7.5 },
                { tag: "above range", typed: "12", sent: undefined },
                { tag: "too many decimals", typed: "1.25", sent: undefined },
                { tag: "not a number", typed: "abc", sent: undefined },
                { tag: "comma decimal", typed: "1,5", sent: undefined },
            ]
        }
        function test_finished_edit(data) {
            const stepper = makeStepper(3)
            const field = child(stepper, "stepperField")
            field.text = data.typed
            // Until the edit finishes the half-typed text stays, even when the bound value changes.
            stepper.value = 4
            compare(field.text, data.typed)
            field.editingFinished()
            if (data.sent === undefined) {
                compare(editedSpy.count, 0)
            } else {
                compare(editedSpy.count, 1)
                compare(editedSpy.signalArguments[0][0], data.sent)
            }
            compare(field.text, "4.0")
        }

    }

    TestCase {
        name: "Toggle"

        function test_states() {
            Theme.mode = "dark"
            const toggle = createTemporaryObject(toggleComponent, root)
            const track = child(toggle, "toggleTrack")
            const knob = child(toggle, "toggleKnob")
            compare(toggle.checked, false)
            compare(knob.x, 3)
            verify(Qt.colorEqual(track.color, Theme.stroke))
            toggle.toggle()
            compare(toggle.checked, true)
            compare(knob.x, 17)
            verify(Qt.colorEqual(track.color, "#244aff"))
            compare(toggle.Accessible.name, "自动启动")
            toggle.toggle()
            compare(toggle.checked, false)
            compare(knob.x, 3)
        }
    }

    TestCase {
        name: "Theme"

        function test_mode_data() {
            return [
                { tag: "dark", mode: "dark", system: true, bg: "#1a1a1d" },
                { tag: "light", mode: "light", system: false, bg: "#fafafa" },
                { tag: "system light", mode: "system", system: true, bg: "#fafafa" },
                { tag: "system dark", mode: "system", system: false, bg: "#1a1a1d" },
                { tag: "unknown", mode: "sepia", system: true, bg: "#1a1a1d" },
            ]
        }
        function test_mode(data) {
            Theme.mode = data.mode
            Theme.systemLight = data.system
            verify(Qt.colorEqual(Theme.bg, data.bg), String(Theme.bg))
            Theme.mode = "dark"
            Theme.systemLight = false
        }
    }

    TestCase {
        name: "FooterNotice"

        function test_pacing() {
            const notice = createTemporaryObject(noticeComponent, root)
            notice.message = "甲"
            compare(notice.displayText, "甲")
            verify(notice.running)
            notice.message = "乙"
            notice.message = "丙"
            notice.message = ""
            compare(notice.displayText, "甲")
            compare(notice.pendingMessage, "丙")
            notice.triggered()
            compare(notice.displayText, "丙")
            compare(notice.pendingMessage, "")
            notice.triggered()
            compare(notice.displayText, "")
        }

        function test_unpaced_follows_at_once() {
            const notice = createTemporaryObject(noticeComponent, root, { paced: false })
            notice.message = "甲"
            notice.message = "乙"
            compare(notice.displayText, "乙")
        }
    }

    TestCase {
        name: "Symbol"

        function test_image_names_data() {
            return [
                { tag: "speaker off", props: { name: "output", silenced: true }, image: "speaker-off" },
                { tag: "speaker low", props: { name: "speaker", volume: 0.3 }, image: "speaker-low" },
                { tag: "speaker medium", props: { name: "speaker", volume: 0.6 }, image: "speaker-medium" },
                { tag: "speaker high", props: { name: "speaker", volume: 0.9 }, image: "speaker-high" },
                { tag: "speaker nan", props: { name: "speaker", volume: NaN }, image: "speaker-off" },
                { tag: "muted mic", props: { name: "mic", silenced: true }, image: "microphone-off" },
                { tag: "dark glyph", props: { name: "effects", darkGlyph: true }, image: "music-black" },
                { tag: "white", props: { name: "headphones", forceWhite: true }, image: "headphones-white" },
                { tag: "light surface", props: { name: "home", lightBackground: true }, image: "home-light" },
                { tag: "white trash is drawn", props: { name: "trash", tint: "#ffffff" }, image: "" },
                { tag: "drawn", props: { name: "close" }, image: "" },
                { tag: "generic brand", props: { name: "video" }, image: "video" },
            ]
        }
        function test_image_names(data) {
            Theme.mode = "dark"
            const symbol = createTemporaryObject(symbolComponent, root, data.props)
            compare(symbol.imageName, data.image)
        }
    }
}
