// The application capture map over a narrow double of the Runtime: start refusals with their texts,
// the admission pass (only a healthy capture of the started instance, in an unchanged session, is
// attached and admitted; a stale one is retired into a lease slot with its text), make-before-break
// switching, and the refusal memory of a capture the platform stopped.

#include "tests/apps/engine/external_sources/application_capture_world.h"
#include "apps/engine/device_work/audio_session_lease.h"
#include "apps/engine/external_sources/application_capture_host.h"
#include "apps/engine/external_sources/application_capture_map.h"
#include "core/audio/engine/external/external_music.h"
#include "core/session/common/string_hash.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace test_application_capture_map {

using namespace zolv::engine;
using namespace zolv::platform;
using namespace zolv::platform::host;
using namespace zolv::engine::testing;

namespace {

// Each test builds its own CaptureWorld, sets the public fields of its FakeHost to create a
// situation, and drives the capture map through it. A start only creates a pending capture; a
// later admission pass either attaches it to the host and opens its ring, or retires it into a
// lease slot with a message. passUntilSettled() runs those passes on the virtual clock. The tests
// then read the outcome on both sides: the map's captures, pending entries and messages, and the
// host's attachments and leases.
constexpr int kLargestCaptures = 64;
// Indexes 0 to 64 give pids 1000 to 1064, clear of the player's 100 and 400 and of the second
// instance at 1999.
constexpr std::uint32_t kFirstApplicationPid = 1000;
constexpr std::uint32_t kSecondInstancePid = 1999; // another instance of the first application

QString applicationSource(int index)
{
    return QStringLiteral("source-app%1").arg(index);
}

// QString::arg replaces both %1 marks with the same index, so index 7 gives /opt/app7/app7.
std::u16string applicationImage(int index)
{
    return QStringLiteral("/opt/app%1/app%1").arg(index).toStdU16String();
}

// 65 applications, each a session source of its own in one channel; the first runs twice.
SimPlatformDescription manyApplications(QJsonObject &document)
{
    SimPlatformDescription description = machine();
    QJsonArray sources;
    QJsonArray sourceIds;
    // The bound is inclusive on purpose: indexes 0 to 64 make 65 applications, one more than may
    // be captured.
    for (int index = 0; index <= kLargestCaptures; ++index) {
        const std::u16string image = applicationImage(index);
        // The process name is the part after the last slash, app7 for /opt/app7/app7. The final
        // number differs for each process, so no two of them look like the same instance.
        description.processes.push_back({kFirstApplicationPid + std::uint32_t(index), 4,
                                         image.substr(image.rfind(u'/') + 1), image, std::uint64_t(10000 + index)});
        sources.append(QJsonObject{{"id", applicationSource(index)}, {"kind", "application"},
                                   {"identity", QString::fromStdU16String(image)}});
        sourceIds.append(applicationSource(index));
    }
    description.processes.push_back({kSecondInstancePid, 4, u"app0", applicationImage(0), 20000});
    // Replaces whatever the caller passed in. All the ids go into one channel because a source
    // outside every channel is refused at its start, which would hide the limit under test.
    document = {{"sources", sources}, {"channels", QJsonArray{QJsonObject{{"id", "channel-apps"}, {"sourceIds", sourceIds}}}}};
    return description;
}

// The source parked in the lease slot, if any.
ExternalMusic *parked(const FakeHost &host, std::size_t lease = 0)
{
    // A lease that was never handed out and an empty slot both give null, so a comparison with the
    // expected capture fails instead of reading past the vector. Only slot 0 of the lease is
    // looked at.
    if (lease >= host.leases.size() || !host.leases[lease]->retiredSources[0])
        return nullptr;
    return host.leases[lease]->retiredSources[0]->capture();
}

} // namespace

} // namespace test_application_capture_map

