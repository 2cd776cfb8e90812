// The external source listing over a simulated machine (which processes are listed, with which
// facts and reasons), the lookup of a configured application's one instance, and the process probe
// against players of a simulated render graph.

#include "apps/engine/external_sources/external_process_probe.h"
#include "apps/engine/external_sources/external_source_listing.h"
#include "core/audio/engine/external/source_descriptor.h"
#include "platform/host/audio/sim_platform/sim_platform_facts.h"
#include "platform/host/audio/sim_routing/sim_render_graph.h"
#include "platform/host/timing/virtual_services.h"
#include "tests/fixtures/application_machine.h"
#include "tests/fixtures/installed_host_system.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace test_external_source_listing {

using namespace zolv::engine;
using namespace zolv::platform::host;
using zolv::testing::kSpeakers;

namespace {

// Players in every state of the listing: playing, paused, without session, unreadable, and a
// program that is none of these.
SimPlatformDescription listingMachine()
{
    SimPlatformDescription description;
    // Process 51 is the current one and a child of 50. It has an entry in the process table like
    // the others, so its absence from the listing shows that the engine leaves itself out.
    description.currentPid = 51;
    // The fifth value of a row comes back from the listing as the instance id in lower-case
    // hexadecimal: 1100 becomes "44c" and 1200 becomes "4b0". The trailing false on 130 makes that
    // process the unreadable one, expected without identity and instance id.
    description.processes = {
        {50, 4, u"Zolv", u"/opt/zolv/Zolv", 50},
        {51, 50, u"ZolvEngine", u"/opt/zolv/ZolvEngine", 51},
        {100, 4, u"melodybox", u"/opt/mb/melodybox", 0xabc0},
        {110, 4, u"wavecat", u"/opt/wc/wavecat", 1100},
        {120, 4, u"songbird", u"/opt/sb/songbird", 1200},
        {130, 4, u"skymusic", u"/opt/sky/skymusic", 1300, false},
        {200, 4, u"other", u"/opt/other/other", 2000},
    };
    SimEndpoint speakers;
    speakers.id = kSpeakers;
    speakers.friendlyName = QStringLiteral("Speakers");
    // Only 100 and 110 have a session, and the second value tells them apart: 1 is expected as
    // playing, 0 as paused. 120 and 130 have none, which gives the "no session" case its data.
    speakers.facts.sessions = {{100, 1, false, u"mb", 0}, {110, 0, false, u"wc", 0}};
    description.endpoints = {speakers};
    return description;
}

// Returns the first entry with this pid, or an empty object when there is none. Callers test
// presence with isEmpty(), which works because a listed entry always has at least its pid.
QJsonObject entryFor(const QJsonArray &processes, int pid)
{
    for (const QJsonValue value : processes)
        if (value.toObject().value("pid").toInt() == pid)
            return value.toObject();
    return {};
}

// Builds an entry with just the four keys these lookup cases vary. The defaults describe an
// instance that can be captured, so a row overrides only the fact it wants refused.
QJsonObject listed(const QString &identity, int pid, bool supported = true, const QString &instance = "3e8")
{
    return {{"identity", identity}, {"pid", pid}, {"supported", supported}, {"instanceId", instance}};
}

QJsonObject listingOf(const QJsonArray &processes, bool supported = true)
{
    return {{"processSupported", supported}, {"processes", processes}};
}

} // namespace

// The listing and probe tests each build their own simulated machine and install it for the length
// of one call, so no state passes between rows. The lookup tests need no machine, because they
// pass a hand-written listing.
class TestExternalSourceListing : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: the one ending in _data fills the table, then its partner runs
    // once for each row. Renaming one of them alone breaks the pair.
    void listsDevicesAndPlayers_data();
    void listsDevicesAndPlayers();
    void listsNothingCapturableWithoutProcessLoopback();
    void resolvesTheOneInstance_data();
    void resolvesTheOneInstance();
    void probesProcesses();
    void probeGivesUpOnAStartThatNeverEnds();
};

