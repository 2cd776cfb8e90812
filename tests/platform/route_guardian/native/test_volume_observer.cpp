/*
 * Pins down how an observer sorts each volume notification into one of four counters and when it
 * gives up ownership of the mute. A notification is compared with the last known state, so the
 * tests first set a snapshot and, where ownership matters, claim it. The rules are checked on a
 * bare observer, then through a session on a simulated desktop, where flushing delivers the
 * notifications, and last with two threads at work. A spare watch differs in two ways: it has an
 * event for an outside unmute, and it keeps ownership on an unchanged repeat.
 */
#include "native_machine.h"
#include "platform/host/timing/wait_result.h"
#include "platform/route_guardian/native/guardian_event_context.h"
#include "platform/route_guardian/native/native_route_session.h"
#include "platform/route_guardian/native/volume_observer.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace test_volume_observer {

using namespace zolv::platform::host;
using namespace zolv::platform::route_guardian;
using namespace zolv::testing;

namespace {

// The context alone decides whose change it is: the guardian's own id marks it as own, a null id
// as coming from outside.
VolumeNotification notification(bool own, bool muted, float master, std::vector<float> channels)
{
    return VolumeNotification{own ? kGuardianEventContext : QUuid(), VolumeSnapshot{muted, master, std::move(channels)}};
}

// A timeout of 0 only asks for the present state, but a successful wait uses the signal up, so a
// second call returns false. Without an event, as on an observer that is no spare watch, the
// answer is false.
bool signalled(Event *event)
{
    return event && realServices().waitOne(*event, 0) == kWaitObject0;
}

} // namespace

// The observer's counters and mute ownership, notification by notification (the rules written out
// as the expected columns), through a watched session on a simulated desktop, and while the
// guardian's thread reads and writes the flag during a stream of notifications.
class TestVolumeObserver : public QObject
{
    Q_OBJECT

private slots:
    void eachNotification_data()
    {
        QTest::addColumn<bool>("spareWatch");
        QTest::addColumn<bool>("own");
        QTest::addColumn<bool>("muted");
        QTest::addColumn<float>("master");
        QTest::addColumn<QList<float>>("channels");
        // Names the one counter that must go up, or is empty when the notification is counted only
        // in the total.
        QTest::addColumn<QString>("counted");
        QTest::addColumn<bool>("owned");
        QTest::addColumn<bool>("unmuteSignalled");
        // Before each row: muted false, master 0.5, channels {0.5, 0.5}, owned.
        const QList<float> same{0.5f, 0.5f};
        // NaN is unequal to every number, itself included, so a NaN master always reads as a
        // changed level.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("own change") << false << true << true << 0.5f << same << "own" << true << false;
        // The context is looked at before the values: an own notification that changes nothing
        // still counts as own and not as unchanged.
        QTest::newRow("own repeat") << false << true << false << 0.5f << same << "own" << true << false;
        QTest::newRow("outside mute") << false << false << true << 0.5f << same << "mute" << false << false;
        QTest::newRow("outside mute, spare") << true << false << true << 0.5f << same << "mute" << false << false;
        QTest::newRow("outside master") << false << false << false << 0.7f << same << "volume" << true << false;
        QTest::newRow("outside channel") << false << false << false << 0.5f << QList<float>{0.5f, 0.2f} << "volume" << true << false;
        // A different number of channels is a volume change even though the level they share is
        // equal.
        QTest::newRow("outside channel count") << false << false << false << 0.5f << QList<float>{0.5f} << "volume" << true << false;
        QTest::newRow("outside NaN master") << false << false << false << nan << same << "volume" << true << false;
        QTest::newRow("outside volume, spare") << true << false << false << 0.7f << same << "volume" << true << false;
        // An outside notification that changes nothing costs the ownership, whereas a pure volume
        // change does not. On a spare watch, in the next row, the repeat is harmless.
        QTest::newRow("outside repeat") << false << false << false << 0.5f << same << "unchanged" << false << false;
        QTest::newRow("outside repeat, spare") << true << false << false << 0.5f << same << "unchanged" << true << false;
        // 65 channels are too many to compare. The notification raises only the total, and
        // ownership is dropped because nobody can tell what changed.
        QTest::newRow("65 channels") << false << false << false << 0.5f << QList<float>(65, 0.5f) << "" << false << false;
    }
    void eachNotification()
    {
        QFETCH(bool, spareWatch);
        QFETCH(bool, own);
        QFETCH(bool, muted);
        QFETCH(float, master);
        QFETCH(QList<float>, channels);
        QFETCH(QString, counted);
        QFETCH(bool, owned);
        QFETCH(bool, unmuteSignalled);
        VolumeObserver observer(spareWatch);
        // The baseline has to be in place before the notification, since it is what the values are
        // compared with. Ownership is claimed here so that its loss can be seen.
        observer.takeSnapshot(VolumeSnapshot{false, 0.5f, {0.5f, 0.5f}});
        observer.exchangeMuteOwned(true);
        // Only a spare watch has an event to wait on.
        QCOMPARE(observer.unmuteEvent() != nullptr, spareWatch);
        observer.volumeChanged(notification(own, muted, master, {channels.begin(), channels.end()}));
        QCOMPARE(observer.notifications(), 1u);
        // Every counter is compared, also those expected to be 0, so a notification counted twice
        // would show.
        QCOMPARE(observer.ownContextNotifications(), counted == "own" ? 1u : 0u);
        QCOMPARE(observer.externalMuteChanges(), counted == "mute" ? 1u : 0u);
        QCOMPARE(observer.externalVolumeOnly(), counted == "volume" ? 1u : 0u);
        QCOMPARE(observer.externalUnchanged(), counted == "unchanged" ? 1u : 0u);
        QCOMPARE(observer.muteOwned(), owned);
        QCOMPARE(signalled(observer.unmuteEvent()), unmuteSignalled);
        const QJsonObject counters = observer.counters();
        QCOMPARE(counters.value("muteOwned"), QJsonValue(owned));
        QCOMPARE(counters.value("notifications"), QJsonValue(1));
        // QJsonObject returns its keys sorted, so the list is in alphabetical order. It also fixes
        // the exact set of keys.
        QCOMPARE(counters.keys(), (QStringList{"externalMuteChanges", "externalUnchanged", "externalVolumeOnly", "muteOwned",
                                               "notifications", "ownContextNotifications"}));
    }