// Lets the std::function travel through a test data column. The macro specialises a Qt template
// and so has to stand at global scope, which is why the test namespace closes above and opens
// again below.
Q_DECLARE_METATYPE(std::function<void(zolv::engine::testing::FakeHost &)>)

namespace test_application_capture_map {

class TestApplicationCaptureMap : public QObject
{
    Q_OBJECT

private slots:
    void refusesStarts_data();
    void refusesStarts();
    void admitsTheStartedHealthyInstance();
    void retiresStaleCaptures_data();
    void retiresStaleCaptures();
    void switchesMakeBeforeBreak();
    void remembersAPlatformRefusal();
    void refreshFollowsTheSelection_data();
    void refreshFollowsTheSelection();
    void recordsAnEndedCaptureOnce();
    void holdsAtMostSixtyFourCaptures_data();
    void holdsAtMostSixtyFourCaptures();
};

void TestApplicationCaptureMap::refusesStarts_data()
{
    QTest::addColumn<std::function<void(FakeHost &)>>("change");
    QTest::addColumn<quint32>("pid");
    QTest::addColumn<QString>("instance");
    QTest::addColumn<QString>("text");
    const auto none = [](FakeHost &) {};
    // The lambda is wrapped explicitly because the type of a value streamed into a row has to
    // match its column exactly; a bare lambda is not a std::function.
    QTest::newRow("no channel") << std::function<void(FakeHost &)>([](FakeHost &h) { h.document.insert("channels", QJsonArray{}); })
                                << kPlayerPid << QString() << "此应用尚未加入输入通道；请先添加到卡片，未接管原声播放";
    QTest::newRow("audio stopped") << std::function<void(FakeHost &)>([](FakeHost &h) { h.started = false; })
                                   << kPlayerPid << QString() << "请先启动设备并解除紧急静音，再明确启动应用音源";
    QTest::newRow("emergency") << std::function<void(FakeHost &)>([](FakeHost &h) { h.emergency = true; })
                               << kPlayerPid << QString() << "请先启动设备并解除紧急静音，再明确启动应用音源";
    // Nothing changes on the host in this row and the next; the arguments alone are wrong. Here
    // pid 200 does not run the program that the source declares.
    QTest::newRow("other application") << std::function<void(FakeHost &)>(none) << 200u << QString()
                                       << "应用身份与当前进程不符；未采集或回退其他程序";
    // The pid is right, but the instance is one above the 3e8 that the admission test passes for
    // the same process, as when a pid has been reused.
    QTest::newRow("instance changed") << std::function<void(FakeHost &)>(none) << kPlayerPid << "3e9"
                                      << "应用实例已变化，请刷新音源列表";
    QTest::newRow("no device work") << std::function<void(FakeHost &)>([](FakeHost &h) { h.deviceWork = false; })
                                    << kPlayerPid << QString() << "音源回收线程尚未准备";
}

void TestApplicationCaptureMap::refusesStarts()
{
    QFETCH(std::function<void(FakeHost &)>, change);
    QFETCH(quint32, pid);
    QFETCH(QString, instance);
    QFETCH(QString, text);
    CaptureWorld world;
    change(world.host);
    QString error;
    QVERIFY(!world.captures.startApplicationCapture(kSource, pid, error, instance));
    QCOMPARE(error, text);
    // A refused start leaves no trace: neither a capture nor a pending entry that a later pass
    // could pick up.
    QVERIFY(world.captures.captures().empty());
    QVERIFY(world.captures.pending().empty());
}

void TestApplicationCaptureMap::admitsTheStartedHealthyInstance()
{
    CaptureWorld world;
    QString error;
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error, QStringLiteral("3e8")), qPrintable(error));
    ExternalMusic *music = world.captures.capture(kSource);
    QVERIFY(music);
    QVERIFY(world.captures.pending().count(kSource));
    // The ring stays closed until admission, so a capture that may still be dropped accepts no
    // audio.
    QVERIFY(!music->ring()->accepting.load());

    // Not attachable yet (a lifecycle step holds the audio side): the capture keeps waiting.
    world.host.attachable = false;
    // Returns once the capture has left the starting state and one more pass has run. That last
    // pass would have admitted it, so an empty attachCalls shows that the host held it back.
    passUntilSettled(world);
    QVERIFY(world.host.attachCalls.empty());
    QVERIFY(world.captures.pending().count(kSource));

    world.host.attachable = true;
    // One pass is enough now, since the capture finished starting while it waited.
    world.captures.resumePendingApplicationCaptures();
    QCOMPARE(world.host.attachedSources.size(), std::size_t(1));
    QCOMPARE(world.host.attachedSources.at(kKey), music);
    QVERIFY(music->ring()->accepting.load());
    QVERIFY(world.captures.pending().empty());
    QVERIFY(world.captures.messages().isEmpty());

    // Starting the same instance again changes nothing.
    QVERIFY(world.captures.startApplicationCapture(kSource, kPlayerPid, error));
    // The same pointer proves that the running capture was kept and not replaced by an equal one.
    // No instance was named this time, so the pid alone identified it.
    QCOMPARE(world.captures.capture(kSource), music);
    QVERIFY(world.captures.pending().empty());

    // Detached by an acknowledged command, then parked in a lease slot.
    QVERIFY2(world.captures.retireApplicationCapture(kSource, error), qPrintable(error));
    QVERIFY(world.host.attachedSources.empty());
    // The parked entry still returns the same object, so its ring can be read on the next line
    // although the map no longer lists the capture.
    QCOMPARE(parked(world.host), music);
    QVERIFY(!music->ring()->accepting.load());
    QVERIFY(world.captures.captures().empty());
}

