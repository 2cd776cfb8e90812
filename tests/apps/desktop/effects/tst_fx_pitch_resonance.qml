import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/pages"

// The pitch and resonance pages over a scripted editor: the pitch history built from telemetry
// frames and its scale, and the resonance nodes dragged and stepped.
Item {
    id: root
    width: 900
    height: 600

    Component { id: editorComponent; ScriptedEditor {} }
    Component { id: pitchPage; FxPitch {} }
    Component { id: resonancePage; FxResonance {} }

    TestCase {
        name: "PitchAndResonance"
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
            const page = createTemporaryObject(component, root, { editor: editor, width: 720 })
            page.height = page.implicitHeight
            waitForRendering(page)
            return page
        }
        function pitch(members) {
            return pageOf(pitchPage, "pitch", Object.assign({ parameters: { key: 0, scale: 0, strength: 1, speedMs: 20, toleranceCents: 0, referenceHz: 440,
                                                                              notes: [true, false, false, false, true, false, false, true, false, false, false, false] } },
                                                            members || {}))
        }
        function reading(frame, input, target, voiced) {
            return { available: true, processedFrames: frame, sampleRate: 48000, inputHz: input, targetHz: target, voiced: voiced !== false }
        }

        function test_history_takes_each_new_frame_once() {
            const page = pitch()
            const editor = page.editor
            editor.telemetry = reading(0, 440, 440)
            editor.telemetry = reading(4800, 450, 440)
            editor.telemetry = reading(4800, 460, 440)
            editor.telemetry = reading(9600, 300, 0, true)
            editor.telemetry = reading(14400, 500, 494, false)
            compare(page.samples.map(s => s.t), [0, 0.1, 0.2, 0.3])
            compare(page.samples[1].input, 450, "the first reading of a frame count")
            compare(page.samples[2].input, 0, "a non-positive target is an unvoiced gap")
            compare(page.samples[3].target, 0, "unvoiced")
            editor.telemetry = reading(4800, 440, 440)
            compare(page.samples.length, 1, "frames that go back restart the history")
            editor.telemetry = { available: false }
            compare(page.samples.length, 0, "no telemetry, no history")
            editor.telemetry = reading(0, 440, 440)
            editor.telemetry = reading(480, 440, 440)
            editor.editContext = "channel:mic:other"
            compare(page.samples.length, 0, "another effect, another history")
        }

        function test_history_keeps_eight_seconds_and_240_samples() {
            const page = pitch()
            for (let i = 0; i <= 100; ++i) page.editor.telemetry = reading(i * 4800, 440, 440)
            compare(page.samples[0].t, 2, "the last 8 seconds before the newest at 10 s")
            compare(page.samples.length, 81)
            for (let i = 0; i < 300; ++i) page.editor.telemetry = reading(480000 + i * 480, 440, 440)
            compare(page.samples.length, 240)
            compare(page.samples[239].t, (480000 + 299 * 480) / 48000)
        }

        function test_range_and_plot() {
            const page = pitch()
            const waiting = findChild(page, "fxPitchWaiting")
            compare(waiting.visible, true)
            compare(waiting.text, "等待可识别的人声音高")
            compare(page.view, { low: 59, high: 68.5 })
            page.editor.telemetry = reading(0, 440, 466.1638)
            page.editor.telemetry = reading(4800, 200, 196)
            // 200 Hz is MIDI 55.35, 466 Hz is 70: floor(55.02 + 0.001) − 1 and ceil(70 − 0.001) + 1.
            compare(page.view, { low: Math.floor(69 + 12 * Math.log2(196 / 440) + 0.001) - 1, high: 71 })
            compare(waiting.visible, false)
            compare(findChild(page, "fxPitchLegendInput").text, "原始音高")
            compare(findChild(page, "fxPitchLegendTarget").text, "校正音高")
        }

        function test_scale_notes_data() {
            const major = [0, 2, 4, 5, 7, 9, 11]
            return [
                { tag: "custom C E G in C", scale: 3, key: 0, classes: [0, 4, 7] },
                { tag: "custom C E G in F sharp", scale: 3, key: 6, classes: [0, 4, 7] },
                { tag: "D major", scale: 1, key: 2, classes: major.map(step => (step + 2) % 12) },
                { tag: "A minor", scale: 2, key: 9, classes: [0, 2, 3, 5, 7, 8, 10].map(step => (step + 9) % 12) },
                { tag: "chromatic", scale: 0, key: 5, classes: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] }
            ]
        }
        function test_scale_notes(data) {
            const page = pitch()
            page.editor.parameters = Object.assign({}, page.editor.parameters, { scale: data.scale, key: data.key })
            const names = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"]
            const canvas = findChild(page, "fxPitchHistory")
            const labelled = canvas.labels
            verify(labelled.length > 0)
            for (const label of labelled) {
                verify(data.classes.indexOf(label.note % 12) >= 0, label.name + " belongs to the scale")
                compare(label.name, names[label.note % 12] + (Math.floor(label.note / 12) - 1))
                verify(label.note - page.view.low >= 0.65 && page.view.high - label.note >= 0.65, "inside the range")
            }
            // Every note of the scale that fits inside 59 … 68.5 is labelled.
            const expected = []
            for (let n = 60; n <= 67; ++n) if (data.classes.indexOf(n % 12) >= 0) expected.push(n)
            compare(labelled.map(l => l.note), expected)
        }

        function resonance(members) {
            return pageOf(resonancePage, "resonance", Object.assign({ parameters: { strength: 5, sharpness: 4, wet: 1, nodes: [
                { enabled: true, frequencyHz: 250, sensitivityDb: 0, q: 2 },
                { enabled: true, frequencyHz: 3000, sensitivityDb: -3, q: 4 },
                { enabled: false, frequencyHz: 8000, sensitivityDb: 2, q: 4 }] } }, members || {}))
        }

        // A marker dragged to the top commits +12 dB once, on release, merged into a copy of every node.
        function test_node_dragged_to_the_top() {
            const page = resonance()
            const marker = findChild(page, "fxResonancePoint_1")
            compare(marker.Accessible.name, "检测节点 2")
            verify(!findChild(page, "fxResonancePoint_2").visible, "a disabled node has no marker")
            mousePress(marker, marker.width / 2, marker.height / 2)
            for (let i = 1; i <= 5; ++i) {
                mouseMove(marker, marker.width / 2, marker.height / 2 - 60 * i, -1, Qt.LeftButton)
                wait(10)
            }
            compare(page.editor.commits.length, 0, "nothing is sent while dragging")
            const graph = findChild(page, "fxResonanceGraph")
            verify(marker.y <= 0.5, "the marker is kept inside the graph at the top")
            mouseRelease(marker, marker.width / 2, marker.height / 2)
            compare(page.editor.commits.length, 1)
            const sent = page.editor.commits[0]
            compare(sent.key, "nodes")
            compare(sent.value.length, 3)
            compare(sent.value[1].sensitivityDb, 12)
            verify(Math.abs(sent.value[1].frequencyHz - 3000) < 60, "frequency kept: " + sent.value[1].frequencyHz)
            compare(sent.value[1].q, 4)
            compare(sent.value[0], { enabled: true, frequencyHz: 250, sensitivityDb: 0, q: 2 })
            compare(sent.value[2], { enabled: false, frequencyHz: 8000, sensitivityDb: 2, q: 4 })
            compare(page.selectedNode, 1)
        }

        function test_node_keys_data() {
            return [
                { tag: "right", key: Qt.Key_Right, modifiers: Qt.NoModifier, member: "frequencyHz", value: 260 },
                { tag: "shift left", key: Qt.Key_Left, modifiers: Qt.ShiftModifier, member: "frequencyHz", value: 249 },
                { tag: "up", key: Qt.Key_Up, modifiers: Qt.NoModifier, member: "sensitivityDb", value: 0.1 }
            ]
        }
        function test_node_keys(data) {
            const page = resonance()
            const marker = findChild(page, "fxResonancePoint_0")
            marker.forceActiveFocus()
            keyClick(data.key, data.modifiers)
            compare(page.editor.commits.length, 1)
            compare(page.editor.commits[0].value[0][data.member], data.value)
        }

        function test_graph_waits_without_telemetry() {
            const page = resonance()
            const waiting = findChild(page, "fxResonanceWaiting")
            compare(waiting.visible, true)
            compare(waiting.text, "暂无实时频谱")
            page.editor.telemetry = { available: true, frequencyHz: [20, 200, 2000, 20000], spectrumDb: [-40, -30, -50, -80],
                                      sensitivityDb: [0, 0, 0, 0], reductionCurveDb: [0, -2, -4, 0] }
            compare(waiting.visible, false)
            const graph = findChild(page, "fxResonanceGraph")
            fuzzyCompare(graph.xOf(Math.sqrt(20 * 20000)), graph.width / 2, 1e-6, "the middle of 20 Hz … 20 kHz")
            compare(graph.yOfSensitivity(12), 0)
            compare(graph.yOfSensitivity(-18), graph.height)
        }
    }
}
