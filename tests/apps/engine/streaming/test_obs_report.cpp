// The OBS check report over inputs a scripted OBS names, the input list's limits, the volume meters,
// and the detection of OBS Studio and the companion programs.

#include "apps/engine/streaming/obs_test_bench.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Drives an ObsConnection through the answers of a scripted OBS and compares its JSON report after
// each step. Most connection tests identify first, then list inputs, then answer the queries of an
// input, because each stage is only asked for after the one before it. Detection is checked apart
// from that, by handing the connection listings of processes and windows and reading the report,
// once with a real child process. Time, polling and system listings are controlled by the tests
// where the result depends on them. The metatype declaration lets InputAnswers travel in a test
// data column, and it has to stand at global scope.
Q_DECLARE_METATYPE(fixture::InputAnswers)

using fixture::ObsBench;
using zolv::engine::CompanionWindowRule;
using zolv::engine::RunningProcess;
using zolv::engine::TopLevelWindow;

namespace {

// Device ids are compared exactly, so the row with ZOLV in capitals must not match this one.
const QString kLive = QStringLiteral("zolv_live.monitor");

// The index is padded to three digits, giving input-000 up to input-256 for a count of 257, so no
// UUID repeats and only the length of the list is under test.
QJsonArray captures(int count)
{
    QJsonArray inputs;
    for (int index = 0; index < count; ++index)
        inputs.append(fixture::captureInput(QStringLiteral("input-%1").arg(index, 3, 10, QLatin1Char('0'))));
    return inputs;
}

// Each element of levels is one channel, itself an array of three numbers. The body names a single
// input by UUID.
QJsonObject meters(const QString &uuid, const QJsonArray &levels)
{
    return QJsonObject{{"inputs", QJsonArray{QJsonObject{{"inputUuid", uuid}, {"inputName", "Mic"}, {"inputLevelsMul", levels}}}}};
}

} // namespace

namespace test_obs_report {

// Every test builds its own bench or connection and no member holds state, so the tests can run
// alone or in any order. Qt pairs a slot with the slot of the same name ending in _data and runs
// it once per row.
class TestObsReport : public QObject
{
    Q_OBJECT

private slots:
    // Apart from the two default-device rows, each row departs from the good answers or the
    // expected track in one point. The last two columns differ on purpose: matches depends on the
    // device alone, while verified also needs the mute state, monitoring and the tracks. A muted
    // input on the right device is therefore false, then true.
    void configurationVerifiedNeedsEveryFact_data()
    {
        QTest::addColumn<fixture::InputAnswers>("answers");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("track");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<bool>("matches");
        fixture::InputAnswers good{kLive};
        QTest::newRow("everything right") << good << kLive << 1 << true << true;
        fixture::InputAnswers fromDefaults = good;
        // The device may come from the input's defaults instead of its own settings and still
        // counts as verified.
        fromDefaults.settingsHoldDevice = false;
        QTest::newRow("device from the defaults") << fromDefaults << kLive << 1 << true << true;
        fixture::InputAnswers followsDefault = good;
        followsDefault.device = QStringLiteral("default");
        QTest::newRow("follows the default device") << followsDefault << kLive << 1 << false << false;
        // The two strings are equal here and still do not match: an input that follows the default
        // device can change its source, so "default" is never accepted as the expected device.
        QTest::newRow("default expected, default captured") << followsDefault << QStringLiteral("default") << 1 << false << false;
        fixture::InputAnswers otherCase = good;
        otherCase.device = QStringLiteral("ZOLV_live.monitor");
        QTest::newRow("device in other letter case") << otherCase << kLive << 1 << false << false;
        fixture::InputAnswers unanswered = good;
        // An unknown mute state counts against the input just as a muted one does; it is not taken
        // for unmuted.
        unanswered.muted = QJsonValue::Null;
        QTest::newRow("mute not answered") << unanswered << kLive << 1 << false << true;
        fixture::InputAnswers muted = good;
        muted.muted = true;
        QTest::newRow("muted") << muted << kLive << 1 << false << true;
        fixture::InputAnswers monitored = good;
        monitored.monitorType = QStringLiteral("OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT");
        QTest::newRow("monitored") << monitored << kLive << 1 << false << true;
        // The answers are those of the first row. Only the track asked for moves from 1 to 2,
        // which shows that the expected track decides and not merely that some track is on.
        QTest::newRow("expected track off") << good << kLive << 2 << false << true;
        fixture::InputAnswers fiveTracks = good;
        // Track 1, the expected one, is still in the answer. The answer is refused as a whole
        // because a track is absent, which also leaves an error in the report.
        fiveTracks.tracks.remove("6");
        QTest::newRow("tracks without 6") << fiveTracks << kLive << 1 << false << true;
    }

