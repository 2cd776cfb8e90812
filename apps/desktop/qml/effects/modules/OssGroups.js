.pragma library

// The sections of a module's generated page: its own groups first, then the secondary sections
// (sidechain, mix, everything else). Only ids the catalog describes are listed.

const mixIds = ["cdr", "cwt", "cdw", "in2lk", "lk2in", "lk2sc", "in2sc", "sc2in", "sc2lk"]

function ownGroups(type) {
    if (type === "oss.autogain")
        return [{ title: "响度与增益", ids: ["weight", "level", "drift", "silence", "max_on", "max_amp"] },
                { title: "长期增益调整", ids: ["lperiod", "vgrow_l", "tgrow_l", "vfall_l", "tfall_l"] },
                { title: "短期增益调整", ids: ["speriod", "qamp", "vgrow_s", "tgrow_s", "vfall_s", "tfall_s"] },
                { title: "侧链", ids: ["scmode", "preamp", "lkahead"], secondary: true }]
    if (type === "oss.deesser")
        return [{ title: "侧链预均衡", ids: ["hpf_s", "hpf_f", "hpf_q", "pk1_on", "pk1_f", "pk1_g", "pk1_q", "pk2_on", "pk2_f", "pk2_g", "pk2_q",
                                           "lpf_s", "lpf_f", "lpf_q"] },
                { title: "去齿音", ids: ["ratio", "knee", "thresh", "att", "rel", "hold", "split"] },
                { title: "侧链", ids: ["scm", "sct", "scp", "scr", "sla", "scs", "scsl", "scsr", "scl"], secondary: true }]
    if (type === "oss.limiter")
        return [{ title: "自动电平控制", ids: ["alr", "alr_at", "alr_rt", "knee", "smooth"] },
                { title: "限幅", ids: ["scp", "lk", "th", "at", "rt", "boost", "slink"] },
                { title: "信号", ids: ["g_in", "g_out"] },
                { title: "侧链", ids: ["extsc"], secondary: true }]
    return [{ title: "压缩", ids: ["cr", "kn", "mk", "al", "at", "rt", "hold"] },
            { title: "信号", ids: ["g_in", "g_out", "ssplit"] },
            { title: "侧链", ids: ["sct", "scm", "scl", "scs", "sscs", "scr", "sla", "scp", "shpm", "shpf", "slpm", "slpf"], secondary: true }]
}

function described(catalog, id) {
    return !!(catalog && catalog.parameters && catalog.parameters[id] && typeof catalog.parameters[id] === "object")
}

// The ids in display order: `parameterOrder`, else the descriptor object's own key order.
function order(catalog) {
    if (catalog && Array.isArray(catalog.parameterOrder))
        return catalog.parameterOrder
    return catalog && catalog.parameters ? Object.keys(catalog.parameters) : []
}

// Every section of `type`, each {title, ids, secondary}, empty ones included.
function sections(type, catalog) {
    const groups = ownGroups(type).concat([{ title: "干湿与预混合", ids: mixIds, secondary: true }])
    const listed = {}
    for (const group of groups)
        for (const id of group.ids) listed[id] = true
    const extras = order(catalog).filter(id => described(catalog, id) && catalog.parameters[id].visible !== false && !listed[id])
    return groups.concat([{ title: "其他参数", ids: extras, secondary: true }])
                 .map(group => ({ title: group.title, secondary: group.secondary === true,
                                  ids: group.ids.filter(id => described(catalog, id)) }))
}

// The section open at first: the second for the de-esser and the limiter, else the first.
function initiallyOpen(type) { return type === "oss.deesser" || type === "oss.limiter" ? 1 : 0 }

function mainGraph(type) {
    if (type === "oss.compressor") return "waveform"
    if (type === "oss.deesser") return "spectrum"
    return "levels"
}

function hasTransferCurve(type) { return type !== "oss.autogain" && type !== "oss.limiter" }
