.pragma library

// The microphone channel of the mini console: of the channels (in card order) holding a source marked
// as a microphone, the first unmuted one that is bound to a listed input and online, else the first
// unmuted bound one, else the first unmuted online one, else the first bound one (muted or not).
function microphoneChannel(channels, sources, inputBindings, inputs, sourceMeters) {
    const list = value => Array.isArray(value) ? value : []
    const meters = sourceMeters && typeof sourceMeters === "object" ? sourceMeters : {}
    const microphones = {}
    for (const source of list(sources)) {
        if (source && source.microphone === true)
            microphones[source.id] = true
    }
    const inputIds = list(inputs).map(input => input && input.id)
    const candidates = list(channels).filter(channel => channel && list(channel.sourceIds).some(id => microphones[id]))
    const bound = channel => list(inputBindings).some(binding => binding
        && list(channel.sourceIds).indexOf(binding.sourceId) >= 0 && inputIds.indexOf(binding.endpointId) >= 0)
    const online = channel => list(channel.sourceIds).some(id => meters[id] && meters[id].online === true)
    const unmuted = candidates.filter(channel => channel.muted !== true)
    return unmuted.find(channel => bound(channel) && online(channel))
        || unmuted.find(bound) || unmuted.find(online) || candidates.find(bound) || null
}

// The peak pair of a channel's inputs: the loudest of its sources on each side.
function channelInputPeaks(channel, sourceMeters) {
    const peaks = [0, 0]
    if (!channel || !Array.isArray(channel.sourceIds) || !sourceMeters)
        return peaks
    for (const id of channel.sourceIds) {
        const peak = sourceMeters[id] ? sourceMeters[id].peak : null
        if (!Array.isArray(peak))
            continue
        peaks[0] = Math.max(peaks[0], Number(peak[0]) || 0)
        peaks[1] = Math.max(peaks[1], Number(peak.length > 1 ? peak[1] : peak[0]) || 0)
    }
    return peaks
}