    // With one input in the list, the verdict of the report has to equal that of the input.
    // Selection follows the device match and not the verdict: in the muted row the report names
    // "a" and still says unverified.
    void configurationVerifiedNeedsEveryFact()
    {
        QFETCH(fixture::InputAnswers, answers);
        QFETCH(QString, expected);
        QFETCH(int, track);
        QFETCH(bool, verified);
        QFETCH(bool, matches);
        ObsBench bench;
        QVERIFY(bench.identify({{"expectedDeviceId", expected}, {"expectedTrack", track}}));
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        QVERIFY(bench.answerInput("a", answers));
        const QJsonObject input = bench.input("a");
        QCOMPARE(input.value("deviceMatches").toBool(), matches);
        QCOMPARE(input.value("configurationVerified").toBool(), verified);
        QCOMPARE(bench.report().value("configurationVerified").toBool(), verified);
        QCOMPARE(bench.report().value("inputUuid").toString(), matches ? QStringLiteral("a") : QString());
        // This check hangs on the text of the row name. If the row is renamed, the comparison is
        // skipped without any failure.
        if (QByteArray(QTest::currentDataTag()) == "tracks without 6")
            QCOMPARE(bench.error(), QStringLiteral("OBS 查询字段无效：GetInputAudioTracks"));
    }

    // One bench goes through three identifications, each with other expectations. Each one is
    // followed by a new list and new answers, since the checks read the state built after it.
    void theSelectedInput()
    {
        ObsBench bench;
        QVERIFY(bench.identify({{"expectedDeviceId", kLive}}));
        QVERIFY(bench.listInputs({fixture::captureInput("a"), fixture::captureInput("b"), fixture::captureInput("c")}));
        QVERIFY(bench.answerInput("a", {kLive}));
        QVERIFY(bench.answerInput("b", {kLive}));
        QVERIFY(bench.answerInput("c", {QStringLiteral("alsa_input.usb-mic")}));
        // Two inputs capture the live mix and none is named: none is selected.
        QCOMPARE(bench.input("a").value("configurationVerified").toBool(), true);
        QCOMPARE(bench.input("b").value("configurationVerified").toBool(), true);
        QCOMPARE(bench.input("a").value("deviceMatches").toBool(), true);
        QCOMPARE(bench.input("b").value("deviceMatches").toBool(), true);
        QCOMPARE(bench.report().value("inputUuid").toString(), QString());
        // Both candidates are verified one by one, yet the report stays unverified, because its
        // verdict is about the selected input and there is none.
        QCOMPARE(bench.report().value("configurationVerified").toBool(), false);
        // Named, the input is selected even when another device is on it; a name OBS does not know selects nothing.
        QVERIFY(bench.identify({{"expectedDeviceId", kLive}, {"inputUuid", "c"}}));
        // Here "a" is the only input on the expected device and would be selected if no UUID were
        // given, so the result "c" can only come from the name.
        QVERIFY(bench.listInputs({fixture::captureInput("a"), fixture::captureInput("c")}));
        QVERIFY(bench.answerInput("a", {kLive}));
        QVERIFY(bench.answerInput("c", {QStringLiteral("alsa_input.usb-mic")}));
        QCOMPARE(bench.report().value("inputUuid").toString(), QStringLiteral("c"));
        QCOMPARE(bench.report().value("configurationVerified").toBool(), false);
        // An empty expected device matches nothing.
        QVERIFY(bench.identify());
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        QVERIFY(bench.answerInput("a", {kLive}));
        QCOMPARE(bench.input("a").value("deviceMatches").toBool(), false);
        QCOMPARE(bench.report().value("inputUuid").toString(), QString());
    }

