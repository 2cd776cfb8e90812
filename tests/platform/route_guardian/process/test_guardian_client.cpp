// The engine's guardian client against scripted guardians: this test program, started by the
// client as its own guardian, plays the script ZOLV_TEST_GUARDIAN_SCRIPT names and logs every line
// it receives. The client's time limits are read on a clock the test sets.

#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/client/system_route_guardian_client.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <unistd.h>

namespace test_guardian_client {

namespace {

using namespace zolv::platform::route_guardian;

// The client sends this ingress and the scripted guardian repeats it in its facts, so finding it
// in the status shows a full round trip.
const QString kIngress = QStringLiteral("pulse:sink:system");
// Put into the ready line that the "admit" script sends first and that the client has to skip.
const QString kForeignNonce = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// The script's name and the log's path reach the child through its environment, where
// scriptedGuardian picks them up.
const QByteArray kScriptVariable = "ZOLV_TEST_GUARDIAN_SCRIPT";
const QByteArray kLogVariable = "ZOLV_TEST_GUARDIAN_LOG";

// The client reads its time from here. Real waiting does not move it, so a test passes a deadline
// by setting it and a slow machine cannot cause a time-out by accident.
qint64 g_nowMs = 0;

// ---- The scripted guardian ----------------------------------------------------------------------

void writeOut(int descriptor, const QByteArray &bytes)
{
    // A write may take part of the bytes, for instance when the pipe is nearly full, so the loop
    // goes on from where the last one stopped.
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
        // Gives up without a report; the test then notices the missing output on the client's
        // side.
        if (written <= 0)
            return;
        done += written;
    }
}

// Reads standard input to its end, a line at a time, logging each line and answering through
// `answer`; false when the input ended.
template <typename Answer>
void readLines(QByteArray &buffer, QFile &log, Answer answer)
{
    char chunk[4096];
    for (;;) {
        QByteArray line;
        // Lines already buffered are handled before the next read. One read can bring several, and
        // reading first would block while a complete line was still waiting.
        while (takeChannelLine(buffer, line)) {
            // Logged and flushed before the answer goes out, so a line is in the file by the time
            // the client can react to the reply to it.
            log.write(line + '\n');
            log.flush();
            // The script is done: lines still in the buffer are neither logged nor answered.
            if (!answer(parseChannelLine(line)))
                return;
        }
        // Blocks until the client writes or closes its end; a result of 0 is that close and ends
        // the loop.
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0)
            return;
        buffer.append(chunk, got);
    }
}

