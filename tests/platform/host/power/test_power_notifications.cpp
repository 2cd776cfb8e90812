// The power sources: logind's sleep announcements over a private message bus with a stand-in for
// logind (the delay inhibitor is held while awake, kept through the suspend handler and let go after
// it), and the simulated source's failing registration and injected announcements.

#include "fixtures/test_services.h"
#include "platform/host/power/logind_power_notifications.h"
#include "platform/host/power/sim_power_notifications.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace test_power_notifications {

using namespace zolv::platform::host;

namespace {

// logind's manager as far as the power source uses it: Inhibit hands out the write end of a pipe
// whose read end the stand-in keeps, so that it sees when every copy is closed.
class LogindStandIn : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    ~LogindStandIn() override
    {
        // Only the read ends are left to close; Inhibit closes its own copy of each write end
        // before it returns.
        for (int fd : readEnds)
            ::close(fd);
    }
    // True while some inhibitor handed out is still open somewhere.
    bool inhibitorOpen() const
    {
        // With a zero timeout, poll returns 0 for a pipe that has no data and still has a writer.
        // Once the last copy of the write end is closed it reports a hang-up and returns 1, so
        // that pipe no longer counts as held.
        for (int fd : readEnds) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 0) == 0)
                return true;
        }
        return false;
    }
    int inhibits = 0;
    QStringList modes;
    std::vector<int> readEnds;

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &, const QString &, const QString &mode)
    {
        // Calls are counted before the pipe is made, so a call that fails to get one still shows
        // in inhibits and modes.
        ++inhibits;
        modes.append(what + QLatin1Char('/') + mode);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        readEnds.push_back(ends[0]);
        // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the original has to be
        // closed here. Left open, it would keep the pipe's writer alive in this process and
        // inhibitorOpen() would stay true for good.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        return handed;
    }

signals:
    void PrepareForSleep(bool start);
};

} // namespace

