// The whole-chain comparison over a hosted plug-in, as a user runs it: the ZolvEngine executable on a
// private PulseAudio server with the microphone chain a compressor and, after it, the project's gain
// plug-in at 0.5 (-6 dB) in its isolated worker. After a tuning run, "tuningCompare" "proposed"
// builds the proposal beside the live chain with a fresh gain of its own, restored from the run's
// baseline, in a second worker process. Judged against offline renders of the session without the
// gain: the live mix plays the render 6 dB down (the live gain) throughout; the monitor hears the two
// chains alike. "off" ends the comparison's worker and closes its run record clean; killing the
// worker of a second comparison fails it with its text, the live mix and the live gain untouched.

#include "apps/engine/control/control_test_client.h"
#include "apps/engine/plugin_control/plugin_scan_requests.h"
#include "apps/engine/tuning/analysis/spoken_capture.h"
#include "apps/engine/tuning/control/tuning_chain_render.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/room_microphone_feed.h"
#include "fixtures/server_engine.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/vst3/gain_parameters.h"

#include "core/session/effects/effect_record.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <sys/types.h>
#include <vector>

namespace test_tuning_comparison_plugins_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;
using zolv::testing::tuning::chainRenderLoudness;
namespace gain = zolv::vst3fixture::gain;

namespace {

constexpr int kRate = PulseTestWorld::kRate;
constexpr double kRoomNoiseDb = -70.0;
constexpr double kVoiceRmsDb = -20.0;
constexpr int kRunAttempts = 4;
// How long the comparison's programme is at the server before the comparison starts: the engine's
// input and both chains' dynamics settle on it, so that the comparison's first measure holds it alone.
constexpr int kPluginCompareSettleMs = 500;
// The live gain and the fresh one restored from its state: 0.5, -6.02 dB.
constexpr double kGainDb = -6.0206;
const QString kChannel = QStringLiteral("channel-mic");
const QString kSource = QStringLiteral("source-mic");
const QString kGainEffect = QStringLiteral("fx-gain");
const QString kDropText = QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。");
const QString kInvalidated = QStringLiteral("比较输入、完整链或监听保护已失效，已退出并恢复正式效果。");
const QString kWorkerPath = QStringLiteral(ZOLV_PLUGIN_WORKER);
const QString kCancelledRun = QStringLiteral("分析已取消，原效果保持不变；本地分析内存正在释放。");
const QString kStaleApply = QStringLiteral("分析无效或设备、设置已改变，请重新调音");

QString pluginCompareText(const QJsonValue &value)
{
    return value.isObject() ? QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact))
                            : value.toVariant().toString();
}

double pluginCompareRms(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The programme the comparison is matched on: the swinging voiced tone at `db` RMS.
std::vector<float> pluginCompareProgramme(double db, double seconds)
{
    std::vector<float> mono = zolv::testing::tuning::swingingVoicedTone(seconds, kRate);
    double sum = 0.0;
    for (const float x : mono)
        sum += double(x) * x;
    const double scale = pluginCompareRms(db) / std::sqrt(sum / double(mono.size()));
    for (float &x : mono)
        x = float(x * scale);
    return mono;
}

// The engine's document with the microphone chain a compressor, then the gain plug-in at `value`.
QJsonObject pluginCompareSession(QJsonObject document, double value)
{
    const QJsonObject plugin{{"id", kGainEffect},
                             {"type", "vst3"},
                             {"enabled", true},
                             {"parameters", QJsonObject{{"modulePath", QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)},
                                                        {"classId", gain::kGainClassId},
                                                        {"name", "Gain"},
                                                        {"latencyFrames", 0},
                                                        {"tailFrames", 0},
                                                        {"values", QJsonObject{{QString::number(gain::kGain), value}}},
                                                        {"state", ""},
                                                        {"sidechainChannelId", ""}}}};
    const QJsonObject compressor = zolv::session::makeEffectRecord(QStringLiteral("fx-comp"), QStringLiteral("compressor"));
    fixture::editEntry(document, "channels", kChannel,
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{compressor, plugin}); });
    return document;
}

