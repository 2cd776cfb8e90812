#pragma once

#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/audio/interfaces/endpoint_directory.h"
#include "platform/host/pulse/connection/pulse_connection.h"
#include "platform/host/timing/clock.h"

#include <QString>

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace zolv::platform::host {

// The machine's audio endpoints on the desktop's sound server (PulseAudio, or PipeWire through its
// PulseAudio protocol): sinks are render endpoints, sources capture endpoints, a sink's monitor
// source a loopback-only capture endpoint. Ids are "pulse:sink:<name>" and "pulse:source:<name>"
// (the server's device name, which stays across restarts; its index does not). When the server
// goes away every endpoint is removed and every stream fails with AUDCLNT_E_DEVICE_INVALIDATED;
// the next call that needs the server connects again (at most once a second), and endpoints of a
// new server arrive as notifications. An owner that reconnects on a thread of its own (the engine's
// device watcher) turns that off: a call then finds no server at once and never waits for one.
//
// Thread use: every member from any thread but the sound server library's own (observers run
// there, or on the thread whose call reconnected). Clients it hands out belong to the thread that activated them and may outlive it.
class PulseEndpointDevices final : public EndpointDevices, public EndpointDirectory
{
public:
    struct Options {
        QString server;               // empty: libpulse's own rules (PULSE_SERVER, the runtime folder)
        int connectTimeoutMs = 2000;
        std::int64_t period100ns = 100000; // every stream's period
        const Clock *clock = nullptr;      // null: the system clock; also times the reconnect interval
    };

    PulseEndpointDevices();
    explicit PulseEndpointDevices(Options options);
    ~PulseEndpointDevices() override;
    PulseEndpointDevices(const PulseEndpointDevices &) = delete;
    PulseEndpointDevices &operator=(const PulseEndpointDevices &) = delete;

    // Connects unless a live connection exists; false with the reason when no server answers, and
    // in `serverStalled` whether a server was there but did not answer in time.
    bool connect(QString *error = nullptr, bool *serverStalled = nullptr);
    bool connected() const;
    // Connected, and the server answered its last wait (see PulseConnection::stalled).
    bool answering() const;
    // The live connection, connecting again when the last one died (unless calls leave that to
    // connect()); null without a server.
    std::shared_ptr<PulseConnection> liveConnection();
    // The options the directory was made with (its server and connection time-out).
    const Options &options() const { return m_options; }
    // Whether a call that needs the server connects again itself (the default), waiting up to the
    // connection time-out for a server that does not answer; when not, only connect() does.
    void setReconnectOnUse(bool reconnect);
    // The client of a device as this directory makes them (its period, its clock).
    std::unique_ptr<AudioClient> makeClient(std::shared_ptr<PulseConnection> connection, PulseDevice device) const;

    HRESULT getDevice(std::u16string_view endpointId) override;
    // AUDCLNT_E_SERVICE_NOT_RUNNING without a server, 0x80070490 for an unknown id,
    // AUDCLNT_E_DEVICE_INVALIDATED for an unplugged endpoint.
    HRESULT activate(std::u16string_view endpointId, std::unique_ptr<AudioClient> &client) override;
    QString hardwareIdentity(std::u16string_view endpointId) override;
    // From the endpoint list: the sink's volume and mute.
    HRESULT endpointVolume(std::u16string_view endpointId, float &volume, bool &muted) override;

    std::vector<EndpointDescription> endpoints() override;
    HRESULT defaultEndpoint(EndpointFlow flow, std::uint32_t role, std::u16string &id) override;
    HRESULT setVolume(std::u16string_view id, float volume) override;
    HRESULT setMute(std::u16string_view id, bool muted) override;
    void addObserver(EndpointObserver *observer) override;
    void removeObserver(EndpointObserver *observer) override;

private:
    HRESULT findDevice(std::u16string_view endpointId, std::shared_ptr<PulseConnection> &connection,
                       PulseDevice &device);
    void notify(const PulseConnection::Change &change);
    // Library thread: a playback stream the connection had not seen, on its sink.
    void notifySessionCreated(const PulseConnection &connection, const PulseClientStream &stream);
    // Library thread: the client streams changed; a change of the streams that modules made (a
    // loopback's pair) is a change of the graph.
    void notifyModuleStreams(const std::vector<PulseClientStream> &streams);

    Options m_options;
    std::mutex m_connectMutex;  // held by the one connection attempt under way
    mutable std::mutex m_mutex; // the connection and the reconnect time
    std::shared_ptr<PulseConnection> m_connection;
    std::uint64_t m_streamListener = 0; // on m_connection, 0: none
    qint64 m_lastAttemptNs = 0;
    bool m_attempted = false;
    bool m_reconnectOnUse = true;
    std::recursive_mutex m_observerMutex; // held while observers run, so that removal waits for them
    std::vector<EndpointObserver *> m_observers;
    // The module-made streams last seen, as (module, playback, device) in order; observer mutex.
    std::vector<std::tuple<std::uint32_t, bool, std::uint32_t>> m_moduleStreams;
};

} // namespace zolv::platform::host