void TestExternalSourceListing::listsDevicesAndPlayers_data()
{
    QTest::addColumn<int>("pid");
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("supported");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QString>("instanceId");
    QTest::addColumn<QString>("reason");
    QTest::newRow("playing") << 100 << true << true << false << "/opt/mb/melodybox" << "abc0" << "";
    // A reason does not imply a refusal. Paused and session-less players stay supported and carry
    // a hint, while the unreadable one below is the row where supported is false.
    QTest::newRow("paused") << 110 << true << true << true << "/opt/wc/wavecat" << "44c" << "枚举到的音频会话暂未播放";
    QTest::newRow("no session") << 120 << true << true << true << "/opt/sb/songbird" << "4b0"
                                << "已识别运行进程，当前未枚举到音频会话；仍可按进程采集，请确认播放器已开始播放";
    QTest::newRow("unreadable") << 130 << true << false << true << "" << ""
                                << "无法核对完整应用路径，进程可能已退出或没有查询权限";
    // For rows with present false, the remaining columns are fillers: the test returns before it
    // reads them.
    QTest::newRow("not a player") << 200 << false << false << false << "" << "" << "";
    QTest::newRow("the engine") << 51 << false << false << false << "" << "" << "";
}

void TestExternalSourceListing::listsDevicesAndPlayers()
{
    QFETCH(int, pid);
    QFETCH(bool, present);
    QFETCH(bool, supported);
    QFETCH(bool, quiet);
    QFETCH(QString, identity);
    QFETCH(QString, instanceId);
    QFETCH(QString, reason);
    // The machine is declared before the installation that uses its host system, so it is
    // destroyed after it. Keep this order.
    SimPlatformFacts facts(listingMachine());
    zolv::testing::InstalledHostSystem installed(facts.hostSystem());
    const QJsonObject listing = listExternalSources();
    // The whole array is compared, so an extra device or an additional key in the entry fails the
    // test too.
    QCOMPARE(listing.value("devices").toArray(),
             (QJsonArray{QJsonObject{{"id", encodeDeviceId(kSpeakers)}, {"name", "Speakers"}}}));
    QCOMPARE(listing.value("processSupported").toBool(), true);
    QCOMPARE(listing.value("sessionDetection").toString(), QStringLiteral("best-effort"));
    QCOMPARE(listing.value("captureSemantics").toString(), QStringLiteral("copy-only"));
    QCOMPARE(listing.value("originalPlaybackManaged").toBool(), false);
    QCOMPARE(listing.value("appInputRouted").toBool(), false);

    const QJsonObject entry = entryFor(listing.value("processes").toArray(), pid);
    QCOMPARE(!entry.isEmpty(), present);
    if (!present)
        return;
    QCOMPARE(entry.value("supported").toBool(), supported);
    QCOMPARE(entry.value("quiet").toBool(), quiet);
    QCOMPARE(entry.value("identity").toString(), identity);
    QCOMPARE(entry.value("instanceId").toString(), instanceId);
    QCOMPARE(entry.value("reason").toString(), reason);
    QCOMPARE(entry.value("running").toBool(), true);
    QCOMPARE(entry.value("applicationPid").toInt(), pid);
    QVERIFY(entry.value("recognized").toBool());
    QVERIFY(!entry.value("app").toString().isEmpty());
    // A listed entry carries what a process descriptor needs.
    if (supported) {
        std::uint64_t instance = 0;
        QVERIFY(readInstanceId(entry.value("instanceId"), instance));
        // The listing must lead back to the same process when looked up by its own identity. The
        // call reuses reason as its error output, so it has to stay after the comparison of reason
        // above.
        QCOMPARE(resolveApplicationInstance(identity, listing, reason), std::uint32_t(pid));
    }
}

void TestExternalSourceListing::listsNothingCapturableWithoutProcessLoopback()
{
    SimPlatformDescription description = listingMachine();
    // The version is the one difference from the machine of the previous test, so the lost support
    // can be put down to it. The player is still listed, just not as capturable.
    description.version = {10, 0, 18363};
    SimPlatformFacts facts(description);
    zolv::testing::InstalledHostSystem installed(facts.hostSystem());
    const QJsonObject listing = listExternalSources();
    QCOMPARE(listing.value("processSupported").toBool(), false);
    const QJsonObject playing = entryFor(listing.value("processes").toArray(), 100);
    QCOMPARE(playing.value("supported").toBool(), false);
    // This also proves that the entry exists: an empty object would give an empty reason.
    QCOMPARE(playing.value("reason").toString(), QStringLiteral("当前系统不支持按应用采集，可选择设备输入"));
}