    // A disconnect drops what OBS reported, such as the inputs and the version, and keeps what was
    // asked for along with the last error.
    void disconnectKeepsWhatTheUserAskedAndTheError()
    {
        ObsBench bench;
        QVERIFY(bench.identify({{"expectedDeviceId", kLive}, {"expectedTrack", 3}, {"inputUuid", "a"}}));
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        bench.peer.answer(bench.request("GetInputMute", "a"), QJsonObject(), 604);
        // The error must be in the report before the disconnect. Otherwise the failed answer might
        // still be on its way and there would be no error to keep.
        QVERIFY(fixture::waitFor([&] { return !bench.error().isEmpty(); }));
        bench.obs->disconnectFromObs();
        const QJsonObject report = bench.report();
        QCOMPARE(report.value("authState").toString(), QStringLiteral("disconnected"));
        QCOMPARE(report.value("port").toInt(), bench.peer.port());
        QCOMPARE(report.value("expectedTrack").toInt(), 3);
        QCOMPARE(report.value("expectedDeviceId").toString(), kLive);
        // The input list is empty by now, so this is the UUID that was asked for and not one found
        // by matching.
        QCOMPARE(report.value("inputUuid").toString(), QStringLiteral("a"));
        QCOMPARE(report.value("error").toString(), QStringLiteral("OBS 查询失败：GetInputMute（604）"));
        QCOMPARE(report.value("inputs").toArray(), QJsonArray());
        QCOMPARE(report.value("obsVersion").toString(), QString());
        QCOMPARE(report.value("connected").toBool(), false);
        // Refresh before identification sends nothing.
        const int sent = bench.peer.received.size();
        bench.obs->refreshInputs();
        // The pause gives a message that should not have been sent time to arrive; comparing the
        // counts at once would pass too easily.
        QTest::qWait(50);
        QCOMPARE(bench.peer.received.size(), sent);
        // The next accepted connect clears the error.
        QVERIFY(bench.connect());
        QCOMPARE(bench.error(), QString());
    }

    void engineReadinessIsReportedWhenItChanges()
    {
        ObsBench bench;
        QSignalSpy changed(bench.obs.get(), &zolv::engine::ObsConnection::changed);
        bench.obs->setEngineReady(false);
        // Setting false on a new connection emits nothing, so the readiness starts as false.
        QCOMPARE(changed.size(), 0);
        bench.obs->setEngineReady(true);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(bench.report().value("engineReady").toBool(), true);
        bench.obs->setEngineReady(true);
        QCOMPARE(changed.size(), 1);
        // It is the engine's, not the connection's: a reset keeps it.
        bench.obs->disconnectFromObs();
        QCOMPARE(bench.report().value("engineReady").toBool(), true);
    }

    void theInputListIsBounded_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("256 inputs") << 256;
        QTest::newRow("257 inputs") << 257;
    }

    // The version answer is given by hand, offering all request types, and the third message is
    // then the request for the input list. At 256 inputs the list is accepted; at 257 the whole
    // connection fails and the list is not cut short.
    void theInputListIsBounded()
    {
        QFETCH(int, count);
        ObsBench bench;
        QVERIFY(bench.identify());
        const QJsonObject version = bench.peer.requests().last();
        bench.peer.answer(version, QJsonObject{{"availableRequests", fixture::allRequestTypes()}});
        QVERIFY(bench.peer.waitForMessages(3));
        bench.peer.answer(bench.peer.requests().last(), QJsonObject{{"inputs", captures(count)}});
        if (count <= 256) {
            // 1280 queries: more than the pending bound, so the last are not sent.
            (void)fixture::waitFor([&] { return bench.report().value("inputs").toArray().size() == 256; });
            // The result of the wait is dropped, so on a timeout this comparison fails and prints
            // the actual size.
            QCOMPARE(bench.report().value("inputs").toArray().size(), 256);
            // Queries left unsent at the pending bound do not end the session.
            QCOMPARE(bench.report().value("identified").toBool(), true);
        } else {
            (void)fixture::waitFor([&] { return bench.authState() == QStringLiteral("failed"); });
            QCOMPARE(bench.authState(), QStringLiteral("failed"));
            QCOMPARE(bench.error(), QStringLiteral("OBS 输入列表无效或超过 256 个上限"));
        }
    }