void TestApplicationCaptureMap::retiresStaleCaptures_data()
{
    QTest::addColumn<std::function<void(FakeHost &)>>("change");
    QTest::addColumn<QString>("text");
    const QString stale = QStringLiteral("应用准备期间控制权限或音源声明已变化，未接入音频图");
    // Only a name is added; id and identity stay equal, yet the capture counts as stale because
    // the source's declaration differs from the one it was started under. JSON values are copies,
    // so the edited source has to be put back into the array and the array into the document.
    QTest::newRow("source edited") << std::function<void(FakeHost &)>([](FakeHost &h) {
        QJsonArray sources = h.document.value("sources").toArray();
        QJsonObject source = sources[0].toObject();
        source.insert("name", "renamed");
        sources[0] = source;
        h.document.insert("sources", sources);
    }) << stale;
    QTest::newRow("other client") << std::function<void(FakeHost &)>([](FakeHost &h) { ++h.owner; }) << stale;
    QTest::newRow("audio stopped since") << std::function<void(FakeHost &)>([](FakeHost &h) { ++h.stops; }) << stale;
    QTest::newRow("output held") << std::function<void(FakeHost &)>([](FakeHost &h) { h.held = true; }) << stale;
    // The engine is compared by address only, so the address of another member serves as a
    // different engine.
    QTest::newRow("other engine") << std::function<void(FakeHost &)>([](FakeHost &h) { h.engine = &h.stops; }) << stale;
    QTest::newRow("left its channel") << std::function<void(FakeHost &)>([](FakeHost &h) {
        h.document.insert("channels", QJsonArray{});
    }) << stale;
    // The source still declares the player, but the selection now names another program, so the
    // started capture no longer matches it.
    QTest::newRow("selection changed") << std::function<void(FakeHost &)>([](FakeHost &h) {
        h.selections.insert(kSource, "/opt/other/other");
    }) << stale;
}