// A pid of 0 stands for a refusal, and a null error for success.
void TestExternalSourceListing::resolvesTheOneInstance_data()
{
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QJsonObject>("listing");
    QTest::addColumn<int>("pid");
    QTest::addColumn<QString>("error");
    const QString path = QStringLiteral("/opt/mb/melodybox");
    const QJsonObject one = listed(path, 100);
    QTest::newRow("one instance") << path << listingOf({one, listed("/opt/other/other", 200)}) << 100 << QString();
    // The identity is matched as a normalised path: the doubled slash and the "." segment drop
    // out, leaving /opt/mb/melodybox.
    QTest::newRow("written another way") << "/opt//mb/./melodybox" << listingOf({one}) << 100 << QString();
    // Duplicates are judged by pid, so the same pid twice is still one instance. The "two
    // instances" row differs by having pids 100 and 101, and is refused.
    QTest::newRow("one pid listed twice") << path << listingOf({one, one}) << 100 << QString();
    QTest::newRow("a name") << "melodybox" << listingOf({one}) << 0
                            << "应用身份必须是完整可执行文件路径，不能使用名称或 PID";
    QTest::newRow("a pid") << "100" << listingOf({one}) << 0 << "应用身份必须是完整可执行文件路径，不能使用名称或 PID";
    QTest::newRow("no process loopback") << path << listingOf({one}, false) << 0 << "当前系统不支持进程回环";
    QTest::newRow("no process list") << path << QJsonObject{{"processSupported", true}} << 0 << "应用发现列表无效";
    QJsonArray many;
    // The entries are empty on purpose: the expected error is the one for an invalid list, not for
    // an application that is offline.
    for (int i = 0; i < 4097; ++i)
        many.append(QJsonObject{});
    QTest::newRow("too many processes") << path << listingOf(many) << 0 << "应用发现列表无效";
    QTest::newRow("pid as text") << path << listingOf({QJsonObject{{"identity", path}, {"pid", "100"}}})
                                 << 0 << "应用发现返回了无效进程标识";
    // The listed path merely begins with the wanted one, so a prefix comparison would wrongly pick
    // pid 100.
    QTest::newRow("offline") << path << listingOf({listed("/opt/mb/melodybox2", 100)}) << 0
                             << "所配置应用当前离线，未改用同名程序或其他进程";
    QTest::newRow("two instances") << path << listingOf({one, listed(path, 101)}) << 0
                                   << "同一路径有多个应用实例，无法确定恢复目标，请明确选择实例";
    QTest::newRow("not supported") << path << listingOf({listed(path, 100, false)}) << 0
                                   << "所配置应用当前不可安全采集或无查询权限";
    // Without an instance id the entry is refused like an unsupported one, even though supported
    // is true.
    QTest::newRow("no instance id") << path << listingOf({listed(path, 100, true, "")}) << 0
                                    << "所配置应用当前不可安全采集或无查询权限";
}

void TestExternalSourceListing::resolvesTheOneInstance()
{
    QFETCH(QString, identity);
    QFETCH(QJsonObject, listing);
    QFETCH(int, pid);
    QFETCH(QString, error);
    // Starts with text in it, so the success rows prove that the lookup clears the error itself.
    QString refusal = QStringLiteral("stale");
    QCOMPARE(resolveApplicationInstance(identity, listing, refusal), std::uint32_t(pid));
    QCOMPARE(refusal, error);
    // QCOMPARE treats a null and an empty QString as equal, so null has to be checked separately.
    QCOMPARE(refusal.isNull(), error.isNull());
}

