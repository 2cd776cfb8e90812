import QtQuick
import QtTest
import "../../../../../apps/desktop/qml/soundboard"
import "../../../../../apps/desktop/qml/soundboard/SoundPadIcons.js" as Icons

// The sound board page over a scripted Backend and shortcut object: clicks, holds and drags of
// pads, reordering with its timers, the keyboard, the details and restore dialogs, and the icons.
Item {
    id: root
    width: 900
    height: 600

    Component {
        id: backendComponent
        ScriptedSoundBackend {}
    }
    Component {
        id: hotkeysComponent
        ScriptedHotkeys {}
    }
    Component {
        id: pageComponent
        SoundboardPage {
            width: 900
            height: 600
        }
    }

    function sound(id, extra) {
        return Object.assign({ id: id, title: "音效 " + id, path: "/clips/" + id + ".wav", stableKey: "custom:" + id,
                               behavior: "restart", available: true, gain: 0.8 }, extra || {})
    }

    TestCase {
        name: "SoundboardPage"
        when: windowShown

        property var backend: null
        property var hotkeys: null
        property var page: null

        function setUp(items) {
            backend = createTemporaryObject(backendComponent, root)
            backend.effects = items || [root.sound(0), root.sound(1), root.sound(2), root.sound(3)]
            hotkeys = createTemporaryObject(hotkeysComponent, root)
            hotkeys.bindings = [{ action: "effect1", sequence: "Alt+2", displaySequence: "Alt+2" }]
            page = createTemporaryObject(pageComponent, root, { backend: backend, hotkeys: hotkeys })
            verify(page !== null)
            waitForRendering(page)
        }
        function pad(id) { return findChild(page, "managedEffect_" + id) }
        function grid() { return findChild(page, "soundboardGrid") }
        function reorder() { return findChild(page, "soundboardReorder") }
        function calls(prefix) { return backend.calls.filter(entry => entry.startsWith(prefix)) }
        // The centre of a pad and of a grid cell, in the pad's own coordinates.
        function centre(item) { return Qt.point(item.width / 2, item.height / 2) }
        // The centre of a grid cell in the grid, which does not move while pads slide.
        function cellCentre(index) {
            const host = reorder()
            const x = (index % host.columns) * (host.cellWidth + host.spacing) + host.cellWidth / 2
            const y = Math.floor(index / host.columns) * (host.cellHeight + host.spacing) + host.cellHeight / 2
            return Qt.point(x, y)
        }
        // Where a pad's centre shows in the grid, its slide (and the lift of the dragged pad) included.
        function shownAt(item) { return item.mapToItem(grid(), item.width / 2, item.height / 2) }

        function test_clickOrDrag_data() {
            return [
                { tag: "moved 7 px: a click", dx: 7, dy: 0, plays: true },
                { tag: "moved 5 and 6 px: a click", dx: 5, dy: 6, plays: true }, // 61 < 64
                { tag: "moved 8 px: a drag", dx: 8, dy: 0, plays: false },
                { tag: "moved 6 and 6 px: a drag", dx: 6, dy: 6, plays: false } // 72
            ]
        }
        function test_clickOrDrag(data) {
            setUp()
            const item = pad(1)
            mousePress(item, 40, 40)
            mouseMove(item, 40 + data.dx, 40 + data.dy, -1, Qt.LeftButton)
            mouseRelease(item, 40 + data.dx, 40 + data.dy)
            compare(calls("trigger"), data.plays ? ["trigger:1"] : [])
            // Playing selects the pad and prepares its sound; a drag does neither.
            compare(page.selectedEffectId, data.plays ? 1 : 0)
            compare(calls("prepare"), data.plays ? ["prepare:1"] : [])
            wait(250)
            compare(calls("move"), [])
        }

        function test_reorder_data() {
            return [
                { tag: "the list arrives", arrives: true },
                { tag: "the list does not arrive", arrives: false }
            ]
        }
        function test_reorder(data) {
            setUp()
            const first = pad(0)
            const target = cellCentre(2)
            mousePress(first, 40, 40)
            mouseMove(grid(), 60, 40, -1, Qt.LeftButton)
            mouseMove(grid(), target.x, target.y, -1, Qt.LeftButton)
            compare(reorder().targetIndex, 2)
            // Pads 1 and 2 make room, pad 3 stays.
            tryCompare(pad(1), "shift", Qt.point(-(reorder().cellWidth + reorder().spacing), 0))
            compare(pad(2).shift, Qt.point(-(reorder().cellWidth + reorder().spacing), 0))
            compare(pad(3).shift, Qt.point(0, 0))
            mouseRelease(grid(), target.x, target.y)
            compare(calls("trigger"), [])
            wait(120)
            compare(calls("move"), [])
            tryVerify(() => calls("move").length === 1, 400)
            compare(calls("move"), ["move:0,2"])
            verify(reorder().committing)
            wait(200) // the landing has settled
            fuzzyCompare(shownAt(pad(0)).x, target.x, 1)
            fuzzyCompare(shownAt(pad(0)).y, target.y, 1)
            if (data.arrives) {
                const moved = backend.effects.slice()
                moved.splice(2, 0, moved.splice(0, 1)[0])
                backend.effects = moved
                compare(reorder().committing, false)
                waitForRendering(page)
                // The pads stay where they landed: pad 0 in cell 2, pad 1 in cell 0.
                fuzzyCompare(shownAt(pad(0)).x, target.x, 1)
                fuzzyCompare(shownAt(pad(1)).x, cellCentre(0).x, 1)
                compare(pad(0).shift, Qt.point(0, 0))
            } else {
                tryCompare(reorder(), "committing", false, 400)
                compare(reorder().gesture, null)
                compare(pad(1).shift, Qt.point(0, 0))
            }
            compare(calls("move"), ["move:0,2"])
        }

        // A list change from elsewhere ends a drag: nothing is moved.
        function test_outsideChangeCancelsTheDrag() {
            setUp()
            const target = cellCentre(2)
            mousePress(pad(0), 40, 40)
            mouseMove(grid(), target.x, target.y, -1, Qt.LeftButton)
            verify(reorder().dragging)
            backend.effects = backend.effects.concat([root.sound(9)])
            compare(reorder().gesture, null)
            compare(reorder().dragging, false)
            mouseRelease(grid(), target.x, target.y)
            wait(300)
            compare(calls("move"), [])
        }

        // A "hold" pad plays while the button is down and stops when it is let go or the pad is dragged.
        function test_holdPadWithTheMouse() {
            setUp([root.sound(0), root.sound(5, { behavior: "hold" })])
            const item = pad(5)
            mouseClick(item, 40, 40)
            compare(calls("press"), ["press:1"])
            compare(calls("stop"), ["stop:5,false"])
            compare(calls("trigger"), []) // a hold pad is no click
            mousePress(item, 40, 40)
            mouseMove(item, 45, 40, -1, Qt.LeftButton)
            compare(calls("stop").length, 1)
            mouseMove(item, 60, 40, -1, Qt.LeftButton)
            compare(calls("stop"), ["stop:5,false", "stop:5,false"]) // the drag let go of it
            mouseRelease(item, 60, 40)
            compare(calls("stop").length, 2)
        }

        function test_keyboard() {
            setUp([root.sound(0), root.sound(5, { behavior: "hold" })])
            pad(5).forceActiveFocus()
            keyPress(Qt.Key_Space)
            compare(calls("press"), ["press:1"])
            keyRelease(Qt.Key_Space)
            compare(calls("stop"), ["stop:5,false"])
            pad(0).forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("trigger"), ["trigger:0"])
            compare(calls("stop").length, 1)
            keyClick(Qt.Key_Menu)
            const dialog = findChild(page, "effectDetailsDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.padId, 0)
        }

        // A right click opens the pad's settings, prepares its sound and fills the fields, except the
        // one the user is typing in.
        function test_detailsDialog() {
            setUp()
            backend.calls = []
            mouseClick(pad(1), 40, 40, Qt.RightButton)
            const dialog = findChild(page, "effectDetailsDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.padId, 1)
            compare(calls("prepare"), ["prepare:1"])
            compare(calls("trigger"), [])
            const name = findChild(dialog.contentItem, "effectNameField")
            const shortcut = findChild(dialog.contentItem, "effectShortcutEditor")
            compare(name.text, "音效 1")
            compare(shortcut.text, "Alt+2")
            compare(findChild(dialog.contentItem, "effectPadVolumeText").text, "80%")
            name.forceActiveFocus()
            name.text = "正在输入"
            const renamed = backend.effects.slice()
            renamed[1] = root.sound(1, { title: "别处改名", gain: 0.35 })
            backend.effects = renamed
            compare(name.text, "正在输入")
            compare(findChild(dialog.contentItem, "effectPadVolumeText").text, "35%")
            // Recording a shortcut and saving it.
            shortcut.forceActiveFocus()
            keyClick(Qt.Key_T, Qt.AltModifier)
            compare(shortcut.text, "Alt+T")
            keyClick(Qt.Key_Backspace)
            compare(shortcut.text, "")
            keyClick(Qt.Key_K, Qt.AltModifier)
            mouseClick(findChild(dialog.contentItem, "effectShortcutSave"))
            compare(hotkeys.calls, ["effect1=Alt+K"])
            hotkeys.bindResult = false
            mouseClick(findChild(dialog.contentItem, "effectShortcutClear"))
            compare(shortcut.text, "Alt+K") // refused: the field keeps it
            hotkeys.bindResult = true
            mouseClick(findChild(dialog.contentItem, "effectShortcutClear"))
            compare(shortcut.text, "")
            compare(hotkeys.calls, ["effect1=Alt+K", "effect1=", "effect1="])
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function test_previewNeedsAReadySoundAndRunningAudio_data() {
            return [
                { tag: "ready", status: "ready", available: true, running: true, previewLive: false, enabled: true },
                { tag: "preparing", status: "preparing", available: true, running: true, previewLive: false, enabled: false },
                { tag: "unavailable", status: "ready", available: false, running: true, previewLive: false, enabled: false },
                { tag: "audio stopped", status: "ready", available: true, running: false, previewLive: false, enabled: false },
                { tag: "preview on the live mix", status: "ready", available: true, running: true, previewLive: true, enabled: false },
                { tag: "ready for another path", status: "other path", available: true, running: true, previewLive: false, enabled: false }
            ]
        }
        function test_previewNeedsAReadySoundAndRunningAudio(data) {
            setUp([root.sound(0), root.sound(1, { available: data.available })])
            const otherPath = data.status === "other path"
            backend.state = { running: data.running, previewLive: data.previewLive, activeEffects: [],
                              preparedEffects: [{ id: 1, path: otherPath ? "/clips/x.wav" : "/clips/1.wav",
                                                  status: otherPath ? "ready" : data.status }] }
            page.openDetails(1)
            const dialog = findChild(page, "effectDetailsDialog")
            tryCompare(dialog, "opened", true)
            const preview = findChild(dialog.footer, "effectPreview")
            compare(preview.enabled, data.enabled)
            if (data.enabled) {
                mouseClick(preview)
                compare(calls("preview"), ["preview:1"])
            }
            dialog.close()
        }

        function test_restoreDialog_data() {
            return [
                { tag: "restored", result: true, error: "", shown: "" },
                { tag: "refused with a reason", result: false, error: "内置音效文件缺失", shown: "内置音效文件缺失" },
                { tag: "refused without a reason", result: false, error: "", shown: "恢复失败，请重试。" }
            ]
        }
        function test_restoreDialog(data) {
            setUp()
            backend.restoreResult = data.result
            backend.error = data.error
            mouseClick(findChild(page, "restoreBuiltinEffects"))
            const dialog = findChild(page, "restoreBuiltinEffectsDialog")
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "confirmRestoreBuiltinEffects"))
            compare(calls("restore"), ["restore"])
            tryCompare(dialog, "visible", !data.result)
            compare(dialog.restoreError, data.shown === "" ? "" : data.error === "" ? "恢复失败，请重试。" : data.error)
            const line = findChild(dialog.contentItem, "restoreBuiltinEffectsError")
            compare(line.text, data.shown)
            if (!data.result) {
                dialog.close()
                tryCompare(dialog, "visible", false)
                dialog.open()
                tryCompare(dialog, "opened", true)
                compare(line.text, "") // emptied on opening
                dialog.close()
            }
        }

        function test_pageLinesAndActions() {
            setUp()
            const error = findChild(page, "soundboardPlaybackError")
            verify(!error.visible)
            backend.effectPlaybackError = "请先启动音频并解除静音，再播放音效"
            verify(error.visible)
            compare(error.text, "请先启动音频并解除静音，再播放音效")
            compare(findChild(pad(1), "managedEffect_1Hint").text, "全局 Alt+2")
            compare(findChild(pad(0), "managedEffect_0Hint").text, "未设置 · Alt+按键")
            // A playing pad's hint turns green; a preview alone does not count.
            const hint = findChild(pad(0), "managedEffect_0Hint")
            const idle = String(hint.color)
            backend.state = { running: true, activeEffects: [{ id: 0, preview: true }], preparedEffects: [] }
            verify(Qt.colorEqual(hint.color, idle))
            backend.state = { running: true, activeEffects: [{ id: 0, preview: false }], preparedEffects: [] }
            verify(!Qt.colorEqual(hint.color, idle))
            mouseClick(findChild(page, "stopAllEffects"))
            compare(calls("stopAll"), ["stopAll"])
            const toggle = findChild(page, "localEffectShortcutsToggle")
            verify(toggle.checked)
            mouseClick(toggle)
            compare(hotkeys.effectsEnabled, false)
            backend.effectRemoved(3)
            compare(hotkeys.calls, ["effect3="])
        }

        // The icon of a pad, with the hash written out here: (hash × 31 + code unit) mod 2^32.
        function test_icons_data() {
            const model = text => {
                let hash = 0
                for (let i = 0; i < text.length; ++i)
                    hash = (hash * 31 + text.charCodeAt(i)) % 4294967296
                return "soundpad-custom-" + ["wave", "music", "play", "sound"][hash % 4]
            }
            return [
                { tag: "supplied applause", item: { id: 0, builtin: true, builtinKey: "applause" }, icon: "soundpad-laugh" },
                { tag: "supplied shot", item: { id: 11, builtin: true, builtinKey: "shot" }, icon: "soundpad-shot" },
                { tag: "unknown supplied key", item: { id: 3, builtin: true, builtinKey: "gong", stableKey: "builtin:x:gong" },
                  icon: model("builtin:x:gong") },
                { tag: "custom, long key", item: { id: 4, stableKey: "custom:0f8fad5b-d9cb-469f-a165-70867728950e" },
                  icon: model("custom:0f8fad5b-d9cb-469f-a165-70867728950e") },
                // A hash past 2^31: it must wrap as an unsigned number.
                { tag: "custom, hash past 2^31", item: { id: 4, stableKey: "custom:custom:9f86d081-884c-4d63-a5e9-zz" }, icon: model("custom:custom:9f86d081-884c-4d63-a5e9-zz") },
                { tag: "custom b", item: { id: 4, stableKey: "custom:b" }, icon: model("custom:b") },
                { tag: "custom c", item: { id: 4, stableKey: "custom:c" }, icon: model("custom:c") },
                { tag: "id only", item: { id: 17 }, icon: model("17") },
                { tag: "id 0 only", item: { id: 0 }, icon: "soundpad-custom-wave" }
            ]
        }
        function test_icons(data) {
            compare(Icons.iconName(data.item), data.icon)
        }
    }
}
