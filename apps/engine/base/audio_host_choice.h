#pragma once

#include "platform/host/audio/interfaces/audio_policy.h"
#include "platform/host/audio/interfaces/audio_stream.h"
#include "platform/host/audio/interfaces/endpoint_directory.h"
#include "platform/host/audio/interfaces/route_endpoints.h"
#include "platform/host/host_system.h"
#include "platform/host/timing/services.h"

#include <QJsonObject>
#include <QString>

#include <memory>

// Which audio endpoints the engine program runs on, chosen once at start: the desktop's sound
// server when one answers, the simulated audio world in isolated test storage, where
// ZOLV_AUDIO_WORLD describes one (as device discovery reads it), or without a server.
// "--audio-host" or ZOLV_AUDIO_HOST ("server", "simulated"; anything else: automatic) forces
// either; where no server is there at all, a forced one leaves the simulated world too, so that the
// engine still starts. A server that is there but does not answer in time stays the choice, read
// as not answering until the engine's device watcher connects. Without a server the engine says
// so once in its log and on its state.

namespace zolv::platform::host {
class PulseAudioLoopback;
class PulseEndpointCatalog;
class PulseEndpointDevices;
} // namespace zolv::platform::host

namespace zolv::engine {

struct AudioHostChoice {
    AudioHostChoice();
    ~AudioHostChoice();

    enum class Kind { SoundServer, Simulated };

    Kind kind = Kind::Simulated;
    // Why the simulated world runs where a server was looked for; empty otherwise.
    QString soundServerMissing;
    std::unique_ptr<platform::host::EndpointDevices> devices;
    // The same devices when they are the sound server's; null on the simulated world.
    platform::host::PulseEndpointDevices *server = nullptr;
    // The endpoints' directory; null on the simulated world, which describes its endpoints itself.
    platform::host::EndpointDirectory *directory = nullptr;
    // What the platform adapters read of the server (endpoint catalog, device nodes, loopback);
    // null on the simulated world, whose description installs its own. The simulated world's
    // loopback is the render graph of the players its description declares, when it declares any.
    std::unique_ptr<platform::host::PulseEndpointCatalog> catalog;
    std::unique_ptr<platform::host::AudioLoopback> loopback;
    // The render defaults per role, mutes and volume watches of the same world, and its
    // per-application render defaults (on the simulated world, a store of its own).
    std::unique_ptr<platform::host::RouteEndpoints> routeEndpoints;
    std::unique_ptr<platform::host::AudioPolicy> policy;

    // `base` with this choice's endpoint catalog, device nodes, loopback, route endpoints and
    // per-application defaults, where it has them.
    platform::host::HostSystem hostSystem(platform::host::HostSystem base) const;

    // The state's "audioHost": {"kind": "soundServer" | "simulated", "soundServerMissing": text}; on
    // the sound server, the text says so while the server does not answer.
    QJsonObject stateField() const;
    // What stateField() is made of, to be compared before the object is made.
    struct StateReadings {
        bool soundServer = false;
        QString missing;

        bool operator==(const StateReadings &) const = default;
    };
    StateReadings stateReadings() const;
    // stateField() of these readings.
    static QJsonObject stateFieldOf(const StateReadings &readings);
};

// "server", "simulated" or "" (automatic) from the option's value, else from ZOLV_AUDIO_HOST.
QString requestedAudioHost(const QString &optionValue);

// Makes the choice; `connectTimeoutMs` bounds the wait for a server.
std::unique_ptr<AudioHostChoice> chooseAudioHost(const QString &requested, bool isolated,
                                                 platform::host::Services &services, int connectTimeoutMs = 2000);

// The program's choice, installed once by the entry point before the runtime starts; null before
// (and in tests that build a runtime without the entry point). A sound server's catalog and
// loopback become the host system's, so that the platform adapters read the server too.
AudioHostChoice *audioHostChoice();
void installAudioHostChoice(std::unique_ptr<AudioHostChoice> choice);

} // namespace zolv::engine
