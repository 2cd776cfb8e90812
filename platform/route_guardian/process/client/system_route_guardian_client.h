#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QProcess;

namespace zolv::platform::route_guardian {

// What a lease asks the guardian to hold; the fields of the lease request line.
struct SystemRouteLeaseRequest {
    QString ingress;              // 1 to 4,096 characters
    QString directory;            // absolute
    bool changeDefaults = false;  // make the ingress the default playback
    bool muteOutput = false;      // hold the ingress muted
    QString physicalMonitor;      // id, or empty
    QStringList liveRenders;      // ids of the live virtual endpoints
    QString expectedDefault;      // id, or empty
};

// How a client starts its guardian: the program (this program's own executable unless told
// otherwise), its environment, and the monotonic clock in ms its time limits are read on.
struct GuardianLaunch {
    QString program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    std::function<qint64()> nowMs;
};
GuardianLaunch ownGuardianLaunch();

// The engine's handle on one guardian process: one lease at a time, driven by polls from the
// main thread (0 pending, 1 done, 2 failed).
struct SystemRouteGuardianClient {
    GuardianLaunch launch;
    std::unique_ptr<QProcess> process;
    QString journalDirectory;
    QString nonce;
    QString ingress;
    QString error;
    QJsonObject lastReply;
    bool active = false;
    QString monitor;
    QString pendingMonitor;
    qint64 monitorStartMs = -1;
    int acquisitionState = 2;  // 0 acquiring, 1 admitted, 2 settled
    qint64 acquisitionStartMs = -1;
    QByteArray requestLine;
    QByteArray replyBuffer;
    QByteArray standardError;  // the start of the guardian's standard error
    bool requestWritten = false;
    bool releaseRequested = false;

    ~SystemRouteGuardianClient();
};

std::unique_ptr<SystemRouteGuardianClient> createSystemRouteGuardianClient(GuardianLaunch launch = ownGuardianLaunch());
void destroySystemRouteGuardianClient(std::unique_ptr<SystemRouteGuardianClient> client);

bool acquireSystemRouteLease(SystemRouteGuardianClient &client, const SystemRouteLeaseRequest &request, QString &error);
int exchangeGuardianRequest(SystemRouteGuardianClient &client, QString &error);
// Drives an acquisition until the guardian answered or `timeoutMs` passed, waiting on the guardian's
// pipes (no event loop needed): the exchange's answer, 0 while it is still pending at the end.
int awaitGuardianAdmission(SystemRouteGuardianClient &client, int timeoutMs, QString &error);
int updateSystemRouteMonitor(SystemRouteGuardianClient &client, const QString &monitorId);
void requestSystemRouteRelease(SystemRouteGuardianClient &client);
bool completeSystemRouteRelease(SystemRouteGuardianClient &client);
void releaseSystemRouteLease(SystemRouteGuardianClient &client);

bool isSystemRouteLeaseActive(const SystemRouteGuardianClient &client);
bool isSystemRouteLeaseAcquiring(const SystemRouteGuardianClient &client);
bool isSystemRouteGuardianHealthy(const SystemRouteGuardianClient &client);
// The last reply with "active", "acquiring", "healthy" and "error" set over it.
QJsonObject systemRouteGuardianStatus(const SystemRouteGuardianClient &client);

} // namespace zolv::platform::route_guardian