    // The walk stops at the second "a". The first keeps its entry and its name "Mic", and "b" is
    // never reached although its own UUID is unique.
    void aRepeatedUuidEndsTheWalk()
    {
        ObsBench bench;
        QVERIFY(bench.identify());
        QVERIFY(bench.listInputs({fixture::captureInput("a"), fixture::captureInput("a", "Again"), fixture::captureInput("b")}, 5));
        (void)fixture::waitFor([&] { return bench.error() == QStringLiteral("OBS 未返回唯一输入 UUID，无法核对持久来源"); });
        QCOMPARE(bench.error(), QStringLiteral("OBS 未返回唯一输入 UUID，无法核对持久来源"));
        QTest::qWait(50);
        const QJsonArray inputs = bench.report().value("inputs").toArray();
        QCOMPARE(inputs.size(), 1);
        QCOMPARE(inputs.at(0).toObject().value("name").toString(), QStringLiteral("Mic"));
        // Two requests come from the version and the list, and five from the first input. More
        // than seven would mean that the walk went on past the repeat.
        QCOMPARE(bench.peer.requestTypes().size(), 2 + 5);
        // Unlike a list that is too long, a repeated UUID leaves the connection identified.
        QCOMPARE(bench.report().value("identified").toBool(), true);
    }

    // The bench's clock moves only through advance(), so the age of a reading is exact. The
    // accepted reading is at 0 ms, the refused ones at 1000 ms, and the checks fall at 2000 and
    // 2001 ms. Had a refused reading renewed the age, the report would still show a meter at 2001
    // ms.
    void meterReadings()
    {
        ObsBench bench;
        QVERIFY(bench.identify({{"expectedDeviceId", kLive}}));
        QVERIFY(bench.listInputs({fixture::captureInput("a")}));
        QVERIFY(bench.answerInput("a", {kLive}));
        QCOMPARE(bench.report().value("meterReceived").toBool(), false);
        bench.peer.event("InputVolumeMeters", meters("a", QJsonArray{QJsonArray{0.1, 0.5, 0.2}, QJsonArray{0.0, 0.7, 0.1}}));
        QVERIFY(fixture::waitFor([&] { return bench.report().value("meterReceived").toBool(); }));
        // 0.7 is the highest level over both channels; the first channel alone would give 0.5.
        QCOMPARE(bench.report().value("inputPeak").toDouble(), 0.7);
        QCOMPARE(bench.report().value("inputActivity").toBool(), true);
        // A reading with a negative peak is passed over: the last one stands.
        bench.advance(1000);
        bench.peer.event("InputVolumeMeters", meters("a", QJsonArray{QJsonArray{0.1, -0.5, 0.2}}));
        // A channel with two numbers instead of three is passed over too; otherwise the peak would
        // drop to 0.5.
        bench.peer.event("InputVolumeMeters", meters("a", QJsonArray{QJsonArray{0.1, 0.5}}));
        // This event serves as a marker. Messages on one connection arrive in order, so once the
        // input shows as active, both bad readings before it have been handled.
        bench.peer.event("InputActiveStateChanged", QJsonObject{{"inputUuid", "a"}, {"videoActive", true}});
        QVERIFY(fixture::waitFor([&] { return bench.input("a").value("active").toBool(); }));
        QCOMPARE(bench.report().value("inputPeak").toDouble(), 0.7);
        // 2000 ms after the accepted reading it still counts; 2001 ms after, not.
        bench.advance(1000);
        QCOMPARE(bench.report().value("inputActivity").toBool(), true);
        bench.advance(1);
        QCOMPARE(bench.report().value("meterReceived").toBool(), false);
        QCOMPARE(bench.report().value("inputActivity").toBool(), false);
        QCOMPARE(bench.report().value("inputPeak").toDouble(), 0.0);
        // Silence from the meters does not touch the verdict on the configuration.
        QCOMPARE(bench.report().value("configurationVerified").toBool(), true);
        // An event that changes the inputs lists them again.
        const int sent = bench.peer.requests().size();
        bench.peer.event("InputSettingsChanged", QJsonObject{{"inputUuid", "a"}});
        QVERIFY(bench.peer.waitForMessages(bench.peer.received.size() + 1));
        QCOMPARE(bench.peer.requests().size(), sent + 1);
        QCOMPARE(bench.peer.requestTypes().last(), QStringLiteral("GetInputList"));
        // The old entries are gone as soon as the new list is asked for, so nothing outdated is
        // reported while the answer is pending.
        QCOMPARE(bench.report().value("inputs").toArray(), QJsonArray());
    }

