import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/free"

// The free effects' input, delay and stereo position pages over a scripted editor.
Item {
    id: root
    width: 900
    height: 600

    Component { id: editorComponent; ScriptedEditor {} }
    Component { id: inputPage; InputPanel {} }
    Component { id: delayPage; DelayPanel {} }
    Component { id: positionPage; StereoPositionPanel {} }

    TestCase {
        name: "FreePages"
        when: windowShown

        property var editors: []
        function init() {
            for (const editor of editors) editor.destroy()
            editors = []
        }
        function cleanupTestCase() { init() }

        function pageOf(component, type, members) {
            const editor = editorComponent.createObject(root, Object.assign({ effectType: type }, members || {}))
            editors.push(editor)
            const page = createTemporaryObject(component, root, { editor: editor, width: 640 })
            page.height = page.implicitHeight
            waitForRendering(page)
            return page
        }

        function test_delay_echoes_data() {
            return [
                { tag: "one time, strong feedback", mode: 0, left: 250, right: 400, feedback: 0.85, leftCount: 6, rightCount: 6, rightTime: 250 },
                { tag: "weak feedback", mode: 0, left: 250, right: 400, feedback: 0.05, leftCount: 2, rightCount: 2, rightTime: 250 },
                { tag: "two times", mode: 1, left: 100, right: 400, feedback: 0.9, leftCount: 8, rightCount: 3, rightTime: 400 }
            ]
        }
        function test_delay_echoes(data) {
            const page = pageOf(delayPage, "free.voice_delay", { parameters: { mode: data.mode, leftMs: data.left, rightMs: data.right, feedback: data.feedback, wet: 0.5 } })
            const w = findChild(page, "freeDelaySketch").width
            const check = (echoes, count, time, row) => {
                compare(echoes.length, count, row + " echoes")
                for (let n = 1; n <= count; ++n) {
                    fuzzyCompare(echoes[n - 1].x, 38 + (w - 52) * n * time / 1500, 1e-9, row + " echo " + n + " position")
                    fuzzyCompare(echoes[n - 1].height, 30 * Math.pow(data.feedback, n - 1), 1e-9, row + " echo " + n + " height")
                }
            }
            check(page.leftEchoes, data.leftCount, data.left, "L")
            check(page.rightEchoes, data.rightCount, data.rightTime, "R")
            if (data.tag === "one time, strong feedback")
                fuzzyCompare(page.leftEchoes[5].height / 30, 0.4437, 0.0001, "the sixth at 0.85^5 of full height")
            const feedback = findChild(page, "fxKnob_feedback").parent
            compare(feedback.maximum, 85)
            compare(findChild(page, "freeDelayMode").Accessible.name, "延迟模式")
        }

        function test_position_in_percent() {
            const page = pageOf(positionPage, "free.stereo_position", { parameters: { panMode: 0, position: -1 },
                                                                        telemetry: { available: true, correlationValid: true, correlation: 0.25 } })
            compare(findChild(page, "fxSliderValue_position").text, "-100")
            compare(findChild(page, "freeStereoCorrelation").text, "相关性 0.25")
            const slider = findChild(page, "fxSlider_position")
            slider.forceActiveFocus()
            keyClick(Qt.Key_End)
            compare(page.editor.lastValue(), 1)
            keyClick(Qt.Key_Home)
            compare(page.editor.lastValue(), -1)
            page.editor.telemetry = { available: true, correlationValid: false, correlation: 0.25 }
            compare(findChild(page, "freeStereoCorrelation").text, "相关性：无有效信号")
        }

        function test_input_controls() {
            const page = pageOf(inputPage, "free.input", { parameters: { highpass: false, gainDb: 0, cutoffHz: 80 } })
            const gain = findChild(page, "fxKnob_gainDb").parent
            compare([gain.caption, gain.unit, gain.minimum, gain.maximum], ["软件增益", "dB", -60, 24])
            const cutoff = findChild(page, "fxKnob_cutoffHz").parent
            compare([cutoff.caption, cutoff.unit, cutoff.minimum, cutoff.maximum, cutoff.logarithmic], ["低切频率", "Hz", 20, 300, true])
            const highpass = findChild(page, "freeInputHighpass")
            mouseClick(highpass)
            compare(page.editor.commits, [{ key: "highpass", value: true, index: -1 }])
            compare(highpass.checked, false, "the confirmed state until the engine takes it")
        }
    }
}
