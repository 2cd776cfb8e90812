.pragma library

// Pure helpers over the engine's device inventory: the lists every workspace view uses, the
// lookups, and the first-use candidate choice. Records are the engine's device objects.

function text(value) {
    return typeof value === "string" ? value : ""
}

function isObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value)
}

function list(value) {
    return Array.isArray(value) ? value : []
}

function hasRecordingEndpoint(device) {
    return text(device.recordingEndpointNativeId) !== ""
}

// Inputs that are real microphones or line inputs; elsewhere than Windows every input.
function microphoneInputs(inputs, windows) {
    if (!windows)
        return list(inputs)
    return list(inputs).filter(d => isObject(d) && d.virtual !== true && !hasRecordingEndpoint(d) && d.routingBlocked !== true)
}

// Outputs that play locally (headphones, speakers): no virtual or loopback devices.
function localOutputs(outputs, windows) {
    return list(outputs).filter(d => {
        if (!isObject(d) || d.virtual === true || hasRecordingEndpoint(d))
            return false
        if (!windows)
            return true
        return d.softwareEnumerated !== true && d.softwareEnumerated !== null && d.monitorBlocked !== true
    })
}

function hasVirtualLiveOutput(outputs) {
    return list(outputs).some(d => isObject(d) && (d.virtual === true || hasRecordingEndpoint(d)))
}

function deviceIndex(model, id) {
    const devices = list(model)
    for (let i = 0; i < devices.length; ++i) {
        if (isObject(devices[i]) && devices[i].id === id)
            return i
    }
    return -1
}

function device(model, id) {
    const index = deviceIndex(model, id)
    return index < 0 ? null : list(model)[index]
}

function deviceName(model, id) {
    const found = device(model, id)
    return found && typeof found.name === "string" ? found.name : "未选择"
}

function formatChannels(format) {
    return isObject(format) && typeof format.channels === "number" && format.channels > 0 ? format.channels : 0
}

function deviceChannels(model, id) {
    const found = device(model, id)
    if (!found)
        return 0
    const channels = formatChannels(found.preferredFormat) || formatChannels(found.engineFormat)
    return Math.max(0, Math.min(32, Math.floor(channels)))
}

function channelOptions(model, id) {
    const options = []
    const count = deviceChannels(model, id)
    for (let i = 0; i < count; ++i)
        options.push({ id: i, name: "%1（设备输入 %1）".arg(i + 1) })
    return options
}

// Stereo pairs of an output: "1 / 2", "3 / 4" ...; an odd last channel and mono devices get none.
function outputPairs(model, id) {
    const pairs = []
    const count = deviceChannels(model, id)
    for (let i = 0; i + 1 < count; i += 2)
        pairs.push({ id: i, name: (i + 1) + " / " + (i + 2) })
    return pairs
}

function usableId(id) {
    if (typeof id !== "string" || id.trim() === "" || id.length > 2048)
        return false
    return !/[\u0000-\u001f\u007f]/.test(id)
}

// The device a first use may preselect for a role, and how many candidates there are: the only
// candidate, else the only default among them, else none.
function firstDeviceCandidate(model, role, minChannels) {
    let candidates = list(model).filter(d => {
        if (!isObject(d) || !usableId(d.id) || d.virtual === true || hasRecordingEndpoint(d) || d.routingBlocked === true)
            return false
        if (d.roleKnown !== true || (d.deviceRole !== role && d.deviceRole !== "line-level") || d.supportsEngineFormat !== true)
            return false
        if (d.jackKnown === true && d.jackConnected !== true)
            return false
        const channels = isObject(d.engineFormat) ? d.engineFormat.channels : undefined
        return Number.isInteger(channels) && channels >= minChannels && channels <= 32
    })
    if (role === "headphones" && candidates.some(d => d.deviceRole === "headphones"))
        candidates = candidates.filter(d => d.deviceRole === "headphones")
    let id = ""
    if (candidates.length === 1) {
        id = candidates[0].id
    } else {
        const defaults = candidates.filter(d => d.isDefault === true)
        if (defaults.length === 1)
            id = defaults[0].id
    }
    return { id: id, count: candidates.length }
}

// Audio generations and gate tokens are unsigned decimal texts: the longer one is later, equal
// lengths compare character by character.
function laterAudioGeneration(a, b) {
    const left = text(a)
    const right = text(b)
    if (left.length !== right.length)
        return left.length > right.length
    return left > right
}