    // A process is its id, executable name and further names; a window is the id of its process
    // and its title. The ids join the two lists, so a title only counts together with the process
    // that owns it.
    void companionRules_data()
    {
        QTest::addColumn<QList<RunningProcess>>("processes");
        QTest::addColumn<QList<TopLevelWindow>>("windows");
        QTest::addColumn<QJsonArray>("clients");
        // OBS is present twice, as 13 by its executable and as 14 by a further name in capitals,
        // and is still expected once in every row that uses this list.
        const QList<RunningProcess> programs{{10, "companion-one.exe", {}}, {11, "studio-app", {}}, {12, "web-browser", {}},
                                             {13, "obs64.exe", {}}, {14, "other", {"comm", "OBS32.EXE"}}};
        QTest::newRow("nothing") << QList<RunningProcess>() << QList<TopLevelWindow>() << QJsonArray();
        QTest::newRow("OBS by its executable, any case") << QList<RunningProcess>{{1, "OBS64.EXE", {}}} << QList<TopLevelWindow>()
                                                          << QJsonArray{"OBS Studio"};
        QTest::newRow("OBS by an alias") << QList<RunningProcess>{{14, "wine64-preloader", {"obs32.exe"}}} << QList<TopLevelWindow>()
                                         << QJsonArray{"OBS Studio"};
        // The title fits the first companion, but process 11 is studio-app and not the executable
        // that rule asks for.
        QTest::newRow("first rule needs its executable") << programs << QList<TopLevelWindow>{{11, "Neon 伴侣一号"}} << QJsonArray{"OBS Studio"};
        QTest::newRow("first rule on its executable") << programs << QList<TopLevelWindow>{{10, "Neon 伴侣一号"}}
                                                      << QJsonArray{"OBS Studio", "Companion A"};
        QTest::newRow("a later rule takes a window the first passes") << programs << QList<TopLevelWindow>{{10, "Cedar studio"}}
                                                                     << QJsonArray{"OBS Studio", "Companion B"};
        // The title contains the wanted text, but the executable web-browser contains the excluded
        // word "browser".
        QTest::newRow("browser windows never count") << programs << QList<TopLevelWindow>{{12, "Cedar studio - page"}}
                                                     << QJsonArray{"OBS Studio"};
        QTest::newRow("window of an unknown process") << programs << QList<TopLevelWindow>{{99, "Cedar studio"}} << QJsonArray{"OBS Studio"};
        QTest::newRow("title case counts") << programs << QList<TopLevelWindow>{{11, "cedar studio"}} << QJsonArray{"OBS Studio"};
        // The windows come as B, C, B. The expected list has C before B, as in the rules, and B
        // once.
        QTest::newRow("two windows of one program, fixed order")
            << programs << QList<TopLevelWindow>{{11, "Cedar studio"}, {11, "Birch"}, {10, "Cedar studio 2"}}
            << QJsonArray{"OBS Studio", "Companion C", "Companion B"};
    }