void TestApplicationCaptureMap::retiresStaleCaptures()
{
    QFETCH(std::function<void(FakeHost &)>, change);
    QFETCH(QString, text);
    CaptureWorld world;
    QString error;
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    // Fetched before the change, because the retirement takes the capture out of the map and the
    // pointer is needed to recognise it in the lease slot.
    ExternalMusic *music = world.captures.capture(kSource);
    // The change falls between the start, which saw a valid session, and the first admission pass,
    // which has to notice the difference.
    change(world.host);
    passUntilSettled(world);

    // FakeHost records detachments here too, with a null source, so an empty list means the
    // capture was never attached and needed no detaching.
    QVERIFY(world.host.attachCalls.empty());
    QVERIFY(world.captures.captures().empty());
    QVERIFY(world.captures.pending().empty());
    QCOMPARE(parked(world.host), music);
    QCOMPARE(world.captures.messages().value(kSource).toString(), text);
}

void TestApplicationCaptureMap::switchesMakeBeforeBreak()
{
    CaptureWorld world;
    QString error;
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    passUntilSettled(world);
    ExternalMusic *first = world.captures.capture(kSource);
    QVERIFY(first->ring()->accepting.load());

    // A retirement that cannot get a lease keeps the old capture and drops the new one.
    world.host.leaseRefusal = QStringLiteral("回收租约不可用");
    // Pid 400 runs the same program as pid 100, so the identity check passes and the start gets as
    // far as retiring the first capture, where the lease is refused.
    QVERIFY(!world.captures.startApplicationCapture(kSource, kSecondPlayerPid, error));
    QCOMPARE(error, world.host.leaseRefusal);
    QCOMPARE(world.captures.capture(kSource), first);
    QVERIFY(world.host.leases.empty());

    world.host.leaseRefusal.clear();
    QVERIFY2(world.captures.startApplicationCapture(kSource, kSecondPlayerPid, error), qPrintable(error));
    ExternalMusic *second = world.captures.capture(kSource);
    QVERIFY(second != first);
    QCOMPARE(second->processPid(), kSecondPlayerPid);
    // The refused attempt handed out no lease, so lease 0 belongs to this switch and holds the
    // first capture.
    QCOMPARE(parked(world.host), first);
    QVERIFY(world.host.attachedSources.empty()); // the old one detached; the new one waits for admission
    passUntilSettled(world);
    // The key is derived from the source id, not from the process, so the second instance takes
    // the very place that the first one left.
    QCOMPARE(world.host.attachedSources.at(kKey), second);
    QVERIFY(second->ring()->accepting.load());
}

void TestApplicationCaptureMap::remembersAPlatformRefusal()
{
    CaptureWorld world;
    SimLoopbackScript denied;
    denied.activationResult = E_ACCESSDENIED;
    world.graph.setScript(denied);
    QString error;
    // The start itself succeeds: the denial comes from activating the capture, which happens
    // afterwards, and shows only in the capture's state.
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    passUntilSettled(world);
    QVERIFY(world.captures.captures().empty());
    // The refusal is remembered for the selected application and its text wins over the pass's own.
    QCOMPARE(world.captures.messages().value(kSource).toString(),
             QStringLiteral("应用采集已由系统停止或拒绝；请确认权限后重新明确选择，未自动重启"));
    QVERIFY(world.captures.refusedIdentities().contains(kPlayer));

    // No automatic restart of a refused application, even when the listing shows it again.
    world.graph.setScript(SimLoopbackScript());
    world.host.listing = {{"processSupported", true},
                          {"processes", QJsonArray{QJsonObject{{"pid", double(kPlayerPid)},
                                                               {"identity", kPlayer},
                                                               {"instanceId", "3e8"},
                                                               {"supported", true}}}}};
    world.captures.refreshProcessTreeCapture(kSource);
    QVERIFY(world.captures.captures().empty());

    // An explicit start by the user lifts the refusal.
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    QVERIFY(!world.captures.refusedIdentities().contains(kPlayer));

    // A source without a selection never records a refusal.
    QVERIFY(world.captures.retireApplicationCapture(kSource, error));
    // With the selection emptied there is no chosen identity to remember a refusal under. The
    // source's declaration still names the player, so the start is accepted.
    world.host.selections = QJsonObject();
    world.graph.setScript(denied);
    world.host.document = playerDocument();
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    // Waits on the clock alone and runs no admission pass. A pass would retire the failed capture
    // and remove the record that the condition reads.
    QVERIFY(waitOnWorld(world, [&] {
        return world.captures.capture(kSource)->status().value("captureState").toString() == QLatin1String("error");
    }));
    QVERIFY(world.captures.capture(kSource)->status().value("captureNeedsUserAction").toBool());
    QVERIFY(world.captures.retireApplicationCapture(kSource, error));
    QVERIFY(world.captures.refusedIdentities().isEmpty());
}

