import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/pages"
import "../../../../apps/desktop/qml/effects/free"

// The equaliser pages over a scripted editor: node drags, keys and filter type changes, each
// judged by the patches the page hands to the editor.
Item {
    id: root
    width: 900
    height: 600

    Component { id: editorComponent; ScriptedEditor {} }
    Component { id: sixBands; FxEqualizer {} }
    Component { id: eightBands; Equalizer8Panel {} }

    TestCase {
        id: eqCase
        name: "EqualizerPages"
        when: windowShown

        property var editors: []
        function init() {
            for (const editor of editors) editor.destroy()
            editors = []
        }
        function cleanupTestCase() { init() }

        function bands(count) {
            const types = [0, 1, 2, 3, 4, 0, 5, 0].slice(0, count)
            return {
                eqType: types,
                eqHz: [1000, 100, 8000, 80, 18000, 3000, 500, 250].slice(0, count),
                eqDb: [0, 3, -3, 0, 0, 0, 0, 0].slice(0, count),
                eqQ: new Array(count).fill(1),
                eqSlope: new Array(count).fill(24),
                eqBandEnabled: new Array(count).fill(true),
                eqDynamic: [false, false, false, false, false, true, false, false].slice(0, count)
            }
        }
        function pageOf(type, members) {
            const count = type === "equalizer" ? 6 : 8
            const editor = editorComponent.createObject(root, Object.assign({ effectType: type, parameters: bands(count) }, members || {}))
            editors.push(editor)
            const page = createTemporaryObject(type === "equalizer" ? sixBands : eightBands, root, { editor: editor, width: 720, height: 350 })
            waitForRendering(page)
            return page
        }
        function nodeOf(page, band) {
            const node = findChild(page, page.nodePrefix + band)
            verify(node, "node " + band)
            return node
        }
        // A real drag of `node` through `points` (in the plot's coordinates), ending at the last one.
        // The press lands on a whole pixel of the page; the node keeps that offset from its centre.
        property point grabOffset: Qt.point(0, 0)
        function press(page, node) {
            const centre = node.mapToItem(page, node.width / 2, node.height / 2)
            const start = Qt.point(Math.round(centre.x), Math.round(centre.y))
            grabOffset = Qt.point(start.x - centre.x, start.y - centre.y)
            mousePress(page, start.x, start.y)
            return start
        }
        function drag(page, node, points) {
            const start = press(page, node)
            for (const p of points) {
                const at = page.plot.mapToItem(page, p.x, p.y)
                mouseMove(page, at.x, at.y, -1, Qt.LeftButton)
                wait(20)
            }
            const end = points.length > 0 ? page.plot.mapToItem(page, points[points.length - 1].x, points[points.length - 1].y) : start
            mouseRelease(page, end.x, end.y)
        }
        function steps(from, to, count) {
            const list = []
            for (let i = 1; i <= count; ++i) list.push({ x: from.x + (to.x - from.x) * i / count, y: from.y + (to.y - from.y) * i / count })
            return list
        }
        function centreOf(page, node) { return node.mapToItem(page.plot, node.width / 2, node.height / 2) }
        // The gain a pointer at plot height `y` asks for: the events carry whole pixels of the page.
        function gainAt(page, y) {
            const onPage = page.plot.mapToItem(page, 0, y)
            return Math.round(page.plot.dbAtY(page.mapToItem(page.plot, 0, Math.round(onPage.y)).y - grabOffset.y) * 10) / 10
        }

        function test_far_right_sends_the_top_frequency_data() {
            return [{ tag: "equalizer", type: "equalizer", top: 21600, count: 6 },
                    { tag: "free.equalizer8", type: "free.equalizer8", top: 19845, count: 8 }]
        }
        function test_far_right_sends_the_top_frequency(data) {
            const page = pageOf(data.type)
            const node = nodeOf(page, 0)
            const start = centreOf(page, node)
            drag(page, node, steps(start, { x: page.plot.width + 40, y: start.y }, 6))
            const patches = page.editor.patches
            verify(patches.length > 0)
            const last = patches[patches.length - 1]
            compare(last.eqHz.length, data.count)
            compare(last.eqHz[0], data.top)
            compare(last.eqHz.slice(1), bands(data.count).eqHz.slice(1), "the other bands unchanged")
            for (const patch of patches) {
                verify(Object.keys(patch).every(key => key === "eqHz" || key === "eqDb"), JSON.stringify(patch))
                verify(!patch.eqDb, "a horizontal drag leaves the gain alone")
                verify(patch.eqHz.every(Number.isInteger), "whole hertz")
            }
            compare(node.previewing, false, "the preview ends with the release")
        }

        // A bell dragged up to +12 dB: only the gain array goes out, rounded to 0.1 dB.
        function test_bell_to_twelve_decibels() {
            const page = pageOf("equalizer")
            const node = nodeOf(page, 0)
            const start = centreOf(page, node)
            drag(page, node, steps(start, { x: start.x, y: page.plot.yOfDb(12) }, 5))
            const patches = page.editor.patches
            verify(patches.length > 0)
            const last = patches[patches.length - 1]
            compare(Object.keys(last), ["eqDb"])
            compare(last.eqDb[0], gainAt(page, page.plot.yOfDb(12)))
            verify(Math.abs(last.eqDb[0] - 12) <= 0.2, "within a pixel of +12 dB: " + last.eqDb[0])
            for (const patch of patches) {
                compare(Object.keys(patch), ["eqDb"], "a vertical drag sends only gains")
                verify(Math.abs(patch.eqDb[0] * 10 - Math.round(patch.eqDb[0] * 10)) < 1e-9, "0.1 dB steps")
            }
        }

        // Cut types stay at 0 dB: moved up and down a low cut sends nothing; moved sideways only
        // its frequency.
        function test_low_cut_moves_only_in_frequency() {
            const page = pageOf("equalizer")
            const node = nodeOf(page, 3)
            const start = centreOf(page, node)
            drag(page, node, steps(start, { x: start.x, y: start.y - 80 }, 4))
            compare(page.editor.patches.length, 0, "a vertical drag changes nothing")
            drag(page, node, steps(start, { x: start.x + 60, y: start.y - 80 }, 4))
            verify(page.editor.patches.length > 0)
            for (const patch of page.editor.patches) compare(Object.keys(patch), ["eqHz"])
            verify(page.editor.patches[page.editor.patches.length - 1].eqHz[3] > 80)
        }

        function test_a_drag_is_dropped_data() {
            return [{ tag: "ends at its start" }, { tag: "context changes" }, { tag: "editor turns read-only" }]
        }
        function test_a_drag_is_dropped(data) {
            const page = pageOf("equalizer")
            const node = nodeOf(page, 0)
            const start = press(page, node)
            if (data.tag !== "ends at its start") {
                mouseMove(page, start.x + 30, start.y - 30, -1, Qt.LeftButton)
                compare(page.editor.patches.length, 1, "the first move goes out at once")
                if (data.tag === "context changes")
                    page.editor.editContext = "channel:mic:other"
                else
                    page.editor.editable = false
                mouseMove(page, start.x + 60, start.y - 60, -1, Qt.LeftButton)
                wait(40)
            }
            mouseRelease(page, start.x + (data.tag === "ends at its start" ? 0 : 60), start.y)
            compare(page.editor.patches.length, data.tag === "ends at its start" ? 0 : 1)
            compare(node.previewing, false)
        }

        // While a request is unacknowledged the gate keeps only the newest position; the release
        // sends the final one.
        function test_gate_coalesces_while_a_request_is_pending() {
            const page = pageOf("equalizer", { holdRequests: true })
            const node = nodeOf(page, 0)
            const start = centreOf(page, node)
            const path = steps(start, { x: start.x + 120, y: start.y - 60 }, 8)
            press(page, node)
            for (const p of path) {
                const at = page.plot.mapToItem(page, p.x, p.y)
                mouseMove(page, at.x, at.y, -1, Qt.LeftButton)
                wait(20)
            }
            compare(page.editor.patches.length, 1, "held back behind the first request")
            page.editor.acknowledge()
            tryVerify(() => page.editor.patches.length === 2, 1000, "the newest position once the request is answered")
            const end = page.plot.mapToItem(page, path[path.length - 1].x, path[path.length - 1].y)
            page.editor.acknowledge()
            mouseRelease(page, end.x, end.y)
            const patches = page.editor.patches
            const last = patches[patches.length - 1]
            const pointer = page.mapToItem(page.plot, Math.round(end.x), Math.round(end.y))
            compare(last.eqHz[0], Math.round(page.plot.hzAtX(pointer.x - grabOffset.x)))
            compare(last.eqDb[0], Math.round(page.plot.dbAtY(pointer.y - grabOffset.y) * 10) / 10)
            verify(patches.length <= 3, "no queue of positions: " + patches.length)
        }

        function test_arrays_of_another_length_are_left_alone() {
            const wrong = bands(6)
            wrong.eqHz = wrong.eqHz.slice(0, 5)
            const page = pageOf("equalizer", { parameters: wrong })
            const node = nodeOf(page, 0)
            const start = centreOf(page, node)
            drag(page, node, steps(start, { x: start.x + 50, y: start.y - 50 }, 3))
            node.forceActiveFocus()
            keyClick(Qt.Key_Right)
            compare(page.editor.patches.length, 0)
        }

        function test_keys_on_a_node_data() {
            return [
                { tag: "right", band: 0, key: Qt.Key_Right, modifiers: Qt.NoModifier, hz: 1010 },
                { tag: "shift left", band: 0, key: Qt.Key_Left, modifiers: Qt.ShiftModifier, hz: 999 },
                { tag: "up", band: 1, key: Qt.Key_Up, modifiers: Qt.NoModifier, db: 3.1 },
                { tag: "down", band: 2, key: Qt.Key_Down, modifiers: Qt.NoModifier, db: -3.1 },
                { tag: "up on a low cut", band: 3, key: Qt.Key_Up, modifiers: Qt.NoModifier }
            ]
        }
        function test_keys_on_a_node(data) {
            const page = pageOf("equalizer")
            const node = nodeOf(page, data.band)
            node.forceActiveFocus()
            compare(page.selectedBand, data.band, "focus selects the band")
            keyClick(data.key, data.modifiers)
            if (data.hz === undefined && data.db === undefined) {
                compare(page.editor.patches.length, 0)
                return
            }
            compare(page.editor.patches.length, 1)
            const patch = page.editor.patches[0]
            if (data.hz !== undefined) {
                compare(Object.keys(patch), ["eqHz"])
                compare(patch.eqHz[data.band], data.hz)
            } else {
                compare(Object.keys(patch), ["eqDb"])
                compare(patch.eqDb[data.band], data.db)
            }
        }

        function test_type_change_data() {
            return [
                { tag: "high cut on a dynamic band", type: "equalizer", band: 5, choice: 4,
                  patch: { eqType: [0, 1, 2, 3, 4, 4], eqDynamic: [false, false, false, false, false, false] },
                  notice: "低切、高切与陷波不支持动态处理，已仅关闭本段动态。" },
                { tag: "dynamics locked", type: "equalizer", band: 5, choice: 4, locked: true,
                  notice: "动态处理已锁定；请先解锁，再切换低切、高切或陷波。" },
                { tag: "shelf on a plain band", type: "equalizer", band: 0, choice: 1, patch: { eqType: [1, 1, 2, 3, 4, 0] }, notice: "" },
                { tag: "eight bands", type: "free.equalizer8", band: 5, choice: 4, commit: { key: "eqType", value: 4, index: 5 }, notice: "" }
            ]
        }
        function test_type_change(data) {
            const page = pageOf(data.type, { effect: { id: "fx1", enabled: true, lockedParameterIds: data.locked ? ["eqDynamic"] : [] } })
            page.selectedBand = data.band
            const select = findChild(page, "fxEqType")
            mouseClick(select)
            tryVerify(() => select.popup.opened)
            let option = null
            tryVerify(() => (option = findChild(select.popup.contentItem, "fxEqTypeOption_" + data.choice)) !== null)
            waitForRendering(option)
            mouseClick(option)
            tryVerify(() => !select.popup.visible)
            if (data.patch) {
                compare(page.editor.patches.length, 1)
                compare(page.editor.patches[0], data.patch)
            } else {
                compare(page.editor.patches.length, 0)
            }
            if (data.commit) {
                compare(page.editor.commits.length, 1)
                compare(page.editor.commits[0], data.commit)
            } else {
                compare(page.editor.commits.length, 0)
            }
            const feedback = findChild(page, "freeEqSelectionFeedback")
            compare(feedback.text, data.notice !== "" ? data.notice : page.selectionText)
            compare(select.currentIndex, bands(6).eqType[data.band] === undefined ? 0 : bands(8).eqType[data.band], "the confirmed type until the state changes")
            page.selectedBand = 0
            compare(feedback.text, "频段 1 · 1000 Hz · 0.0 dB", "another band clears the notice")
        }

        function test_strip_follows_the_selected_band() {
            const page = pageOf("equalizer")
            const strip = findChild(page, "fxEqParameterStrip")
            compare(strip.columns, 4)
            verify(findChild(page, "fxValue_eqHz_0"))
            page.selectedBand = 3
            compare(strip.columns, 3, "a cut has no gain")
            compare(findChild(page, "freeEqSelectionFeedback").text, "频段 4 · 80 Hz")
            verify(findChild(page, "fxValue_eqHz_3"))
            verify(findChild(page, "fxSlider_eqSlope_3").parent.visible)
            verify(!findChild(page, "fxSlider_eqQ_3").parent.visible)
            page.width = 560
            compare(strip.columns, 2)
            compare(nodeOf(page, 3).z > nodeOf(page, 0).z, true, "the selected node lies above the others")
            compare(nodeOf(page, 3).Accessible.name, "均衡频段 4")
        }
    }
}
