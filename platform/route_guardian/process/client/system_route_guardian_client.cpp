/*
 * Runs the engine's side of a route lease: it starts this program again as a child process, sends
 * it one request line on standard input and reads its replies from standard output. All state
 * lives in the client struct, which each function reads and updates without locking. Acquiring
 * only starts the child; the exchange function then has to be polled until it settles, and only
 * after that can the monitor be moved. Release asks the child to end, waits for it or polls it,
 * and runs journal recovery in this process. A client that still owns a process, even after a
 * failed acquisition, has to be released before it can acquire again.
 */
#include "platform/route_guardian/process/client/system_route_guardian_client.h"

#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/channel/guardian_replies.h"
#include "platform/route_guardian/process/ownership/process_identity.h"
#include "platform/route_guardian/process/ownership/route_journal_recovery.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <algorithm>
#include <unistd.h>

namespace zolv::platform::route_guardian {

namespace {

constexpr qsizetype kIngressMaximumLength = 4096;
// Together these two limits bound how long a blocking release can wait for the guardian: about 500
// + 3500 = 4000 ms.
constexpr int kReleaseWriteWaitMs = 500;
constexpr int kReleaseEndWaitMs = 3500;
constexpr qsizetype kKeptStandardErrorBytes = kQuotedErrorAfterTimeoutBytes;

// A QProcess that is still starting is neither ended nor running, so code that asks for the one
// must not assume the other: a starting guardian has to be waited for, but gets no request yet.
bool hasEnded(const QProcess &process)
{
    return process.state() == QProcess::NotRunning;
}

bool isRunning(const QProcess &process)
{
    return process.state() == QProcess::Running;
}

// The process object deletes itself once its guardian has ended; until then the guardian keeps
// running (a QProcess destroyed while its child runs would kill it).
void handOverToDeferredDeletion(std::unique_ptr<QProcess> &owned)
{
    // After release() the caller's pointer is null, so later checks of client.process see no
    // guardian.
    QProcess *process = owned.release();
    if (!process)
        return;
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // An already ended process emits finished no more, so without this direct call the object
    // would stay allocated.
    if (hasEnded(*process))
        process->deleteLater();
}

// Empties the pipe on each call but stores only what still fits: with 10 bytes of room and 25
// bytes read, the first 10 are kept and 15 dropped. The start of the text survives, and a
// talkative guardian cannot make the client grow.
void keepStandardError(SystemRouteGuardianClient &client)
{
    const QByteArray text = client.process->readAllStandardError();
    const qsizetype room = kKeptStandardErrorBytes - client.standardError.size();
    if (room > 0)
        client.standardError.append(text.left(room));
}

// True means that QProcess took the whole line into its write buffer, not that the guardian has
// read it.
bool writeWhole(QProcess &process, const QByteArray &line)
{
    return process.write(line) == line.size();
}

// Settles a failed acquisition without blocking. The process stays in client.process on purpose:
// acquireSystemRouteLease refuses while it is there, so the caller has to go through a release
// first. Returns 2 so that callers can pass the result straight on.
int failAcquisition(SystemRouteGuardianClient &client, const QString &text, QString &error)
{
    client.error = text;
    client.acquisitionState = 2;
    if (client.process && !hasEnded(*client.process)) {
        // A guardian that never got its request needs no release line; it refuses by itself once
        // its input closes.
        if (client.requestWritten)
            writeWhole(*client.process, channelLine(releaseRequest(client.nonce)));
        // Qt closes the pipe only after the queued bytes have been written, so the release line
        // above still goes out.
        client.process->closeWriteChannel();
    }
    error = text;
    return 2;
}

// Takes the nonce and the cleaned directory from the client, so both must be set before this is
// called. The guardian compares the engine identity with its own parent process.
QJsonObject leaseRequestMessage(const SystemRouteGuardianClient &client, const SystemRouteLeaseRequest &request)
{
    return {{QStringLiteral("schema"), kLeaseRequestSchema},
            {QStringLiteral("nonce"), client.nonce},
            {QStringLiteral("engine"), currentProcessIdentity()},
            {QStringLiteral("ingress"), request.ingress},
            {QStringLiteral("directory"), client.journalDirectory},
            {QStringLiteral("changeDefaults"), request.changeDefaults},
            {QStringLiteral("muteOutput"), request.muteOutput},
            {QStringLiteral("physicalMonitor"), request.physicalMonitor},
            {QStringLiteral("liveRenders"), QJsonArray::fromStringList(request.liveRenders)},
            {QStringLiteral("expectedDefault"), request.expectedDefault}};
}

// Rolls back what the lease may have left in its journal directory.
void runReleaseRecovery(SystemRouteGuardianClient &client)
{
    QString recoveryError;
    QJsonObject diagnostics;
    // The outcome is left in client.error, with a fixed text as fallback so that a failure never
    // looks like success. Success leaves an earlier error in place.
    if (!recoverSystemRouteJournal(client.journalDirectory, recoveryError, client.nonce, &diagnostics,
                                   nativeIngressOpener()))
        client.error = recoveryError.isEmpty() ? QStringLiteral("Cannot recover the independent route journal") : recoveryError;
    if (!diagnostics.isEmpty())
        client.lastReply.insert(QStringLiteral("recoveryDiagnostics"), diagnostics);
}

} // namespace

GuardianLaunch ownGuardianLaunch()
{
    GuardianLaunch launch;
    launch.program = QCoreApplication::applicationFilePath();
    // The clock starts at the first call and is shared by each launch made here, so only
    // differences between two readings mean anything.
    launch.nowMs = [] {
        static const QElapsedTimer clock = [] {
            QElapsedTimer started;
            started.start();
            return started;
        }();
        return clock.elapsed();
    };
    return launch;
}

// Sends no release and does not wait. An orderly end goes through
// destroySystemRouteGuardianClient.
SystemRouteGuardianClient::~SystemRouteGuardianClient()
{
    handOverToDeferredDeletion(process);
}

// A launch put together by hand must set nowMs: acquiring calls it, and an empty std::function
// throws.
std::unique_ptr<SystemRouteGuardianClient> createSystemRouteGuardianClient(GuardianLaunch launch)
{
    auto client = std::make_unique<SystemRouteGuardianClient>();
    client->launch = std::move(launch);
    return client;
}

// Can block for as long as releaseSystemRouteLease does, when the guardian is slow to end.
void destroySystemRouteGuardianClient(std::unique_ptr<SystemRouteGuardianClient> client)
{
    if (!client)
        return;
    releaseSystemRouteLease(*client);
    handOverToDeferredDeletion(client->process);
}

// True means that the guardian was asked to start or that the lease is already held, not that a
// new lease was admitted; exchangeGuardianRequest tells that. The checks come before the fields of
// the old lease are overwritten, so a refusal leaves its nonce and directory usable for release.
bool acquireSystemRouteLease(SystemRouteGuardianClient &client, const SystemRouteLeaseRequest &request, QString &error)
{
    if (client.active) {
        // Only the ingress is compared, so a repeated call with other options succeeds without
        // applying them.
        if (client.process && isRunning(*client.process) && request.ingress == client.ingress) {
            client.acquisitionState = 1;
            return true;
        }
        error = QStringLiteral("An independent system route is already leased");
        return false;
    }
    // State 2 alone is not enough to start again: after a failure the old process is still held
    // here until the release drops it.
    if (client.acquisitionState == 0 || client.process) {
        error = QStringLiteral("Previous route acquisition requires silenced release before retry");
        return false;
    }
    if (request.ingress.isEmpty() || request.ingress.size() > kIngressMaximumLength) {
        error = QStringLiteral("Explicit physical render ingress required");
        return false;
    }
    if (request.directory.isEmpty() || !QDir::isAbsolutePath(request.directory)) {
        error = QStringLiteral("Route journal directory must be absolute");
        return false;
    }

    // The directory and nonce go in before requestLine is built below, because the message reads
    // them from the client.
    client.journalDirectory = QDir::cleanPath(request.directory);
    // A fresh nonce for each lease lets replies, release lines and the journal be matched to this
    // lease and not to an earlier one.
    client.nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
    client.ingress = request.ingress;
    client.error.clear();
    client.lastReply = {};
    client.replyBuffer.clear();
    client.standardError.clear();
    client.requestWritten = false;
    client.releaseRequested = false;
    client.monitor = request.physicalMonitor;
    client.pendingMonitor.clear();
    client.requestLine = channelLine(leaseRequestMessage(client, request));

    client.process = std::make_unique<QProcess>();
    // Standard output carries reply lines only; merged error text would end up among them.
    client.process->setProcessChannelMode(QProcess::SeparateChannels);
    client.process->setInputChannelMode(QProcess::ManagedInputChannel);
    client.process->setProcessEnvironment(client.launch.environment);
    // Its own session: a terminal's interrupt or hang-up must not end it in the middle of a lease.
    client.process->setChildProcessModifier([] { ::setsid(); });
    client.acquisitionState = 0;
    // Stamped before the start, so the time the process needs to come up counts against the reply
    // deadline.
    client.acquisitionStartMs = client.launch.nowMs();
    // Returns without waiting. A program that cannot be started shows up in a later exchange as an
    // ended process with an error string.
    client.process->start(client.launch.program, {QStringLiteral("--system-route-guardian")}, QIODevice::ReadWrite);
    return true;
}

// One step of the acquisition that never waits: send the request once the process runs, then look
// for the first reply. When settled, further calls repeat the stored state and error.
int exchangeGuardianRequest(SystemRouteGuardianClient &client, QString &error)
{
    if (client.acquisitionState != 0) {
        error = client.error;
        return client.acquisitionState;
    }
    if (!client.process)
        return failAcquisition(client, QStringLiteral("Independent route guardian process is unavailable"), error);
    QProcess &process = *client.process;
    const bool ended = hasEnded(process);
    if (isRunning(process) && !client.requestWritten) {
        // Set before the write, so that a request queued only in part is still followed by a
        // release line in failAcquisition.
        client.requestWritten = true;
        if (!writeWhole(process, client.requestLine))
            return failAcquisition(client, QStringLiteral("Cannot queue the independent route guardian request"), error);
    }
    // Read before the poll, so that a failure text can quote the latest error output.
    keepStandardError(client);
    const GuardianProcessView view{!ended, client.standardError, ended ? process.errorString() : QString()};
    const FirstReplyPoll poll = pollFirstReply(client.replyBuffer, process.readAllStandardOutput(), client.nonce,
                                               client.launch.nowMs() - client.acquisitionStartMs, view);
    switch (poll.result) {
    case ReplyPoll::Pending:
        error.clear();
        return 0;
    case ReplyPoll::Done:
        client.lastReply = poll.lastReply;
        client.active = true;
        client.acquisitionState = 1;
        client.error.clear();
        error.clear();
        return 1;
    case ReplyPoll::Failed:
        // Kept so that systemRouteGuardianStatus can show the details of a refusal.
        if (!poll.lastReply.isEmpty())
            client.lastReply = poll.lastReply;
        return failAcquisition(client, poll.error, error);
    }
    return 0;
}

int awaitGuardianAdmission(SystemRouteGuardianClient &client, int timeoutMs, QString &error)
{
    constexpr int kWaitSliceMs = 20;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Runs before the time check, so a timeout of 0 still makes one exchange. Running out of
        // time does not cancel the acquisition; the caller may go on polling.
        const int state = exchangeGuardianRequest(client, error);
        const qint64 remaining = timeoutMs - clock.elapsed();
        if (state != 0 || remaining <= 0 || !client.process)
            return state;
        // With 50 ms left this waits 20, with 7 left it waits 7, so the limit is not overrun by a
        // whole slice.
        const int slice = int(std::min<qint64>(remaining, kWaitSliceMs));
        QProcess &process = *client.process;
        // The waits also write the queued request and read both channels.
        const bool waited = process.state() == QProcess::Starting ? process.waitForStarted(slice)
                                                                  : process.waitForReadyRead(slice);
        // A wait can fail at once, for instance on an ended process; the short sleep keeps the
        // loop from spinning.
        if (!waited)
            QThread::msleep(1);
    }
}

