#pragma once

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/processes/process_system.h"
#include "platform/host/pulse/endpoints/pulse_endpoint_devices.h"

namespace zolv::platform::host {

// Loopback capture on the sound server. Endpoint loopback records a sink's monitor (what the sink
// plays, before its mute: a null sink's monitor carries every stream). Process loopback records each
// client playback stream (sink input) of the chosen processes through a monitor stream of its own
// (the server's per-stream monitor) and mixes them; the include mode takes the streams whose process
// is in the tree, the exclude mode every other stream. The client follows the server while it
// lives: streams opened later, by the tree's processes or by children started later, and streams
// moved to another sink are heard too; with a sink named (or the default one), only the streams on it. The activation completes at once, on the calling thread.
//
// Thread use: any thread but the sound server library's own.
class PulseAudioLoopback final : public AudioLoopback
{
public:
    // `processes` finds the trees; null: the installed host system's at each activation.
    PulseAudioLoopback(PulseEndpointDevices &devices, const ProcessSystem *processes = nullptr);

    HRESULT activateProcessLoopback(std::uint32_t pid, LoopbackMode mode, std::u16string_view renderEndpointId,
                                    std::shared_ptr<LoopbackActivation> activation) override;
    HRESULT activateEndpointLoopback(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) override;
    // One monitor stream per playback stream of the tree: no system version is involved.
    bool capturesProcessesByItself() const override { return true; }

private:
    PulseEndpointDevices &m_devices;
    const ProcessSystem *m_processes;
};

} // namespace zolv::platform::host
