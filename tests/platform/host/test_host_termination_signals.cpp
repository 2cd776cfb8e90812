/*
 * Raises real signals in the test process to check how they are turned into Qt signals on the
 * event loop. Installing replaces process-wide dispositions, so one object at a time may do it,
 * and its destruction puts the old ones back for the next case.
 */
#include "platform/host/termination_signals.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <csignal>

namespace test_host_termination_signals {

using namespace zolv::platform::host;

namespace {

// Passing no new action makes sigaction only report the current one. The pointer form lets
// handlers be compared with each other and with SIG_IGN.
void *dispositionOf(int signalNumber)
{
    struct sigaction current {};
    ::sigaction(signalNumber, nullptr, &current);
    return reinterpret_cast<void *>(current.sa_handler);
}

// The listing opens a descriptor of its own, so only the difference between two counts means
// anything. System is needed beside Files because sockets, pipes and the like are not regular
// files.
qsizetype openDescriptorCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

} // namespace

// Qt Test runs the slots in the order of their declaration, which the first case depends on.
class TestHostTerminationSignals : public QObject
{
    Q_OBJECT

private slots:
    // First, before any installation has made the process-wide descriptor: the handling costs the
    // process one descriptor, which a server can rather give to a client.
    void holdsOneDescriptor()
    {
        const qsizetype before = openDescriptorCount();
        TerminationSignals termination;
        QString error;
        QVERIFY2(termination.install(&error), qPrintable(error));
        QCOMPARE(openDescriptorCount(), before + 1);
    }

    void eachSignalArrivesOnTheEventLoop_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::newRow("SIGTERM") << int(SIGTERM) << QStringLiteral("SIGTERM");
        QTest::newRow("SIGINT") << int(SIGINT) << QStringLiteral("SIGINT");
        QTest::newRow("SIGHUP") << int(SIGHUP) << QStringLiteral("SIGHUP");
    }

    // Each row installs afresh, so a first signal of one installation is again an orderly one.
    void eachSignalArrivesOnTheEventLoop()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        TerminationSignals termination;
        QSignalSpy received(&termination, &TerminationSignals::received);
        QString error;
        QVERIFY2(termination.install(&error), qPrintable(error));
        // raise returns after the handler has run, so the emptiness checked next is no matter of
        // timing.
        QCOMPARE(::raise(signalNumber), 0);
        // The handler only queued it; the event loop delivers it.
        QVERIFY(received.isEmpty());
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.at(0).at(0).toInt(), signalNumber);
        QCOMPARE(TerminationSignals::signalName(signalNumber), name);
    }

    void signalStartedIgnoredStaysIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // Keeps the disposition from before the test, which is put back at the end for the later
        // cases.
        struct sigaction before {};
        QCOMPARE(::sigaction(SIGHUP, &ignore, &before), 0);
        {
            TerminationSignals termination;
            QSignalSpy received(&termination, &TerminationSignals::received);
            QString error;
            QVERIFY2(termination.install(&error), qPrintable(error));
            QCOMPARE(dispositionOf(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
            // Shows that the installation did take effect for a signal that was not ignored.
            QVERIFY(dispositionOf(SIGTERM) != reinterpret_cast<void *>(SIG_IGN));
            QCOMPARE(::raise(SIGHUP), 0);
            // Runs the event loop for a while, so that a signal queued by mistake would be seen.
            QTest::qWait(50);
            QVERIFY(received.isEmpty());
        }
        // Removing the installation must not turn the ignored signal back to its default either.
        QCOMPARE(dispositionOf(SIGHUP), reinterpret_cast<void *>(SIG_IGN));
        ::sigaction(SIGHUP, &before, nullptr);
    }

    void oneInstallationAtATimeAndTheOldDispositionsComeBack()
    {
        // Compared with what was found, not with SIG_DFL, as the process may have been started
        // with other dispositions.
        void *const before[] = {dispositionOf(SIGTERM), dispositionOf(SIGINT), dispositionOf(SIGHUP)};
        {
            TerminationSignals first;
            QString error;
            QVERIFY2(first.install(&error), qPrintable(error));
            QVERIFY(dispositionOf(SIGTERM) != before[0]);
            // Destroyed before first, as locals go in reverse order; the restored dispositions
            // checked after the block are therefore seen once both are gone.
            TerminationSignals second;
            QVERIFY(!second.install(&error));
            QVERIFY(!error.isEmpty());
        }
        QCOMPARE(dispositionOf(SIGTERM), before[0]);
        QCOMPARE(dispositionOf(SIGINT), before[1]);
        QCOMPARE(dispositionOf(SIGHUP), before[2]);

        // Once the first is gone, another may install.
        TerminationSignals next;
        QString error;
        QVERIFY2(next.install(&error), qPrintable(error));
    }
};

} // namespace test_host_termination_signals

QTEST_GUILESS_MAIN(test_host_termination_signals::TestHostTerminationSignals)
#include "test_host_termination_signals.moc"
