#pragma once

#include "platform/host/audio/interfaces/audio_loopback.h"
#include "platform/host/audio/sim_routing/sim_application_defaults.h"
#include "platform/host/processes/process_system.h"
#include "platform/host/timing/services.h"
#include "platform/host/timing/thread.h"
#include "platform/host/timing/wait_result.h"

#include <QJsonArray>

#include <array>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace zolv::platform::host {

// A stream some process plays: its samples are synthesised from the declaration in whichever
// process loops it back, so no audio crosses processes. Frequency 0 plays silence. Without an
// endpoint the stream plays where the system sends it: the process's own default for its role,
// else the role's default.
struct SimRenderStream {
    std::uint32_t ownerPid = 0;
    std::u16string endpointId;
    double frequency = 0.0;
    float amplitude = 0.5f;
    std::uint32_t role = 1; // 0 console, 1 multimedia, 2 communications
    // The stream plays silence before this instant of the services' clock (nanoseconds since its
    // zero): a player whose stream is open before its first sound.
    qint64 soundFromNs = 0;
    // The stream ends at this instant (0: never); a process view whose streams have all ended
    // delivers no more packets, as process loopback stays quiet.
    qint64 endsAtNs = 0;

    // A world description's "renderStreams": [{"ownerPid", "endpointId", "frequency", "amplitude",
    // "role"}], so that a program run over a described world hears the players the test declared.
    // False with `error` when an entry is malformed.
    static bool listFromJson(const QJsonArray &entries, std::vector<SimRenderStream> &streams, QString *error);
};

// How the next loopback activations and their streams behave.
struct SimLoopbackScript {
    enum class Completion { AtOnce, Late, Never };
    HRESULT callResult = S_OK;       // the activation call itself
    Completion completion = Completion::AtOnce;
    std::uint32_t lateMs = 0;        // Late: completes after this long on the services' clock
    HRESULT activationResult = S_OK; // what the completion reports
    // How many activations activationResult answers before the next ones succeed (negative: all).
    int activationResultCount = -1;
    std::uint32_t packetFrames = 480;
    // Relative rate error of the stream's clock against the services' clock (0.001: 0.1 % fast).
    double clockSkew = 0.0;
    bool silentPackets = false;
    // The stream fails with streamFailure once this many packets were taken (negative: never).
    int failAfterPackets = -1;
    HRESULT streamFailure = S_OK;
};

// The render graph of a simulated machine and its loopback views: an endpoint view hears the
// streams played on that endpoint (before mute), a process view those of a process tree or of
// everything but one. Trees are taken from the process system when the view is activated. Packets
// come due on the services' clock, one per packetFrames of 48 kHz time; a process view that hears
// no stream delivers no packets at all, as process loopback stays quiet while nothing plays.
//
// Thread use: any thread.
class SimRenderGraph final : public AudioLoopback
{
public:
    SimRenderGraph(Services &services, const ProcessSystem &processes);
    ~SimRenderGraph() override;

    void play(const SimRenderStream &stream);
    void setEndpoints(std::vector<std::u16string> renderEndpointIds);
    // The default render endpoint of a role (0, 1, 2); empty: none.
    void setRoleDefault(std::uint32_t role, std::u16string endpointId);
    std::u16string roleDefault(std::uint32_t role) const;
    // Where the per-application defaults are read; null: none.
    void setApplicationDefaults(const SimApplicationDefaults *defaults);
    // The endpoint a stream plays to now; empty when it has none.
    std::u16string endpointOf(const SimRenderStream &stream) const;
    void setScript(const SimLoopbackScript &script);
    // The tick (ms) of every packet-size query of the views activated so far.
    std::vector<quint64> packetQueryTicks() const;

    HRESULT activateProcessLoopback(std::uint32_t pid, LoopbackMode mode, std::u16string_view renderEndpointId,
                                    std::shared_ptr<LoopbackActivation> activation) override;
    HRESULT activateEndpointLoopback(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) override;

    struct View;
    struct QueryLog;

private:
    std::vector<std::uint32_t> treeOf(std::uint32_t pid) const;
    std::u16string endpointOfLocked(const SimRenderStream &stream) const;

    Services &m_services;
    const ProcessSystem &m_processes;
    mutable std::mutex m_mutex;
    std::vector<SimRenderStream> m_streams;
    std::vector<std::u16string> m_endpoints;
    std::array<std::u16string, 3> m_roleDefaults;
    const SimApplicationDefaults *m_applicationDefaults = nullptr;
    std::shared_ptr<QueryLog> m_queries;
    SimLoopbackScript m_script;
    std::list<Thread> m_completers; // late completions, joined at destruction
    Event m_closing{EventReset::Manual};
};

} // namespace zolv::platform::host
