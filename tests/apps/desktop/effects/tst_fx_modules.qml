import QtQuick
import QtTest
import "../../../../apps/desktop/qml/effects/modules"

// The module effect pages over a scripted editor: controls made from the catalog's descriptors and
// writing raw module values, the meters, the generated groups, the level history, and the
// equaliser's point drag with its queued drop.
Item {
    id: root
    width: 900
    height: 640

    Component { id: editorComponent; ScriptedEditor {} }
    Component { id: parameterComponent; FxOssParameter {} }
    Component { id: meterComponent; FxOssMeter {} }
    Component { id: lspComponent; FxOssLspPanel {} }
    Component { id: equalizerComponent; FxOssEqualizer {} }
    Component { id: panelComponent; FxOpenSourcePanel {} }

    // The module equaliser's descriptors as the catalog carries them: per band a type list (0 off),
    // a frequency, an amplitude gain of ±36 dB and a Q; one global output gain.
    function equalizerCatalog() {
        const parameters = {}, defaults = {}, order = []
        const hz = [100, 1000, 5000, 300, 2000, 8000, 12000, 50]
        for (let b = 0; b < 8; ++b) {
            parameters["ft_" + b] = { name: "类型", type: "integer", min: 0, max: 3, items: ["关", "钟形", "低架", "高架"] }
            parameters["f_" + b] = { name: "频率", type: "number", min: 10, max: 24000, displayUnit: "Hz", conversion: "linear", logarithmic: true }
            parameters["g_" + b] = { name: "增益", type: "number", min: 0.015849, max: 63.0957, displayUnit: "dB", conversion: "amplitude-db" }
            parameters["q_" + b] = { name: "Q", type: "number", min: 0, max: 100, step: 0.0025, conversion: "linear" }
            defaults["ft_" + b] = b < 3 ? 1 : 0
            defaults["f_" + b] = hz[b]
            defaults["g_" + b] = 1
            defaults["q_" + b] = 0
            order.push("ft_" + b, "f_" + b, "g_" + b, "q_" + b)
        }
        parameters.g_out = { name: "输出增益", type: "number", min: 0, max: 4, displayUnit: "dB", conversion: "amplitude-db" }
        parameters.hidden = { name: "隐藏", type: "number", visible: false }
        defaults.g_out = 1
        order.push("g_out", "hidden")
        return { defaults: defaults, parameters: parameters, parameterOrder: order }
    }

    TestCase {
        name: "ModulePages"
        when: windowShown

        property var editors: []
        function init() {
            for (const editor of editors) editor.destroy()
            editors = []
        }
        function cleanupTestCase() { init() }

        function editorOf(type, members) {
            const editor = editorComponent.createObject(root, Object.assign({ effectType: type }, members || {}))
            editors.push(editor)
            return editor
        }
        function make(component, editor, members) {
            const item = createTemporaryObject(component, root, Object.assign({ editor: editor }, members || {}))
            waitForRendering(item)
            return item
        }
        function type(item, name, text) {
            const field = findChild(item, name)
            verify(field && field.enabled, "an enabled field " + name)
            mouseClick(field)
            field.selectAll()
            for (const ch of text) keyClick(ch === "-" ? Qt.Key_Minus : ch === "." ? Qt.Key_Period : Qt.Key_0 + Number(ch))
            keyClick(Qt.Key_Return)
        }

        // ---- One parameter ----

        function test_knob_presentation_data() {
            return [
                { tag: "amplitude gain with min 0 fully down", d: { type: "number", min: 0, max: 3.981, displayUnit: "dB", conversion: "amplitude-db" },
                  stored: 0.5, text: "-6.0", typed: "-80", raw: 0 },
                { tag: "amplitude gain clamped at its minimum", d: { type: "number", min: 0.001, max: 1, displayUnit: "dB", conversion: "amplitude-db" },
                  stored: 0.1, text: "-20.0", typed: "-60", raw: 0.001, down: 0.001 },
                { tag: "power gain", d: { type: "number", min: 0.01, max: 100, displayUnit: "dB", conversion: "power-db" },
                  stored: 10, text: "10.0", typed: "3", raw: Math.pow(10, 0.3) },
                { tag: "percent ratio", d: { type: "number", min: 0, max: 1, step: 0.01, displayUnit: "%", conversion: "percent-ratio" },
                  stored: 0.25, text: "25", typed: "40", raw: 0.4, up: 0.26 },
                { tag: "integer rounds", d: { type: "integer", min: 1, max: 16, conversion: "linear" },
                  stored: 4, text: "4", typed: "7.6", raw: 8, up: 5 },
                { tag: "hertz from 100 without decimals", d: { type: "number", min: 20, max: 20000, displayUnit: "Hz", logarithmic: true },
                  stored: 1000, text: "1000", typed: "2500", raw: 2500, logarithmic: true },
                { tag: "hertz below 100 with one decimal", d: { type: "number", min: 20, max: 20000, displayUnit: "Hz", logarithmic: true },
                  stored: 50, text: "50.0", typed: "60", raw: 60, logarithmic: true },
                { tag: "plain small number", d: { type: "number", min: 0, max: 5, step: 0.01, displayUnit: "ms", logarithmic: true },
                  stored: 2.5, text: "2.50", typed: "1.25", raw: 1.25, logarithmic: false, up: 2.51 }
            ]
        }
        function test_knob_presentation(data) {
            const editor = editorOf("oss.compressor", { catalog: { defaults: {}, parameters: { p: data.d } }, parameters: { p: data.stored } })
            const cell = make(parameterComponent, editor, { parameter: "p" })
            const field = findChild(cell, "fxValue_p")
            verify(field)
            compare(field.text, data.text)
            const knob = findChild(cell, "fxKnob_p").parent
            if (data.logarithmic !== undefined)
                compare(knob.logarithmic, data.logarithmic, "logarithmic scale")
            type(cell, "fxValue_p", data.typed)
            compare(editor.commits.length, 1)
            compare(editor.commits[0].key, "p")
            compare(editor.commits[0].index, -1)
            if (data.raw === 0)
                verify(editor.commits[0].value === 0, "exactly 0, not " + editor.commits[0].value)
            else
                fuzzyCompare(editor.commits[0].value, data.raw, 1e-6)
            if (data.up !== undefined || data.down !== undefined) {
                // A key step from the stored value (the scripted editor does not confirm the typed one).
                if (data.down !== undefined)
                    editor.parameters = { p: data.down }
                findChild(cell, "fxKnob_p").forceActiveFocus()
                keyClick(data.up !== undefined ? Qt.Key_Up : Qt.Key_Down)
                compare(editor.commits.length, 2)
                fuzzyCompare(editor.commits[1].value, data.up !== undefined ? data.up : data.down, 1e-9)
            }
        }

        // An edit is not written while the editor window is hidden or read-only.
        function test_knob_writes_nothing_when_hidden_or_read_only_data() {
            return [{ tag: "hidden", member: "visible" }, { tag: "read-only", member: "editable" }]
        }
        function test_knob_writes_nothing_when_hidden_or_read_only(data) {
            const d = { type: "number", min: 0, max: 1, step: 0.01, displayUnit: "%", conversion: "percent-ratio" }
            const editor = editorOf("oss.compressor", { catalog: { defaults: {}, parameters: { p: d } }, parameters: { p: 0.5 } })
            const cell = make(parameterComponent, editor, { parameter: "p" })
            const dial = findChild(cell, "fxKnob_p")
            dial.forceActiveFocus()
            editor[data.member] = false
            keyClick(Qt.Key_Up)
            compare(editor.commits.length, 0)
        }

        function test_select_and_toggle_write_raw_values() {
            const editor = editorOf("oss.limiter", {
                catalog: { defaults: {}, parameters: { mode: { type: "integer", min: 1, max: 3, items: ["A", "B", "C"] }, on: { type: "boolean", name: "开" } } },
                parameters: { mode: 2, on: false } })
            const select = make(parameterComponent, editor, { parameter: "mode" })
            const list = findChild(select, "ossSelect_mode")
            verify(list)
            compare(list.displayText, "B", "raw 2 is the second item when min is 1")
            mouseClick(list)
            tryVerify(() => list.popup.opened)
            let option = null
            tryVerify(() => (option = findChild(list.popup.contentItem, "ossSelect_modeOption_2")) !== null)
            waitForRendering(option)
            mouseClick(option)
            compare(editor.commits.length, 1)
            compare(editor.commits[0].value, 3, "C writes 3")
            const toggle = make(parameterComponent, editor, { parameter: "on" })
            const control = findChild(toggle, "ossToggle_on")
            mouseClick(control)
            compare(editor.commits.length, 2)
            verify(editor.commits[1].value === true)
            compare(control.checked, false, "the switch waits for the confirmed state")
        }

        function test_undescribed_parameter_has_no_control() {
            const editor = editorOf("oss.compressor", { parameters: { p: 1 } })
            const cell = make(parameterComponent, editor, { parameter: "p" })
            compare(findChild(cell, "fxKnob_p"), null)
            compare(cell.kind, "")
        }

        // ---- The meter ----

        function test_meter_data() {
            return [
                { tag: "full scale", live: true, peaks: [1, 1], lit: [24, 24], text: "0.0" },
                { tag: "-20 and -40 dBFS", live: true, peaks: [0.1, 0.01], lit: [17, 9], text: "-20.0" },
                { tag: "just under a segment", live: true, peaks: [Math.pow(10, -40.1 / 20), 0], lit: [8, 0], text: "-40.1" },
                { tag: "silence", live: true, peaks: [0, 0], lit: [0, 0], text: "−∞" },
                { tag: "unavailable", live: false, peaks: [1, 1], lit: [0, 0], text: "—" }
            ]
        }
        function test_meter(data) {
            const editor = editorOf("oss.limiter", { telemetry: { available: data.live } })
            const meter = make(meterComponent, editor, { caption: "输入", peaks: data.peaks })
            for (let channel = 0; channel < 2; ++channel) {
                let lit = 0
                for (let segment = 0; segment < 24; ++segment) {
                    const cell = findChild(meter, "ossMeterSegment_" + channel + "_" + segment)
                    verify(cell)
                    if (cell.on) {
                        ++lit
                        const colour = segment === 23 ? Qt.color("#ec606b") : segment >= 20 ? Qt.color("#e4c658") : editor.accent
                        verify(Qt.colorEqual(cell.color, colour), "segment " + segment + " colour " + cell.color)
                    } else {
                        verify(Qt.colorEqual(cell.color, editor.stroke))
                    }
                    compare(cell.on, segment < data.lit[channel], "channel " + channel + " segment " + segment)
                }
                compare(lit, data.lit[channel])
            }
            compare(findChild(meter, "ossMeterReadout").text, data.text)
        }

        // ---- The generated page ----

        function described(ids, extra) {
            const parameters = {}
            for (const id of ids) parameters[id] = { type: "number", min: 0, max: 1, name: id }
            return Object.assign(parameters, extra || {})
        }
        function sectionTitles(page) {
            const titles = []
            const walk = item => {
                for (let i = 0; item.children && i < item.children.length; ++i) {
                    const child = item.children[i]
                    if (String(child.objectName).indexOf("ossSectionHeader_") === 0 && child.visible)
                        titles.push(child.objectName.slice("ossSectionHeader_".length) + (child.parent.open ? " open" : ""))
                    walk(child)
                }
            }
            walk(page)
            return titles
        }
        function test_groups_data() {
            return [
                { tag: "limiter", type: "oss.limiter", ids: ["alr", "th", "g_in", "extsc", "cdr", "odd"],
                  shown: ["自动电平控制", "限幅 open", "信号"], more: ["侧链 open", "干湿与预混合 open", "其他参数 open"] },
                { tag: "compressor", type: "oss.compressor", ids: ["cr", "g_in", "sct", "odd"],
                  shown: ["压缩 open", "信号"], more: ["侧链 open", "其他参数 open"] },
                { tag: "de-esser", type: "oss.deesser", ids: ["hpf_s", "ratio"],
                  shown: ["侧链预均衡", "去齿音 open"], more: [] },
                { tag: "autogain", type: "oss.autogain", ids: ["weight", "lperiod", "speriod", "scmode"],
                  shown: ["响度与增益 open", "长期增益调整", "短期增益调整"], more: ["侧链 open"] }
            ]
        }
        function test_groups(data) {
            const order = data.ids.concat(["hiddenOne"])
            const editor = editorOf(data.type, { catalog: { defaults: {}, parameterOrder: order,
                                                            parameters: described(data.ids, { hiddenOne: { type: "number", visible: false } }) } })
            const page = make(lspComponent, editor, { width: 860, height: 540 })
            compare(sectionTitles(page), data.shown)
            const more = findChild(page, "ossMoreParameters")
            compare(more.visible, data.more.length > 0)
            if (data.more.length === 0)
                return
            compare(more.text, "侧链 / 混合 / 高级参数")
            mouseClick(more)
            compare(more.text, "收起侧链与高级参数")
            compare(sectionTitles(page), data.shown.concat(data.more))
            verify(findChild(page, "fxKnob_odd") !== null || data.more.indexOf("其他参数 open") < 0, "an undeclared id is among the others")
            compare(findChild(page, "fxKnob_hiddenOne"), null, "a hidden id gets no control")
            compare(findChild(page, "fxKnob_scmode") !== null, data.type === "oss.autogain")
        }

        function test_section_header_toggles_by_click_and_keys() {
            const editor = editorOf("oss.compressor", { catalog: { defaults: {}, parameters: described(["cr", "g_in"]) }, parameters: { cr: 0.5, g_in: 0.5 } })
            const page = make(lspComponent, editor, { width: 860, height: 540 })
            const header = findChild(page, "ossSectionHeader_信号")
            compare(header.parent.open, false)
            compare(findChild(page, "fxKnob_g_in"), null)
            mouseClick(header)
            compare(header.parent.open, true)
            verify(findChild(page, "fxKnob_g_in"))
            header.forceActiveFocus()
            keyClick(Qt.Key_Space)
            compare(header.parent.open, false)
            keyClick(Qt.Key_Return)
            compare(header.parent.open, true)
        }

        // One level sample a new frame count while the telemetry is live; a smaller count starts
        // again, and unavailable telemetry, a hidden page or a new context empty the history.
        function test_level_history() {
            const editor = editorOf("oss.limiter", { catalog: { defaults: {}, parameters: {} }, telemetry: { available: false } })
            const page = make(lspComponent, editor, { width: 860, height: 540 })
            const waiting = findChild(page, "ossLspWaiting")
            compare(waiting.text, "等待实时音频")
            const frame = (frames, rms, out, reduction) => editor.telemetry = { available: true, processedFrames: frames, inputRms: rms, outputRms: out,
                                                                               reductionDb: reduction, inputPeak: [0.5, 0.5], outputPeak: [0.25, 0.25] }
            frame(480, [0.1, 0.05], [0.01, 0.02], 6)
            compare(page.levels.length, 1)
            compare(waiting.text, "采集电平历史…")
            frame(480, [0.5, 0.5], [0.5, 0.5], 0)
            compare(page.levels.length, 1, "the same frame count adds nothing")
            frame(960, [0, 0], [1, 1], 3)
            compare(page.levels.length, 2)
            compare(waiting.visible, false)
            fuzzyCompare(page.levels[0].input, -20, 1e-9)
            fuzzyCompare(page.levels[0].output, 20 * Math.log10(0.02), 1e-9)
            fuzzyCompare(page.levels[1].input, -120, 1e-9)
            compare(page.levels[0].reduction, 6)
            compare(findChild(page, "ossReductionReadout").text, "3.0")
            compare(findChild(page, "ossInputMeter").readoutText, "-6.0")
            compare(findChild(page, "ossOutputMeter").readoutText, "-12.0")
            for (let i = 0; i < 90; ++i) frame(1000 + i, [0.1], [0.1], i)
            compare(page.levels.length, 80)
            compare(page.levels[79].reduction, 89)
            frame(10, [0.1], [0.1], 1)
            compare(page.levels.length, 1, "a smaller frame count restarts")
            frame(20, [0.1], [0.1], 1)
            editor.editContext = "channel:mic:other"
            compare(page.levels.length, 0)
            frame(30, [0.1], [0.1], 1)
            frame(40, [0.1], [0.1], 1)
            editor.telemetry = { available: false }
            compare(page.levels.length, 0)
            compare(findChild(page, "ossReductionReadout").text, "—")
            compare(findChild(page, "ossInputMeter").readoutText, "—")
        }

        function test_transfer_curve_data() {
            return [{ tag: "compressor", type: "oss.compressor", curve: true, title: "设置传递曲线" },
                    { tag: "de-esser", type: "oss.deesser", curve: true, title: "检测器压缩曲线" },
                    { tag: "limiter", type: "oss.limiter", curve: false },
                    { tag: "autogain", type: "oss.autogain", curve: false }]
        }
        function test_transfer_curve(data) {
            const editor = editorOf(data.type, { telemetry: { available: true, transferCurve: [{ inputDb: -72, outputDb: -72 }] } })
            const page = make(lspComponent, editor, { width: 860, height: 540 })
            const box = findChild(page, "ossTransferCurve")
            compare(box.visible, data.curve)
            if (!data.curve)
                return
            compare(findChild(page, "ossTransferWaiting").visible, true, "one point is not a curve")
            compare(findChild(page, "ossTransferWaiting").text, "无法显示曲线")
            editor.telemetry = { available: true, transferCurve: [{ inputDb: -72, outputDb: -72 }, { inputDb: 24, outputDb: 0 }] }
            compare(findChild(page, "ossTransferWaiting").visible, false)
            // The curve comes from the settings: it stays while audio is stopped.
            editor.telemetry = { available: false, transferCurve: [{ inputDb: -72, outputDb: -72 }, { inputDb: 24, outputDb: 0 }] }
            compare(findChild(page, "ossTransferWaiting").visible, false)
            compare(page.curveX(-72, 170), 0)
            compare(page.curveX(24, 170), 170)
            compare(page.curveY(24, 96), 0)
            compare(page.curveY(-72, 96), 96)
        }

        function test_panel_picks_the_page_data() {
            return [{ tag: "oss.equalizer", type: "oss.equalizer", name: "ossEqPage", height: 570 },
                    { tag: "oss.reverb", type: "oss.reverb", name: "", height: 470 },
                    { tag: "oss.denoise", type: "oss.denoise", name: "", height: 300 },
                    { tag: "oss.matcher", type: "oss.matcher", name: "", height: 400 },
                    { tag: "oss.limiter", type: "oss.limiter", name: "ossLspPage", height: 540 },
                    { tag: "oss.deesser", type: "oss.deesser", name: "ossLspPage", height: 600 },
                    { tag: "oss.autogain", type: "oss.autogain", name: "ossLspPage", height: 570 },
                    { tag: "oss.compressor", type: "oss.compressor", name: "ossLspPage", height: 540 },
                    { tag: "oss.other", type: "oss.other", name: "ossLspPage", height: 400 }]
        }
        function test_panel_picks_the_page(data) {
            const editor = editorOf(data.type, { catalog: data.type === "oss.equalizer" ? root.equalizerCatalog() : { defaults: {}, parameters: {} } })
            const panel = make(panelComponent, editor, { width: 860, height: 600 })
            tryVerify(() => panel.page !== null)
            compare(panel.page.objectName, data.name)
            compare(panel.page.implicitHeight, data.height)
            compare(panel.page.mapToItem(panel, 0, 0).x, 12, "a 12 px margin")
            compare(panel.page.width, panel.width - 24)
            verify(findChild(panel, "ossInputMeter"), "an input meter on every page")
            verify(findChild(panel, "ossOutputMeter"), "an output meter on every page")
        }

        // ---- The equaliser's point drag ----

        function equalizer(members) {
            const editor = editorOf("oss.equalizer", Object.assign({ catalog: root.equalizerCatalog(), parameters: {} }, members || {}))
            return make(equalizerComponent, editor, { width: 836, height: 546 })
        }
        function handle(page, band) {
            const h = findChild(page, "ossEqHandle_" + band)
            verify(h, "handle " + band)
            return { x: h.x + 12, y: h.y + 12 }
        }
        // A pointer path from a handle's centre by (dx, dy) in `count` moves, the button held.
        function dragFrom(page, band, dx, dy, count, release) {
            const start = handle(page, band)
            mousePress(page, start.x, start.y)
            for (let i = 1; i <= count; ++i)
                mouseMove(page, start.x + dx * i / count, start.y + dy * i / count, -1, Qt.LeftButton)
            if (release !== false)
                mouseRelease(page, start.x + dx, start.y + dy)
            return { x: start.x + dx, y: start.y + dy }
        }
        // What the plot asks for at a page point, as the page computes it from the plot mapping.
        function pointAt(page, x, y) {
            const p = page.mapToItem(page.plot, Math.round(x), Math.round(y))
            return { f: page.plot.hzAtX(p.x), g: Math.pow(10, page.plot.dbAtY(p.y) / 20) }
        }

        function test_dragging_a_switched_off_band_turns_it_on() {
            const page = equalizer()
            const end = dragFrom(page, 4, -80, -60, 4)
            const patches = page.editor.patches
            verify(patches.length >= 1)
            const last = patches[patches.length - 1]
            compare(Object.keys(last).sort(), ["f_4", "ft_4", "g_4"])
            compare(last.ft_4, 1)
            const wanted = pointAt(page, end.x, end.y)
            fuzzyCompare(last.f_4, wanted.f, 1e-6)
            fuzzyCompare(last.g_4, wanted.g, 1e-9)
            verify(last.f_4 < 2000 && last.g_4 > 1, "left of 2 kHz and above 0 dB")
            compare(page.selectedBand, 4)
        }

        function test_dragging_a_band_that_is_on_sends_only_its_point() {
            const page = equalizer()
            dragFrom(page, 1, 40, 30, 3)
            for (const patch of page.editor.patches)
                compare(Object.keys(patch).sort(), ["f_1", "g_1"])
            verify(page.editor.patches[page.editor.patches.length - 1].g_1 < 1, "below 0 dB")
        }

        function test_points_are_clamped_to_the_descriptors() {
            const page = equalizer()
            dragFrom(page, 0, -400, 400, 4)
            const last = page.editor.patches[page.editor.patches.length - 1]
            compare(last.f_0, 20, "the plot's left edge, inside the descriptor")
            fuzzyCompare(last.g_0, Math.pow(10, -24 / 20), 1e-9)
            const narrow = root.equalizerCatalog()
            narrow.parameters.g_0 = Object.assign({}, narrow.parameters.g_0, { min: 0.5, max: 2 })
            narrow.parameters.f_0 = Object.assign({}, narrow.parameters.f_0, { min: 40, max: 400 })
            page.editor.catalog = narrow
            dragFrom(page, 0, -400, 400, 4)
            const clamped = page.editor.patches[page.editor.patches.length - 1]
            compare(clamped.f_0, 40)
            compare(clamped.g_0, 0.5)
        }

        function test_presses_that_take_nothing_data() {
            return [{ tag: "away from every handle", dy: 60 },
                    { tag: "a band at 0 Hz", zeroHz: true, dy: 0 },
                    { tag: "read-only editor", readOnly: true, dy: 0 }]
        }
        function test_presses_that_take_nothing(data) {
            const page = equalizer({ parameters: data.zeroHz ? { f_7: 0 } : {}, editable: data.readOnly !== true })
            const start = handle(page, 7)
            mousePress(page, start.x, start.y + data.dy)
            mouseMove(page, start.x + 40, start.y + data.dy - 40, -1, Qt.LeftButton)
            mouseRelease(page, start.x + 40, start.y + data.dy - 40)
            wait(40)
            compare(page.editor.patches.length, 0)
            compare(page.selectedBand, 0, "no band taken")
        }

        function test_a_press_without_a_move_sends_nothing() {
            const page = equalizer()
            const start = handle(page, 2)
            mousePress(page, start.x, start.y)
            mouseMove(page, start.x + 1, start.y + 1, -1, Qt.LeftButton)
            mouseRelease(page, start.x + 1, start.y + 1)
            wait(40)
            compare(page.editor.patches.length, 0, "a 1 px wobble is no drag")
            compare(page.selectedBand, 2, "the press still selects the band")
        }

        // A second press before the first acknowledgement keeps the first drop queued; it goes
        // out together with the second point once the engine answers.
        function test_two_quick_presses_keep_the_first_drop() {
            const page = equalizer({ holdRequests: true })
            const first = dragFrom(page, 1, 60, -40, 4)
            compare(page.editor.patches.length, 1, "one request in flight")
            const firstDrop = pointAt(page, first.x, first.y)
            compare(page.gesture.queued !== null, true, "the drop waits")
            const second = dragFrom(page, 2, -50, 30, 3)
            compare(page.editor.patches.length, 1)
            page.editor.acknowledge()
            tryVerify(() => page.editor.patches.length === 2, 1000)
            const sent = page.editor.patches[1]
            fuzzyCompare(sent.f_1, firstDrop.f, 1e-6)
            fuzzyCompare(sent.g_1, firstDrop.g, 1e-9)
            const secondDrop = pointAt(page, second.x, second.y)
            fuzzyCompare(sent.f_2, secondDrop.f, 1e-6)
            fuzzyCompare(sent.g_2, secondDrop.g, 1e-9)
            page.editor.acknowledge()
            wait(60)
            compare(page.editor.patches.length, 2, "nothing sent twice")
        }

        // While a request is in flight only the newest point waits; none pile up.
        function test_newest_point_only_while_a_request_is_pending() {
            const page = equalizer({ holdRequests: true })
            const end = dragFrom(page, 0, 120, -40, 10, false)
            compare(page.editor.patches.length, 1)
            page.editor.acknowledge()
            tryVerify(() => page.editor.patches.length === 2, 1000)
            const wanted = pointAt(page, end.x, end.y)
            fuzzyCompare(page.editor.patches[1].f_0, wanted.f, 1e-6)
            mouseRelease(page, end.x, end.y)
        }

        function test_preview_is_dropped_data() {
            return [{ tag: "defaults requested", act: editor => editor.defaultsRequested() },
                    { tag: "another edit", act: editor => editor.commit("g_out", 2, -1) },
                    { tag: "context changes", act: editor => editor.editContext = "channel:mic:other" },
                    { tag: "editor hides", act: editor => editor.visible = false },
                    { tag: "settled", answered: true, act: (editor, page) => {
                        wait(1500)
                        compare(Object.keys(page.gesture.preview).length, 1, "the preview holds until the state settles")
                        tryVerify(() => Object.keys(page.gesture.preview).length === 0, 3000)
                    } }]
        }
        function test_preview_is_dropped(data) {
            const page = equalizer({ holdRequests: data.answered !== true })
            const before = handle(page, 5)
            const end = dragFrom(page, 5, -60, -50, 3)
            const moved = handle(page, 5)
            verify(Math.abs(moved.x - end.x) < 2 && Math.abs(moved.y - end.y) < 2, "the handle previews the drop")
            compare(page.gesture.queued !== null, data.answered !== true, "the drop waits for the answer")
            const sent = page.editor.patches.length
            data.act(page.editor, page)
            compare(page.gesture.queued, null, "the queued drop is gone")
            compare(Object.keys(page.gesture.preview).length, 0)
            const back = handle(page, 5)
            compare(back.x, before.x)
            compare(back.y, before.y)
            page.editor.acknowledge()
            wait(40)
            compare(page.editor.patches.length, sent, "nothing more is sent")
        }

        function test_band_buttons_and_parameters() {
            const page = equalizer({ parameters: { g_2: 2 } })
            for (let b = 0; b < 8; ++b) {
                const button = findChild(page, "ossEqBand_" + b)
                compare(button.text, "频段 " + (b + 1))
                compare(button.opacity, b < 3 ? 1 : 0.5)
                compare(findChild(page, "ossEqHandle_" + b).opacity, b < 3 ? 1 : 0.5)
            }
            mouseClick(findChild(page, "ossEqBand_2"))
            compare(page.selectedBand, 2)
            compare(findChild(page, "fxValue_g_2").text, "6.0")
            verify(findChild(page, "fxValue_f_2"))
            compare(findChild(page, "fxValue_f_1"), null, "only the selected band's parameters")
            const more = findChild(page, "ossMoreParameters")
            compare(more.text, "信号与频谱设置")
            compare(findChild(page, "fxValue_g_out"), null)
            mouseClick(more)
            compare(more.text, "收起信号与频谱设置")
            verify(findChild(page, "fxValue_g_out"), "the global gain")
            compare(findChild(page, "fxValue_hidden"), null)
            compare(page.globalIds, ["g_out"])
        }
    }
}
