// The guardian past its parent check: this test program starts itself in the guardian mode, so that
// it is its guardian's same-executable parent, on a simulated world of two render endpoints (the
// speakers the default, a virtual "system" endpoint). The rows go through the checks of the lease,
// the recovery of a left journal, the user mutex and the owner lock, the native open, the hold and
// the rollback, reading the replies, the journal and the exit code; one lease runs through the
// engine's own client.

#include "fixtures/guardian_lease_holder.h"
#include "platform/route_guardian/journal/route_journal.h"
#include "platform/route_guardian/journal/route_ownership_facts.h"
#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/client/system_route_guardian_client.h"
#include "platform/route_guardian/process/ownership/process_identity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <csignal>
#include <cstring>

namespace test_guardian_lease {

namespace {

using namespace zolv::platform::route_guardian;

const QString kSpeakers = QStringLiteral("{0.0.0.00000000}.{speakers}");
const QString kSystem = QStringLiteral("{0.0.0.00000000}.{system}");
const QString kMissing = QStringLiteral("{0.0.0.00000000}.{missing}");

struct GuardianRun {
    std::unique_ptr<QProcess> process;
    QByteArray output;
    QString nonce;
};

} // namespace

class TestGuardianLease : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    int m_serial = 0;
    // The world description the next guardians load.
    QString m_worldName = QStringLiteral("world.json");

    QProcessEnvironment environment() const
    {
        return fixture::guardianEnvironment(m_home.path(), QStringLiteral("simulated"), m_home.filePath(m_worldName));
    }

    static QJsonObject worldDescription(const QJsonArray &faults = {})
    {
        return QJsonObject{
            {QStringLiteral("endpoints"),
             QJsonArray{QJsonObject{{QStringLiteral("id"), kSpeakers},
                                    {QStringLiteral("name"), QStringLiteral("Speakers")},
                                    {QStringLiteral("facts"), QJsonObject{{QStringLiteral("isDefault"), true}}}},
                        QJsonObject{{QStringLiteral("id"), kSystem}, {QStringLiteral("name"), QStringLiteral("System")}}}},
            {QStringLiteral("faults"), faults}};
    }

