/*
 * Holds one audio route lease in a process of its own, so that the route can be rolled back even
 * when the engine dies. A run reads a single request line, checks that it came from the parent
 * process, recovers an older journal, takes the mutexes and the directory lock, and only then
 * opens the device and applies the route. It then repeats short hold passes until a release, a
 * signal, the engine's end or a change to the route stops them, and rolls back. Facts about what
 * the lease owns are shared by all these steps and written to the journal as they change. Replies
 * go to standard output, timing text to standard error.
 */
#include "platform/route_guardian/process/guardian/system_route_guardian.h"

#include "platform/host/host_system.h"
#include "platform/host/processes/process_system.h"
#include "platform/route_guardian/decisions/physical_spare_upkeep.h"
#include "platform/route_guardian/decisions/route_rollback.h"
#include "platform/route_guardian/decisions/route_transaction.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/journal/route_journal_sink.h"
#include "platform/route_guardian/native/application_render_defaults.h"
#include "platform/route_guardian/native/native_route_session.h"
#include "platform/route_guardian/native/spare_loopback_check.h"
#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/channel/guardian_input.h"
#include "platform/route_guardian/process/channel/lease_request.h"
#include "platform/route_guardian/process/ownership/process_identity.h"
#include "platform/route_guardian/process/ownership/route_journal_recovery.h"
#include "platform/route_guardian/process/ownership/system_route_user_mutex.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zolv::platform::route_guardian {