// Runs in the child process, in place of the tests and without an application object. It uses
// blocking reads and writes on the standard descriptors, and its return value is the exit code.
int scriptedGuardian()
{
    const QByteArray script = qgetenv(kScriptVariable);
    QFile log(QString::fromLocal8Bit(qgetenv(kLogVariable)));
    // Appending matters when one client acquires twice: both guardians get the same log path, and
    // the second must not erase the lines of the first. Exit code 9 tells a log that cannot be
    // opened from the 7 of the "exit" script.
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
        return 9;
    // Waits for the request, then ends without a reply. The 3,000 bytes on standard error are more
    // than the 2,048 that the client quotes after an exit.
    if (script == "exit") {
        QByteArray buffer;
        readLines(buffer, log, [](const QJsonObject &) { return false; });
        writeOut(STDERR_FILENO, QByteArray(3000, 'e'));
        return 7;
    }
    // Sends one byte more than the 65,536 allowed, with no line feed, before reading anything. It
    // then reads on until its input closes, so that the failure comes from the bound and not from
    // an early exit.
    if (script == "flood") {
        writeOut(STDOUT_FILENO, QByteArray(65537, 'x'));
        QByteArray buffer;
        readLines(buffer, log, [](const QJsonObject &) { return true; });
        return 0;
    }
    QByteArray buffer;
    QString nonce;
    int monitorRequests = 0;
    readLines(buffer, log, [&](const QJsonObject &line) {
        // The first line is the lease request. Its nonce goes into the replies, and having one
        // marks the lines that follow as belonging to the held lease.
        if (nonce.isEmpty()) {
            nonce = line.value(QStringLiteral("nonce")).toString();
            const QJsonObject facts{{QStringLiteral("ingress"), line.value(QStringLiteral("ingress"))}};
            const QByteArray ready = channelLine(readyReply(nonce, QStringLiteral("1"), QString(), facts, {}));
            if (script == "admit") {
                // A foreign ready line, the lease's ready line and an early monitor answer, in one write.
                writeOut(STDOUT_FILENO, channelLine(readyReply(kForeignNonce, QStringLiteral("1"), QString(), {}, {})) + ready
                                            + channelLine(updatedReply(nonce, QStringLiteral("spare-b"), true,
                                                                       {{QStringLiteral("monitor"), QStringLiteral("spare-b")}})));
            } else if (script == "late") {
                // More than the 4,096 bytes quoted after a time-out. Written before the ready
                // line, it is already on its way once the test sees that line.
                writeOut(STDERR_FILENO, QByteArray(5000, 's'));
                writeOut(STDOUT_FILENO, ready);
            } else if (script == "refuse") {
                // Returning false stops the reading, so the guardian ends by itself right after
                // its error line.
                writeOut(STDOUT_FILENO, channelLine(errorReply(nonce, QStringLiteral("Invalid physical spare request"))));
                return false;
            } else if (script == "hesitant") {
                // Admits at once; what is hesitant comes with the first monitor request below.
                writeOut(STDOUT_FILENO, ready);
            }
            return true;
        }
        // The counter is raised last in the condition, so it counts monitor lines in this script
        // and nothing else, such as a release.
        if (script == "hesitant" && line.contains(QStringLiteral("monitor")) && ++monitorRequests == 1) {
            // Two answers to the first request: a refusal with the right monitor, then the
            // confirmation; later requests get none.
            const QJsonValue monitor = line.value(QStringLiteral("monitor"));
            // Sent in two writes, which may reach the client in one read or in two; the test has
            // to cope with both.
            writeOut(STDOUT_FILENO, channelLine(updatedReply(nonce, monitor, false, {})));
            writeOut(STDOUT_FILENO, channelLine(updatedReply(nonce, monitor, true, {{QStringLiteral("monitor"), monitor}})));
        }
        return true;
    });
    // Reached when the input has closed or when a refusal ended the reading.
    return 0;
}

} // namespace

// ---- The test -----------------------------------------------------------------------------------

class TestGuardianClient : public QObject
{
    Q_OBJECT

    QTemporaryDir m_directory;
    // Gives each client a log of its own, so the line counts of one test are not mixed with those
    // of another.
    int m_serial = 0;
    // Belongs to the client created last, and it is the file that loggedLines reads.
    QString m_logPath;

    // Builds a client that starts this program as its guardian with the given script. It also
    // begins a new log and sets the clock back to 0, so a test that needs two clients at once
    // could not use it as it stands.
    std::unique_ptr<SystemRouteGuardianClient> client(const QByteArray &script)
    {
        GuardianLaunch launch = ownGuardianLaunch();
        m_logPath = m_directory.filePath(QStringLiteral("lines-%1.log").arg(++m_serial));
        launch.environment.insert(QString::fromLatin1(kScriptVariable), QString::fromLatin1(script));
        launch.environment.insert(QString::fromLatin1(kLogVariable), m_logPath);
        // Reads the global at each call, so a later change of g_nowMs reaches a client that
        // already exists.
        launch.nowMs = [] { return g_nowMs; };
        g_nowMs = 0;
        return createSystemRouteGuardianClient(std::move(launch));
    }

    // With a monitor this is a spare lease that may change the defaults; without one it is a plain
    // lease, for which monitor updates fail.
    SystemRouteLeaseRequest request(const QString &monitor = QString()) const
    {
        SystemRouteLeaseRequest lease;
        lease.ingress = kIngress;
        lease.directory = m_directory.filePath(QStringLiteral("journal"));
        lease.changeDefaults = !monitor.isEmpty();
        lease.physicalMonitor = monitor;
        return lease;
    }