class TestPowerNotifications : public QObject
{
    Q_OBJECT

private:
    // One private bus serves the D-Bus tests in turn, so each of them gives up its service name
    // and connections before it ends.
    QProcess m_bus;
    QString m_address;

private slots:
    void initTestCase()
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        if (daemon.isEmpty())
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("dbus-daemon is not installed"));
        // Without forking, m_bus is the daemon itself and terminate() reaches it. The address is
        // printed to descriptor 1, the standard output, from which it is read below.
        m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(m_bus.waitForStarted());
        // Waits for a complete line, as a partly read address would make the later connections
        // fail.
        QTRY_VERIFY(m_bus.canReadLine());
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        QVERIFY(!m_address.isEmpty());
    }
    void cleanupTestCase()
    {
        m_bus.terminate();
        m_bus.waitForFinished();
    }

    void logindAnnouncementsAndTheDelayInhibitor()
    {
        QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("logind-stand-in"));
        LogindStandIn logind;
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));

        {
            // The inner block destroys the power source, and with it its use of the connection,
            // before that connection is dropped by name.
            LogindPowerNotifications power(QDBusConnection::connectToBus(m_address, QStringLiteral("engine")));
            QList<bool> announced;
            QList<bool> heldDuringSuspend;
            quint32 code = 0;
            QVERIFY(power.registerHandler(
                [&](bool suspend) {
                    announced.append(suspend);
                    // The state is sampled inside the handler, since the inhibitor is let go soon
                    // after the handler returns and a later look would miss it.
                    if (suspend)
                        heldDuringSuspend.append(logind.inhibitorOpen());
                },
                code));
            QTRY_VERIFY(power.holdsInhibitor());
            QCOMPARE(logind.inhibits, 1);
            QCOMPARE(logind.modes, QStringList{QStringLiteral("sleep/delay")});
            QVERIFY(logind.inhibitorOpen());

            emit logind.PrepareForSleep(true);
            QTRY_COMPARE(announced, QList<bool>{true});
            QCOMPARE(heldDuringSuspend, QList<bool>{true});
            // With no deferral the inhibitor goes once the handler is done, which is what lets
            // logind proceed with the sleep.
            QTRY_VERIFY(!logind.inhibitorOpen());

            // logind announces one wake; a second (a duplicate) reaches the handler as well.
            emit logind.PrepareForSleep(false);
            QTRY_COMPARE(announced, (QList<bool>{true, false}));
            QTRY_VERIFY(power.holdsInhibitor());
            // One inhibitor was taken at registration and a second after the wake, because the
            // first was given up for the sleep.
            QCOMPARE(logind.inhibits, 2);
            QVERIFY(logind.inhibitorOpen());
            emit logind.PrepareForSleep(false);
            QTRY_COMPARE(announced, (QList<bool>{true, false, false}));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("engine"));
        service.unregisterService(QStringLiteral("org.freedesktop.login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("logind-stand-in"));
    }

    // A handler that defers the suspend keeps the inhibitor past its return, until it releases the
    // suspend or the defer limit has passed.
    void aDeferredSuspendHoldsTheInhibitor()
    {
        QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("logind-deferred"));
        LogindStandIn logind;
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(service.registerService(QStringLiteral("org.freedesktop.login1")));
        {
            LogindPowerNotifications power(QDBusConnection::connectToBus(m_address, QStringLiteral("engine-deferred")));
            int suspends = 0;
            quint32 code = 0;
            QVERIFY(power.registerHandler(
                [&](bool suspend) {
                    // Each suspend is deferred, so what ends the hold differs between the two
                    // rounds: a call to releaseSuspend() in the first, the limit in the second.
                    if (suspend) {
                        ++suspends;
                        power.deferSuspend();
                    }
                },
                code));
            QTRY_VERIFY(power.holdsInhibitor());
            // Outside a suspend's handling a deferral asks for nothing.
            power.deferSuspend();
            power.releaseSuspend();
            QVERIFY(power.holdsInhibitor());

            emit logind.PrepareForSleep(true);
            QTRY_COMPARE(suspends, 1);
            // Gives the event loop time in which a wrongly early release would show.
            QTest::qWait(100);
            QVERIFY(power.holdsInhibitor());
            QVERIFY(logind.inhibitorOpen());
            power.releaseSuspend();
            QTRY_VERIFY(!logind.inhibitorOpen());

            // Never released: the limit lets the sleep go on.
            emit logind.PrepareForSleep(false);
            QTRY_VERIFY(power.holdsInhibitor());
            // The limit is set before the second sleep is announced, so it applies to a deferral
            // that nothing in this test releases.
            power.setDeferLimit(50);
            emit logind.PrepareForSleep(true);
            QTRY_COMPARE(suspends, 2);
            QTRY_VERIFY(!logind.inhibitorOpen());
            QVERIFY(!power.holdsInhibitor());
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("engine-deferred"));
        // The other D-Bus test claims the same well-known name on this bus, so it has to be free
        // again.
        service.unregisterService(QStringLiteral("org.freedesktop.login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("logind-deferred"));
    }

    void aBusThatIsNotThereIsRefusedWithItsError()
    {
        // connectToBus reports no failure itself; it returns an unconnected connection, and
        // registerHandler has to turn that into false and a nonzero code.
        LogindPowerNotifications power(
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/zolv-bus"), QStringLiteral("nowhere")));
        quint32 code = 0;
        QVERIFY(!power.registerHandler([](bool) {}, code));
        QVERIFY(code != 0);
        QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
    }

    void theSimulatedSource()
    {
        SimPowerNotifications power;
        // Without a registered handler an announcement returns false.
        QVERIFY(!power.announceSuspend());
        power.failRegistration(0x5aa);
        quint32 code = 0;
        QList<bool> announced;
        QVERIFY(!power.registerHandler([&](bool suspend) { announced.append(suspend); }, code));
        QCOMPARE(code, 0x5aau);
        // A refused registration leaves no handler behind, so announcing still fails. Setting the
        // failure code to 0 lets the next registration through.
        QVERIFY(!power.announceSuspend());
        power.failRegistration(0);
        QVERIFY(power.registerHandler([&](bool suspend) { announced.append(suspend); }, code));
        QVERIFY(power.announceSuspend());
        QVERIFY(power.announceResume());
        QVERIFY(power.announceResume());
        QCOMPARE(announced, (QList<bool>{true, false, false}));
        // A deferral counts only inside a suspend's handling, and holds until released.
        power.deferSuspend();
        QVERIFY(!power.suspendHeld());
        // Registering again replaces the outcome of the next announcement: the earlier handler
        // never defers, so a held suspend shows that this one ran.
        QVERIFY(power.registerHandler([&](bool suspend) { if (suspend) power.deferSuspend(); }, code));
        QVERIFY(power.announceSuspend());
        QVERIFY(power.suspendHeld());
        power.releaseSuspend();
        QVERIFY(!power.suspendHeld());
    }
};

} // namespace test_power_notifications

// The guiless main supplies a QCoreApplication, whose event loop delivers the bus traffic that the
// QTRY checks wait for.
QTEST_GUILESS_MAIN(test_power_notifications::TestPowerNotifications)
#include "test_power_notifications.moc"
