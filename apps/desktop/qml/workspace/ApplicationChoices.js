.pragma library

// The application list of the source picker, built from the engine's running processes and the
// installed-application catalog: one row per program, helpers folded into the application they
// belong to, the ones playing sound first.

.import "DeviceCatalog.js" as Catalog
.import "RoutingModel.js" as Model

// The last path segment of an identity.
function lastSegment(identity) {
    const text = Catalog.text(identity)
    return text.slice(text.lastIndexOf("/") + 1)
}

// The identity up to and including its ".app" folder, or "" when it lies in none.
function bundleOf(identity) {
    const segments = Catalog.text(identity).split("/")
    for (let i = 0; i < segments.length; ++i) {
        if (segments[i].toLowerCase().endsWith(".app") && segments[i].length > 4)
            return segments.slice(0, i + 1).join("/")
    }
    return ""
}

// The process group a row belongs to: its application's pid, else its own; 0 when unknown.
function processGroup(row) {
    const group = Number(row.applicationPid) > 0 ? Number(row.applicationPid) : Number(row.pid)
    return group > 0 ? group : 0
}

function choiceName(row) {
    if (!Catalog.isObject(row))
        return ""
    if (row.helper === true && Catalog.text(row.name) !== "")
        return row.name
    return Catalog.text(row.app) || Catalog.text(row.name) || lastSegment(row.identity)
}

function compareText(a, b) { return a < b ? -1 : a > b ? 1 : 0 }

function compareRows(a, b) {
    const activeOrder = (b.activeSession === true) - (a.activeSession === true)
    if (activeOrder !== 0)
        return activeOrder
    const runningOrder = (b.running !== false) - (a.running !== false)
    if (runningOrder !== 0)
        return runningOrder
    return compareText(choiceName(a).toLowerCase(), choiceName(b).toLowerCase())
        || compareText(Catalog.text(a.identity), Catalog.text(b.identity))
        || (Number(a.pid) || 0) - (Number(b.pid) || 0)
}

// `processes`: the engine's running applications; `installed`: catalog rows matching the query;
// `captureUnavailable`: every row is shown but none can be chosen.
function choices(processes, installed, query, captureUnavailable) {
    const text = Catalog.text(query).trim().toLowerCase()
    const rows = Catalog.list(processes).concat(text !== "" ? Catalog.list(installed) : [])
        .filter(row => Catalog.isObject(row) && typeof row.identity === "string" && row.identity.trim() !== ""
                && (captureUnavailable || row.supported !== false)
                && !Model.isOwnProgram(row.name) && !Model.isOwnProgram(row.app))
        .map(row => Object.assign({}, row))
        .sort(compareRows)

    const seen = {}
    const unique = []
    for (const row of rows) {
        if (seen[row.identity] === true)
            continue
        seen[row.identity] = true
        if (captureUnavailable)
            row.supported = false
        unique.push(row)
    }

    const mainOfBundle = {}
    const mainOfGroup = {}
    for (const row of unique) {
        if (row.running === false || row.helper === true)
            continue
        const bundle = bundleOf(row.identity)
        if (bundle !== "" && !mainOfBundle[bundle])
            mainOfBundle[bundle] = row
        const group = processGroup(row)
        if (group > 0 && !mainOfGroup[group])
            mainOfGroup[group] = row
    }
    const mainOf = row => mainOfBundle[bundleOf(row.identity)] || mainOfGroup[processGroup(row)] || null
    for (const row of unique) {
        const main = row.helper === true && row.running !== false ? mainOf(row) : null
        if (main && row.activeSession === true) {
            main.activeSession = true
            main.audioSession = true
        }
    }

    return unique.filter(row => !(row.helper === true && mainOf(row) !== null))
        .filter(row => {
            if (text === "")
                return row.running !== false && (row.helper !== true || row.activeSession === true)
            return [choiceName(row), Catalog.text(row.name), lastSegment(row.identity)].join(" ").toLowerCase().indexOf(text) >= 0
        })
        .sort(compareRows)
}

// Whether a program already feeds a channel: an owned application source of the same identity or
// bundle, or one whose running process belongs to the row's process group.
function alreadyUsed(row, ownedApplications, processes) {
    if (!Catalog.isObject(row))
        return false
    const bundle = bundleOf(row.identity)
    const group = processGroup(row)
    return Catalog.list(ownedApplications).some(source => {
        if (source.identity === row.identity || (bundle !== "" && bundleOf(source.identity) === bundle))
            return true
        const running = Catalog.list(processes).find(process => Catalog.isObject(process) && process.identity === source.identity)
        return group > 0 && running !== undefined && processGroup(running) === group
    })
}