void TestExternalSourceListing::probesProcesses()
{
    SimPlatformFacts facts(zolv::testing::applicationMachine());
    SimRenderGraph graph(realServices(), *facts.hostSystem().processes);
    graph.setEndpoints({kSpeakers});
    zolv::testing::InstalledHostSystem installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr));

    // The engine itself is never probed: only the first four keys and the refusal.
    const QJsonObject refused = probeExternalProcess(51);
    // Comparing the complete object also shows that a refusal carries no measurement keys such as
    // started, frames or hresult.
    QCOMPARE(refused, (QJsonObject{{"ok", false}, {"pid", 51}, {"outputOpened", false}, {"recorded", false},
                                   {"error", "进程不安全、不存在或系统不支持进程回环；未打开采集"}}));

    // A player's helper plays: the tree is metered for about two seconds.
    graph.play({101, kSpeakers, 440.0, 0.25f});
    const QJsonObject playing = probeExternalProcess(100);
    QVERIFY2(playing.value("ok").toBool(), qPrintable(QJsonDocument(playing).toJson()));
    QVERIFY(playing.value("started").toBool());
    QVERIFY(playing.value("stopConfirmed").toBool());
    QVERIFY(!playing.value("startupTimedOut").toBool());
    QVERIFY(playing.value("frames").toDouble() > 48000.0);
    QVERIFY(playing.value("nonZeroFrames").toDouble() > 48000.0);
    // 0.25 is the level passed to play(). The tolerance is there because samples of a tone need
    // not fall exactly on its crest.
    QVERIFY(std::abs(playing.value("peak").toDouble() - 0.25) < 0.01);
    QCOMPARE(playing.value("hresult").toDouble(), 0.0);
    QVERIFY(playing.value("elapsedMs").toDouble() >= 1999.0);
    QVERIFY(!playing.contains("error") && !playing.contains("hint"));

    // A failing activation reports its result, signed in the number and as hexadecimal text.
    SimLoopbackScript denied;
    // As an unsigned number the code is 0x80070005 = 2147942405. Subtracting 2^32 = 4294967296
    // gives the signed -2147024891 expected below.
    denied.activationResult = E_ACCESSDENIED;
    // Set after the successful probe, since the script applies to the graph that both probes
    // share.
    graph.setScript(denied);
    const QJsonObject failed = probeExternalProcess(100);
    QCOMPARE(failed.value("ok").toBool(), false);
    QCOMPARE(failed.value("hresult").toDouble(), -2147024891.0);
    QCOMPARE(failed.value("error").toString(), QStringLiteral("进程回环失败 0x80070005"));
    QVERIFY(!failed.value("started").toBool());
}

void TestExternalSourceListing::probeGivesUpOnAStartThatNeverEnds()
{
    // The capture's own clock stands still, so only the probe's start-up wait can end it.
    VirtualServices frozen;
    SimPlatformFacts facts(zolv::testing::applicationMachine());
    SimRenderGraph graph(frozen, *facts.hostSystem().processes);
    graph.setEndpoints({kSpeakers});
    SimLoopbackScript never;
    // The activation neither succeeds nor fails, so no result code ever arrives. That is why
    // hresult stays 0 below, and startupTimedOut is what separates this outcome from a failed
    // activation.
    never.completion = SimLoopbackScript::Completion::Never;
    graph.setScript(never);
    zolv::testing::InstalledHostSystem installed(zolv::testing::withLoopbackAndPolicy(facts, &graph, nullptr));
    const QJsonObject result = probeExternalProcess(100, frozen);
    QCOMPARE(result.value("ok").toBool(), false);
    QCOMPARE(result.value("started").toBool(), false);
    QCOMPARE(result.value("startupTimedOut").toBool(), true);
    // Even a capture that never started has to be confirmed as stopped before the probe returns.
    QCOMPARE(result.value("stopConfirmed").toBool(), true);
    QCOMPARE(result.value("hresult").toDouble(), 0.0);
    QCOMPARE(result.value("error").toString(), QStringLiteral("原生采集启动超时；请检查系统音频权限，未采集或扩大范围"));
    QVERIFY(result.value("elapsedMs").toDouble() >= 10999.0);
}

} // namespace test_external_source_listing

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(test_external_source_listing::TestExternalSourceListing)
#include "test_external_source_listing.moc"
