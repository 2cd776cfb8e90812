/*
 * Activates loopback clients, either over one sink or over the playback streams picked by process
 * tree. Both ways ask for the live connection at each call and give up when there is none. The
 * process way combines a process snapshot with the server's stream and device lists, then hands
 * its client over through the activation object.
 */
#include "platform/host/pulse/pulse_audio_loopback.h"

#include "platform/host/host_system.h"
#include "platform/host/pulse/pulse_process_loopback_client.h"

#include <algorithm>

namespace zolv::platform::host {

namespace {

// In units of 100 ns, so 10 ms, or 480 frames at 48000 Hz.
constexpr std::int64_t kLoopbackPeriod100ns = 100000;

} // namespace

PulseAudioLoopback::PulseAudioLoopback(PulseEndpointDevices &devices, const ProcessSystem *processes)
    : m_devices(devices), m_processes(processes)
{
}

HRESULT PulseAudioLoopback::activateEndpointLoopback(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client)
{
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    PulseDevice device;
    if (!connection->device(endpointId, device) || !device.isSink)
        return E_ELEMENT_NOT_FOUND;
    // Initialized with the loopback flag, the sink's client records its monitor.
    client = m_devices.makeClient(connection, std::move(device));
    return S_OK;
}

HRESULT PulseAudioLoopback::activateProcessLoopback(std::uint32_t pid, LoopbackMode mode,
                                                    std::shared_ptr<LoopbackActivation> activation)
{
    if (!activation)
        return E_POINTER;
    // A process system given at construction wins; otherwise the installed one is looked up at
    // each call.
    const ProcessSystem *processes = m_processes ? m_processes : installedHostSystem().processes;
    std::vector<ProcessEntry> snapshot;
    if (!processes || !processes->snapshot(snapshot))
        return E_FAIL;
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    const std::vector<std::uint32_t> tree = processTreeOf(snapshot, pid);
    const std::vector<PulseDevice> devices = connection->devices();
    std::vector<PulseProcessLoopbackClient::Playback> playbacks;
    for (const PulseClientStream &stream : connection->clientStreams()) {
        if (!stream.isPlayback)
            continue;
        // A stream that names no process is nobody's: never part of a tree, always of the rest.
        const bool inTree = stream.pid != 0 && std::find(tree.begin(), tree.end(), stream.pid) != tree.end();
        // One comparison serves both modes: include mode drops streams outside the tree, exclude
        // mode those inside it.
        if (inTree != (mode == LoopbackMode::IncludeTree))
            continue;
        // The streams were listed after the devices, so a stream may name a sink that this list
        // does not hold; it is passed over.
        const auto sink = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice &device) {
            return device.isSink && device.index == stream.deviceIndex;
        });
        if (sink == devices.end())
            continue;
        PulseDevice monitor;
        if (connection->device(pulseEndpointId(false, sink->monitorName), monitor))
            playbacks.push_back({stream.index, std::move(monitor)});
    }
    auto client = std::make_unique<PulseProcessLoopbackClient>(connection, std::move(playbacks), kLoopbackPeriod100ns,
                                                               systemClock());
    activation->client = std::move(client);
    activation->result.store(S_OK);
    // Signalled last, so that whoever waits on it finds the client and the result already stored.
    // The failures above return directly and leave the activation untouched.
    activation->completed.set();
    return S_OK;
}

} // namespace zolv::platform::host
