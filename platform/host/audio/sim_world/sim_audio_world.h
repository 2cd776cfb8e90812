#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/audio/sim_world/sim_endpoint.h"
#include "platform/host/audio/sim_world/sim_fault_queue.h"
#include "platform/host/audio/sim_world/sim_stream.h"
#include "platform/host/timing/services.h"

#include <QJsonObject>
#include <QUuid>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolv::platform::host {

// Every call of the endpoint and stream services, for fault injection.
enum class SimCall : std::uint8_t {
    GetDevice,
    Activate,
    MixFormat,
    DevicePeriod,
    IsFormatSupported,
    Initialize,
    QueryClient3,
    SharedEnginePeriod,
    InitializeSharedStream,
    CurrentSharedEnginePeriod,
    SetEventHandle,
    BufferSize,
    StreamLatency,
    CurrentPadding,
    Start,
    Stop,
    Reset,
    RenderService,
    CaptureService,
    ClockService,
    ClockFrequency,
    ClockPosition,
    GetBuffer,
    ReleaseBuffer,
    NextPacketSize,
    // The discovery steps of the simulated platform facts (sim_platform_facts.h).
    EnumerateEndpoints,
    EndpointCount,
    EndpointItem,
    EndpointId,
    EndpointState,
    EndpointFlow,
    EndpointProperty,
    Topology,
    JackDescription,
    HardwareSupport,
    SessionManager,
    SessionCount,
    SessionItem,
    SessionState,
    SessionProcessId,
    SessionInstanceId,
    DeviceLookup,
    // The endpoint volume query.
    EndpointVolume,
    // Setting an endpoint's mute.
    SetEndpointMute,
    // The endpoint's whole volume control (mute, master and channel levels).
    EndpointLevels,
    // The route endpoints' render defaults and endpoint states (sim_route_endpoints.h).
    RenderDefault,
    SetRenderDefault,
    RouteEndpointState,
    Count
};

// One change of an endpoint's volume control: its mute and levels after the change. The setter's
// context travels with it, as the system's volume notifications carry the event context of whoever
// set it, so that a setter can tell its own change from someone else's; a null context is the
// system's own volume control.
struct SimMuteChange {
    std::u16string endpointId;
    bool muted = false;
    QUuid context;
    float master = 0.0f;
    std::vector<float> channels;
};
using SimMuteObserver = std::function<void(const SimMuteChange &)>;

// The simulated audio world of one process: endpoints from a description, clients activated on
// them, and one pacer thread that plays every running stream's device periods and signals its
// events. The pacer runs on the given services, so under virtual services a test that advances the
// clock by 10 ms sees exactly the device periods of those 10 ms; under the real services it paces
// in real time. Faults: the next calls of a kind fail with a chosen HRESULT; endpoints can be
// unplugged, streams stalled, events missed, delayed, bunched or sent without data.
//
// Thread use: every member may be called from any thread. Clients it hands out belong to the thread
// that activated them. Destroy the world after every client it handed out.
class SimAudioWorld final : public EndpointDevices
{
public:
    explicit SimAudioWorld(Services &services);
    ~SimAudioWorld() override;
    SimAudioWorld(const SimAudioWorld &) = delete;
    SimAudioWorld &operator=(const SimAudioWorld &) = delete;

    Services &services() const { return m_services; }

    void addEndpoint(const SimEndpoint &endpoint);
    // Endpoints from a world description {"endpoints": [ … ], "faults": [ … ]}; false with `error`
    // when malformed. A fault {"call": a SimCall's name ("SetRenderDefault"), "hresult": its 32 bits
    // as a number, "count": how many calls fail (1 when absent), "endpointId": on one endpoint
    // (any when absent)} is queued as failNext queues it, so a process that loads the description
    // meets it.
    bool loadDescription(const QJsonObject &description, QString *error = nullptr);
    bool hasEndpoint(std::u16string_view id) const;
    // The descriptions of every endpoint, in the order they were added.
    std::vector<SimEndpoint> endpoints() const;

    HRESULT getDevice(std::u16string_view endpointId) override;
    HRESULT activate(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) override;
    QString hardwareIdentity(std::u16string_view endpointId) override;
    HRESULT endpointVolume(std::u16string_view endpointId, float &volume, bool &muted) override;

    // The endpoint's master volume and mute as the system's volume control would set them (every
    // channel at the master level); a mute change is announced with a null context.
    void setEndpointVolume(std::u16string_view endpointId, float volume, bool muted);
    // The whole volume control of an active render endpoint: results as endpointMute (faults of
    // SimCall::EndpointLevels). An endpoint without levels of its own has every channel of its mix
    // format at the master level.
    HRESULT endpointLevels(std::u16string_view endpointId, VolumeSnapshot &levels);
    // Sets mute, master and channel levels on behalf of `context` (any channel count, beyond what
    // a listener can compare too) and announces it, even when nothing changed: a volume control
    // that reports every set, as an outside program repeating the present state makes it.
    void setEndpointLevels(std::u16string_view endpointId, const VolumeSnapshot &levels, const QUuid &context = {});
    // After the endpoint's next mute or level read, its mute flips as the system's volume control
    // would flip it (announced with a null context): a mute that changes between two reads.
    void flipMuteAfterNextRead(std::u16string_view endpointId);
    // The mute of an active render endpoint: S_OK, E_ELEMENT_NOT_FOUND for an unknown id, E_INVALIDARG
    // for a capture or inactive endpoint, or the fault injected for SimCall::EndpointVolume.
    HRESULT endpointMute(std::u16string_view endpointId, bool &muted);
    // Sets the mute of an active render endpoint on behalf of `context`; results as endpointMute
    // (faults of SimCall::SetEndpointMute). A real change is announced to every mute observer, on
    // the caller's thread after the world's lock is let go. Setting the mute it already has answers
    // S_FALSE and announces nothing.
    HRESULT setEndpointMute(std::u16string_view endpointId, bool muted, const QUuid &context);
    // Observers stay until removed; removal waits for a running announcement. An observer must not
    // add or remove observers.
    int addMuteObserver(SimMuteObserver observer);
    void removeMuteObserver(int handle);
    // Every later volume query takes `ms` longer before it answers (0: at once).
    void delayVolumeQueries(int ms);
    // Every later activation takes `ms` longer before it answers (0: at once).
    void delayActivations(int ms);