namespace {

QJsonObject listed(std::uint32_t pid, const QString &instance)
{
    // The pid is cast to double because an unsigned 32-bit value converts to several QJsonValue
    // types equally well and would be ambiguous.
    return {{"pid", double(pid)}, {"identity", kPlayer}, {"instanceId", instance}, {"supported", true}};
}

QJsonObject listing(const QJsonArray &processes)
{
    return {{"processSupported", true}, {"processes", processes}};
}

} // namespace

void TestApplicationCaptureMap::refreshFollowsTheSelection_data()
{
    // A startedPid of 0 stands for no capture at all. Only the row with one usable instance
    // expects a start; the others expect the map to stay empty.
    QTest::addColumn<QJsonObject>("sourceListing");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<quint32>("startedPid");
    QTest::addColumn<QString>("message");
    QTest::newRow("offline") << listing({}) << false << 0u << "所配置应用当前离线，未改用同名程序或其他进程";
    QTest::newRow("two instances") << listing({listed(kPlayerPid, "3e8"), listed(kSecondPlayerPid, "fa0")}) << false
                                   << 0u << "同一路径有多个应用实例，无法确定恢复目标，请明确选择实例";
    QTest::newRow("one instance") << listing({listed(kSecondPlayerPid, "fa0")}) << false << kSecondPlayerPid << QString();
    // The listing names instance fa1, which is 4001, while machine() gives pid 400 the value 4000,
    // or fa0. The listing is therefore out of date and the start is refused.
    QTest::newRow("listed instance gone") << listing({listed(kSecondPlayerPid, "fa1")}) << false << 0u
                                          << "应用实例已变化，请刷新音源列表";
    // The same listing that starts a capture two rows above; only the remembered refusal differs,
    // and it suppresses the start without a message.
    QTest::newRow("refused identity") << listing({listed(kSecondPlayerPid, "fa0")}) << true << 0u << QString();
}

void TestApplicationCaptureMap::refreshFollowsTheSelection()
{
    QFETCH(QJsonObject, sourceListing);
    QFETCH(bool, refused);
    QFETCH(quint32, startedPid);
    QFETCH(QString, message);
    CaptureWorld world;
    world.host.listing = sourceListing;
    if (refused)
        world.captures.refusedIdentities().insert(kPlayer);
    world.captures.refreshProcessTreeCaptures();
    ExternalMusic *music = world.captures.capture(kSource);
    // No capture reads as pid 0, so one comparison covers both the rows that start something and
    // those that do not.
    QCOMPARE(music ? music->processPid() : 0u, startedPid);
    QCOMPARE(world.captures.messages().value(kSource).toString(), message);

    // Out of every channel, a capture is retired and its message cleared.
    world.host.document.insert("channels", QJsonArray{});
    world.captures.refreshProcessTreeCapture(kSource);
    QVERIFY(world.captures.captures().empty());
    QVERIFY(!world.captures.messages().contains(kSource));
}