    // Polls (the event loop running between polls) until the exchange settles.
    static int exchangeUntilSettled(SystemRouteGuardianClient &guardian, QString &error)
    {
        // The result is 0 while the exchange is pending, 1 once admitted and 2 once failed. If the
        // 10 seconds of real time run out it is still 0, which the callers' comparisons report, so
        // the outcome of the wait itself can be dropped.
        int result = 0;
        (void)QTest::qWaitFor([&] { return (result = exchangeGuardianRequest(guardian, error)) != 0; }, 10000);
        return result;
    }

    // Reads back what the guardian received, split by the same framing as the channel. A log that
    // cannot be opened gives an empty list, which the size checks then catch.
    QList<QJsonObject> loggedLines() const
    {
        QFile log(m_logPath);
        QList<QJsonObject> lines;
        if (!log.open(QIODevice::ReadOnly))
            return lines;
        QByteArray bytes = log.readAll();
        QByteArray line;
        // A last line without its line feed is left out, so a line still being written does not
        // show up as an empty object.
        while (takeChannelLine(bytes, line))
            lines.append(parseChannelLine(line));
        return lines;
    }

    static void waitForEnd(SystemRouteGuardianClient &guardian)
    {
        // A missing process counts as ended. The 10 seconds are real time and not the clock that
        // the test sets.
        QTRY_VERIFY_WITH_TIMEOUT(!guardian.process || guardian.process->state() == QProcess::NotRunning, 10000);
    }

private slots:
    // The guardians' logs go into this directory, so without it the later checks would say nothing
    // about the client.
    void initTestCase() { QVERIFY(m_directory.isValid()); }

    // Refusals before any process starts.
    void requestIsRefused_data()
    {
        QTest::addColumn<QString>("ingress");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("error");
        QTest::newRow("relative directory") << kIngress << QStringLiteral("journal")
                                            << QStringLiteral("Route journal directory must be absolute");
        QTest::newRow("empty directory") << kIngress << QString() << QStringLiteral("Route journal directory must be absolute");
        // The directory in this row and the next is absolute, which leaves the ingress as the one
        // reason to refuse. Too long and empty give the same text.
        QTest::newRow("ingress of 4,097 characters") << QString(4097, u'i') << QStringLiteral("/tmp/journal")
                                                     << QStringLiteral("Explicit physical render ingress required");
        QTest::newRow("empty ingress") << QString() << QStringLiteral("/tmp/journal")
                                       << QStringLiteral("Explicit physical render ingress required");
    }
    void requestIsRefused()
    {
        QFETCH(QString, ingress);
        QFETCH(QString, directory);
        QFETCH(QString, error);
        auto guardian = client("admit");
        SystemRouteLeaseRequest lease;
        lease.ingress = ingress;
        lease.directory = directory;
        QString refusal;
        QVERIFY(!acquireSystemRouteLease(*guardian, lease, refusal));
        QCOMPARE(refusal, error);
        // No process object exists, so the refusal came before a guardian was started.
        QVERIFY(!guardian->process);
        // 2 is also what a failed exchange returns: a refused request leaves the client in the
        // failed state and not in its initial one.
        QCOMPARE(guardian->acquisitionState, 2);
    }