// Allows one outstanding move at a time and never waits. Suppose A is pending and B is asked for:
// the call first collects A's reply, then sends B and returns 0. Asking for the monitor already in
// place returns 1 without a message.
int updateSystemRouteMonitor(SystemRouteGuardianClient &client, const QString &monitorId)
{
    if (!client.active || !client.process || !isRunning(*client.process) || client.monitor.isEmpty())
        return 2;
    if (monitorId.isEmpty() || monitorId.size() > kChannelEndpointIdMaximumLength || monitorId.contains(QChar(u'\0')))
        return 2;
    if (!client.pendingMonitor.isEmpty()) {
        QJsonObject facts;
        const ReplyPoll poll = pollUpdatedReply(client.replyBuffer, client.process->readAllStandardOutput(), client.nonce,
                                                client.pendingMonitor, client.launch.nowMs() - client.monitorStartMs, facts);
        if (poll == ReplyPoll::Pending)
            return 0;
        if (poll == ReplyPoll::Failed)
            return 2;
        client.lastReply.insert(QStringLiteral("facts"), facts);
        client.monitor = client.pendingMonitor;
        client.pendingMonitor.clear();
    }
    if (monitorId == client.monitor)
        return 1;
    if (!writeWhole(*client.process, channelLine(monitorRequest(client.nonce, monitorId))))
        return 2;
    // Recorded only after the whole line was queued, so a failed write leaves no reply to wait
    // for.
    client.pendingMonitor = monitorId;
    client.monitorStartMs = client.launch.nowMs();
    return 0;
}