// The document without the gain plug-in: what the offline render can play.
QJsonObject withoutTheGain(QJsonObject document)
{
    fixture::editEntry(document, "channels", kChannel, [](QJsonObject &channel) {
        QJsonArray kept;
        for (const QJsonValue &effect : channel.value("effects").toArray())
            if (effect.toObject().value("id").toString() != kGainEffect)
                kept.append(effect);
        channel.insert("effects", kept);
    });
    return document;
}

QJsonObject gainInstance(const QJsonObject &state)
{
    return state.value("plugins").toObject().value("instances").toObject().value(kGainEffect).toObject();
}

// The parent of a process, from its stat line (the name in parentheses may hold spaces).
pid_t parentOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? pid_t(fields[1].toInt()) : 0;
}

// The plug-in worker processes (this build's worker program) that descend from `engine`.
std::set<pid_t> workersOf(pid_t engine)
{
    std::set<pid_t> workers;
    const QString worker = QFileInfo(kWorkerPath).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        if (!number || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != worker)
            continue;
        for (pid_t up = parentOf(pid); up > 1; up = parentOf(up)) {
            if (up == engine) {
                workers.insert(pid);
                break;
            }
        }
    }
    return workers;
}

// Run records on disk under every run-safety folder below `root`.
int runRecordsBelow(const QString &root)
{
    int records = 0;
    QDirIterator folders(root, {QStringLiteral("plugin-run-safety")}, QDir::Dirs | QDir::Hidden, QDirIterator::Subdirectories);
    while (folders.hasNext()) {
        QDirIterator files(folders.next(), {QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            files.next();
            ++records;
        }
    }
    return records;
}

} // namespace

class TestTuningComparisonPluginsOnServer : public QObject
{
    Q_OBJECT

    PulseTestWorld m_world;
    std::unique_ptr<zolv::testing::RoomMicrophoneFeed> m_feed;
    std::unique_ptr<ServerEngine> m_engine;
    std::unique_ptr<ControlTestClient> m_client;
    QTemporaryDir m_scanned;
    std::vector<QJsonObject> m_pushes;
    QJsonObject m_lastState;
    QJsonObject m_session;
    pid_t m_liveWorker = 0;
    int m_killedWorkers = 0;

    void note(const QJsonObject &message)
    {
        if (message.value(QStringLiteral("type")) != QLatin1String("state"))
            return;
        m_lastState = message.value(QStringLiteral("state")).toObject();
        m_pushes.push_back(m_lastState.value(QStringLiteral("tuning")).toObject());
    }

    QJsonObject ask(const QString &op, const QJsonObject &args = {})
    {
        m_client->write(m_client->requestLine(m_engine->nextId++, op, args));
        for (;;) {
            const QJsonObject message = m_client->readMessage();
            if (message.isEmpty() || message.value(QStringLiteral("type")) == QLatin1String("ack"))
                return message;
            note(message);
        }
    }

    QJsonObject settled(const QString &op, const QJsonObject &args = {})
    {
        QJsonObject reply;
        ControlTestClient::spinUntil(
            [&] {
                reply = ask(op, args);
                return reply.value(QStringLiteral("code")) != QJsonValue(QStringLiteral("lifecycle_busy"));
            },
            20000);
        return reply;
    }

