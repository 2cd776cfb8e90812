// Route ownership with real processes: the identity texts against procfs read here by hand, the
// recorded-process check for a live, an exited, a vanished and a reused process, the user-wide
// mutex against this process and against another holder, and the recovery of a left journal with
// its ownership gate, mutexes and owner lock.

#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/process/ownership/process_identity.h"
#include "platform/route_guardian/process/ownership/route_journal_recovery.h"
#include "platform/route_guardian/process/ownership/system_route_user_mutex.h"
#include "tests/platform/route_guardian/recorded_endpoints.h"

#include "platform/host/local_socket.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable, and handing it to posix_spawnp gives the children this process's
// environment.
extern char **environ;

namespace test_route_ownership {

namespace {

using namespace zolv::platform::route_guardian;
using zolv::testing::RecordedEndpoints;

// Written into the journals as their nonce; sameNonceOwnerIsReported passes it back as the
// caller's own nonce.
const QString kNonce = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QByteArray kIngress = "ingress";

// The creation stamp of a pid computed here from procfs: boot time plus start ticks, in 100 ns
// units, moved to the 1601 epoch.
QString procfsStamp(pid_t pid)
{
    // An unreadable procfs file gives an empty string. An exited child still has its stat entry
    // until it is reaped, so its stamp can be computed up to that point.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = stat.readAll();
    // The program name in parentheses may itself hold spaces and brackets, so the split starts
    // after the last ')' and the space behind it. Index 0 is then field 3, and index 19 is field
    // 22.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const quint64 ticks = fields.value(19).toULongLong(); // field 22 counts from the state, field 3
    QFile machine(QStringLiteral("/proc/stat"));
    if (!machine.open(QIODevice::ReadOnly))
        return {};
    quint64 bootSeconds = 0;
    for (const QByteArray &line : machine.readAll().split('\n')) {
        if (line.startsWith("btime "))
            bootSeconds = line.mid(6).trimmed().toULongLong();
    }
    // Start ticks are counted in this unit, which is asked of the system and not assumed to be
    // 100.
    const quint64 perSecond = quint64(::sysconf(_SC_CLK_TCK));
    // Multiplying before dividing keeps the part below a second. With btime 1700000000, 12345
    // ticks and 100 ticks per second this is 17000000000000000 + 1234500000 = 17000001234500000,
    // and the returned stamp is 133444737234500000.
    const quint64 units = bootSeconds * 10000000ULL + ticks * 10000000ULL / perSecond;
    return QString::number(units + 116444736000000000ULL);
}

// Resolves the procfs link to the real path of the running test binary. The file name in it
// matters too: the saved-image checks below accept other folders but not other names.
QString ownImage()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

// A child started without being waited for; reaped (or killed and reaped) at the end.
class Child
{
public:
    // Looks the program up in PATH and does not wait for it. A failed start leaves the pid at 0,
    // which the destructor takes as nothing to clean up.
    explicit Child(const QList<QByteArray> &arguments)
    {
        std::vector<char *> argv;
        // A copy of the arguments, because argv needs writable char pointers. It has to outlive
        // the spawn call, since argv points into its buffers.
        QList<QByteArray> kept = arguments;
        for (QByteArray &argument : kept)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
    }
    ~Child()
    {
        // The test against 0 matters: kill with pid 0 would signal the whole process group of the
        // test, and waitpid with 0 would wait for some other child.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // Waits for the exit but leaves the process unreaped.
    bool waitExitedUnreaped() const
    {
        // WNOWAIT keeps the exited child as a zombie, so its pid stays taken and its procfs entry
        // readable. This is how the "exited child" row differs from the "free pid" row.
        siginfo_t info{};
        return ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT) == 0;
    }
    void reap()
    {
        ::waitpid(m_pid, nullptr, 0);
        // Once reaped, the number may be given to an unrelated process; clearing it keeps the
        // destructor from killing that one.
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
};

// A pid that named a process a moment ago and names none now.
quint32 freePid()
{
    // The pid is read before reap(), which sets it to 0. reap() also waits for the exit, so the
    // process is fully gone on return.
    Child child({"true"});
    const pid_t pid = child.pid();
    child.reap();
    return quint32(pid);
}

// Takes the pid as a JSON value and not as a number, so that a case can record it as text, as a
// number, or as something unusable such as 1234.5.
QJsonObject identityOf(const QJsonValue &pid, const QString &created, const QString &image)
{
    return {{QStringLiteral("pid"), pid}, {QStringLiteral("created"), created}, {QStringLiteral("image"), image}};
}

// Built from the helpers here and not from currentProcessIdentity(), so the code under test does
// not supply its own expected values.
QJsonObject selfIdentity()
{
    const pid_t self = ::getpid();
    return identityOf(QString::number(self), procfsStamp(self), ownImage());
}

// Stamp and image are well formed, so a check gets past validation and fails on the missing
// process. Each call spends a fresh child.
QJsonObject goneIdentity()
{
    return identityOf(QString::number(freePid()), QStringLiteral("133000000000000000"), ownImage());
}

// A lease that changed the first two defaults and not the third. Recovery is expected to put
// "monitor" and "live" back in the slots marked as owned.
RouteOwnershipFacts defaultsLease()
{
    RouteOwnershipFacts facts;
    facts.ingress = kIngress;
    facts.manageDefaults = true;
    facts.before = {"monitor", "live", {}};
    facts.owned = {true, true, false};
    return facts;
}

// A lease that holds the output mute and no defaults. The recovery rows show that such a journal
// is guarded by the mutex of its ingress and not by the user-wide one.
RouteOwnershipFacts muteLease()
{
    RouteOwnershipFacts facts;
    facts.ingress = kIngress;
    facts.muteOutput = true;
    facts.muteOwned = true;
    return facts;
}

} // namespace

// Qt Test runs initTestCase first and then the slots in order, feeding each row of a _data slot to
// the slot of the same name. The runtime folder is a member so that it lasts for all of them.
class TestRouteOwnership : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;

private slots:
    // Each run its own runtime folder, so that parallel runs never share a user mutex.
    void initTestCase()
    {
        QVERIFY(m_runtime.isValid());
        // Has to be set before the first mutex is taken, since the lock files are looked for in
        // the folder that this variable decides.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    }

    void identityTextsFollowProcfs()
    {
        QCOMPARE(parentProcessId(), quint32(::getppid()));
        const QJsonObject self = currentProcessIdentity();
        QCOMPARE(self.value(QStringLiteral("pid")).toString(), QString::number(::getpid()));
        QCOMPARE(self.value(QStringLiteral("created")).toString(), procfsStamp(::getpid()));
        QCOMPARE(self.value(QStringLiteral("image")).toString(), ownImage());
        QVERIFY(isOwnExecutable(ownImage()));
        // The same file spelled differently, as in /build/./test for /build/test, must still count
        // as our own, so comparing the raw texts would not do. The upper-case form after it must
        // not, as names are case-sensitive here.
        QVERIFY(isOwnExecutable(QFileInfo(ownImage()).path() + QStringLiteral("/./") + QFileInfo(ownImage()).fileName()));
        QVERIFY(!isOwnExecutable(ownImage().toUpper()));
        QVERIFY(!isOwnExecutable(QString()));
        // A saved path needs to be absolute and end in our own file name, but the file need not
        // exist there. The next two lines each break one of these conditions.
        QVERIFY(isSavedImagePathValid(QStringLiteral("/elsewhere/") + QFileInfo(ownImage()).fileName()));
        QVERIFY(!isSavedImagePathValid(QFileInfo(ownImage()).fileName()));
        QVERIFY(!isSavedImagePathValid(QStringLiteral("/usr/bin/sleep")));
    }

    // matches says that the process is recognised as ours; liveOrAmbiguous says that it may still
    // own the route. An identity that can't be read is ambiguous and gives true, so only an
    // exited, missing or reused pid clears the owner.
    void recordedProcess_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<bool>("liveOrAmbiguous");
        QTest::newRow("pid 1234.5") << QStringLiteral("pid1234.5") << QStringLiteral("invalid-saved-identity") << false << true;
        QTest::newRow("pid 0") << QStringLiteral("pid0") << QStringLiteral("invalid-saved-identity") << false << true;
        // 4294967296 is one more than the largest 32-bit pid value, 4294967295; cut down to 32
        // bits it would turn into 0.
        QTest::newRow("pid 4294967296") << QStringLiteral("pidTooLarge") << QStringLiteral("invalid-saved-identity") << false
                                        << true;
        QTest::newRow("exited child") << QStringLiteral("exited") << QStringLiteral("recorded-process-exited") << false << false;
        QTest::newRow("free pid") << QStringLiteral("free") << QStringLiteral("recorded-process-not-found") << false << false;
        // Some process has this pid, but with another creation stamp, so the recorded one must be
        // gone.
        QTest::newRow("other created") << QStringLiteral("reused") << QStringLiteral("recorded-pid-reused") << false << false;
        QTest::newRow("this process") << QStringLiteral("self") << QStringLiteral("live-process") << true << true;
        QTest::newRow("this process as a number") << QStringLiteral("selfNumber") << QStringLiteral("live-process") << true
                                                  << true;
        // The saved folder may differ, for example after a move; the image of the running process
        // decides the match.
        QTest::newRow("same file name elsewhere") << QStringLiteral("selfMoved") << QStringLiteral("live-process") << true
                                                  << true;
        // Creation stamp and saved name are right, but the process runs another program. It is no
        // match, yet it still counts as live and so blocks a takeover.
        QTest::newRow("another program") << QStringLiteral("sleep") << QStringLiteral("live-process") << false << true;
        QTest::newRow("relative image") << QStringLiteral("relative") << QStringLiteral("invalid-saved-identity") << false
                                        << true;
        QTest::newRow("other file name") << QStringLiteral("otherName") << QStringLiteral("invalid-saved-identity") << false
                                         << true;
        QTest::newRow("created not a number") << QStringLiteral("createdText") << QStringLiteral("invalid-saved-identity")
                                              << false << true;
    }
    void recordedProcess()
    {
        QFETCH(QString, kind);
        QFETCH(QString, stage);
        QFETCH(bool, matches);
        QFETCH(bool, liveOrAmbiguous);
        // Both children are started for every row, whether its identity uses them or not, because
        // the map below is built in full each time.
        Child exited({"true"});
        // Without this wait the child could still be running when it is checked, and the row would
        // see a live process.
        QVERIFY(exited.waitExitedUnreaped());
        Child sleeper({"sleep", "30"});
        QVERIFY(sleeper.pid() > 0);
        const QJsonObject self = selfIdentity();
        const QString fileName = QFileInfo(ownImage()).fileName();
        // Each entry departs from a valid identity in the point its row is about. The "sleep"
        // entry keeps our file name under /usr/bin so that it passes the saved-image check and
        // reaches the comparison with the actual image.
        const QMap<QString, QJsonObject> identities{
            {QStringLiteral("pid1234.5"), identityOf(1234.5, self[QStringLiteral("created")].toString(), ownImage())},
            {QStringLiteral("pid0"), identityOf(0, self[QStringLiteral("created")].toString(), ownImage())},
            {QStringLiteral("pidTooLarge"), identityOf(4294967296.0, self[QStringLiteral("created")].toString(), ownImage())},
            {QStringLiteral("exited"), identityOf(QString::number(exited.pid()), procfsStamp(exited.pid()), ownImage())},
            {QStringLiteral("free"), goneIdentity()},
            {QStringLiteral("reused"), identityOf(QString::number(sleeper.pid()), QStringLiteral("1"), ownImage())},
            {QStringLiteral("self"), self},
            {QStringLiteral("selfNumber"), identityOf(double(::getpid()), self[QStringLiteral("created")].toString(), ownImage())},
            {QStringLiteral("selfMoved"), identityOf(self[QStringLiteral("pid")], self[QStringLiteral("created")].toString(),
                                                     QStringLiteral("/elsewhere/") + fileName)},
            {QStringLiteral("sleep"), identityOf(QString::number(sleeper.pid()), procfsStamp(sleeper.pid()),
                                                 QStringLiteral("/usr/bin/") + fileName)},
            {QStringLiteral("relative"), identityOf(self[QStringLiteral("pid")], self[QStringLiteral("created")].toString(), fileName)},
            {QStringLiteral("otherName"), identityOf(self[QStringLiteral("pid")], self[QStringLiteral("created")].toString(),
                                                     QFileInfo(ownImage()).path() + QStringLiteral("/other"))},
            {QStringLiteral("createdText"), identityOf(self[QStringLiteral("pid")], QStringLiteral("soon"), ownImage())},
        };
        const RecordedProcessCheck check = verifyRecordedProcess(identities.value(kind));
        QCOMPARE(check.details.value(QStringLiteral("stage")).toString(), stage);
        QCOMPARE(check.matches, matches);
        QCOMPARE(check.liveOrAmbiguous, liveOrAmbiguous);
        // Matches the three kinds pid1234.5, pid0 and pidTooLarge. With no usable pid there is
        // nothing to look up, so the details hold the stage alone.
        const bool pidUnusable = kind.startsWith(QLatin1String("pid"));
        QCOMPARE(check.details.contains(QStringLiteral("pid")), !pidUnusable);
        if (pidUnusable)
            QCOMPARE(check.details.size(), 1);
        if (kind == QLatin1String("reused")) {
            QCOMPARE(check.details.value(QStringLiteral("creationMatches")), QJsonValue(false));
            QCOMPARE(check.details.value(QStringLiteral("actualImageMatches")), QJsonValue(false));
        } else if (kind == QLatin1String("sleep")) {
            QCOMPARE(check.details.value(QStringLiteral("creationMatches")), QJsonValue(true));
            QCOMPARE(check.details.value(QStringLiteral("actualImageMatches")), QJsonValue(false));
        } else if (kind == QLatin1String("selfMoved")) {
            // The saved path differs from the actual one and the details say so, although the row
            // as a whole matches.
            QCOMPARE(check.details.value(QStringLiteral("savedImageMatches")), QJsonValue(false));
        } else if (kind == QLatin1String("self")) {
            QCOMPARE(check.details.value(QStringLiteral("savedImageMatches")), QJsonValue(true));
            QCOMPARE(check.details.value(QStringLiteral("creationQueryError")), QJsonValue(0));
        } else if (kind == QLatin1String("relative") || kind == QLatin1String("otherName")) {
            // The two validations are reported separately: a bad image path does not hide that the
            // creation stamp was well formed.
            QCOMPARE(check.details.value(QStringLiteral("savedImageValid")), QJsonValue(false));
            QCOMPARE(check.details.value(QStringLiteral("creationValid")), QJsonValue(true));
        } else if (kind == QLatin1String("createdText")) {
            QCOMPARE(check.details.value(QStringLiteral("creationValid")), QJsonValue(false));
        }
    }