    // An uncomparable notification leaves the last state as it was: the next one is compared with
    // the state before it.
    void uncomparableNotificationKeepsTheLastState()
    {
        VolumeObserver observer(false);
        observer.takeSnapshot(VolumeSnapshot{false, 0.5f, {0.5f, 0.5f}});
        observer.exchangeMuteOwned(true);
        // Differs from the snapshot in mute and level as well. Had it been stored, the next
        // notification would go from muted to unmuted and count as a mute change instead of
        // unchanged.
        observer.volumeChanged(notification(false, true, 0.9f, std::vector<float>(65, 0.9f)));
        // The first notification already took the ownership away. Claiming it again lets the last
        // check show that the second one drops it by itself.
        observer.exchangeMuteOwned(true);
        observer.volumeChanged(notification(false, false, 0.5f, {0.5f, 0.5f}));
        QCOMPARE(observer.notifications(), 2u);
        QCOMPARE(observer.externalUnchanged(), 1u);
        QCOMPARE(observer.externalMuteChanges(), 0u);
        QVERIFY(!observer.muteOwned());
    }

    // An outside unmute of a watched spare wakes the guardian once; a later outside mute does not.
    void spareUnmuteSignalsOnce()
    {
        VolumeObserver observer(true);
        observer.takeSnapshot(VolumeSnapshot{true, 0.5f, {0.5f, 0.5f}});
        // Muted to unmuted sets the event; the notification after it goes back to muted. Both are
        // outside mute changes, hence the count of 2, but only the unmute signals.
        observer.volumeChanged(notification(false, false, 0.5f, {0.5f, 0.5f}));
        observer.volumeChanged(notification(false, true, 0.5f, {0.5f, 0.5f}));
        QCOMPARE(observer.externalMuteChanges(), 2u);
        QVERIFY(signalled(observer.unmuteEvent()));
        // The wait before this one consumed the signal, and the later mute did not set it again.
        QVERIFY(!signalled(observer.unmuteEvent()));
        VolumeObserver plain(false);
        plain.takeSnapshot(VolumeSnapshot{true, 0.5f, {}});
        // The same unmute on an ordinary watch has no event to set.
        plain.volumeChanged(notification(false, false, 0.5f, {}));
        QVERIFY(!plain.unmuteEvent());
    }

