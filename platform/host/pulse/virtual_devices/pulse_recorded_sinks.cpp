/*
 * Works out which sinks a source ends up recording by walking the server's device graph.
 * monitoredSink() follows a source's masters down to one sink, and addRecorded() then looks for
 * loopback modules playing into that sink and repeats the walk for the sources they record. The
 * result list doubles as the record of sinks already visited.
 */
#include "platform/host/pulse/virtual_devices/pulse_recorded_sinks.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

// A chain of filters and loopbacks is short; a longer one (or a cycle) is not followed further.
constexpr int kMaxDepth = 8;
constexpr std::uint32_t kNoModule = 0xffffffffu;

// The lookups here return pointers into the caller's vector, valid only while it is left
// unchanged, or null when nothing matches.
const PulseDevice *sourceNamed(const std::vector<PulseDevice> &devices, const std::string &name)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&name](const PulseDevice &device) { return !device.isSink && device.serverName == name; });
    return found == devices.end() ? nullptr : &*found;
}

const PulseDevice *deviceAt(const std::vector<PulseDevice> &devices, bool isSink, std::uint32_t index)
{
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice &device) {
        return device.isSink == isSink && device.index == index;
    });
    return found == devices.end() ? nullptr : &*found;
}

const PulseDevice *sinkWithId(const std::vector<PulseDevice> &devices, const std::u16string &id)
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [&id](const PulseDevice &device) { return device.isSink && device.endpoint.id == id; });
    return found == devices.end() ? nullptr : &*found;
}

const PulseDevice *sinkWithMonitor(const std::vector<PulseDevice> &devices, const std::string &monitor)
{
    const auto found = std::find_if(devices.begin(), devices.end(), [&monitor](const PulseDevice &device) {
        // Without the empty check, a sink lacking a monitor name would match a source lacking a
        // name.
        return device.isSink && !monitor.empty() && device.monitorName == monitor;
    });
    return found == devices.end() ? nullptr : &*found;
}

// The sink at the end of the source's master chain, or none.
const PulseDevice *monitoredSink(const std::vector<PulseDevice> &devices, const PulseDevice &source)
{
    const PulseDevice *current = &source;
    // For a source "a" with master "b", whose master is "out.monitor", the third pass finds the
    // sink with that monitor.
    for (int depth = 0; current && depth < kMaxDepth; ++depth) {
        // An explicit loopback id settles the search: if no sink has it, the answer is none and
        // the masters are not tried.
        if (!current->endpoint.loopbackOf.empty())
            return sinkWithId(devices, current->endpoint.loopbackOf);
        if (const PulseDevice *sink = sinkWithMonitor(devices, current->serverName))
            return sink;
        const std::string &master = current->facts.masterDevice;
        // A source without a master, or one naming itself, ends the chain with no sink.
        if (master.empty() || master == current->serverName)
            return nullptr;
        current = sourceNamed(devices, master);
    }
    return nullptr;
}

void addRecorded(const std::vector<PulseDevice> &devices, const std::vector<PulseClientStream> &streams,
                 const PulseDevice &source, int depth, std::vector<std::u16string> &sinks)
{
    // A sink already listed is not expanded again, which ends loopback cycles and keeps the result
    // free of duplicates.
    const PulseDevice *sink = depth < kMaxDepth ? monitoredSink(devices, source) : nullptr;
    if (!sink || std::find(sinks.begin(), sinks.end(), sink->endpoint.id) != sinks.end())
        return;
    // Added before the recursion, so a loopback leading back to this sink finds it listed and
    // stops.
    sinks.push_back(sink->endpoint.id);
    // A loopback module plays into the sink what its record stream takes from another source.
    for (const PulseClientStream &playback : streams) {
        // Streams without an owning module share the kNoModule value; without this test, unrelated
        // programs' playback and record streams would be paired as one loopback.
        if (!playback.isPlayback || playback.deviceIndex != sink->index || playback.ownerModule == kNoModule)
            continue;
        for (const PulseClientStream &record : streams) {
            if (record.isPlayback || record.ownerModule != playback.ownerModule)
                continue;
            // Sinks and sources are numbered separately by the server, so a record stream's index
            // is looked up among sources only.
            if (const PulseDevice *fed = deviceAt(devices, false, record.deviceIndex))
                addRecorded(devices, streams, *fed, depth + 1, sinks);
        }
    }
}

} // namespace

std::vector<std::u16string> pulseRecordedSinks(const std::vector<PulseDevice> &devices,
                                               const std::vector<PulseClientStream> &streams, const PulseDevice &source)
{
    std::vector<std::u16string> sinks;
    addRecorded(devices, streams, source, 0, sinks);
    return sinks;
}

} // namespace zolv::platform::host