    void userMutexExcludesItsHolders()
    {
        const QString busy = QStringLiteral("Another system-route guardian or recovery owns this user/session");
        std::unique_ptr<SystemRouteUserMutex> user;
        QString error;
        // An empty endpoint asks for the user-wide mutex; a non-empty one asks for the monitor
        // mutex of that endpoint.
        QVERIFY2(acquireSystemRouteUserMutex(user, error, {}), qPrintable(error));
        std::unique_ptr<SystemRouteUserMutex> again;
        // The lock also excludes a second holder in the same process, and a refused call leaves
        // the pointer empty.
        QVERIFY(!acquireSystemRouteUserMutex(again, error, {}));
        QCOMPARE(error, busy);
        QVERIFY(!again);
        std::unique_ptr<SystemRouteUserMutex> monitor;
        // Monitor mutexes exist beside the user-wide one and beside each other; a second request
        // for the same endpoint is what gets refused.
        QVERIFY2(acquireSystemRouteUserMutex(monitor, error, kIngress), qPrintable(error));
        std::unique_ptr<SystemRouteUserMutex> otherMonitor;
        QVERIFY2(acquireSystemRouteUserMutex(otherMonitor, error, "speakers"), qPrintable(error));
        QVERIFY(!acquireSystemRouteUserMutex(again, error, kIngress));
        QCOMPARE(error, busy);
        // Destroying the object releases the lock. The user-wide mutex can be taken again while
        // both monitor mutexes are still held.
        user.reset();
        QVERIFY2(acquireSystemRouteUserMutex(again, error, {}), qPrintable(error));
        // Released before the shell below tries for it: flock -n would otherwise fail at once and
        // the marker would never appear.
        again.reset();

        // The name: the uid's digest in the private folder, the endpoint's digest after it.
        QString directory;
        QVERIFY(zolv::platform::host::privateSocketDirectory(&directory, &error));
        // The digest is taken over the decimal text of the uid, so uid 1000 hashes the four
        // characters "1000".
        const QByteArray uidDigest = QCryptographicHash::hash(QByteArray::number(::getuid()), QCryptographicHash::Sha256).toHex();
        const QString lockPath = directory + QStringLiteral("/Zolv.SystemRoute.User.") + QString::fromLatin1(uidDigest);
        // The user-wide mutex was released above, so this also shows that its file stays behind
        // after a release.
        QVERIFY(QFileInfo::exists(lockPath));
        QVERIFY(QFileInfo::exists(lockPath + QStringLiteral(".Monitor.")
                                  + QString::fromLatin1(QCryptographicHash::hash(kIngress, QCryptographicHash::Sha256).toHex())));

        // Another process holding the same lock file excludes us until it dies.
        const QString marker = directory + QStringLiteral("/holder-locked");
        // The marker is touched only once the lock is held. The final exec turns the shell itself
        // into sleep, which keeps descriptor 9 and the pid; a separate sleep child would inherit
        // the descriptor and go on holding the lock after the shell was killed.
        const QByteArray script = "exec 9>\"" + QFile::encodeName(lockPath) + "\" && flock -n 9 && touch \""
            + QFile::encodeName(marker) + "\" && exec sleep 30";
        Child holder({"sh", "-c", script});
        // Polls until the holder has its lock, since the child runs at its own pace.
        QTRY_VERIFY(QFileInfo::exists(marker));
        QVERIFY(!acquireSystemRouteUserMutex(again, error, {}));
        QCOMPARE(error, busy);
        ::kill(holder.pid(), SIGKILL);
        // Waits for the death of the holder. Its descriptor is closed by then, so the next attempt
        // can't race with the exit.
        holder.reap();
        QVERIFY2(acquireSystemRouteUserMutex(again, error, {}), qPrintable(error));
    }