    // The same rules as the simulated desktop delivers its notifications to a watched session.
    void throughAWatchedSession()
    {
        // The spare starts muted so that unmuting it later is a real change, and the speakers get
        // two channels to match the two-channel levels set below.
        NativeMachine machine([](std::vector<SimEndpoint> &endpoints) {
            endpointNamed(endpoints, u"usb-phones").muted = true;
            endpointNamed(endpoints, u"pci-speakers").channelVolumes = {0.5f, 0.5f};
        });
        const std::u16string speakers = renderId(u"pci-speakers");
        NativeRouteSession session(machine.endpoints());
        QVERIFY(session.open(renderIdUtf8(u"pci-speakers"), true, false));
        VolumeObserver &observer = *session.observer();

        QVERIFY(session.setMute(true));
        // The simulated desktop holds notifications until they are flushed, so each step flushes
        // before it reads a counter.
        machine.routes->flushNotifications();
        QCOMPARE(observer.ownContextNotifications(), 1u);
        QVERIFY(observer.muteOwned());
        // The mute stays true and only the levels move, so this counts as volume only and the
        // ownership survives.
        machine.audio->setEndpointLevels(speakers, VolumeSnapshot{true, 0.3f, {0.3f, 0.3f}});
        machine.routes->flushNotifications();
        QCOMPARE(observer.externalVolumeOnly(), 1u);
        QVERIFY(observer.muteOwned());
        // Exactly the same state once more: nothing differs from the last notification, so it is
        // unchanged and the ownership goes.
        machine.audio->setEndpointLevels(speakers, VolumeSnapshot{true, 0.3f, {0.3f, 0.3f}});
        machine.routes->flushNotifications();
        QCOMPARE(observer.externalUnchanged(), 1u);
        QVERIFY(!observer.muteOwned());
        // Allowed without ownership, since only muting needs it. It also makes the last state
        // unmuted, so that the outside mute on the next line is a change.
        QVERIFY(session.setMute(false));
        machine.audio->setEndpointMute(speakers, true, {});
        machine.routes->flushNotifications();
        QCOMPARE(observer.externalMuteChanges(), 1u);
        QVERIFY(!observer.muteOwned());
        machine.audio->setEndpointLevels(speakers, VolumeSnapshot{true, 0.3f, std::vector<float>(65, 0.3f)});
        machine.routes->flushNotifications();
        // Six notifications, five of them sorted: two own, one volume, one unchanged and one mute.
        // The one with 65 channels appears only in the total.
        QCOMPARE(observer.notifications(), 6u);
        QCOMPARE(observer.externalMuteChanges() + observer.externalVolumeOnly() + observer.externalUnchanged()
                     + observer.ownContextNotifications(),
                 5u);
        const QJsonObject callback = session.diagnostics().value("callback").toObject();
        QCOMPARE(callback.value("notifications"), QJsonValue(6));
        QCOMPARE(callback.value("ownContextNotifications"), QJsonValue(2));

        // The first session is still open on the speakers. The two observers count separately, so
        // this one starts from zero and ends at 1.
        NativeRouteSession spare(machine.endpoints());
        QVERIFY(spare.open(renderIdUtf8(u"usb-phones"), true, true));
        machine.audio->setEndpointMute(renderId(u"usb-phones"), false, {});
        machine.routes->flushNotifications();
        QVERIFY(signalled(spare.observer()->unmuteEvent()));
        QVERIFY(!signalled(spare.observer()->unmuteEvent()));
        QCOMPARE(spare.observer()->externalMuteChanges(), 1u);
    }

    // The guardian's thread exchanges and reads the flag while notifications arrive on another.
    void notificationsWhileTheGuardianReads()
    {
        VolumeObserver observer(false);
        observer.takeSnapshot(VolumeSnapshot{false, 0.5f, {0.5f, 0.5f}});
        constexpr int kNotifications = 20000;
        std::thread notifier([&] {
            // Every third notification is own, the mute flips each time and the master runs
            // through five levels. The two channels keep each one comparable, so each must land in
            // one of the four counters.
            for (int i = 0; i < kNotifications; ++i)
                observer.volumeChanged(notification(i % 3 == 0, i % 2 == 0, 0.5f + float(i % 5) * 0.1f, {0.5f, 0.5f}));
        });
        // Keeps writing the flag and reading the counters until the last notification has been
        // counted, so both threads touch the observer at the same time.
        while (observer.notifications() < std::uint32_t(kNotifications)) {
            observer.exchangeMuteOwned(true);
            observer.counters();
        }
        // The total may reach 20000 before the last call has finished sorting its notification, so
        // the sums are compared only after the join.
        notifier.join();
        QCOMPARE(observer.notifications(), std::uint32_t(kNotifications));
        QCOMPARE(observer.ownContextNotifications() + observer.externalMuteChanges() + observer.externalVolumeOnly()
                     + observer.externalUnchanged(),
                 std::uint32_t(kNotifications));
        // Own are i = 0, 3, ..., 19998, rounded up from a third: (20000 + 2) / 3 = 6667.
        QCOMPARE(observer.ownContextNotifications(), std::uint32_t((kNotifications + 2) / 3));
    }
};

} // namespace test_volume_observer

QTEST_GUILESS_MAIN(test_volume_observer::TestVolumeObserver)
#include "test_volume_observer.moc"
