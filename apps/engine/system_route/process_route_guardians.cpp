/*
 * Implements the engine's guardian interfaces on top of the platform's route guardian library.
 * ProcessRouteGuardians creates clients, and each client owns one library handle and forwards
 * lease calls to it. Recovering a journal and switching the default playback device bypass the
 * clients and call the library directly.
 */
#include "apps/engine/system_route/process_route_guardians.h"

#include "apps/engine/base/audio_host_choice.h"
#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"
#include "platform/route_guardian/native/default_playback_switch.h"
#include "platform/route_guardian/native/native_endpoints.h"
#include "platform/route_guardian/process/client/system_route_guardian_client.h"
#include "platform/route_guardian/process/ownership/route_journal_recovery.h"

#include <unistd.h>

namespace zolv::engine {

namespace {

namespace guardian = platform::route_guardian;

// Adapts one library client to the RouteGuardianClient interface. The journal path is stored only
// to be reported by journalPath(); the handle is created from the launch alone. The lease methods
// dereference m_client without a test, so they need the handle the constructor obtained.
class ProcessRouteGuardianClient : public RouteGuardianClient
{
public:
    explicit ProcessRouteGuardianClient(QString journalPath, guardian::GuardianLaunch launch)
        : m_journalPath(std::move(journalPath)), m_client(guardian::createSystemRouteGuardianClient(std::move(launch)))
    {
    }
    // The handle goes to the library's destroy function in the destructor body, which runs before
    // the members are destroyed.
    ~ProcessRouteGuardianClient() override { guardian::destroySystemRouteGuardianClient(std::move(m_client)); }

    QString journalPath() const override { return m_journalPath; }
    bool acquire(const SystemRouteLeaseRequest &request, QString &error) override
    {
        return guardian::acquireSystemRouteLease(*m_client, request, error);
    }
    GuardianExchange exchange(QString &error) override
    {
        // The library's result is converted to the interface's own GuardianExchange, as in the two
        // methods that follow.
        return GuardianExchange(guardian::exchangeGuardianRequest(*m_client, error));
    }
    GuardianExchange awaitAdmission(int timeoutMs, QString &error) override
    {
        return GuardianExchange(guardian::awaitGuardianAdmission(*m_client, timeoutMs, error));
    }
    GuardianExchange updateMonitor(const QString &nativeMonitorId) override
    {
        return GuardianExchange(guardian::updateSystemRouteMonitor(*m_client, nativeMonitorId));
    }
    void requestRelease() override { guardian::requestSystemRouteRelease(*m_client); }
    bool completeRelease() override { return guardian::completeSystemRouteRelease(*m_client); }
    void releaseBlocking() override { guardian::releaseSystemRouteLease(*m_client); }
    bool isHealthy() const override { return guardian::isSystemRouteGuardianHealthy(*m_client); }
    bool isAcquiring() const override { return guardian::isSystemRouteLeaseAcquiring(*m_client); }
    bool isLeaseActive() const override { return guardian::isSystemRouteLeaseActive(*m_client); }
    QJsonObject status() const override { return guardian::systemRouteGuardianStatus(*m_client); }

private:
    QString m_journalPath;
    std::unique_ptr<guardian::SystemRouteGuardianClient> m_client;
};

class ProcessRouteGuardians : public RouteGuardians
{
public:
    std::unique_ptr<RouteGuardianClient> createClient(const QString &journalPath) override
    {
        guardian::GuardianLaunch launch = guardian::ownGuardianLaunch();
        const AudioHostChoice *choice = audioHostChoice();
        // Without a recorded choice this is false, so the guardian is told "server" only when the
        // kind is exactly SoundServer and "simulated" otherwise.
        const bool server = choice && choice->kind == AudioHostChoice::Kind::SoundServer;
        // The variable must be in the environment before the launch is moved into the client
        // below.
        launch.environment.insert(QStringLiteral("ZOLV_AUDIO_HOST"),
                                  server ? QStringLiteral("server") : QStringLiteral("simulated"));
        return std::make_unique<ProcessRouteGuardianClient>(journalPath, std::move(launch));
    }
    bool recoverSystemRouteAtStart(const QString &directory, QString &error) override
    {
        // Recovery takes the opener for native endpoints directly, so it needs no client from
        // createClient.
        return guardian::recoverSystemRouteAtStart(directory, error, guardian::nativeIngressOpener());
    }
    bool switchWindowsDefaultPlayback(const QString &nativeEndpointId, QString &error) override
    {
        const platform::host::ProcessSystem *processes = platform::host::installedHostSystem().processes;
        // The process id comes from the installed process system when there is one, and from
        // getpid() otherwise, so the switch gets a caller id in both cases.
        const std::uint32_t ownPid = processes ? processes->currentPid() : std::uint32_t(::getpid());
        return guardian::switchWindowsDefaultPlayback(guardian::installedNativeEndpoints(), ownPid, nativeEndpointId,
                                                      error);
    }
};

} // namespace

// The returned object has no fields of its own, so separate instances share nothing through it.
std::unique_ptr<RouteGuardians> makeProcessRouteGuardians()
{
    return std::make_unique<ProcessRouteGuardians>();
}

} // namespace zolv::engine