    // The error column is the start of the expected text, because the ownership refusal is
    // followed by its details as JSON. An empty entry demands an empty text.
    void recovery_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("recovered");
        QTest::addColumn<QString>("error");
        const QString owned = QStringLiteral("Route rollback is owned by a live or ambiguous engine/guardian: ");
        const QString busy = QStringLiteral("Another system-route guardian or recovery owns this user/session");
        QTest::newRow("no journal") << QStringLiteral("none") << true << QString();
        QTest::newRow("owners gone") << QStringLiteral("gone") << true << QString();
        // The caller may be the recorded engine itself; that alone does not block the recovery as
        // long as the guardian is gone.
        QTest::newRow("engine is this process") << QStringLiteral("selfEngine") << true << QString();
        QTest::newRow("live guardian") << QStringLiteral("liveGuardian") << false << owned;
        QTest::newRow("live engine elsewhere") << QStringLiteral("liveEngine") << false << owned;
        QTest::newRow("user mutex held") << QStringLiteral("userMutexHeld") << false << busy;
        // The user-wide mutex does not stand in the way of a mute journal; the next row shows that
        // the monitor mutex of its ingress does.
        QTest::newRow("mute journal, user mutex held") << QStringLiteral("muteUserMutexHeld") << true << QString();
        QTest::newRow("mute journal, its monitor mutex held") << QStringLiteral("muteMonitorHeld") << false << busy;
        QTest::newRow("owner lock held") << QStringLiteral("lockHeld") << false
                                         << QStringLiteral("Route rollback owner lock is held");
    }
    void recovery()
    {
        QFETCH(QString, kind);
        QFETCH(bool, recovered);
        QFETCH(QString, error);
        QTemporaryDir scratch;
        const QString directory = scratch.filePath(QStringLiteral("windows-system-route-v1"));
        Child sleeper({"sleep", "30"});
        const bool mute = kind.startsWith(QLatin1String("mute"));
        // Both owners are gone unless the row puts a live one in their place, so each refusal has
        // a single cause.
        QJsonObject engine = goneIdentity();
        QJsonObject guardian = goneIdentity();
        if (kind == QLatin1String("selfEngine"))
            engine = selfIdentity();
        if (kind == QLatin1String("liveGuardian"))
            guardian = selfIdentity();
        if (kind == QLatin1String("liveEngine")) {
            // A live process with the right stamp and an acceptable saved path, but running
            // another program. Even without a match it has to block the recovery.
            engine = identityOf(QString::number(sleeper.pid()), procfsStamp(sleeper.pid()),
                                QStringLiteral("/opt/") + QFileInfo(ownImage()).fileName());
        }
        const QJsonObject journal{{QStringLiteral("schema"), 1}, {QStringLiteral("nonce"), kNonce},
                                  {QStringLiteral("engine"), engine}, {QStringLiteral("guardian"), guardian}};
        // The folder is made even for the row without a journal: canonicalPath() below returns an
        // empty string for a folder that does not exist.
        QVERIFY(QDir().mkpath(directory));
        if (kind != QLatin1String("none"))
            QVERIFY(writeRouteJournal(directory, journal, mute ? muteLease() : defaultsLease()));

        std::unique_ptr<SystemRouteUserMutex> held;
        QString heldError;
        // The row without a journal holds the mutex too. It still expects success, so having
        // nothing to recover must not depend on getting the mutex.
        if (kind == QLatin1String("none") || kind == QLatin1String("userMutexHeld") || kind == QLatin1String("muteUserMutexHeld"))
            QVERIFY(acquireSystemRouteUserMutex(held, heldError, {}));
        if (kind == QLatin1String("muteMonitorHeld"))
            QVERIFY(acquireSystemRouteUserMutex(held, heldError, kIngress));
        // Made in every row but locked only for "lockHeld". tryLock(0) gives its answer at once
        // instead of waiting.
        QLockFile owner(routeLockPath(QDir(directory).canonicalPath()));
        if (kind == QLatin1String("lockHeld"))
            QVERIFY(owner.tryLock(0));

        int opened = 0;
        // Copies of the endpoint state, kept here because the backend is handed over to the
        // recovery and may be destroyed before the checks run.
        std::array<QByteArray, 3> defaults{};
        bool muted = mute;
        // Stands in for the real endpoints and counts how often they are opened. The first two
        // defaults point at the ingress, as they would with the route still in force.
        const RouteIngressOpener open = [&](const QByteArray &ingress) {
            ++opened;
            auto system = std::make_unique<RecordedEndpoints>(ingress);
            system->defaults = {kIngress, kIngress, "comms"};
            system->muted = mute;
            defaults = system->defaults;
            // Carries each change out to the copies above. They are captured by reference, so they
            // must outlive the recovery call.
            system->afterChange = [&](RecordedEndpoints &endpoints) {
                defaults = endpoints.defaults;
                muted = endpoints.muted;
            };
            return std::unique_ptr<RouteEndpointBackend>(std::move(system));
        };
        QString text;
        QJsonObject ownership;
        const bool result = recoverSystemRouteJournal(directory, text, QString(), &ownership, open);
        QCOMPARE(result, recovered);
        // Every text starts with an empty string, so the second half is what makes a success leave
        // the text empty.
        QVERIFY2(text.startsWith(error) && (error.isEmpty() == text.isEmpty()), qPrintable(text));
        const bool journalLeft = QFileInfo::exists(routeJournalPath(directory));
        // A refused recovery must keep the journal for a later attempt; a finished one removes it.
        QCOMPARE(journalLeft, !recovered && kind != QLatin1String("none"));
        // The endpoints are opened just where there is something to roll back and the gate and
        // locks let it through, so a refusal changes nothing.
        QCOMPARE(opened > 0, recovered && kind != QLatin1String("none"));
        if (recovered && kind != QLatin1String("none")) {
            if (mute) {
                QVERIFY(!muted);
            } else {
                QCOMPARE(defaults[0], QByteArray("monitor"));
                QCOMPARE(defaults[1], QByteArray("live"));
            }
        }
        if (error.startsWith(QLatin1String("Route rollback is owned"))) {
            // What follows the prefix is parsed and must equal the object returned through the out
            // parameter, so the text and the structured report can't drift apart.
            const QJsonObject reported = QJsonDocument::fromJson(text.mid(error.size()).toUtf8()).object();
            QCOMPARE(reported, ownership);
            QCOMPARE(reported.value(QStringLiteral("explicitSameNonceOwner")), QJsonValue(false));
            // One owner is live in each of these rows; the other must still be reported, with its
            // own stage.
            QCOMPARE(reported.value(QStringLiteral("guardian")).toObject().value(QStringLiteral("stage")).toString(),
                     kind == QLatin1String("liveGuardian") ? QStringLiteral("live-process")
                                                           : QStringLiteral("recorded-process-not-found"));
            QCOMPARE(reported.value(QStringLiteral("engine")).toObject().value(QStringLiteral("stage")).toString(),
                     kind == QLatin1String("liveEngine") ? QStringLiteral("live-process")
                                                         : QStringLiteral("recorded-process-not-found"));
        }
        // Nothing stays held after a recovery: a guardian could take its locks now.
        held.reset();
        // Together with the reset above this drops the test's own locks, so a failure below can
        // only come from one that the recovery kept.
        owner.unlock();
        std::unique_ptr<SystemRouteUserMutex> after;
        // Asks for the same mutex that this kind of journal uses: the monitor mutex of the ingress
        // for a mute, the user-wide one otherwise.
        QVERIFY2(acquireSystemRouteUserMutex(after, heldError, mute ? kIngress : QByteArray()), qPrintable(heldError));
        QLockFile afterwards(routeLockPath(QDir(directory).canonicalPath()));
        QVERIFY(afterwards.tryLock(0));
    }