namespace {

constexpr qint64 kRequestWaitMs = 4999;
constexpr int kRequestPollMs = 10;
// The hold waits watch only the engine process, not the input, so a release line can sit for up to
// one such wait (25 ms, or 100 ms with a physical monitor) before a pass reads it.
constexpr int kHoldWaitMs = 25;
constexpr int kSpareHoldWaitMs = 100;
// Limits how often the guardian fights over the route: up to 4 passes that changed something in
// each 4000 ms window.
constexpr qint64 kRepairWindowMs = 4000;
constexpr int kRepairsPerWindow = 4;

// A signal handler may portably write little more than this type. The flag is read only in
// holdPass, so a SIGTERM during setup takes effect at the first hold pass.
volatile std::sig_atomic_t g_terminated = 0;

void onTerminate(int)
{
    g_terminated = 1;
}

// One write of the whole line, then a flush.
void writeReply(const QJsonObject &reply)
{
    const QByteArray line = channelLine(reply);
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QString nativeFailure(const NativeRouteSession &session)
{
    return session.lastStep() + u' ' + session.hresult() + u' ' + session.nativeError();
}

// The run's state, owned for the whole run; members are declared in the order the cleanup drops
// them in reverse (session first, engine handle last).
class GuardianRun
{
public:
    int run();

private:
    int refuse(const QString &error, const QJsonObject &diagnostics = {});
    bool waitForRequest();
    bool engineRunning() const;
    void waitOnEngine(int milliseconds) const;
    int applyAndHold(const std::array<QByteArray, kRoleSlots> &before);
    bool holdPass(int &wait);

    QElapsedTimer m_start;
    // Runs from the start of run() and serves the request deadline; m_start is only for the timing
    // log.
    QElapsedTimer m_requestClock;
    GuardianInput m_input{STDIN_FILENO};
    LeaseRequest m_request;
    std::unique_ptr<host::OpenedProcess> m_engine;
    // Stays -1 when the kernel gives no descriptor for the engine.
    int m_enginePidfd = -1;
    QString m_directory;
    QJsonObject m_applicationDefaults;
    std::unique_ptr<SystemRouteUserMutex> m_firstMutex;
    std::unique_ptr<SystemRouteUserMutex> m_secondMutex;
    std::unique_ptr<QLockFile> m_ownerLock;
    std::optional<RouteOwnershipFacts> m_facts;
    std::unique_ptr<NativeRouteSession> m_session;
    QJsonObject m_journal;
    // Declared before m_sink, which is given its address, so it outlives the sink.
    QString m_journalError;
    std::unique_ptr<RouteJournalFileSink> m_sink;
    bool m_physicalMonitor = false;
    QElapsedTimer m_repairWindow;
    int m_repairs = 0;

public:
    ~GuardianRun();
};

GuardianRun::~GuardianRun()
{
    // The native session goes while the lock and mutexes are still held, so no other guardian can
    // take over the route while this one has the device open. The locks are then dropped in the
    // reverse of the order run() took them.
    m_session.reset();
    m_facts.reset();
    if (m_ownerLock)
        m_ownerLock->unlock();
    m_ownerLock.reset();
    m_secondMutex.reset();
    m_firstMutex.reset();
    m_engine.reset();
    if (m_enginePidfd >= 0)
        ::close(m_enginePidfd);
}

// Returns the exit code so that callers can answer and leave in one statement. Before the request
// has been parsed, the reply cannot carry the client's nonce.
int GuardianRun::refuse(const QString &error, const QJsonObject &diagnostics)
{
    writeReply(errorReply(m_request.nonce, error, diagnostics));
    return kGuardianRefused;
}

bool GuardianRun::waitForRequest()
{
    for (;;) {
        m_input.poll();
        // Checked before the end of input, so a request whose sender closed the pipe right after
        // writing it is still accepted.
        if (hasChannelLine(m_input.buffer()))
            return true;
        if (m_input.ended()) {
            refuse(QStringLiteral("Guardian request pipe closed"));
            return false;
        }
        // The limit covers the whole line: a request that arrives only in part is refused like one
        // that never came.
        if (m_requestClock.elapsed() > kRequestWaitMs) {
            refuse(QStringLiteral("Guardian request deadline expired"));
            return false;
        }
        QThread::msleep(kRequestPollMs);
    }
}

// An engine that was never opened or cannot be queried counts as gone, which leads to refusal or
// rollback instead of a lease without an owner.
bool GuardianRun::engineRunning() const
{
    std::uint32_t code = 0;
    return m_engine && m_engine->exitCode(code) && code == host::kStillActive;
}

void GuardianRun::waitOnEngine(int milliseconds) const
{
    // The descriptor becomes readable when the engine ends, which cuts the wait short. Without
    // one, poll gets zero entries and simply sleeps for the time. A signal also ends it early, so
    // SIGTERM is noticed at once.
    pollfd entry{m_enginePidfd, POLLIN, 0};
    ::poll(&entry, m_enginePidfd >= 0 ? 1 : 0, milliseconds);
}

int GuardianRun::run()
{
    m_start.start();
    logGuardianStep(m_start, "entry");
    m_requestClock.start();
    if (!waitForRequest())
        return kGuardianRefused;
    logGuardianStep(m_start, "request");
    QByteArray requestLine;
    takeChannelLine(m_input.buffer(), requestLine);

    // The engine named in the request must be the process that started this one. If the engine has
    // already died, the guardian has a new parent and the request is refused as well.
    if (!readLeaseRequest(parseChannelLine(requestLine), m_request) || m_request.enginePid != parentProcessId())
        return refuse(QStringLiteral("Guardian request parent identity is invalid"));

    const QString mismatch = QStringLiteral("Guardian parent PID, creation time or executable mismatch");
    const host::ProcessSystem &processes = *host::installedHostSystem().processes;
    m_engine = processes.open(m_request.enginePid);
    if (!m_engine || !engineRunning())
        return refuse(mismatch);
    // A failure is not fatal: waitOnEngine then sleeps its full time, and engineRunning still
    // notices the end.
    m_enginePidfd = int(::syscall(SYS_pidfd_open, pid_t(m_request.enginePid), 0));
    // A process number can be reused, so the creation stamp must match too. Both the opened
    // process and the image named in the request have to be this same executable.
    if (m_request.engine.value(QStringLiteral("created")).toString() != processCreationStamp(*m_engine)
        || !isOwnExecutable(cleanProcessImagePath(*m_engine))
        || !isOwnExecutable(m_request.engine.value(QStringLiteral("image")).toString()))
        return refuse(mismatch);

    QString error;
    if (!prepareRouteJournalDirectory(m_request.directory, m_directory, error))
        return refuse(error);
    logGuardianStep(m_start, "identity-directory");

    // A named monitor selects the spare mode, which the later steps test through this flag.
    m_physicalMonitor = !m_request.physicalMonitor.isEmpty();
    const QJsonArray &live = m_request.liveRenders;
    // At most two live renders are accepted.
    if (live.size() >= 3)
        return refuse(QStringLiteral("Invalid live cable render identity list"));
    for (const QJsonValue &render : live) {
        if (!render.isString() || render.toString().isEmpty() || render.toString().size() > kChannelEndpointIdMaximumLength)
            return refuse(QStringLiteral("Invalid live cable render identity"));
    }
    // Together with the next check this leaves four kinds of lease: defaults with a physical
    // spare, defaults alone, mute alone, or neither.
    if (m_physicalMonitor && (!m_request.changeDefaults || m_request.muteOutput))
        return refuse(QStringLiteral("Invalid physical spare request"));
    if (m_request.muteOutput && m_request.changeDefaults)
        return refuse(QStringLiteral("Monitor mute must not change defaults"));

    // Skipped for mute and spare leases. What it reports is kept and sent with the ready reply.
    if (!m_request.muteOutput && !m_physicalMonitor
        && !clearApplicationRenderDefaults(m_request.enginePid, error, m_applicationDefaults))
        return refuse(error);
    logGuardianStep(m_start, "application-defaults");

    // Deals with what an earlier guardian left behind before this one records anything of its own.
    if (!recoverSystemRouteJournal(m_directory, error, QString(), nullptr, nativeIngressOpener()))
        return refuse(error);
    logGuardianStep(m_start, "recovery");

    const QByteArray ingress = m_request.ingress.toUtf8();
    // A mute lease uses its ingress as the key, other leases pass none. A spare lease takes the
    // ingress key as a second mutex, so it competes with a mute lease on the same device.
    if (!acquireSystemRouteUserMutex(m_firstMutex, error, m_request.muteOutput ? ingress : QByteArray()))
        return refuse(error);
    if (m_physicalMonitor && !acquireSystemRouteUserMutex(m_secondMutex, error, ingress))
        return refuse(error);
    m_ownerLock = std::make_unique<QLockFile>(routeLockPath(m_directory));
    // Turns off expiry by age: a lease can last far longer than Qt's default of 30 seconds, and
    // its lock must not be taken for a leftover.
    m_ownerLock->setStaleLockTime(0);
    if (!m_ownerLock->tryLock(0)) {
        m_ownerLock.reset();
        return refuse(QStringLiteral("Another independent route guardian owns this directory"));
    }
    // Looked at only with the lock held. A journal that is still there describes a route not yet
    // restored, and starting now would overwrite that record.
    if (QFile::exists(routeJournalPath(m_directory)))
        return refuse(QStringLiteral("Pending independent route journal requires recovery"));

    m_facts.emplace();
    RouteOwnershipFacts &facts = *m_facts;
    facts.ingress = ingress;
    facts.manageDefaults = m_request.changeDefaults;
    facts.muteOutput = m_request.muteOutput;
    facts.physicalSpare = m_physicalMonitor;
    facts.monitor = m_request.physicalMonitor.toUtf8();
    m_session = std::make_unique<NativeRouteSession>(installedNativeEndpoints());
    NativeRouteSession &session = *m_session;

    bool muted = false;
    // The length is checked in UTF-8 bytes here, while the client counts characters: "é" is one
    // there and two here. The chain stops at the first failure, so the session's last step
    // describes the call that failed.
    if (ingress.isEmpty() || ingress.size() > kGuardianIngressMaximumBytes || !session.open(ingress, true, m_physicalMonitor)
        || !session.readMute(muted)) {
        return refuse(QStringLiteral("Physical render ingress is unavailable: ") + nativeFailure(session),
                      session.diagnostics());
    }
    // Read before anything is changed, so it is the state from before the lease.
    facts.originalMute = muted;
    if (m_request.muteOutput && !session.isVerifiedPhysicalRender(ingress))
        return refuse(QStringLiteral("Monitor mute requires a verified physical playback device"));
    if (m_physicalMonitor) {
        // Only 2 lets the lease go on; 1 gets its own message because the device is still in use.
        const int spare = classifyPhysicalSpare(session.endpoints(), facts.monitor, ingress);
        if (spare == 1)
            return refuse(QStringLiteral("Physical spare still has an active playback session"));
        if (spare != 2)
            return refuse(QStringLiteral("No distinct idle physical spare with hardware mute is available"));
    }
    logGuardianStep(m_start, "native-open");

    std::array<QByteArray, kRoleSlots> before{};
    if (m_request.changeDefaults) {
        for (int role = 0; role < facts.managedRoleCount(); ++role) {
            QByteArray current;
            if (!session.readDefault(role, current)) {
                return refuse(QStringLiteral("Cannot snapshot render default role: ") + nativeFailure(session),
                              session.diagnostics());
            }
            // An empty slot means that the ingress already was the default for that role. With
            // ingress X and current defaults A and X, the array becomes {A, empty}.
            if (current != ingress)
                before[size_t(role)] = current;
        }
    }
    if (!m_request.expectedDefault.isEmpty()) {
        const QByteArray expected = m_request.expectedDefault.toUtf8();
        const auto isMonitorOrLive = [&](const QByteArray &id) {
            return id == facts.monitor || live.contains(QJsonValue(QString::fromUtf8(id)));
        };
        // One of the first two roles must still have the expected default, and both must be the
        // monitor or a live render. With monitor M, live render V and V expected, the pair V and M
        // passes, while V and Z is refused. An empty slot matches neither, so a role already on
        // the ingress is refused too.
        if (!m_physicalMonitor || (before[0] != expected && before[1] != expected) || !isMonitorOrLive(before[0])
            || !isMonitorOrLive(before[1]))
            return refuse(QStringLiteral("Windows default changed before isolated playback could resume"));
    }
    facts.before = before;
    return applyAndHold(before);
}

// Up to the transaction a refusal needs no undoing; from there on, both the failure path and the
// normal end go through rollbackRoute.
int GuardianRun::applyAndHold(const std::array<QByteArray, kRoleSlots> &before)
{
    RouteOwnershipFacts &facts = *m_facts;
    NativeRouteSession &session = *m_session;
    m_journal = {{QStringLiteral("schema"), kRouteJournalSchema},
                 {QStringLiteral("nonce"), m_request.nonce},
                 {QStringLiteral("engine"), m_request.engine},
                 {QStringLiteral("guardian"), currentProcessIdentity()},
                 {QStringLiteral("facts"), routeOwnershipFactsJson(facts)}};
    m_sink = std::make_unique<RouteJournalFileSink>(m_directory, m_journal, &m_journalError);

    // The last chance to stop without a rollback. The client sends nothing but a release before it
    // is admitted, so any further line counts as a cancellation, whatever it says.
    const bool inputAlive = m_input.poll();
    if (!engineRunning() || !inputAlive || hasChannelLine(m_input.buffer()))
        return refuse(QStringLiteral("Route acquisition cancelled before mutation"));

    // Lets a long check notice that the engine or the client has gone. The buffer is copied and
    // not consumed, so a release line that arrives meanwhile is still there for the first hold
    // pass.
    const GuardianLiveness liveness{[this] { return engineRunning(); },
                                    [this](QByteArray &pending, bool &ended) {
                                        const bool polled = m_input.poll();
                                        pending = m_input.buffer();
                                        ended = m_input.ended();
                                        // The end of the input is reported through the flag, not
                                        // as a failed poll.
                                        return polled || ended;
                                    }};
    const QByteArray ingress = facts.ingress;
    const auto calibration = [&] {
        QByteArray pending = m_input.buffer();
        bool ended = m_input.ended();
        return verifySpareLoopback(session, ingress, liveness, pending, ended);
    };
    RouteApplyStage stage;
    if (!applyRouteTransaction(facts, session, *m_sink, stage, calibration)) {
        // The role is negative when the failed stage does not concern one, and must not be used as
        // an index then.
        const QString expectedBefore = stage.role >= 0 ? QString::fromUtf8(before[size_t(stage.role)]) : QString();
        // Diagnostics and the detail text are gathered before the rollback, which works through
        // the same session and would overwrite its last step and error.
        const QJsonObject native = session.diagnostics();
        const QJsonObject callback = session.observer() ? session.observer()->counters() : QJsonObject{};
        const QString detail =
            QStringLiteral("phase=%1 role=%2 nativeStep=%3 HRESULT=%4 nativeError=%5 expectedDefault=%6 "
                           "observedDefault=%7 expectedMute=%8 observedMute=%9 journal=%10 callback=%11")
                .arg(stage.stage, QString::number(stage.role), session.lastStep(), session.hresult(),
                     session.nativeError(), expectedBefore,
                     native.value(QStringLiteral("observedDefault")).toString(),
                     QString::number(int(facts.originalMute)),
                     QString::number(int(native.value(QStringLiteral("observedMute")).toBool())), m_journalError,
                     QString::fromUtf8(QJsonDocument(callback).toJson(QJsonDocument::Compact)));
        QJsonObject diagnostics{{QStringLiteral("applyStage"), stage.stage},
                                {QStringLiteral("applyRole"), stage.role},
                                {QStringLiteral("expectedMute"), facts.originalMute},
                                {QStringLiteral("expectedDefaultBefore"), expectedBefore},
                                {QStringLiteral("journalError"), m_journalError},
                                {QStringLiteral("factsBeforeRollback"), routeOwnershipFactsJson(facts)},
                                {QStringLiteral("nativeBeforeRollback"), native}};
        QString rollbackError;
        const bool restored = rollbackRoute(m_directory, m_journal, facts, rollbackError, &session, {});
        diagnostics.insert(QStringLiteral("rollbackRestored"), restored);
        diagnostics.insert(QStringLiteral("nativeAfterRollback"), session.diagnostics());
        // When the rollback fails as well, its error comes first, as the route may still be
        // changed.
        const QString text = restored
            ? QStringLiteral("Independent route acquisition failed and was rolled back: ") + detail
            : rollbackError + QStringLiteral(": ") + detail;
        return refuse(text, diagnostics);
    }
    logGuardianStep(m_start, "applied");
    // The client counts the lease as active once it accepts this reply, so it is sent only after
    // the whole transaction succeeded.
    writeReply(readyReply(m_request.nonce, QString::number(host::installedHostSystem().processes->currentPid()),
                          routeJournalPath(m_directory), routeOwnershipFactsJson(facts),
                          {{QStringLiteral("applyStage"), stage.stage},
                           {QStringLiteral("applicationRenderDefaults"), m_applicationDefaults},
                           {QStringLiteral("native"), session.diagnostics()}}));

    int wait = 0;
    while (holdPass(wait)) {
        // After a handled line the wait is 0 and the next pass follows at once, so several queued
        // lines are worked off without pauses.
        if (wait > 0)
            waitOnEngine(wait);
    }
    QString rollbackError;
    const bool restored = rollbackRoute(m_directory, m_journal, facts, rollbackError, &session, {});
    writeReply(releasedReply(m_request.nonce, restored, rollbackError));
    return restored ? kGuardianReleasedRestored : kGuardianReleasedIncomplete;
}

// One pass of the hold; false ends the lease. `wait` is how long to wait on the engine afterwards.
bool GuardianRun::holdPass(int &wait)
{
    RouteOwnershipFacts &facts = *m_facts;
    NativeRouteSession &session = *m_session;
    wait = 0;
    // The input is polled last, and it must be polled before the buffer is searched below.
    if (g_terminated || !engineRunning() || !m_input.poll())
        return false;
    QByteArray text;
    // One line is handled per pass and ends it; the device checks run only in passes that find no
    // line.
    if (takeChannelLine(m_input.buffer(), text)) {
        const QJsonObject line = parseChannelLine(text);
        switch (classifyHeldLine(line, m_request.nonce, m_physicalMonitor)) {
        case HeldLine::Release:
            return false;
        case HeldLine::MonitorRequest: {
            const QString monitor = line.value(QStringLiteral("monitor")).toString();
            // A refused or failed move does not end the lease. The reply says so and carries the
            // facts as they now stand.
            const bool moved = isAcceptableMonitorId(monitor)
                && movePhysicalMonitor(facts, session, monitor.toUtf8(), *m_sink);
            writeReply(updatedReply(m_request.nonce, monitor, moved, routeOwnershipFactsJson(facts)));
            return true;
        }
        case HeldLine::Ignored:
            return true;
        }
    }
    if (facts.muteOutput) {
        bool muted = false;
        // A mute lease is over when somebody has unmuted the device or its state cannot be read.
        if (!session.readMute(muted) || !muted)
            return false;
    }
    // Someone else has since changed the mute, so the lease gives up its claim and stores that
    // first: a later rollback must work from facts that no longer count the mute as its own.
    if (facts.muteOwned && session.observer() && !session.observer()->muteOwned()) {
        facts.muteOwned = false;
        if (!m_sink->persist(facts))
            return false;
    }
    if (!session.isAvailableRender(facts.ingress))
        return false;
    if (m_physicalMonitor) {
        if (!session.isAvailableRender(facts.monitor))
            return false;
        // The window is fixed, not sliding: it opens at the first pass and is renewed by the first
        // pass after 4000 ms.
        if (!m_repairWindow.isValid() || m_repairWindow.elapsed() >= kRepairWindowMs) {
            m_repairWindow.start();
            m_repairs = 0;
        }
        bool changed = false;
        // After four changing passes within, say, one second, the permission passed here is false
        // until the window is renewed. Then the count starts again at 0.
        if (!holdPhysicalSpareRoute(facts, session, m_request.liveRenders, *m_sink, m_repairs < kRepairsPerWindow, changed))
            return false;
        m_repairs += changed ? 1 : 0;
        wait = kSpareHoldWaitMs;
        return true;
    }
    // Both roles are looked at before the lease ends, so that each one the user has moved loses
    // its claim. If role 0 was moved and role 1 was not, the rollback receives facts in which only
    // role 1 is owned.
    for (int role = 0; role < 2; ++role) {
        if (!facts.owned[size_t(role)])
            continue;
        QByteArray current;
        if (!session.readDefault(role, current))
            return false;
        if (current != facts.ingress) {
            facts.owned[size_t(role)] = false;
            if (!m_sink->persist(facts))
                return false;
            // The user chose another output: the lease ends after this pass's roles.
            if (role == 1)
                return false;
            // Only a mark that the lease is to end after the loop; it never reaches waitOnEngine.
            wait = -1;
        }
    }
    if (wait < 0)
        return false;
    wait = kHoldWaitMs;
    return true;
}

} // namespace

// Prints only when the variable is exactly 1, and to standard error, because standard output
// belongs to the reply lines.
void logGuardianStep(const QElapsedTimer &start, const char *step)
{
    if (qEnvironmentVariableIntValue("ZOLV_STARTUP_TIMING") != 1)
        return;
    std::fprintf(stderr, "ZolvGuardian step=%s elapsedMs=%lld\n", step, static_cast<long long>(start.elapsed()));
    std::fflush(stderr);
}

int runSystemRouteGuardian()
{
    // A reply to a dead engine must not end the guardian before its rollback; a terminal's signal
    // never reaches it (its own session), and SIGTERM is a release.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, onTerminate);
    // A local object, so its destructor frees the session and locks after the exit code is known
    // and before the caller gets it.
    GuardianRun run;
    return run.run();
}

} // namespace zolv::platform::route_guardian