    // A ready line after a foreign one admits; what follows it in the same read answers the next
    // monitor request; the held lease serves its own ingress again, another one is refused.
    void admissionKeepsTheRestOfTheRead()
    {
        auto guardian = client("admit");
        QString error;
        // True here means that the acquisition was started. The admission itself comes from the
        // exchange polls that follow.
        QVERIFY(acquireSystemRouteLease(*guardian, request(QStringLiteral("spare-a")), error));
        QVERIFY(isSystemRouteLeaseAcquiring(*guardian));
        QCOMPARE(exchangeUntilSettled(*guardian, error), 1);
        QCOMPARE(error, QString());
        // Admitted on the lease's own ready line, although a foreign one came before it in the
        // same write.
        QVERIFY(isSystemRouteLeaseActive(*guardian) && isSystemRouteGuardianHealthy(*guardian));
        const QJsonObject status = systemRouteGuardianStatus(*guardian);
        QCOMPARE(status.value("nonce").toString(), guardian->nonce);
        QCOMPARE(status.value("facts").toObject().value("ingress").toString(), kIngress);
        // Compared as a JSON value, so a missing key fails as well; toBool would turn it into
        // false and hide the gap.
        QCOMPARE(status.value("acquiring"), QJsonValue(false));

        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-a")), 1);  // the current one: nothing sent
        // The answer to this request arrived together with the ready line, but the first call just
        // sends the request and reports 0. The second call finds the buffered answer and returns
        // 1.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 0);
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 1);
        QCOMPARE(guardian->monitor, QStringLiteral("spare-b"));
        // The facts of the monitor answer appear in the status next to those of the ready line.
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("facts").toObject().value("monitor").toString(),
                 QStringLiteral("spare-b"));

        // Kept to show that a repeated acquisition returns success on the same guardian and starts
        // no second one.
        const QProcess *started = guardian->process.get();
        QVERIFY(acquireSystemRouteLease(*guardian, request(QStringLiteral("spare-b")), error));
        QCOMPARE(guardian->process.get(), started);
        SystemRouteLeaseRequest other = request();
        // A different ingress is refused while the first is held, and the running lease is left
        // alone: the release below still works on it.
        other.ingress = QStringLiteral("pulse:sink:other");
        QVERIFY(!acquireSystemRouteLease(*guardian, other, error));
        QCOMPARE(error, QStringLiteral("An independent system route is already leased"));

        // The blocking form of release: when it returns the process object is gone, so the log can
        // be read without further waiting.
        releaseSystemRouteLease(*guardian);
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("error").toString(), QString());
        QVERIFY(!guardian->process && !isSystemRouteLeaseActive(*guardian));
        const QList<QJsonObject> lines = loggedLines();
        QCOMPARE(lines.size(), 3);  // the request, one monitor request, the release
        // The nonce can still be read from the client after the release, which is what makes these
        // comparisons possible.
        QCOMPARE(lines.at(1), monitorRequest(guardian->nonce, QStringLiteral("spare-b")));
        QCOMPARE(lines.at(2), releaseRequest(guardian->nonce));
        QCOMPARE(lines.at(0).value("ingress").toString(), kIngress);
        // The request carried the monitor from the start of the lease; the later change to spare-b
        // went out as a line of its own.
        QCOMPARE(lines.at(0).value("physicalMonitor").toString(), QStringLiteral("spare-a"));
        QCOMPARE(lines.at(0).value("directory").toString(), m_directory.filePath(QStringLiteral("journal")));
    }

    // A ready line counts up to 14,999 ms; at 15,000 ms the acquisition fails by its time-out,
    // quoting the first 4,096 bytes of standard error, and the guardian is told to release.
    void readyCountsUntilTheDeadline_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<int>("result");
        QTest::newRow("14,999 ms") << qint64(14999) << 1;
        QTest::newRow("15,000 ms") << qint64(15000) << 2;
    }
    void readyCountsUntilTheDeadline()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(int, result);
        auto guardian = client("late");
        QString error;
        QVERIFY(acquireSystemRouteLease(*guardian, request(), error));
        // The request cannot go out before the guardian runs, so the next exchange has to wait for
        // this state.
        QTRY_VERIFY(guardian->process->state() == QProcess::Running);
        QCOMPARE(exchangeGuardianRequest(*guardian, error), 0);  // writes the request
        // The ready line now waits in the process object unread, since no exchange is made until
        // the clock has been set.
        QTRY_VERIFY(guardian->process->bytesAvailable() > 0);
        // Standard error was written before the line: wait until all of it was read too.
        guardian->process->setReadChannel(QProcess::StandardError);
        // bytesAvailable counts the current read channel, hence the switch to standard error for
        // this wait. It is switched back afterwards because the client expects its replies on
        // standard output.
        QTRY_VERIFY(guardian->process->bytesAvailable() >= 5000);
        guardian->process->setReadChannel(QProcess::StandardOutput);
        // Moved after the ready line has arrived, so both rows have the same input and differ in
        // the time alone.
        g_nowMs = elapsedMs;
        QCOMPARE(exchangeGuardianRequest(*guardian, error), result);
        if (result == 1) {
            QCOMPARE(error, QString());
        } else {
            QCOMPARE(error, QStringLiteral("Independent route guardian did not acknowledge a bounded lease: ")
                                + QString(4096, u's'));
            // The status repeats the error until the release clears it.
            QCOMPARE(systemRouteGuardianStatus(*guardian).value("error").toString(), error);
            waitForEnd(*guardian);  // the closed input ends it
            // The request and the release. The release is sent although no lease was admitted,
            // since the guardian had already answered and may be holding one.
            QCOMPARE(loggedLines().size(), 2);
            QCOMPARE(loggedLines().at(1), releaseRequest(guardian->nonce));
            // A new attempt needs the release first.
            QVERIFY(!acquireSystemRouteLease(*guardian, request(), error));
            QCOMPARE(error, QStringLiteral("Previous route acquisition requires silenced release before retry"));
        }
        // Makes the client usable again: the retry that was refused above is accepted below, and
        // the last release ends the guardian it started.
        releaseSystemRouteLease(*guardian);
        QVERIFY(!guardian->process);
        if (result == 2)
            QVERIFY(acquireSystemRouteLease(*guardian, request(), error));
        releaseSystemRouteLease(*guardian);
    }

    void acquisitionFails_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("error");
        // True where the guardian sent a reply with the lease's nonce. The status then shows that
        // nonce; after a flood or a silent exit it has none to show.
        QTest::addColumn<bool>("replyKept");
        QTest::newRow("error line") << QByteArray("refuse") << QStringLiteral("Invalid physical spare request") << true;
        QTest::newRow("65,537 bytes") << QByteArray("flood")
                                      << QStringLiteral("Independent route guardian response exceeded its bound") << false;
        // The text stops after the colon because the rest depends on the process's own error
        // string, which the test adds once the guardian has ended.
        QTest::newRow("exit") << QByteArray("exit") << QStringLiteral("Independent route guardian exited during acquisition: ")
                              << false;
    }
    void acquisitionFails()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, error);
        QFETCH(bool, replyKept);
        auto guardian = client(script);
        QString text;
        QVERIFY(acquireSystemRouteLease(*guardian, request(), text));
        QCOMPARE(exchangeUntilSettled(*guardian, text), 2);
        // Has to run after the exchange has settled, when the process object holds its final error
        // string. 2,048 of the 3,000 bytes on standard error are expected.
        if (script == "exit")
            error += guardian->process->errorString() + u' ' + QString(2048, u'e');
        QCOMPARE(text, error);
        QVERIFY(!isSystemRouteLeaseActive(*guardian) && !isSystemRouteLeaseAcquiring(*guardian));
        // Settled: the outcome and its text again, without reading.
        QString again;
        // A failed acquisition is a settled one: another exchange returns the same outcome and
        // text and does not go back to waiting.
        QCOMPARE(exchangeGuardianRequest(*guardian, again), 2);
        QCOMPARE(again, error);
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("nonce").toString(), replyKept ? guardian->nonce : QString());
        waitForEnd(*guardian);
        releaseSystemRouteLease(*guardian);
        // The release clears the error as well as the process, so a later look at the status does
        // not show a failure that is over.
        QCOMPARE(systemRouteGuardianStatus(*guardian).value("error").toString(), QString());
    }

    // An updated line with `updated` false fails the poll and keeps the request pending: the next
    // line answers it.
    void refusedMonitorAnswerKeepsTheRequest()
    {
        auto guardian = client("hesitant");
        QString error;
        QVERIFY(acquireSystemRouteLease(*guardian, request(QStringLiteral("spare-a")), error));
        QCOMPARE(exchangeUntilSettled(*guardian, error), 1);
        // Sends the request; the two answers can only follow after this call.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 0);
        // Waits for the first answer, so the next poll has a line to judge and does not merely
        // return 0.
        QTRY_VERIFY(guardian->process->bytesAvailable() > 0);
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 2);
        // The failed poll did not drop the request, so the confirmation that follows can still be
        // matched to it.
        QCOMPARE(guardian->pendingMonitor, QStringLiteral("spare-b"));
        // Repeated, as the confirmation is a separate write and may come later. Asking again for
        // the pending monitor polls for its answer.
        QTRY_COMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 1);
        QCOMPARE(guardian->monitor, QStringLiteral("spare-b"));
        // No answer within 1,000 ms fails the poll.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-c")), 0);
        QTest::qWait(100);
        // 100 ms of real time have passed but the test's clock stood still, so the request is
        // still waiting.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-c")), 0);
        // Exactly the limit, counted from the request for spare-c, which was sent at the clock's
        // previous value.
        g_nowMs += 1000;
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-c")), 2);
        releaseSystemRouteLease(*guardian);
    }

    void monitorUpdateWithoutPhysicalMonitorFails()
    {
        auto guardian = client("admit");
        QString error;
        // 2 at once, since without a lease there is no guardian to ask.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 2);  // no lease
        QVERIFY(acquireSystemRouteLease(*guardian, request(), error));
        QCOMPARE(exchangeUntilSettled(*guardian, error), 1);
        // The lease is active but was taken without a physical monitor. The update fails in the
        // client, and the count of two logged lines below shows that nothing was sent.
        QCOMPARE(updateSystemRouteMonitor(*guardian, QStringLiteral("spare-b")), 2);
        releaseSystemRouteLease(*guardian);
        QCOMPARE(loggedLines().size(), 2);  // the request and the release
    }

    // Two non-blocking release requests send one release line; the release completes once the
    // guardian ended.
    void releaseIsRequestedOnce()
    {
        auto guardian = client("admit");
        QString error;
        // False although nothing is running: completion reports the end of a requested release,
        // not the absence of a lease.
        QVERIFY(!completeSystemRouteRelease(*guardian));  // nothing requested
        QVERIFY(acquireSystemRouteLease(*guardian, request(), error));
        QCOMPARE(exchangeUntilSettled(*guardian, error), 1);
        requestSystemRouteRelease(*guardian);
        // The lease stops counting as active with the request, while the guardian may still be
        // ending.
        QVERIFY(!isSystemRouteLeaseActive(*guardian) && !isSystemRouteLeaseAcquiring(*guardian));
        requestSystemRouteRelease(*guardian);
        // Does not block, so it is repeated with the event loop running in between until the
        // process has ended.
        QTRY_VERIFY_WITH_TIMEOUT(completeSystemRouteRelease(*guardian), 10000);
        QVERIFY(!guardian->process);
        const QList<QJsonObject> lines = loggedLines();
        // The request and one release: the second call wrote nothing.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(1), releaseRequest(guardian->nonce));
    }

    // A destroyed client does not kill a guardian that outlives its release: the process object
    // goes once the guardian ended.
    void destructionReleasesTheLease()
    {
        auto guardian = client("admit");
        QString error;
        QVERIFY(acquireSystemRouteLease(*guardian, request(), error));
        QCOMPARE(exchangeUntilSettled(*guardian, error), 1);
        // Taken now, because the process object can no longer be asked once the client has been
        // handed over for destruction.
        const qint64 pid = guardian->process->processId();
        destroySystemRouteGuardianClient(std::move(guardian));
        // Signal 0 delivers nothing and just asks whether the process exists. A child that had
        // ended but not been waited for would still be found, so -1 shows that it was reaped too.
        QCOMPARE(::kill(pid_t(pid), 0), -1);  // ended and reaped
        // The second line is the release, so the guardian was told to let go and did not merely
        // see its input close.
        QCOMPARE(loggedLines().size(), 2);
    }
};

} // namespace test_guardian_client

// One program in two roles. The flag is looked for before the application and the tests are set
// up; a child that ran the tests instead would start guardians of its own.
int main(int argc, char **argv)
{
    // Begins after the program name. Without the flag the arguments go to QTest unchanged, so its
    // usual options work.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--system-route-guardian") == 0)
            return test_guardian_client::scriptedGuardian();
    }
    // The client's QProcess needs an application object and its event loop, which the guardian
    // role above does without.
    QCoreApplication application(argc, argv);
    test_guardian_client::TestGuardianClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_guardian_client.moc"