    // A matching nonce sets the flag in the report but does not open the gate: with this process
    // as a live guardian both calls are refused. The empty opener is enough, since a refusal opens
    // no endpoints.
    void sameNonceOwnerIsReported()
    {
        QTemporaryDir scratch;
        const QJsonObject journal{{QStringLiteral("schema"), 1}, {QStringLiteral("nonce"), kNonce},
                                  {QStringLiteral("engine"), selfIdentity()}, {QStringLiteral("guardian"), selfIdentity()}};
        QVERIFY(writeRouteJournal(scratch.path(), journal, defaultsLease()));
        QString text;
        QJsonObject ownership;
        QVERIFY(!recoverSystemRouteJournal(scratch.path(), text, kNonce, &ownership, {}));
        QCOMPARE(ownership.value(QStringLiteral("explicitSameNonceOwner")), QJsonValue(true));
        // The first refusal left the journal in place, so the same one is read again. The reused
        // report object must change from true to false for a foreign nonce.
        QVERIFY(!recoverSystemRouteJournal(scratch.path(), text, QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                                           &ownership, {}));
        QCOMPARE(ownership.value(QStringLiteral("explicitSameNonceOwner")), QJsonValue(false));
    }
};

} // namespace test_route_ownership

// Creates a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(test_route_ownership::TestRouteOwnership)
#include "test_route_ownership.moc"