// At most 64 application captures run: one more source is refused with its text and changes
// nothing, while a source that already has one of the 64 may switch to another instance.
void TestApplicationCaptureMap::holdsAtMostSixtyFourCaptures_data()
{
    QTest::addColumn<int>("running");
    QTest::addColumn<int>("source");
    QTest::addColumn<quint32>("pid");
    QTest::addColumn<QString>("text");
    // Columns are the number of captures started beforehand, the index of the source to start next
    // and its pid. Here 63 run and index 63 with pid 1063 becomes the 64th, the last one allowed.
    QTest::newRow("64th") << kLargestCaptures - 1 << kLargestCaptures - 1 << kFirstApplicationPid + kLargestCaptures - 1
                          << QString();
    QTest::newRow("65th") << kLargestCaptures << kLargestCaptures << kFirstApplicationPid + kLargestCaptures
                          << QStringLiteral("应用音源数量超限");
    // Source 0 already holds one of the 64, so moving it from pid 1000 to its second instance at
    // 1999 must pass even at the limit.
    QTest::newRow("switch of one of 64") << kLargestCaptures << 0 << kSecondInstancePid << QString();
}

void TestApplicationCaptureMap::holdsAtMostSixtyFourCaptures()
{
    QFETCH(int, running);
    QFETCH(int, source);
    QFETCH(quint32, pid);
    QFETCH(QString, text);
    QJsonObject document;
    // Building the world's machine also fills the document, so the host can be given it only after
    // this line.
    CaptureWorld world(manyApplications(document));
    world.host.document = document;
    QString error;
    // No admission pass runs in this test, so the captures counted against the limit are still
    // pending ones.
    for (int index = 0; index < running; ++index)
        QVERIFY2(world.captures.startApplicationCapture(applicationSource(index), kFirstApplicationPid + std::uint32_t(index),
                                                        error, QString()),
                 qPrintable(error));
    QCOMPARE(int(world.captures.captures().size()), running);

    // Null in the first two rows, where the source has no capture yet; in the switch row it is the
    // capture of the first instance.
    const ExternalMusic *before = world.captures.capture(applicationSource(source));
    const bool started = world.captures.startApplicationCapture(applicationSource(source), pid, error, QString());
    QCOMPARE(started, text.isEmpty());
    if (!started) {
        QCOMPARE(error, text);
        QCOMPARE(int(world.captures.captures().size()), running);
        QVERIFY(!world.captures.capture(applicationSource(source)));
        return;
    }
    const ExternalMusic *after = world.captures.capture(applicationSource(source));
    QVERIFY(after && after != before);
    QCOMPARE(after->processPid(), pid);
    // The 64th start gives max(63, 64) = 64 and the switch gives max(64, 1) = 64: a new source
    // adds one capture, a switch adds none.
    QCOMPARE(int(world.captures.captures().size()), std::max(running, source + 1));
}

void TestApplicationCaptureMap::recordsAnEndedCaptureOnce()
{
    CaptureWorld world;
    QString error;
    QVERIFY2(world.captures.startApplicationCapture(kSource, kPlayerPid, error), qPrintable(error));
    ExternalMusic *music = world.captures.capture(kSource);
    // Not admitted yet: nothing to recover.
    QVERIFY(!world.captures.recordProcessTreeIdentity(kSource, *music));
    QVERIFY(world.captures.fastRecoverIdentities().empty());
    passUntilSettled(world);
    QVERIFY(world.captures.recordProcessTreeIdentity(kSource, *music));
    QCOMPARE(world.captures.fastRecoverIdentities().at(kSource), kPlayer);
    // Emptied so that a second recording of the same capture would show up; the map must remember
    // by itself that this one was already recorded.
    world.captures.fastRecoverIdentities().clear();
    QVERIFY(!world.captures.recordProcessTreeIdentity(kSource, *music));
    QVERIFY(world.captures.fastRecoverIdentities().empty());
}

} // namespace test_application_capture_map

// Runs the tests on a core application without a GUI. The moc file is included below because the
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(test_application_capture_map::TestApplicationCaptureMap)
#include "test_application_capture_map.moc"