    // Reads pushes until `wanted` holds of the newest state pushed (the state read last when
    // `orNow`).
    QJsonObject awaitState(const std::function<bool(const QJsonObject &)> &wanted, int patienceMs, bool orNow = true)
    {
        QJsonObject found;
        if (orNow && !m_lastState.isEmpty() && wanted(m_lastState))
            return m_lastState;
        ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = m_client->readMessage(100);
                note(message);
                if (message.value(QStringLiteral("type")) == QLatin1String("state") && wanted(m_lastState))
                    found = m_lastState;
                return !found.isEmpty() || m_client->hasEnded();
            },
            patienceMs);
        return found;
    }

    QJsonObject comparison() const
    {
        return m_lastState.value(QStringLiteral("tuning")).toObject().value(QStringLiteral("comparison")).toObject();
    }

    double inputUnderruns() const
    {
        double frames = 0.0;
        for (const QJsonValue &input : m_lastState.value(QStringLiteral("audioIo")).toObject().value(QStringLiteral("inputs")).toArray())
            frames += input.toObject().value(QStringLiteral("underrunFrames")).toDouble();
        return frames;
    }

    pid_t enginePid() const { return pid_t(m_engine->process.processId()); }

    // A run brought to "ready": room noise, then speech once it listens for the voice. A run that
    // the engine's own input counters show a rebuffer in ends with the drop text and runs again.
    bool runToReady()
    {
        std::vector<float> sentence = zolv::testing::tuning::speakSentence(
            QStringLiteral("She sells sea shells by the sea shore, and the shells she sells are surely sea shells"), {});
        if (sentence.empty())
            return false;
        double sum = 0.0;
        for (float x : sentence)
            sum += double(x) * x;
        const double scale = pluginCompareRms(kVoiceRmsDb) / std::sqrt(sum / double(sentence.size()));
        std::vector<float> speech(std::size_t(20) * kRate);
        for (std::size_t n = 0; n < speech.size(); ++n)
            speech[n] = float(scale * sentence[n % sentence.size()]);
        for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
            const double underrunsBefore = inputUnderruns();
            const QJsonObject started =
                settled(QStringLiteral("tuningStart"), {{QStringLiteral("channelId"), kChannel}, {QStringLiteral("sourceId"), kSource}});
            if (started.value(QStringLiteral("ok")) != QJsonValue(true)) {
                qWarning().noquote() << "tuningStart:" << pluginCompareText(started);
                return false;
            }
            const QJsonObject ended = awaitState(
                [&](const QJsonObject &state) {
                    const QString status = state.value("tuning").toObject().value("status").toString();
                    if (status == QLatin1String("voice") && !m_feed->playing())
                        m_feed->play(speech, false);
                    return status == QLatin1String("ready") || status == QLatin1String("failed") || status == QLatin1String("idle");
                },
                90000, false);
            m_feed->hush();
            const QJsonObject tuning = ended.value("tuning").toObject();
            if (tuning.value("status") == QJsonValue("ready"))
                return true;
            if (tuning.value("message") != QJsonValue(kDropText)) {
                qWarning().noquote() << "run ended:" << pluginCompareText(tuning);
                return false;
            }
            // With a plug-in hosted, the drop text also ends runs whose input counters show no
            // rebuffer (the calibration queue overflowing): reported, and the run starts again.
            qWarning("run %d ended with the drop text; the input's underrun frames %s", attempt + 1,
                     inputUnderruns() == underrunsBefore ? "did not move" : "moved");
            m_lastState = {};
        }
        return false;
    }

    // "tuningCompare" `mode`, then the comparison's status awaited until `wanted` or it ends.
    QJsonObject compareUntil(const QString &mode, const QStringList &wanted, int patienceMs)
    {
        const QJsonObject asked = ask(QStringLiteral("tuningCompare"), {{QStringLiteral("mode"), mode}});
        if (asked.value(QStringLiteral("ok")) != QJsonValue(true)) {
            qWarning().noquote() << "tuningCompare" << mode << pluginCompareText(asked)
                                 << pluginCompareText(m_lastState.value("tuning"));
            return {};
        }
        awaitState(
            [&](const QJsonObject &state) {
                const QString status = state.value("tuning").toObject().value("comparison").toObject().value("status").toString();
                return wanted.contains(status) || status == QLatin1String("failed") || status == QLatin1String("unavailable");
            },
            patienceMs);
        return comparison();
    }

    struct StallMark
    {
        double underruns = 0.0;
        int starved = 0;
    };
    StallMark stallMark() const { return {inputUnderruns(), m_feed->starved()}; }

    // True when the run ended as a stall of the host ends it, with what was seen printed: the engine's
    // input rebuffered since `mark` (a short capture block, which makes the run's analysis stale by
    // design) and the run was cancelled for it, or its "tuningApply" refused as stale. The
    // recordings, the feed and any comparison are stopped for the next attempt.
    bool hostStalledSince(const StallMark &mark, const QJsonObject &seen)
    {
        const QJsonObject newest = m_client->newestState();
        if (!newest.isEmpty())
            m_lastState = newest;
        const QJsonObject tuning = m_lastState.value("tuning").toObject();
        const bool endedStale = seen.value("error") == QJsonValue(kStaleApply)
            || (tuning.value("status") == QJsonValue("failed") && tuning.value("message") == QJsonValue(kCancelledRun));
        if (!endedStale || inputUnderruns() == mark.underruns)
            return false;
        m_world.stopRecording(0);
        m_world.stopRecording(1);
        m_feed->hush();
        ask(QStringLiteral("tuningCompare"), {{"mode", "off"}});
        qWarning().noquote() << QStringLiteral("the host's stall (the engine's input underrun frames %1 -> %2, the feed starved %3 -> %4 "
                                               "times); the run starts again:")
                                    .arg(mark.underruns)
                                    .arg(inputUnderruns())
                                    .arg(mark.starved)
                                    .arg(m_feed->starved())
                              << pluginCompareText(seen) << pluginCompareText(tuning);
        return true;
    }