    // The next `count` calls of `call` (on `endpointId`, or on any endpoint when empty) fail with hr.
    void failNext(SimCall call, HRESULT hr, int count = 1, std::u16string_view endpointId = {});
    // The endpoint goes away: its streams stop signalling and every later call fails with
    // AUDCLNT_E_DEVICE_INVALIDATED.
    void unplug(std::u16string_view endpointId);
    // The endpoint's streams play nothing and signal nothing for `ms`.
    void stall(std::u16string_view endpointId, int ms);
    // The next `count` device periods signal no event (they still play).
    void missEvents(std::u16string_view endpointId, int count = 1);
    // The next event arrives `ms` late.
    void delayNextEvent(std::u16string_view endpointId, int ms);
    // The next device period plays `periods` periods at once, with one event.
    void bunchNextPeriods(std::u16string_view endpointId, int periods);
    // Every later buffer release of the endpoint's render streams takes `microseconds` before the
    // frames count as written (0: at once); the world stays unlocked meanwhile.
    void slowReleases(std::u16string_view endpointId, int microseconds);
    // The next `count` events come without the device having played anything.
    void emptyEvents(std::u16string_view endpointId, int count = 1);

    // The next `count` capture packets of the endpoint carry `flags` (DATA_DISCONTINUITY, SILENT,
    // TIMESTAMP_ERROR).
    void injectCaptureFlags(std::u16string_view endpointId, std::uint32_t flags, int count = 1);
    SimCaptureStats captureStats(std::u16string_view endpointId) const;

    // The newest stream activated on the endpoint (a released client's stream stays readable).
    SimRenderStats renderStats(std::u16string_view endpointId) const;
    // The most recent samples it played, interleaved by its channels, oldest first; with `stats`, the
    // stream's stats as of the same moment (the newest sample is frame stats->writtenFrames - 1).
    std::vector<float> renderedSamples(std::u16string_view endpointId, SimRenderStats *stats = nullptr) const;
    std::uint32_t streamChannels(std::u16string_view endpointId) const;
    // Clients activated so far on the endpoint (a reused path activates none).
    int activations(std::u16string_view endpointId) const;
    // Calls of a kind made so far on every endpoint (failed ones included).
    int calls(SimCall call) const;

    // For the world's clients: the calling fault, if one is pending, else S_OK. Lock held.
    HRESULT takeFaultLocked(SimCall call, const std::u16string &endpointId);
    std::mutex &mutex() const { return m_mutex; }
    qint64 nowNs() const;
    // Wakes the pacer so that it sees a started or stopped stream.
    void wakePacer();

private:
    struct Entry {
        SimEndpoint endpoint;
        std::vector<std::shared_ptr<SimStream>> streams;
        int activations = 0;
        bool flipMuteAfterRead = false;
    };

    Entry *findLocked(std::u16string_view id);
    const Entry *findLocked(std::u16string_view id) const;
    const SimStream *newestLocked(std::u16string_view id) const;
    template <typename Change>
    void changeStreams(std::u16string_view id, Change change);
    void pacerLoop();
    void announceMute(const SimMuteChange &change);
    // The change of the entry's volume control as it stands now.
    static SimMuteChange changeOf(const Entry &entry, const QUuid &context);
    static VolumeSnapshot levelsOf(const SimEndpoint &endpoint);
    // The fault of `call` on the endpoint, else the entry of an active render endpoint. Lock held.
    HRESULT activeRenderLocked(SimCall call, std::u16string_view endpointId, Entry *&entry);
    // Mute and levels as a read of `call` gives them, with a flip waiting for the read announced.
    HRESULT readVolumeControl(std::u16string_view endpointId, SimCall call, VolumeSnapshot &levels);
    // A read of the entry's mute or levels: flips the mute when a flip waits for it, and then says
    // what to announce. Lock held.
    bool flipAfterReadLocked(Entry &entry, SimMuteChange &change);
    // Hands the frames a render stream just played to the endpoint's loopback streams. Lock held.
    static void feedLoopbacks(Entry &entry, const SimStream &render, qint64 nowNs);

    Services &m_services;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
    SimFaultQueue<std::size_t(SimCall::Count)> m_faults;
    std::array<int, std::size_t(SimCall::Count)> m_calls{};
    std::uint64_t m_serial = 0;
    int m_volumeQueryDelayMs = 0;
    int m_activationDelayMs = 0;
    std::mutex m_muteObserverMutex; // held while observers run
    std::vector<std::pair<int, SimMuteObserver>> m_muteObservers;
    int m_nextMuteObserver = 1;
    bool m_stopping = false;
    Event m_wake{EventReset::Automatic};
    Thread m_pacer;
};

} // namespace zolv::platform::host