    void companionRules()
    {
        QFETCH(QList<RunningProcess>, processes);
        QFETCH(QList<TopLevelWindow>, windows);
        QFETCH(QJsonArray, clients);
        // Each rule holds a label, the executables it accepts, the title texts it looks for and
        // the words that rule an executable out. An empty executable list accepts any that is not
        // ruled out. Companion-One.exe matches the process companion-one.exe, so letter case is
        // ignored for executables, though not for titles.
        const QList<CompanionWindowRule> rules{
            {"Companion C", {}, {"Birch"}, {"browser"}},
            {"Companion A", {"Companion-One.exe"}, {"伴侣一号"}, {"browser"}},
            {"Companion B", {}, {"Cedar studio"}, {"browser"}},
        };
        // Reported in the order of the rules, not of the windows.
        const QJsonArray expected = clients;
        fixture::SystemListing listing{processes, windows};
        zolv::engine::ObsConnection::Environment environment;
        fixture::PasswordStoreRecord passwords;
        environment.passwords = std::make_unique<fixture::MemoryPasswordStore>(passwords);
        environment.system = std::make_unique<fixture::ListedSystem>(listing);
        environment.companionRules = rules;
        environment.pollTimer = false;
        zolv::engine::ObsConnection obs(std::move(environment));
        // No poll() comes before this, so the system has already been read once when the
        // connection is built.
        QCOMPARE(obs.statusJson().value("detectedClients").toArray(), expected);
        // This flag speaks of OBS alone; a companion program does not set it.
        QCOMPARE(obs.statusJson().value("processDetected").toBool(), expected.contains("OBS Studio"));
        QCOMPARE(zolv::engine::detectStreamingClients(processes, windows, rules), expected);
    }

    // The labels are numbered from 1 in list order, so a rule that is moved or inserted needs its
    // number changed as well.
    void theEnginesRulesUseNeutralLabels()
    {
        const QList<CompanionWindowRule> &rules = zolv::engine::companionWindowRules();
        QCOMPARE(rules.size(), 5);
        for (int index = 0; index < rules.size(); ++index)
            QCOMPARE(rules.at(index).label, QStringLiteral("直播伴侣 %1").arg(index + 1));
    }

    // A copy of the sleep program under the name obs stands in for OBS, so the detection sees a
    // real process with that executable name. The report changes only at poll(), both when the
    // process starts and when it ends.
    void aRunningObsIsSeenAtTheNextPoll()
    {
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleep.isEmpty());
        QTemporaryDir folder;
        const QString obsPath = folder.filePath(QStringLiteral("obs"));
        QVERIFY(QFile::copy(sleep, obsPath));
        // The list is handed over empty and filled after the start, so the listing has to see
        // later additions. It is declared before the connection and thus outlives it.
        QList<qint64> started;
        zolv::engine::ObsConnection::Environment environment;
        fixture::PasswordStoreRecord passwords;
        environment.passwords = std::make_unique<fixture::MemoryPasswordStore>(passwords);
        environment.system = std::make_unique<fixture::OwnProcessesOnly>(started);
        environment.pollTimer = false;
        zolv::engine::ObsConnection obs(std::move(environment));
        QProcess process;
        process.start(obsPath, {QStringLiteral("30")});
        QVERIFY(process.waitForStarted());
        started.append(process.processId());
        // The process is already running here; reading the report does not look at the system
        // again.
        QCOMPARE(obs.statusJson().value("processDetected").toBool(), false);
        obs.poll();
        QCOMPARE(obs.statusJson().value("processDetected").toBool(), true);
        QCOMPARE(obs.statusJson().value("detectedClients").toArray(), QJsonArray{"OBS Studio"});
        process.kill();
        // Waiting also collects the ended child. Without it, the next poll could still find the
        // process in the system's list.
        QVERIFY(process.waitForFinished());
        obs.poll();
        QCOMPARE(obs.statusJson().value("processDetected").toBool(), false);
        QCOMPARE(obs.statusJson().value("detectedClients").toArray(), QJsonArray());
    }
};

} // namespace test_obs_report

// Runs on a core application without a GUI, so no display is needed, while the event loop that
// sockets and processes rely on is there.
QTEST_GUILESS_MAIN(test_obs_report::TestObsReport)
#include "test_obs_report.moc"
