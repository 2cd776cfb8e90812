/*
 * Turns a loopback request into a capture client on the server connection that is live at that
 * call. An endpoint request gets the directory's ordinary client for that sink; a process request
 * gets a client of its own, handed over once its process tree has loaded. On failure both return
 * the error and leave the caller's output as it was.
 */
#include "platform/host/pulse/loopback/pulse_audio_loopback.h"

#include "platform/host/host_system.h"
#include "platform/host/pulse/loopback/pulse_process_loopback_client.h"

namespace zolv::platform::host {

namespace {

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
    // A source's id, a sink's monitor included, is refused with the same result as an unknown id.
    if (!connection->device(endpointId, device) || !device.isSink)
        return E_ELEMENT_NOT_FOUND;
    // Initialized with the loopback flag, the sink's client records its monitor.
    client = m_devices.makeClient(connection, std::move(device));
    return S_OK;
}

HRESULT PulseAudioLoopback::activateProcessLoopback(std::uint32_t pid, LoopbackMode mode,
                                                    std::u16string_view renderEndpointId,
                                                    std::shared_ptr<LoopbackActivation> activation)
{
    if (!activation)
        return E_POINTER;
    const ProcessSystem *processes = m_processes ? m_processes : installedHostSystem().processes;
    if (!processes)
        return E_FAIL;
    const auto connection = m_devices.liveConnection();
    if (!connection)
        return AUDCLNT_E_SERVICE_NOT_RUNNING;
    auto client = std::make_unique<PulseProcessLoopbackClient>(
        connection, *processes, PulsePlaybackFollower::Target{pid, mode == LoopbackMode::ExcludeTree, std::u16string(renderEndpointId)},
        kLoopbackPeriod100ns, systemClock());
    if (!client->loadTree())
        return E_FAIL;
    // Client and result are in place before the event is set: a thread woken by it may read both
    // at once.
    activation->client = std::move(client);
    activation->result.store(S_OK);
    activation->completed.set();
    return S_OK;
}

} // namespace zolv::platform::host