private slots:
    void initTestCase()
    {
        QString reason;
        if (!m_world.start(reason))
            QSKIP(qPrintable(reason));
        if (zolv::testing::tuning::speakSentence(QStringLiteral("probe"), {}).empty())
            QSKIP("espeak-ng or sox is not installed");
        m_engine = std::make_unique<ServerEngine>();
        QVERIFY2(m_engine->start(m_world.server().address(), reason), qPrintable(reason));
        m_client = m_engine->connect();
        QVERIFY(m_client);
        m_feed = std::make_unique<zolv::testing::RoomMicrophoneFeed>(kRate, pluginCompareRms(kRoomNoiseDb), 7);
        QVERIFY(m_feed->start(m_world.server().address()));
        const QJsonObject started = m_engine->startAudio(*m_client);
        QVERIFY2(started.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(pluginCompareText(started)));
        QVERIFY(awaitState([](const QJsonObject &state) { return state.value("running") == QJsonValue(true); }, 20000)
                    .value("running")
                    .toBool());
        const QJsonObject ungated = settled(QStringLiteral("set"), {{"path", "microphoneNoiseGate"}, {"value", false}});
        QVERIFY2(ungated.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(pluginCompareText(ungated)));
        // A module runs only once its folder's scan vouched for it.
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_GAIN_BUNDLE)}, m_scanned.path()));
        QVERIFY(fixture::scanPluginFolderUsable(*m_client, m_engine->nextId, m_scanned.path()));
        m_lastState = m_client->latestState();
        const QJsonObject base = ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
        QVERIFY(!base.isEmpty());
        const QJsonObject committed = settled(QStringLiteral("sessionCommit"),
                                              {{"schemaVersion", 5}, {"document", pluginCompareSession(base, 0.5)}});
        QVERIFY2(committed.value(QStringLiteral("ok")) == QJsonValue(true), qPrintable(pluginCompareText(committed)));
        const QJsonObject ready = awaitState(
            [](const QJsonObject &state) {
                const QJsonObject instance = gainInstance(state);
                return instance.value("status") == QJsonValue("ready") && instance.value("workerPid").toDouble() > 0
                    && instance.value("controlOperation") != QJsonValue("prepare");
            },
            30000);
        QVERIFY2(!ready.isEmpty(), qPrintable(pluginCompareText(gainInstance(m_lastState))));
        m_liveWorker = pid_t(gainInstance(ready).value("workerPid").toDouble());
        m_session = ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
    }

    void cleanupTestCase()
    {
        m_client.reset();
        m_engine.reset();
        m_feed.reset();
    }

    // Proposed, then original, on the monitor; then "off" and nothing of the comparison left. A
    // second comparison whose worker is killed fails, and the live mix plays on as before. A run
    // that a stall of the host made stale (its witness: the engine's input underrun counters) runs
    // again; any other end fails.
    void theFreshGainPlaysLikeTheLiveOneAndEndsClean()
    {
        for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
            bool stalled = false;
            compareOnce(stalled);
            if (!stalled)
                return;
        }
        QFAIL("the host stalled in every attempt");
    }