// The release that does not block: it signals the guardian and marks the lease inactive at once,
// while the rollback goes on in the other process. Poll completeSystemRouteRelease afterwards. The
// flag is cleared only by the next acquisition.
void requestSystemRouteRelease(SystemRouteGuardianClient &client)
{
    if (client.releaseRequested)
        return;
    client.releaseRequested = true;
    client.active = false;
    client.acquisitionState = 2;
    if (client.process) {
        if (client.requestWritten)
            writeWhole(*client.process, channelLine(releaseRequest(client.nonce)));
        client.process->closeWriteChannel();
    }
}

bool completeSystemRouteRelease(SystemRouteGuardianClient &client)
{
    if (!client.releaseRequested)
        return false;
    // Once the guardian has ended, the release below has nothing to wait for and goes on to the
    // recovery.
    if (client.process && !hasEnded(*client.process))
        return false;
    releaseSystemRouteLease(client);
    return true;
}

// Reports only through client.error, which is cleared first.
void releaseSystemRouteLease(SystemRouteGuardianClient &client)
{
    client.error.clear();
    try {
        if (client.process && !hasEnded(*client.process)) {
            if (client.requestWritten) {
                writeWhole(*client.process, channelLine(releaseRequest(client.nonce)));
                // Pushes the release line out before the pipe is closed and the longer wait
                // begins.
                client.process->waitForBytesWritten(kReleaseWriteWaitMs);
            }
            client.process->closeWriteChannel();
            client.process->waitForFinished(kReleaseEndWaitMs);
        }
        if (client.process && !hasEnded(*client.process)) {
            client.error = QStringLiteral("Guardian is still completing rollback; its journal remains owned");
            handOverToDeferredDeletion(client.process);
        }
        if (client.process) {
            runReleaseRecovery(client);
            client.process.reset();
        }
        if (!client.journalDirectory.isEmpty() && !client.nonce.isEmpty())
            runReleaseRecovery(client);
    } catch (...) {
        client.error = QStringLiteral("Independent route release failed unexpectedly; rollback ownership may remain");
        if (client.process && !hasEnded(*client.process))
            handOverToDeferredDeletion(client.process);
    }
    // Reached on the exception path too, since the handler above swallows everything; the client
    // ends up settled in either case.
    client.active = false;
    client.acquisitionState = 2;
}

bool isSystemRouteLeaseActive(const SystemRouteGuardianClient &client)
{
    return client.active;
}

bool isSystemRouteLeaseAcquiring(const SystemRouteGuardianClient &client)
{
    return client.acquisitionState == 0;
}

// The active flag changes only through calls on the client, so a guardian that died by itself
// still counts as active; the process state here is what reveals it.
bool isSystemRouteGuardianHealthy(const SystemRouteGuardianClient &client)
{
    return client.active && client.process && isRunning(*client.process);
}

QJsonObject systemRouteGuardianStatus(const SystemRouteGuardianClient &client)
{
    QJsonObject status = client.lastReply;
    status.insert(QStringLiteral("active"), client.active);
    status.insert(QStringLiteral("acquiring"), client.acquisitionState == 0);
    status.insert(QStringLiteral("healthy"), isSystemRouteGuardianHealthy(client));
    status.insert(QStringLiteral("error"), client.error);
    return status;
}

} // namespace zolv::platform::route_guardian
