#pragma once

// A simulated machine with two instances of one player (pids 100 and 400) and a narrow double of
// the Runtime that the application captures and their operations run against.

#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "core/audio/engine/external/external_music.h"
#include "core/session/common/string_hash.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/event.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

namespace zolv::engine::testing {

using namespace zolv::platform;
using namespace zolv::platform::host;


inline const QString kSource = QStringLiteral("source-player");
inline const QString kPlayer = QStringLiteral("/opt/player/player");
constexpr std::uint32_t kPlayerPid = 100;
constexpr std::uint32_t kSecondPlayerPid = 400; // another instance of the same player

inline SimPlatformDescription machine()
{
    SimPlatformDescription description = zolv::testing::applicationMachine();
    description.processes.push_back({kSecondPlayerPid, 4, u"player", zolv::testing::kPlayerImage, 4000});
    SimEndpoint speakers;
    speakers.id = zolv::testing::kSpeakers;
    description.endpoints.push_back(speakers);
    return description;
}

inline QJsonObject playerDocument()
{
    return {{"sources", QJsonArray{QJsonObject{{"id", kSource}, {"kind", "application"}, {"identity", kPlayer}}}},
            {"channels", QJsonArray{QJsonObject{{"id", "channel-player"}, {"sourceIds", QJsonArray{kSource}}}}}};
}

// The Runtime as the captures see it: running audio, a device work that hands out auxiliary leases
// (kept here so the test can look into their slots) and an engine that records attachments.
class FakeHost : public ApplicationCaptureHost
{
public:
    explicit FakeHost(Services &services) : m_services(services) {}

    Services &services() override { return m_services; }
    const QJsonObject &sessionDocument() const override { return document; }
    QJsonObject applicationSelections() const override { return selections; }
    const void *audioEngineIdentity() const override { return engine; }
    bool audioStarted() const override { return started; }
    bool emergencyMuted() const override { return emergency; }
    bool outputHeld() const override { return held; }
    std::uint64_t ownerGeneration() const override { return owner; }
    std::uint64_t audioStopGeneration() const override { return stops; }
    bool canAttachExternalSources() const override { return attachable; }
    bool audioEngaged() const override { return false; }
    QJsonObject lastSourceListing() const override { return listing; }
    bool attachAppSource(std::uint64_t key, ExternalMusic *source, QString &error) override
    {
        if (!attachRefusal.isEmpty()) {
            error = attachRefusal;
            return false;
        }
        if (source)
            attachedSources[key] = source;
        else
            attachedSources.erase(key);
        attachCalls.push_back({key, source});
        return true;
    }
    bool hasDeviceWork() const override { return deviceWork; }
    std::shared_ptr<AudioSessionLease> reserveSourceRetirement(QString &error) override
    {
        if (!leaseRefusal.isEmpty()) {
            error = leaseRefusal;
            return nullptr;
        }
        leases.push_back(std::make_shared<AudioSessionLease>(nullptr, nullptr));
        return leases.back();
    }
    void latchAudioFault(const QString &text) override { faults.append(text); }
    void setLastError(const QString &text) override { lastError = text; }
    bool releaseSystemSource(QString &) override { return true; }
    QStringList mixOutputEndpointIds() const override { return {}; }
    void migrateSelectedApplicationRender() override { ++migrations; }
    void setApplicationSelection(const QString &sourceId, const QString &identity) override
    {
        if (identity.isEmpty())
            selections.remove(sourceId);
        else
            selections.insert(sourceId, identity);
    }
    void saveApplicationSelections() override { saved.append(selections); }
    void publishState(bool force) override { forcedPushes += force ? 1 : 0; }
    const ExternalMusic *applicationSource() const override { return nullptr; }
    ExternalMusic *systemSource() const override { return nullptr; }

    QJsonObject document = playerDocument();
    QJsonObject selections{{kSource, kPlayer}};
    QJsonObject listing;
    int engineObject = 0;
    const void *engine = &engineObject;
    bool started = true;
    bool emergency = false;
    bool held = false;
    std::uint64_t owner = 1;
    std::uint64_t stops = 0;
    bool attachable = true;
    bool deviceWork = true;
    QString attachRefusal;
    QString leaseRefusal;
    std::map<std::uint64_t, ExternalMusic *> attachedSources;
    std::vector<std::pair<std::uint64_t, ExternalMusic *>> attachCalls;
    std::vector<std::shared_ptr<AudioSessionLease>> leases;
    QStringList faults;
    QString lastError;
    int migrations = 0;
    QList<QJsonObject> saved;
    int forcedPushes = 0;

private:
    Services &m_services;
};

struct CaptureWorld {
    explicit CaptureWorld(SimPlatformDescription description = machine())
        : facts(std::move(description))
        , graph(services, *facts.hostSystem().processes)
        , installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr))
        , host(services)
        , captures(host)
    {
        graph.setEndpoints({zolv::testing::kSpeakers});
    }
    VirtualServices services{VirtualServices::Stepping::Automatic};
    // The test's own thread takes part: time stands still while it works and moves only while it
    // waits on this clock too, so that the captures' polling loops do not spin through virtual time
    // while the test looks at them.
    VirtualServices::Participant testThread{services};
    SimPlatformFacts facts;
    SimRenderGraph graph;
    zolv::testing::InstalledHostSystem installed;
    FakeHost host;
    ApplicationCaptureMap captures;
};

inline const std::uint64_t kKey = zolv::session::fnv1a64(kSource);

// Waits on the world's clock, 2 ms at a time, until `done` holds; false when it still does not
// after 20 s of real time.
template <typename Done>
bool waitOnWorld(CaptureWorld &world, Done done)
{
    Event never(EventReset::Manual);
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() >= 20000)
            return false;
        world.services.waitOne(never, 2);
    }
    return true;
}

// Runs admission passes until the source's record is gone or the capture left "starting".
inline void passUntilSettled(CaptureWorld &world, const QString &sourceId = kSource)
{
    waitOnWorld(world, [&] {
        ExternalMusic *music = world.captures.capture(sourceId);
        if (!music || music->status().value("captureState").toString() != QLatin1String("starting"))
            return true;
        world.captures.resumePendingApplicationCaptures();
        return false;
    });
    world.captures.resumePendingApplicationCaptures();
}

} // namespace zolv::engine::testing