private:
    void compareOnce(bool &stalled)
    {
        const QString root = m_engine->root.path();
        const QString home = m_engine->home.path();
        // Nothing left of an attempt the host's stall ended but the record of a worker it killed.
        QVERIFY2(ControlTestClient::spinUntil([&] { return workersOf(enginePid()) == std::set<pid_t>{m_liveWorker}; }, 10000),
                 qPrintable(QStringLiteral("%1 workers").arg(workersOf(enginePid()).size())));
        const int recordsBefore = runRecordsBelow(root) + runRecordsBelow(home);
        if (m_killedWorkers == 0)
            QCOMPARE(recordsBefore, 1);
        // The programme is made and both recorders started before the run, and stopped, and the
        // renders made, after the apply, so that nothing holds this thread up between the run's
        // start and "tuningApply" (the requests and the state pushes the run is judged by).
        const std::vector<float> programme = pluginCompareProgramme(kVoiceRmsDb, 60.0);
        QVERIFY(m_world.startRecording(QStringLiteral("speakers.monitor"), 0));
        QVERIFY(m_world.startRecording(QStringLiteral("headset.monitor"), 1));
        const StallMark mark = stallMark();
        QVERIFY(runToReady());

        m_feed->play(programme, true);
        QVERIFY2(m_feed->awaitProgrammeHeard(kPluginCompareSettleMs, 10000), "the programme never reached the server");
        const QJsonObject ready = compareUntil(QStringLiteral("proposed"), {QStringLiteral("ready")}, 30000);
        if (ready.value("status") != QJsonValue("ready") && (stalled = hostStalledSince(mark, ready)))
            return;
        QVERIFY2(ready.value("status") == QJsonValue("ready"), qPrintable(pluginCompareText(ready)));
        const double differenceLu = ready.value("differenceLu").toDouble(NAN);
        QVERIFY(std::isfinite(differenceLu));

        // The comparison's own worker beside the live one, its run on record beside the live run.
        const std::set<pid_t> workers = workersOf(enginePid());
        QCOMPARE(workers.size(), std::size_t(2));
        QVERIFY(workers.count(m_liveWorker));
        const pid_t fresh = *workers.begin() == m_liveWorker ? *workers.rbegin() : *workers.begin();
        QCOMPARE(runRecordsBelow(root) + runRecordsBelow(home), recordsBefore + 1);

        // Each chain heard for 3 s, judged from 0.5 s after it was reported heard.
        std::vector<std::size_t> marks;
        for (const QString &mode : {QStringLiteral("proposed"), QStringLiteral("original")}) {
            if (mode != QLatin1String("proposed"))
                QVERIFY(ask(QStringLiteral("tuningCompare"), {{"mode", mode}}).value("ok").toBool());
            const QJsonObject heard = awaitState(
                [&](const QJsonObject &state) { return state.value("tuning").toObject().value("comparison").toObject().value("mode") == mode; },
                5000);
            if (heard.isEmpty() && (stalled = hostStalledSince(mark, comparison())))
                return;
            QVERIFY2(!heard.isEmpty(), qPrintable(pluginCompareText(comparison())));
            const std::size_t from = m_world.recordedFrames(0);
            marks.insert(marks.end(), {from + kRate / 2, m_world.recordedFrames(1) + kRate / 2});
            QVERIFY(ControlTestClient::spinUntil([&] { return m_world.recordedFrames(0) >= from + kRate * 7 / 2; }, 15000));
            marks.insert(marks.end(), {m_world.recordedFrames(0), m_world.recordedFrames(1)});
        }
        const double monitorVolumeDb = m_lastState.value("previewSelection").toObject().value("gainDb").toDouble(NAN);
        QVERIFY(std::isfinite(monitorVolumeDb));
        const QJsonObject left = ask(QStringLiteral("tuningCompare"), {{"mode", "off"}});
        QVERIFY2(left.value("ok").toBool(), qPrintable(pluginCompareText(left)));
        QVERIFY(!awaitState([](const QJsonObject &state) {
                     return state.value("tuning").toObject().value("comparison").toObject().value("status") == QJsonValue("off");
                 }, 5000).isEmpty());
        QCOMPARE(comparison(), (QJsonObject{{"status", "off"}, {"mode", "off"}, {"ready", false}}));

        // After "off" the comparison's worker is gone and its run record closed clean; the live one stays.
        QVERIFY2(ControlTestClient::spinUntil([&] { return workersOf(enginePid()) == std::set<pid_t>{m_liveWorker}; }, 10000),
                 qPrintable(QStringLiteral("%1 workers left").arg(workersOf(enginePid()).size())));
        QVERIFY(::kill(fresh, 0) != 0);
        QVERIFY(ControlTestClient::spinUntil([&] { return runRecordsBelow(root) + runRecordsBelow(home) == recordsBefore; }, 10000));
        QCOMPARE(ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject(), m_session);

        // A second comparison, its worker killed once it is installed.
        const std::size_t secondFrom = m_world.recordedFrames(1);
        const QJsonObject installed = compareUntil(QStringLiteral("proposed"), {QStringLiteral("matching"), QStringLiteral("ready")}, 30000);
        if (installed.value("status") != QJsonValue("matching") && installed.value("status") != QJsonValue("ready")
            && (stalled = hostStalledSince(mark, m_lastState.value("tuning").toObject())))
            return;
        QVERIFY2(installed.value("status") == QJsonValue("matching") || installed.value("status") == QJsonValue("ready"),
                 qPrintable(pluginCompareText(installed)));
        std::set<pid_t> second = workersOf(enginePid());
        QVERIFY(ControlTestClient::spinUntil([&] { return (second = workersOf(enginePid())).size() == 2; }, 10000));
        second.erase(m_liveWorker);
        QCOMPARE(second.size(), std::size_t(1));
        // The pushes read meanwhile: the comparison still on when its worker is killed.
        awaitState([&](const QJsonObject &) { return m_world.recordedFrames(1) >= secondFrom + std::size_t(kRate) * 3; }, 10000);
        QVERIFY(m_world.recordedFrames(1) >= secondFrom + std::size_t(kRate) * 3);
        const QString statusBeforeKill = comparison().value("status").toString();
        if (statusBeforeKill != QLatin1String("matching") && statusBeforeKill != QLatin1String("ready")
            && (stalled = hostStalledSince(mark, m_lastState.value("tuning").toObject())))
            return;
        QVERIFY2(statusBeforeKill == QLatin1String("matching") || statusBeforeKill == QLatin1String("ready"), qPrintable(pluginCompareText(comparison())));
        const std::size_t killedAt = m_world.recordedFrames(1);
        ++m_killedWorkers;
        QVERIFY2(::kill(*second.begin(), SIGKILL) == 0,
                 qPrintable(QStringLiteral("worker %1 gone before the kill (workers now %2); comparison %3")
                                .arg(*second.begin())
                                .arg(workersOf(enginePid()).size())
                                .arg(pluginCompareText(comparison()))));
        const QJsonObject failed = awaitState(
            [](const QJsonObject &state) {
                return state.value("tuning").toObject().value("comparison").toObject().value("status") == QJsonValue("failed");
            },
            10000);
        QVERIFY2(!failed.isEmpty(), qPrintable(pluginCompareText(comparison())));
        QCOMPARE(comparison().value("message").toString(), kInvalidated);
        const std::size_t failedAt = m_world.recordedFrames(1);
        QVERIFY(ControlTestClient::spinUntil([&] { return m_world.recordedFrames(1) >= failedAt + kRate * 3; }, 10000));
        QCOMPARE(gainInstance(m_lastState).value("status").toString(), QStringLiteral("ready"));
        QCOMPARE(pid_t(gainInstance(m_lastState).value("workerPid").toDouble()), m_liveWorker);
        QVERIFY(ControlTestClient::spinUntil([&] { return workersOf(enginePid()) == std::set<pid_t>{m_liveWorker}; }, 10000));
        QCOMPARE(ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject(), m_session);
        const QJsonObject applied = ask(QStringLiteral("tuningApply"));
        if (!applied.value("ok").toBool() && (stalled = hostStalledSince(mark, applied)))
            return;
        QVERIFY2(applied.value("ok").toBool(), qPrintable(pluginCompareText(applied)));

        const std::vector<float> monitor = m_world.stopRecording(0);
        const std::vector<float> live = m_world.stopRecording(1);
        m_feed->hush();
        // The live mix plays on at the live gain's level, before the kill and after the failure.
        const double before = chainRenderLoudness(live, killedAt - 2 * kRate, killedAt);
        const double after = chainRenderLoudness(live, failedAt + kRate / 2, failedAt + kRate * 5 / 2);
        qInfo("live mix: %.2f LUFS before the kill, %.2f LUFS after the failure", before, after);
        QVERIFY(std::fabs(after - before) <= 0.2);

        // The offline renders of the two chains without the gain, over the programme (the proposal
        // read from the session applied).
        QString error;
        const std::vector<float> model = pluginCompareProgramme(kVoiceRmsDb, 12.0);
        using zolv::testing::tuning::renderSessionMix;
        const std::vector<float> originalMonitor = renderSessionMix(withoutTheGain(m_session), kSource, "mix-monitor", model, error);
        const std::vector<float> originalLive = renderSessionMix(withoutTheGain(m_session), kSource, "mix-live", model, error);
        QVERIFY2(!originalMonitor.empty() && !originalLive.empty(), qPrintable(error));
        const QJsonObject proposed = ask(QStringLiteral("sessionSnapshot")).value(QStringLiteral("document")).toObject();
        const std::vector<float> proposedMonitor = renderSessionMix(withoutTheGain(proposed), kSource, "mix-monitor", model, error);
        QVERIFY2(!proposedMonitor.empty(), qPrintable(error));
        const double renderedOriginal = chainRenderLoudness(originalMonitor, kRate, originalMonitor.size() / 2);
        const double renderedProposed = chainRenderLoudness(proposedMonitor, kRate, proposedMonitor.size() / 2);
        const double renderedLive = chainRenderLoudness(originalLive, kRate, originalLive.size() / 2);
        const double heardProposed = chainRenderLoudness(monitor, marks[0], marks[2]);
        const double heardOriginal = chainRenderLoudness(monitor, marks[4], marks[6]);
        const double heardLive = chainRenderLoudness(live, marks[1], marks[7]);
        qInfo("renders without the gain: monitor original %.2f, proposed %.2f LUFS, live %.2f LUFS; reported difference "
              "%.3f LU; heard: monitor proposed %.2f, original %.2f LUFS, live %.2f LUFS",
              renderedOriginal, renderedProposed, renderedLive, differenceLu, heardProposed, heardOriginal, heardLive);
        // The reported difference is the chains' before matching: the original (path A) minus the
        // proposal, as their renders have it (the gain plays in both).
        QVERIFY(std::fabs(differenceLu - (renderedOriginal - renderedProposed)) <= 0.5);
        // The live gain: the live mix 6 dB under its render, throughout the comparison.
        QVERIFY(std::fabs(heardLive - (renderedLive + kGainDb)) <= 0.5);
        // Matched, the monitor hears the two chains alike: the louder brought down to the quieter,
        // the live gain in both, and the monitor's volume (0.8 unless set, -1.94 dB) after them.
        QVERIFY(std::isfinite(heardProposed) && heardProposed > -50.0);
        QVERIFY(std::fabs(heardProposed - heardOriginal) <= 1.0);
        const double matchedModel = std::min(renderedOriginal, renderedProposed) + kGainDb + monitorVolumeDb;
        QVERIFY2(std::fabs(heardProposed - matchedModel) <= 0.5 && std::fabs(heardOriginal - matchedModel) <= 0.5,
                 qPrintable(QStringLiteral("the matched model %1 LUFS (monitor volume %2 dB)").arg(matchedModel).arg(monitorVolumeDb)));

        QVERIFY(std::fabs(before - (renderedLive + kGainDb)) <= 0.5);
    }
};

} // namespace test_tuning_comparison_plugins_on_server

QTEST_GUILESS_MAIN(test_tuning_comparison_plugins_on_server::TestTuningComparisonPluginsOnServer)
#include "test_tuning_comparison_plugins_on_server.moc"