    bool writeWorld(const QString &name, const QJsonObject &world) const
    {
        QFile file(m_home.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0;
    }

    QString freshDirectory()
    {
        return m_home.filePath(QStringLiteral("journals/lease-%1").arg(++m_serial));
    }

    static QJsonObject leaseRequest(const QString &nonce, const QString &directory, const QJsonObject &changes = {})
    {
        QJsonObject request{{QStringLiteral("schema"), 1},
                            {QStringLiteral("nonce"), nonce},
                            {QStringLiteral("engine"), currentProcessIdentity()},
                            {QStringLiteral("ingress"), kSystem},
                            {QStringLiteral("directory"), directory},
                            {QStringLiteral("changeDefaults"), true}};
        for (auto it = changes.begin(); it != changes.end(); ++it)
            request.insert(it.key(), it.value());
        return request;
    }

    // Starts this program as a guardian and writes `input` (the lease request unless told otherwise).
    GuardianRun start(const QString &directory, const QJsonObject &changes = {}, const QByteArray &extra = {})
    {
        GuardianRun run;
        run.nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
        run.process = std::make_unique<QProcess>();
        run.process->setProcessEnvironment(environment());
        run.process->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--system-route-guardian")});
        if (run.process->waitForStarted(5000)) {
            run.process->write(channelLine(leaseRequest(run.nonce, directory, changes)) + extra);
            run.process->waitForBytesWritten(1000);
        }
        return run;
    }

    // The next reply line, waiting up to 10 s; {} when none came.
    static QJsonObject nextReply(GuardianRun &run)
    {
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        while (!takeChannelLine(run.output, line)) {
            if (clock.elapsed() > 10000)
                return {};
            if (!run.process->waitForReadyRead(200) && run.process->state() == QProcess::NotRunning) {
                run.output += run.process->readAllStandardOutput();
                if (!takeChannelLine(run.output, line))
                    return {};
                break;
            }
            run.output += run.process->readAllStandardOutput();
        }
        return parseChannelLine(line);
    }

    static int exitCode(GuardianRun &run)
    {
        if (!run.process->waitForFinished(10000)) {
            run.process->kill();
            run.process->waitForFinished(2000);
            return -1;
        }
        return run.process->exitStatus() == QProcess::NormalExit ? run.process->exitCode() : -1;
    }

    static bool journalExists(const QString &directory)
    {
        return QFile::exists(directory + u'/' + QLatin1String(kRouteJournalFileName));
    }

    // A journal as a guardian writes it, of a lease on the speakers' mute with the given owners.
    static void writeJournal(const QString &directory, const QJsonObject &engine, const QJsonObject &guardian)
    {
        QVERIFY(QDir().mkpath(directory));
        RouteOwnershipFacts facts;
        facts.ingress = kSpeakers.toUtf8();
        facts.muteOutput = true;
        facts.originalMute = false;
        facts.muteOwned = true;
        const QJsonObject journal{{QStringLiteral("schema"), kRouteJournalSchema},
                                  {QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                  {QStringLiteral("engine"), engine},
                                  {QStringLiteral("guardian"), guardian},
                                  {QStringLiteral("facts"), routeOwnershipFactsJson(facts)}};
        QFile file(directory + u'/' + QLatin1String(kRouteJournalFileName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(QJsonDocument(journal).toJson(QJsonDocument::Compact)) > 0);
    }

    static QJsonObject exitedIdentity()
    {
        QProcess child;
        child.start(QStringLiteral("true"), {});
        child.waitForFinished(5000);
        return QJsonObject{{QStringLiteral("pid"), QString::number(child.processId() ? child.processId() : 4194000)},
                           {QStringLiteral("created"), QStringLiteral("133000000000000000")},
                           {QStringLiteral("image"), QCoreApplication::applicationFilePath()}};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        QVERIFY(fixture::prepareGuardianHome(m_home.path()));
        QVERIFY(writeWorld(QStringLiteral("world.json"), worldDescription()));
    }

    void cleanup() { m_worldName = QStringLiteral("world.json"); }

    // Requests the guardian refuses after its parent check, before it changes anything.
    void leaseIsRefused_data()
    {
        QTest::addColumn<QJsonObject>("changes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("nativeDiagnostics");
        const QJsonArray three{kSpeakers, kSpeakers, kSpeakers};
        QTest::newRow("relative directory") << QJsonObject{{QStringLiteral("directory"), QStringLiteral("journal")}}
                                            << QStringLiteral("Route journal directory must be absolute") << false;
        QTest::newRow("three live renders") << QJsonObject{{QStringLiteral("liveRenders"), three}}
                                            << QStringLiteral("Invalid live cable render identity list") << false;
        QTest::newRow("empty live render") << QJsonObject{{QStringLiteral("liveRenders"), QJsonArray{QString()}}}
                                           << QStringLiteral("Invalid live cable render identity") << false;
        QTest::newRow("live render of 4,097 characters")
            << QJsonObject{{QStringLiteral("liveRenders"), QJsonArray{QString(4097, u'r')}}}
            << QStringLiteral("Invalid live cable render identity") << false;
        QTest::newRow("spare without the defaults")
            << QJsonObject{{QStringLiteral("physicalMonitor"), kSpeakers}, {QStringLiteral("changeDefaults"), false}}
            << QStringLiteral("Invalid physical spare request") << false;
        QTest::newRow("mute that changes defaults") << QJsonObject{{QStringLiteral("muteOutput"), true}}
                                                    << QStringLiteral("Monitor mute must not change defaults") << false;
        QTest::newRow("mute of a virtual endpoint")
            << QJsonObject{{QStringLiteral("muteOutput"), true}, {QStringLiteral("changeDefaults"), false}}
            << QStringLiteral("Monitor mute requires a verified physical playback device") << false;
        QTest::newRow("unknown ingress") << QJsonObject{{QStringLiteral("ingress"), kMissing}}
                                         << QStringLiteral("Physical render ingress is unavailable: ") << true;
        QTest::newRow("ingress of 16,385 bytes") << QJsonObject{{QStringLiteral("ingress"), QString(16385, u'i')}}
                                                 << QStringLiteral("Physical render ingress is unavailable: ") << true;
        QTest::newRow("expected default without a spare")
            << QJsonObject{{QStringLiteral("expectedDefault"), kSpeakers}}
            << QStringLiteral("Windows default changed before isolated playback could resume") << false;
    }
    void leaseIsRefused()
    {
        QFETCH(QJsonObject, changes);
        QFETCH(QString, error);
        QFETCH(bool, nativeDiagnostics);
        const QString directory = freshDirectory();
        GuardianRun run = start(directory, changes);
        const QJsonObject reply = nextReply(run);
        QCOMPARE(reply.value("ready"), QJsonValue(false));
        QCOMPARE(reply.value("nonce").toString(), run.nonce);
        QVERIFY2(reply.value("error").toString().startsWith(error), qPrintable(reply.value("error").toString()));
        QCOMPARE(!reply.value("diagnostics").toObject().isEmpty(), nativeDiagnostics);
        QCOMPARE(exitCode(run), 2);
        QVERIFY(!journalExists(directory));
    }

    // An admitted lease: the ready reply names the journal, which records this program as the
    // engine and the guardian's own identity; the ways a lease ends each roll back, answer with a
    // released reply and leave no journal.
    void leaseIsHeldAndRolledBack_data()
    {
        QTest::addColumn<QString>("end");
        QTest::newRow("release line") << QStringLiteral("release");
        QTest::newRow("input closed while holding") << QStringLiteral("close");
        QTest::newRow("terminated") << QStringLiteral("terminate");
    }
    void leaseIsHeldAndRolledBack()
    {
        QFETCH(QString, end);
        const QString directory = freshDirectory();
        GuardianRun run = start(directory);
        const QJsonObject ready = nextReply(run);
        QCOMPARE(ready.value("ready"), QJsonValue(true));
        QCOMPARE(ready.value("nonce").toString(), run.nonce);
        QCOMPARE(ready.value("guardianPid").toString(), QString::number(run.process->processId()));
        const QString canonical = QFileInfo(directory).canonicalFilePath();
        QCOMPARE(ready.value("journal").toString(), canonical + u'/' + QLatin1String(kRouteJournalFileName));
        const QJsonObject facts = ready.value("facts").toObject();
        QCOMPARE(facts.value("ingress").toString(), kSystem);
        QCOMPARE(facts.value("roles").toArray().at(0).toObject().value("owned"), QJsonValue(true));
        QCOMPARE(facts.value("manageDefaults"), QJsonValue(true));
        const QJsonArray roles = facts.value("roles").toArray();
        QVERIFY(!roles.isEmpty());
        for (const QJsonValue role : roles) {
            QCOMPARE(role.toObject().value("before").toString(), kSpeakers);
            QCOMPARE(role.toObject().value("owned"), QJsonValue(true));
        }

        QVERIFY(journalExists(directory));
        QFile file(ready.value("journal").toString());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject journal = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(journal.value("nonce").toString(), run.nonce);
        QCOMPARE(journal.value("engine").toObject(), currentProcessIdentity());
        QCOMPARE(journal.value("guardian").toObject().value("pid").toString(), ready.value("guardianPid").toString());
        QCOMPARE(journal.value("guardian").toObject().value("image").toString(),
                 QDir::cleanPath(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()));

        if (end == QLatin1String("release"))
            run.process->write(channelLine(releaseRequest(run.nonce)));
        else if (end == QLatin1String("close"))
            run.process->closeWriteChannel();
        else
            ::kill(pid_t(run.process->processId()), SIGTERM);
        const QJsonObject released = nextReply(run);
        QCOMPARE(released, releasedReply(run.nonce, true, QString()));
        QCOMPARE(exitCode(run), 0);
        QVERIFY(!journalExists(directory));
    }

    // The route transaction fails where the world refuses to make the system endpoint the default:
    // the reply names the stage, the role, the native step and its HRESULT, the default and mute
    // expected and observed, and the rollback's result; nothing is left behind.
    void failedTransactionIsDiagnosed_data()
    {
        QTest::addColumn<quint32>("hresult");
        QTest::newRow("access denied") << quint32(0x80070005u);
        QTest::newRow("device invalidated") << quint32(0x88890004u);
    }
    void failedTransactionIsDiagnosed()
    {
        QFETCH(quint32, hresult);
        const QString hresultText = QStringLiteral("0x%1").arg(hresult, 8, 16, QLatin1Char('0'));
        m_worldName = QStringLiteral("world-refusing-default.json");
        QVERIFY(writeWorld(m_worldName,
                           worldDescription(QJsonArray{QJsonObject{{QStringLiteral("call"), QStringLiteral("SetRenderDefault")},
                                                                   {QStringLiteral("hresult"), qint64(hresult)},
                                                                   {QStringLiteral("endpointId"), kSystem}}})));
        const QString directory = freshDirectory();
        GuardianRun run = start(directory);
        const QJsonObject reply = nextReply(run);
        QCOMPARE(reply.value("ready"), QJsonValue(false));
        QCOMPARE(reply.value("nonce").toString(), run.nonce);
        const QString error = reply.value("error").toString();
        const QString expected = QStringLiteral("Independent route acquisition failed and was rolled back: phase=default.set "
                                                "role=0 nativeStep=default.set.0 HRESULT=%1 nativeError=Native HRESULT failed "
                                                "expectedDefault=%2 observedDefault=%2 expectedMute=0 observedMute=0 "
                                                "journal= callback=")
                                     .arg(hresultText, kSpeakers);
        QVERIFY2(error.startsWith(expected), qPrintable(error));
        const QJsonObject callback = QJsonDocument::fromJson(error.mid(expected.size()).toUtf8()).object();
        QVERIFY(callback.value("muteOwned").isBool());
        QCOMPARE(callback.value("notifications"), QJsonValue(0));

        const QJsonObject diagnostics = reply.value("diagnostics").toObject();
        QCOMPARE(diagnostics.value("applyStage").toString(), QStringLiteral("default.set"));
        QCOMPARE(diagnostics.value("applyRole"), QJsonValue(0));
        QCOMPARE(diagnostics.value("expectedMute"), QJsonValue(false));
        QCOMPARE(diagnostics.value("expectedDefaultBefore").toString(), kSpeakers);
        QCOMPARE(diagnostics.value("journalError").toString(), QString());
        QCOMPARE(diagnostics.value("rollbackRestored"), QJsonValue(true));
        const QJsonObject facts = diagnostics.value("factsBeforeRollback").toObject();
        QCOMPARE(facts.value("ingress").toString(), kSystem);
        QCOMPARE(facts.value("roles").toArray().at(0).toObject().value("owned"), QJsonValue(true));
        const QJsonObject native = diagnostics.value("nativeBeforeRollback").toObject();
        QCOMPARE(native.value("lastStep").toString(), QStringLiteral("default.set.0"));
        QCOMPARE(native.value("hresult").toString(), hresultText);
        QCOMPARE(native.value("observedDefault").toString(), kSpeakers);
        QVERIFY(diagnostics.value("nativeAfterRollback").isObject());
        QCOMPARE(exitCode(run), 2);
        QVERIFY(!journalExists(directory));

        // The fault was the guardian's alone: the next one on the usual world takes the lease.
        m_worldName = QStringLiteral("world.json");
        GuardianRun next = start(freshDirectory());
        QCOMPARE(nextReply(next).value("ready"), QJsonValue(true));
        next.process->write(channelLine(releaseRequest(next.nonce)));
        QCOMPARE(nextReply(next).value("released"), QJsonValue(true));
        QCOMPARE(exitCode(next), 0);
    }

    // Lines the held lease ignores: a foreign release, a monitor request on a lease without a
    // physical monitor. The lease holds until its own release.
    void foreignLinesAreIgnored()
    {
        const QString directory = freshDirectory();
        GuardianRun run = start(directory);
        QCOMPARE(nextReply(run).value("ready"), QJsonValue(true));
        run.process->write(channelLine(releaseRequest(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")))
                           + channelLine(monitorRequest(run.nonce, kSpeakers)) + "not json\n");
        QVERIFY(!run.process->waitForFinished(300));
        QVERIFY(run.output.isEmpty() && run.process->bytesAvailable() == 0);
        QVERIFY(journalExists(directory));
        run.process->write(channelLine(releaseRequest(run.nonce)));
        QCOMPARE(nextReply(run).value("released"), QJsonValue(true));
        QCOMPARE(exitCode(run), 0);
    }

    // A complete line already waiting when the route is about to change cancels the lease.
    void lineBeforeMutationCancels()
    {
        const QString directory = freshDirectory();
        GuardianRun run = start(directory, {}, channelLine(releaseRequest(QStringLiteral("x"))));
        const QJsonObject reply = nextReply(run);
        QCOMPARE(reply, errorReply(run.nonce, QStringLiteral("Route acquisition cancelled before mutation")));
        QCOMPARE(exitCode(run), 2);
        QVERIFY(!journalExists(directory));
        // Nothing changed: the next lease finds the speakers still the default.
        GuardianRun next = start(freshDirectory());
        const QJsonObject ready = nextReply(next);
        QCOMPARE(ready.value("facts").toObject().value("roles").toArray().at(0).toObject().value("before").toString(),
                 kSpeakers);
        next.process->closeWriteChannel();
        QCOMPARE(exitCode(next), 0);
    }

    // One lease per user: a second one with another directory is refused while the first holds, and
    // admitted once it ended. A directory whose owner lock is held elsewhere is refused as well.
    void leasesExcludeEachOther()
    {
        GuardianRun first = start(freshDirectory());
        QCOMPARE(nextReply(first).value("ready"), QJsonValue(true));
        const QString second = freshDirectory();
        GuardianRun refused = start(second);
        QCOMPARE(nextReply(refused).value("error").toString(),
                 QStringLiteral("Another system-route guardian or recovery owns this user/session"));
        QCOMPARE(exitCode(refused), 2);
        first.process->closeWriteChannel();
        QCOMPARE(exitCode(first), 0);

        QVERIFY(QDir().mkpath(second));
        QLockFile owner(second + u'/' + QLatin1String(kRouteLockFileName));
        QVERIFY(owner.tryLock(0));
        GuardianRun locked = start(second);
        QCOMPARE(nextReply(locked).value("error").toString(),
                 QStringLiteral("Another independent route guardian owns this directory"));
        QCOMPARE(exitCode(locked), 2);
        owner.unlock();
        GuardianRun admitted = start(second);
        QCOMPARE(nextReply(admitted).value("ready"), QJsonValue(true));
        admitted.process->closeWriteChannel();
        QCOMPARE(exitCode(admitted), 0);
    }

    // A journal left in the lease's directory: rolled back first when its owners are gone, the
    // lease refused while its guardian is live.
    void leftJournalIsRecoveredFirst()
    {
        const QString directory = freshDirectory();
        writeJournal(directory, exitedIdentity(), exitedIdentity());
        GuardianRun run = start(directory);
        QCOMPARE(nextReply(run).value("ready"), QJsonValue(true));
        run.process->closeWriteChannel();
        QCOMPARE(exitCode(run), 0);
        QVERIFY(!journalExists(directory));

        writeJournal(directory, exitedIdentity(), currentProcessIdentity());
        GuardianRun refused = start(directory);
        const QString error = nextReply(refused).value("error").toString();
        QVERIFY2(error.startsWith(QStringLiteral("Route rollback is owned by a live or ambiguous engine/guardian: ")),
                 qPrintable(error));
        QCOMPARE(exitCode(refused), 2);
        QVERIFY(journalExists(directory));
    }

    // The engine's own client on the same guardian: admitted, then released with its journal gone.
    void clientLeaseRoundTrip()
    {
        GuardianLaunch launch = ownGuardianLaunch();
        launch.environment = environment();
        auto client = createSystemRouteGuardianClient(std::move(launch));
        SystemRouteLeaseRequest request;
        request.ingress = kSystem;
        request.directory = freshDirectory() + QStringLiteral("/./");
        request.changeDefaults = true;
        QString error;
        QVERIFY(acquireSystemRouteLease(*client, request, error));
        int result = 0;
        (void)QTest::qWaitFor([&] { return (result = exchangeGuardianRequest(*client, error)) != 0; }, 10000);
        QCOMPARE(result, 1);
        QVERIFY(isSystemRouteGuardianHealthy(*client));
        QCOMPARE(systemRouteGuardianStatus(*client).value("facts").toObject().value("ingress").toString(), kSystem);
        QVERIFY(journalExists(client->journalDirectory));
        releaseSystemRouteLease(*client);
        QCOMPARE(systemRouteGuardianStatus(*client).value("error").toString(), QString());
        QVERIFY(!client->process);
        QVERIFY(!journalExists(client->journalDirectory));
    }
};

} // namespace test_guardian_lease

int main(int argc, char **argv)
{
    if (const int code = fixture::runGuardianProgramMode(argc, argv, QString()); code >= 0)
        return code;
    QCoreApplication application(argc, argv);
    test_guardian_lease::TestGuardianLease test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_guardian_lease.moc"
