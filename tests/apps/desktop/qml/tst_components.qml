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
    Component {
        id: pickerComponent
        IdentityIconPicker {}
    }
    Component {
        id: selectComponent
        Select {
            objectName: "contrastSelect"
            width: 200
            model: [{ id: "dark", name: "深色" }, { id: "light", name: "浅色" }, { id: "system", name: "跟随系统" }]
            currentId: "light"
        }
    }
    Component {
        id: groundComponent
        Rectangle { width: 24; height: 24; color: "#808080" }
    }
    Component {
        id: faderComponent
        Fader { width: 200 }
    }
    Component {
        id: gaugeComponent
        ResourceGauge { label: "CPU" }
    }
    Component {
        id: chromeComponent
        FxChromeIcon {}
    }
    Component {
        id: logoComponent
        BrandLogo {}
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
        when: windowShown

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

        // Every name the window hands a symbol, in the forms the window draws them, paints a glyph of
        // its own: the literals of the program's QML (read from its resources by the test's set-up),
        // the icon picker's choices, and the names that only come from data (channel kinds, engine
        // fields).
        function test_every_used_symbol_draws_data() {
            const fromData = ["browser", "capture", "chat", "effects", "export", "gamepad", "input", "mic", "output",
                "power", "system"]
            const picker = createTemporaryObject(pickerComponent, root)
            const choices = [].concat(...picker.inputChoices, ...picker.outputChoices)
            verify(programSymbolNames.length > 20, "the program's QML was read: " + programSymbolNames)
            // And every name the symbol itself knows, so that no glyph of its own goes untested.
            const symbol = createTemporaryObject(symbolComponent, root)
            const own = [].concat(Object.keys(symbol.outlines), symbol.imageNames)
            const names = [...new Set([].concat(programSymbolNames, choices, fromData, own))].sort()
            const rows = []
            for (const name of names) {
                for (const theme of ["dark", "light"])
                    rows.push({ tag: name + " " + theme, theme: theme, props: { name: name } })
            }
            for (const name of ["speaker", "microphone", "headphones", "broadcast"])
                rows.push({ tag: name + " silenced", theme: "dark", props: { name: name, silenced: true } })
            for (const volume of [0.2, 0.5, 0.9])
                rows.push({ tag: "speaker at " + volume, theme: "light", props: { name: "speaker", volume: volume } })
            for (const name of ["music", "browser", "system", "gamepad", "wave-sine", "chat", "microphone", "headphones"]) {
                rows.push({ tag: name + " dark glyph", theme: "dark", props: { name: name, darkGlyph: true } })
                rows.push({ tag: name + " white", theme: "dark", props: { name: name, forceWhite: true } })
            }
            rows.push({ tag: "white trash", theme: "dark", props: { name: "trash", tint: "#ffffff" } })
            rows.push({ tag: "accent ear", theme: "dark", props: { name: "ear", tint: "#04f291" } })
            rows.push({ tag: "input pencil", theme: "light", props: { name: "pencil", tint: "#0066b5" } })
            rows.push({ tag: "active input effects", theme: "light", props: { name: "input-effects", tint: "#08723e" } })
            return rows
        }
        function test_every_used_symbol_draws(data) {
            Theme.mode = data.theme
            // A grey ground that none of the glyph colours matches: what differs from it is the glyph.
            const ground = createTemporaryObject(groundComponent, root)
            const symbol = symbolComponent.createObject(ground, Object.assign({ width: 24, height: 24 }, data.props))
            verify(symbol.known, "\"" + data.props.name + "\" has no glyph of its own, only the fallback ring")
            tryVerify(() => symbol.drawn, 5000, "the symbol never finished drawing")
            const image = grabImage(ground)
            let painted = 0
            for (let y = 0; y < 24; ++y) {
                for (let x = 0; x < 24; ++x) {
                    const pixel = image.pixel(x, y)
                    if (Math.max(Math.abs(pixel.r - 0.5), Math.abs(pixel.g - 0.5), Math.abs(pixel.b - 0.5)) > 0.15)
                        ++painted
                }
            }
            verify(painted >= 12, "only " + painted + " pixels painted")
            Theme.mode = "dark"
        }
    }

    Component {
        id: partlyAvailableSelectComponent
        Select {
            objectName: "partlyAvailableSelect"
            width: 200
            model: [{ id: "classic", name: "矩阵" }, { id: "nodes", name: "节点", enabled: false }, { id: "mini", name: "迷你" }]
            currentId: "classic"
            property var choices: []
            onChosen: id => choices = choices.concat([id])
        }
    }

    TestCase {
        name: "SelectUnavailableRows"
        when: windowShown

        // An unavailable row is drawn, dimmed, and is no choice by mouse or keys; the rows around it are.
        function test_unavailable_row_is_no_choice() {
            const select = createTemporaryObject(partlyAvailableSelectComponent, root)
            select.forceActiveFocus()
            select.popup.open()
            tryVerify(() => select.popup.opened)
            let row = null
            tryVerify(() => (row = findChild(select.popup.contentItem, "partlyAvailableSelectOption_1")) !== null && row.visible)
            verify(!row.enabled)
            mouseClick(row)
            compare(select.choices, [])
            const open = findChild(select.popup.contentItem, "partlyAvailableSelectOption_2")
            mouseClick(open)
            compare(select.choices, ["mini"])
            select.popup.close()
            select.activated(1)
            compare(select.choices, ["mini"])
            compare(select.currentText, "矩阵")
            select.activated(0)
            compare(select.choices, ["mini", "classic"])
        }
    }

    TestCase {
        name: "SelectContrast"
        when: windowShown

        function luminance(color) {
            const linear = c => c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
            return 0.2126 * linear(color.r) + 0.7152 * linear(color.g) + 0.0722 * linear(color.b)
        }
        function contrast(a, b) {
            const la = luminance(a), lb = luminance(b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        // The current row of an open list is readable on both palettes: the text against its own
        // highlight at least 4.5 : 1, read from the picture.
        function test_current_row_is_readable_data() {
            return [{ tag: "dark", theme: "dark" }, { tag: "light", theme: "light" }]
        }
        function test_current_row_is_readable(data) {
            Theme.mode = data.theme
            const select = createTemporaryObject(selectComponent, root)
            select.popup.open()
            tryVerify(() => select.popup.opened)
            compare(select.highlightedIndex, 1)
            let row = null
            tryVerify(() => (row = findChild(select.popup.contentItem, "contrastSelectOption_1")) !== null && row.visible)
            // The whole window's picture, read where the row lies in it.
            const at = row.mapToItem(root, 0, 0)
            const image = grabImage(root)
            const ground = image.pixel(Math.round(at.x) + 4, Math.round(at.y + row.height / 2))
            let best = 1
            for (let y = 0; y < row.height; ++y) {
                for (let x = 0; x < row.width; ++x)
                    best = Math.max(best, contrast(image.pixel(Math.round(at.x) + x, Math.round(at.y) + y), ground))
            }
            verify(best >= 4.5, "the current row's text reaches " + best.toFixed(2) + " : 1 against " + ground)
            select.popup.close()
            Theme.mode = "dark"
        }
    }

    TestCase {
        name: "ResourceGauge"

        function test_value_text_and_bar_data() {
            return [
                { tag: "unavailable", available: false, value: 40, text: "—", bar: 0 },
                { tag: "zero", value: 0, text: "0%", bar: 0 },
                { tag: "below one", value: 0.25, text: "0.3%", bar: 2 },
                { tag: "one", value: 1, text: "1%", bar: 0.6 },
                { tag: "rounded", value: 42.6, text: "43%", bar: 25.56 },
                { tag: "over full", value: 130, text: "130%", bar: 60 },
            ]
        }
        function test_value_text_and_bar(data) {
            const gauge = createTemporaryObject(gaugeComponent, root, { value: data.value, available: data.available !== false })
            compare(child(gauge, "resourceGaugeValue").text, data.text)
            fuzzyCompare(gauge.fillWidth, data.bar < 2 && data.bar > 0 ? 2 : data.bar, 1e-9)
            compare(child(gauge, "resourceGaugeBar").visible, data.bar > 0)
        }

        function test_load_colour_data() {
            return [
                { tag: "idle", value: 0, rgb: [0, 0.8, 0.32] },
                { tag: "quarter", value: 25, rgb: [0.45, 0.8, 0.32] },
                { tag: "half", value: 50, rgb: [0.9, 0.8, 0.32] },
                { tag: "three quarters", value: 75, rgb: [0.9, 0.4625, 0.32] },
                { tag: "full", value: 100, rgb: [0.9, 0.125, 0.32] },
                { tag: "clamped", value: 250, rgb: [0.9, 0.125, 0.32] },
            ]
        }
        function test_load_colour(data) {
            const gauge = createTemporaryObject(gaugeComponent, root)
            const colour = gauge.loadColor(data.value)
            fuzzyCompare(colour.r, data.rgb[0], 0.005)
            fuzzyCompare(colour.g, data.rgb[1], 0.005)
            fuzzyCompare(colour.b, data.rgb[2], 0.005)
            compare(colour.a, 1)
        }
    }

    TestCase {
        name: "FxChromeIcon"

        function test_paths_and_partial_dot() {
            const icon = createTemporaryObject(chromeComponent, root, { name: "lock" })
            compare(icon.path, "M7 10 L7 7 C7 1 17 1 17 7 L17 10 M5 10 L19 10 L19 21 L5 21 Z M12 14 L12 17")
            verify(!child(icon, "fxChromeIconPartial").visible)
            icon.partial = true
            verify(child(icon, "fxChromeIconPartial").visible)
            icon.name = "unknown"
            compare(icon.path, "")
        }
    }

    TestCase {
        name: "BrandLogo"

        function test_artwork_data() {
            return [
                { tag: "wordmark", compact: false, platform: "linux", mode: "dark", source: "qrc:/assets/zolv-green-logo.png", w: 84, h: 33 },
                { tag: "mark", compact: true, platform: "linux", mode: "dark", source: "qrc:/assets/zolv-mini-mark.png", w: 28, h: 28 },
                { tag: "windows dark wordmark", compact: false, platform: "windows", mode: "dark", source: "qrc:/assets/zolv-logo-white.png", w: 84, h: 33 },
                { tag: "windows dark mark", compact: true, platform: "windows", mode: "dark", source: "qrc:/assets/zolv-mini-mark-white.png", w: 28, h: 28 },
                { tag: "windows light", compact: true, platform: "windows", mode: "light", source: "qrc:/assets/zolv-mini-mark.png", w: 28, h: 28 },
            ]
        }
        function test_artwork(data) {
            Theme.mode = data.mode
            const logo = createTemporaryObject(logoComponent, root, { compact: data.compact, platformOs: data.platform })
            const image = child(logo, "brandLogoImage")
            compare(String(image.source), data.source)
            tryCompare(image, "status", Image.Ready)
            compare(logo.implicitWidth, data.w)
            compare(logo.implicitHeight, data.h)
            compare(logo.Accessible.name, "Zolv")
            Theme.mode = "dark"
        }
    }

    TestCase {
        name: "Fader"
        // Runs last: the window shows only once the synchronous cases are done.
        when: windowShown

        function makeFader(props) {
            const fader = createTemporaryObject(faderComponent, root, props)
            editedSpy.clear()
            editedSpy.target = fader
            return fader
        }

        function test_immediate_edits_are_sent_once_each() {
            const fader = makeFader({ stateValue: 0.3 })
            fader.publish(0.5)
            compare(editedSpy.count, 1)
            compare(editedSpy.signalArguments[0][0], 0.5)
            // The same value again within one edit is not sent twice; the shown value is the edit's.
            fader.publish(0.5)
            fader.stateValue = 0.2
            compare(editedSpy.count, 1)
            compare(fader.value, 0.5)
            fader.publish(1.7)
            compare(editedSpy.count, 2)
            compare(editedSpy.signalArguments[1][0], 1)
            // Once the edit settles the committed value shows again.
            tryCompare(fader, "editing", false)
            compare(fader.value, 0.2)
        }

        function test_key_and_wheel_bursts_are_debounced() {
            const fader = makeFader({ stateValue: 0.5, commitOnRelease: true })
            fader.publish(0.6)
            fader.publish(0.7)
            compare(editedSpy.count, 0)
            tryCompare(editedSpy, "count", 1)
            compare(editedSpy.signalArguments[0][0], 0.7)
        }

        function test_wheel_steps_data() {
            return [
                { tag: "one notch up", angle: 120, modifiers: Qt.NoModifier, expected: 0.52 },
                { tag: "one notch down", angle: -120, modifiers: Qt.NoModifier, expected: 0.48 },
                { tag: "fine with shift", angle: 120, modifiers: Qt.ShiftModifier, expected: 0.51 },
                { tag: "two notches", angle: 240, modifiers: Qt.NoModifier, expected: 0.54 },
            ]
        }
        function test_wheel_steps(data) {
            const fader = makeFader({ stateValue: 0.5 })
            mouseWheel(fader, fader.width / 2, fader.height / 2, 0, data.angle, Qt.NoButton, data.modifiers)
            compare(editedSpy.count, 1)
            fuzzyCompare(editedSpy.signalArguments[0][0], data.expected, 1e-9)
        }

        function test_drag_commits_on_release() {
            const fader = makeFader({ stateValue: 0.1, commitOnRelease: true, volumeControl: true })
            const y = fader.height / 2
            mousePress(fader, fader.leftPadding + 0.1 * fader.availableWidth, y)
            verify(fader.editing)
            mouseMove(fader, fader.leftPadding + 0.4 * fader.availableWidth, y)
            mouseMove(fader, fader.leftPadding + 0.8 * fader.availableWidth, y)
            verify(child(fader, "faderBubble").visible)
            mouseRelease(fader, fader.leftPadding + 0.8 * fader.availableWidth, y)
            // The release sends the final position at once; nothing follows it.
            verify(editedSpy.count >= 1)
            const last = editedSpy.signalArguments[editedSpy.count - 1][0]
            fuzzyCompare(last, fader.value, 1e-9)
            verify(last > 0.7 && last < 0.9, String(last))
            const sent = editedSpy.count
            wait(150)
            compare(editedSpy.count, sent)
        }

        function test_other_target_ends_the_edit() {
            const fader = makeFader({ stateValue: 0.4, contextKey: "channel-a", commitOnRelease: true })
            fader.publish(0.9)
            verify(fader.editing)
            fader.contextKey = "channel-b"
            fader.stateValue = 0.25
            verify(!fader.editing)
            compare(fader.value, 0.25)
            // The pending submission for the old target is dropped.
            wait(150)
            compare(editedSpy.count, 0)
        }
    }
}
