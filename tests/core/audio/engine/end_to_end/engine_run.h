#pragma once

#include "lag_search.h"

#include "core/audio/engine/block/effect_play_request.h"
#include "core/audio/engine/engine_data.h"
#include "core/audio/graph/application/session_graph_application.h"
#include "platform/host/audio/sim_world/sim_audio_world.h"
#include "platform/host/timing/virtual_services.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolv::engine::testing {

// The engine assembled as the program runs it, over a simulated audio world on automatic virtual
// time: the session graph library bound, an owner word and an audio start's cancel record, the
// engine prepared session-only in shared mode and armed under the owner's token, the default
// session document's graph installed through the graph application. Time moves only while the
// test thread waits (pass()), so a run is deterministic and takes as long as it computes.
//
// Thread use: the test thread; the engine, analyzer, device and pacer threads run on the virtual
// services.
class EngineRun
{
public:
    static constexpr std::uint32_t kOwnerToken = 5;
    static constexpr std::uint64_t kOwnerId = 77;

    EngineRun();
    ~EngineRun();
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    // Loads the world description {"endpoints": [...]}, prepares the engine and installs the graph
    // of `document` (the default session's without one). False with the reason in `error`.
    bool start(const QJsonArray &endpoints, QString &error, const QJsonObject &document = {});
    // Lets `ms` of virtual time pass.
    void pass(int ms);

    // Base64 of an endpoint id, as bindings carry it.
    static QString bindingId(const std::u16string &endpointId);
    // The graph key of a role object of the session document (source-mic, mix-monitor, …).
    static std::uint64_t roleKey(const char16_t *id);

    WasapiAudio::Data &data() { return audio->data(); }

    // The status report's entry of one output endpoint, and of one input source.
    QJsonObject outputStatus(const std::u16string &endpointId) const;
    QJsonObject inputStatus(const char16_t *sourceId) const;

    platform::host::VirtualServices services;
    platform::host::VirtualServices::Participant participant;
    platform::host::SimAudioWorld world;
    std::uint8_t safetyMute = 0;
    std::shared_ptr<AudioOwnershipWord> ownerWord;
    std::shared_ptr<AudioStopContext> cancel;
    std::unique_ptr<WasapiAudio> audio;
    std::unique_ptr<SessionGraphApplication> session;
};

// Prepares `audio` on `devices` session-only in shared mode, arms it under EngineRun's owner token
// and installs the graph of `document` (the default session's without one) into `session`.
bool prepareEngine(WasapiAudio &audio, platform::host::EndpointDevices &devices,
                   std::unique_ptr<SessionGraphApplication> &session, QString &error, const QJsonObject &document = {});

// The engine on real services and a sound server's devices, prepared as prepareEngine does, playing
// the default session's monitor mix to `speakers` and taking `microphone` as its microphone source.
// The session goes before the engine, on stop() and on destruction.
struct SoundServerEngine {
    bool start(platform::host::EndpointDevices &devices, const std::u16string &speakers,
               const std::u16string &microphone, QString &error);
    void stop()
    {
        session.reset();
        audio.reset();
    }

    std::uint8_t safetyMute = 0;
    std::unique_ptr<WasapiAudio> audio;
    std::unique_ptr<SessionGraphApplication> session;
};

// Binds the default session's monitor mix to `speakers` as the main monitor, then `microphone` as
// its microphone source (primary, both channels).
bool bindMicrophoneToMonitor(WasapiAudio &audio, std::u16string_view microphone, std::u16string_view speakers,
                             QString &error);

// The default session with one more application source "source-player" (its channel
// "channel-player"), sent to the monitor as the music is.
QJsonObject documentWithPlayerSource();

// Whole cycles of a sine at the engine rate in 480 frames (10 cycles of 1 kHz), as a looping clip for the
// sound-effect source.
EffectPlayRequest loopingToneClip(double hz, float amplitude);

// A world description's endpoint: its id, mix-format rate and one fixed engine period (frames).
QJsonObject endpointDescription(const QString &id, int rate, int period);

// Signal measures of interleaved samples.
double channelRms(const std::vector<float> &samples, std::uint32_t channels, std::uint32_t channel,
                  std::size_t firstFrame, std::size_t frames);
// Rising zero crossings of one channel over the frames.
int risingCrossings(const std::vector<float> &samples, std::uint32_t channels, std::uint32_t channel,
                    std::size_t firstFrame, std::size_t frames);

std::vector<float> leftChannel(const std::vector<float> &stereo);

} // namespace zolv::engine::testing
