/*
 * Drives a TuningControl through whole runs (start, capture, result, apply, undo, reset, reference
 * file) without audio, devices or a real session. The control reaches its surroundings only
 * through the callbacks of a TuningHost, and World supplies these from plain fields that a case
 * changes between calls. Commands go in through tuningCommand, and pollTuning stands for the timer
 * tick that arms the capture and drains the fed blocks. The outcome is then read from the replies,
 * the status objects and World's counters. The callbacks hold a pointer to their World, so each
 * case declares the World before the control and keeps it in place.
 */
#include "apps/engine/tuning/control/tuning_control.h"

#include "core/session/document/default_session_document.h"
#include "core/session/document/session_normalisation.h"
#include "core/session/document/eq_ownership.h"
#include "core/session/effects/effect_catalog.h"
#include "core/session/effects/effect_record.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <memory>
#include <vector>

namespace test_tuning_control {

using namespace zolv::engine;

namespace {

// What the Runtime would answer, set by each case; counts the pushes and the queue discards.
struct World
{
    // Two device sources, each alone in its own channel and only one of them a microphone. That
    // lets a refused start be pinned to one reason: "line" in "aux" fails on the microphone flag,
    // "mic" in "aux" on the channel's source list.
    QJsonObject document{
        {QStringLiteral("sources"),
         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("mic")}, {QStringLiteral("kind"), QStringLiteral("device")},
                                {QStringLiteral("microphone"), true}},
                    QJsonObject{{QStringLiteral("id"), QStringLiteral("line")}, {QStringLiteral("kind"), QStringLiteral("device")},
                                {QStringLiteral("microphone"), false}}}},
        {QStringLiteral("channels"),
         QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("voice")},
                                {QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("mic")}},
                                {QStringLiteral("effects"), QJsonArray()}},
                    QJsonObject{{QStringLiteral("id"), QStringLiteral("aux")},
                                {QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("line")}},
                                {QStringLiteral("effects"), QJsonArray()}}}}};
    // Moves when applySessionDocument receives a different document, or when a case changes it by
    // hand to play a session edit. Assigning `document` directly leaves it alone.
    quint64 revision = 7;
    // Only "mic" is bound; "line" is a source of the session without a binding.
    QJsonArray bindings{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("mic")}, {QStringLiteral("channels"), 1}}};
    quint64 epoch = 3;
    bool safetyMuted = false;
    bool started = true;
    // Answers both hasAudioEngine and audioEngineRunning, so an engine that exists but stands
    // still can't be set up with this field.
    bool engine = true;
    quint64 calibration = 11;
    bool matcher = true;
    // Each entry is the document as it was before a change. Undoing a tuning adds an entry too, so
    // the list grows with apply and undo alike and nothing here takes entries off.
    std::vector<QJsonObject> undoEntries;
    bool panelFails = false;
    // Counts forced pushes only; a publishState(false) goes by unrecorded.
    int forcedPushes = 0;
    // A count and nothing more: the discard callback leaves `queue` as it is, so blocks fed before
    // a discard would still be delivered on the next take.
    int discards = 0;
    // The control's clock in milliseconds. It stands still unless a case moves it, which makes the
    // timeout exact to the millisecond.
    qint64 now = 1000;
    // Set once the control has asked for a capture, and not cleared again by a cancel or a
    // failure.
    bool armed = false;
    // The calibration queue: tagged blocks of interleaved stereo frames.
    std::vector<std::pair<quint64, std::vector<float>>> queue;

    // Queues one block in which every frame has the same left and right value. Frame n lies at
    // indices 2n and 2n + 1, so 480 frames make 960 floats. The tag names the analysis generation
    // the block claims to belong to.
    void feed(quint64 tag, quint64 frames, float left, float right)
    {
        std::vector<float> block(2 * frames);
        for (quint64 n = 0; n < frames; ++n) {
            block[2 * n] = left;
            block[2 * n + 1] = right;
        }
        queue.emplace_back(tag, std::move(block));
    }

    // The callbacks read the fields at the moment they are called, so a case can change a World
    // after the control was built and the next call sees the new value.
    TuningHost host()
    {
        TuningHost host;
        host.sessionDocument = [this] { return document; };
        host.sessionRevision = [this] { return revision; };
        host.inputBindings = [this] { return bindings; };
        host.audioEpoch = [this] { return epoch; };
        host.safetyMuted = [this] { return safetyMuted; };
        host.audioStarted = [this] { return started; };
        host.hasAudioEngine = [this] { return engine; };
        host.audioEngineRunning = [this] { return engine; };
        host.calibrationGeneration = [this] { return calibration; };
        host.discardCalibrationBlocks = [this](bool) { ++discards; };
        host.referenceMatcherAvailable = [this] { return matcher; };
        // The same empty settings for every document, so a panel difference can't play a part in
        // these cases.
        host.panelSettingsOf = [](const QJsonObject &) { return QJsonObject(); };
        host.publishState = [this](bool force) { forcedPushes += force ? 1 : 0; };
        host.nowMs = [this] { return now; };
        // The assignment is the return value as well: the capture is noted and reported as
        // granted.
        host.beginCalibrationCapture = [this](quint64, quint64, QString &) { return armed = true; };
        host.takeCalibrationBlocks = [this](const std::function<void(quint64, const float *, quint64)> &sink) {
            // The sink gets a bare pointer into the queued block plus the frame count, half the
            // number of floats. The pointer is good only during the call, since the queue is
            // cleared after the loop.
            for (const auto &[tag, block] : queue)
                sink(tag, block.data(), block.size() / 2);
            queue.clear();
        };
        host.audioEngaged = [] { return false; };
        host.applySessionDocument = [this](const QJsonObject &next, QString &) {
            // Applying an equal document keeps the revision, so a revision that moved proves that
            // the content really changed.
            if (next != document)
                ++revision;
            document = next;
            return true;
        };
        host.pushSessionUndo = [this](const QJsonObject &previous) { undoEntries.push_back(previous); };
        host.applyPanelSettings = [this](QString &error) {
            // The text is written on success too. Only the returned flag tells whether the step
            // failed, so a control that judged by a non-empty text would fail the ordinary apply
            // cases.
            error = QStringLiteral("panel refused");
            return !panelFails;
        };
        return host;
    }
};

// The defaults name the one pairing in World's document that a start accepts; the refusal rows
// bend one part of it at a time.
QJsonObject startArgs(const QString &source = QStringLiteral("mic"), const QString &channel = QStringLiteral("voice"))
{
    return QJsonObject{{QStringLiteral("channelId"), channel}, {QStringLiteral("sourceId"), source}};
}

// The default session with the microphone channel's chain replaced, normalised.
QJsonObject sessionWithMicChain(const QJsonArray &effects, bool secondSource = false)
{
    // Starts from the real default session rather than World's short document, because the reset
    // cases need records and channel ids that pass normalisation.
    QJsonObject document = zolv::session::defaultSessionDocument();
    QJsonArray channels = document.value(QStringLiteral("channels")).toArray();
    for (int i = 0; i < channels.size(); ++i) {
        QJsonObject channel = channels.at(i).toObject();
        // The music source is taken out of its old channel here and added to the microphone's
        // below, so it is listed under one channel only.
        if (secondSource && channel.value(QStringLiteral("id")).toString() == QLatin1String("channel-music")) {
            channel.insert(QStringLiteral("sourceIds"), QJsonArray()); // the music joins the microphone's channel
            // toObject() gave a copy, so the edited channel has to be written back into the array,
            // and the array into the document at the end.
            channels.replace(i, channel);
        }
        if (channel.value(QStringLiteral("id")).toString() != QLatin1String("channel-mic"))
            continue;
        channel.insert(QStringLiteral("effects"), effects);
        if (secondSource)
            channel.insert(QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-mic"), QStringLiteral("source-music")});
        channels.replace(i, channel);
    }
    document.insert(QStringLiteral("channels"), channels);
    QJsonObject normalised;
    QString error;
    // A refused document is a mistake in the test data, not a result to check, so the whole run is
    // aborted with the reason.
    if (!zolv::session::normalizeSessionDocument(normalised, document, error))
        qFatal("test document refused: %s", qPrintable(error));
    return normalised;
}

// The caller names the threshold's key because the two compressor types differ: "thresholdDb" for
// "compressor", "al" for "oss.compressor". With `locked`, that same key is entered as the record's
// locked parameter and the others stay free.
QJsonObject compressor(const QString &id, const QString &type, const QString &key, double threshold, bool locked = false)
{
    QJsonObject effect = zolv::session::makeEffectRecord(id, type);
    QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
    parameters.insert(key, threshold);
    effect.insert(QStringLiteral("parameters"), parameters);
    if (locked)
        effect.insert(QStringLiteral("lockedParameterIds"), QJsonArray{key});
    return effect;
}

// Gives an empty array when there is no "channel-mic", as with World's own document, whose
// channels are "voice" and "aux".
QJsonArray micEffects(const QJsonObject &document)
{
    for (const QJsonValue &value : document.value(QStringLiteral("channels")).toArray()) {
        if (value.toObject().value(QStringLiteral("id")).toString() == QLatin1String("channel-mic"))
            return value.toObject().value(QStringLiteral("effects")).toArray();
    }
    return {};
}

// An index past the end or a missing key reads as 0.0 instead of failing, because Qt's JSON
// getters fall back to defaults. An expected value of 0 would therefore not prove that the
// parameter is there.
double parameterOf(const QJsonArray &effects, int index, const QString &key)
{
    return effects.at(index).toObject().value(QStringLiteral("parameters")).toObject().value(key).toDouble();
}

// Reads the full tuningStatus(); the cases take the message text from statusObject() instead.
QString statusOf(const TuningControl &tuning)
{
    return tuning.tuningStatus().value(QStringLiteral("status")).toString();
}

} // namespace

// Qt Test calls each private slot that takes no arguments as a case, once for each row where a
// "_data" slot of the same name exists. Cases share nothing: each builds its own World and
// control, so their order doesn't matter.
class TestTuningControl : public QObject
{
    Q_OBJECT

private slots:
    // Every refusal of the argument rows and of the start checks: its text, and no push.
    void refusalsAnswerTheirTextAndPushNothing_data()
    {
        // The columns fix the order and type of the values streamed into each row below, and
        // QFETCH finds them again by these names. The plain literals are stored as QString, read
        // as UTF-8.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("error");
        // Valid arguments plus one unknown key: the argument check wants exactly the expected
        // keys, not just the presence of the needed ones.
        QJsonObject extra = startArgs();
        extra.insert(QStringLiteral("x"), 1);
        QJsonObject numeric = startArgs();
        numeric.insert(QStringLiteral("sourceId"), 5);
        QTest::newRow("start, extra key") << "tuningStart" << extra << "请选择当前麦克风及所属通道";
        QTest::newRow("start, numeric source") << "tuningStart" << numeric << "请选择当前麦克风及所属通道";
        // The channel does hold this source, so only the missing microphone flag can refuse it.
        QTest::newRow("start, line input") << "tuningStart" << startArgs(QStringLiteral("line"), QStringLiteral("aux"))
                                           << "仅分析所选通道中的真实麦克风输入";
        // The reverse case: a true microphone, but "aux" lists only "line".
        QTest::newRow("start, source outside the channel")
            << "tuningStart" << startArgs(QStringLiteral("mic"), QStringLiteral("aux")) << "仅分析所选通道中的真实麦克风输入";
        QTest::newRow("cancel with an argument") << "tuningCancel" << QJsonObject{{QStringLiteral("x"), 1}}
                                                 << "此调音操作不接受额外参数";
        QTest::newRow("apply with an argument") << "tuningApply" << QJsonObject{{QStringLiteral("x"), 1}}
                                                << "此调音操作不接受额外参数";
        QTest::newRow("unknown op") << "tuningFoo" << QJsonObject() << "未知智能调音操作";
        QTest::newRow("reference without path") << "tuningReference" << QJsonObject() << "请选择参考音频";
        QTest::newRow("reference, numeric path") << "tuningReference" << QJsonObject{{QStringLiteral("path"), 1}}
                                                 << "请选择参考音频";
        QTest::newRow("compare, other mode") << "tuningCompare" << QJsonObject{{QStringLiteral("mode"), QStringLiteral("both")}}
                                             << "请选择原链、提案链或退出比较";
        QTest::newRow("reset, empty channel") << "tuningReset" << QJsonObject{{QStringLiteral("channelId"), QString()}}
                                              << "请选择需要恢复智能参数默认的麦克风通道";
    }
    void refusalsAnswerTheirTextAndPushNothing()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, args);
        QFETCH(QString, error);
        World world;
        TuningControl tuning(world.host());
        const QJsonObject reply = tuning.tuningCommand(op, args);
        QCOMPARE(reply.value(QStringLiteral("ok")).toBool(), false);
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        // A refusal must leave no trace: no state push, the status still "idle", and the
        // generation still 0, so a refused start doesn't use up a run number.
        QCOMPARE(world.forcedPushes, 0);
        QCOMPARE(statusOf(tuning), QStringLiteral("idle"));
        QCOMPARE(tuning.analysisGeneration(), quint64(0));
    }

    // The conditions of the running mix a start needs, each withdrawn once.
    void startNeedsAnUnmutedBoundRunningMicrophone_data()
    {
        QTest::addColumn<int>("spoil");
        QTest::addColumn<QString>("error");
        QTest::newRow("safety mute") << 0 << "安全静音期间不采集分析音频，请先确认麦克风状态";
        QTest::newRow("not bound") << 1 << "请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送";
        QTest::newRow("audio not started") << 2 << "请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送";
        QTest::newRow("no audio engine") << 3 << "请先选择麦克风声道并启动音频；分析不会替你开启设备或直播发送";
    }
    void startNeedsAnUnmutedBoundRunningMicrophone()
    {
        QFETCH(int, spoil);
        QFETCH(QString, error);
        World world;
        // Each value of `spoil` breaks one condition and leaves the other three intact. With 2,
        // for example, the mute is off, "mic" is bound and the engine is there, but the audio
        // isn't started.
        world.safetyMuted = spoil == 0;
        if (spoil == 1)
            world.bindings = QJsonArray{QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("line")}}};
        world.started = spoil != 2;
        world.engine = spoil != 3;
        TuningControl tuning(world.host());
        const QJsonObject reply = tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs());
        QCOMPARE(reply.value(QStringLiteral("error")).toString(), error);
        QCOMPARE(world.forcedPushes, 0);
        // The refusal has to come before the capture store is reserved, or the memory would stay
        // held with no run to release it.
        QVERIFY(!tuning.captureState().capture);
    }

    // A start reserves the capture and reads "preparing"; staleness follows the bindings and the
    // revision only while a run is under way; a cancel releases the store and reads "idle".
    void startStalenessAndCancel()
    {
        World world;
        TuningControl tuning(world.host());
        const QJsonObject reply = tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs());
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        QCOMPARE(world.forcedPushes, 1);
        QVERIFY(tuning.captureState().capture);
        // The first accepted start takes generation 1. This number tags the run's blocks and is
        // checked again when its result arrives.
        QCOMPARE(tuning.analysisGeneration(), quint64(1));
        QJsonObject status = tuning.tuningStatus();
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("preparing"));
        QCOMPARE(status.value(QStringLiteral("sourceId")).toString(), QStringLiteral("mic"));
        QCOMPARE(status.value(QStringLiteral("channelId")).toString(), QStringLiteral("voice"));
        // Nothing has been polled yet: the store is reserved but empty, and "preparing" carries no
        // waveform.
        QCOMPARE(status.value(QStringLiteral("frames")).toDouble(), 0.0);
        QVERIFY(!status.contains(QStringLiteral("waveform")));
        QCOMPARE(status.value(QStringLiteral("stale")).toBool(), false);

        // A binding for another source is enough to make the run stale, although the one for "mic"
        // is unchanged: the bindings are compared as a whole.
        world.bindings.append(QJsonObject{{QStringLiteral("sourceId"), QStringLiteral("line")}});
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), true);
        // Puts the bindings back as they were at the start, so the next stale reading can come
        // only from the revision.
        world.bindings.removeLast();
        world.revision += 1;
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), true);

        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningCancel"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.forcedPushes, 2);
        QCOMPARE(world.discards, 2); // the cancel's own and the run's stop
        QVERIFY(!tuning.captureState().capture);
        // The cancel moves the generation on, so blocks or results still on their way for run 1 no
        // longer match.
        QVERIFY(tuning.analysisGeneration() > 1);
        status = tuning.tuningStatus();
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
        // The revision is still 8 against the 7 of the start, yet nothing is stale, because no run
        // is left to compare with.
        QCOMPARE(status.value(QStringLiteral("stale")).toBool(), false);
    }

    // The engine's own cancel (audio stop, mute) and a failure end the run as "failed", never stale.
    void cancelAndFailureReadFailed()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        // The direct call, unlike the "tuningCancel" command, leaves "failed" and a message, so
        // the status tells that the run was ended from outside and not by the user.
        tuning.cancelTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("failed"));
        QCOMPARE(tuning.statusObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("分析已取消，原效果保持不变；本地分析内存正在释放。"));
        QVERIFY(!tuning.captureState().capture);
        world.revision += 1;
        world.bindings = {};
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), false);

        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool()
                == false); // no binding left
        // A fresh World supplies the default binding again. The start then succeeds from "failed",
        // so a failed run needs no cancel first.
        world.bindings = World().bindings;
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        const quint64 generation = tuning.analysisGeneration();
        tuning.failTuning(QStringLiteral("输入不足或设备未送达数据；请检查设备。"));
        QCOMPARE(statusOf(tuning), QStringLiteral("failed"));
        QCOMPARE(tuning.statusObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("输入不足或设备未送达数据；请检查设备。"));
        // A failure retires the generation just as a cancel does, which keeps a late result of the
        // failed run out.
        QVERIFY(tuning.analysisGeneration() > generation);
        QVERIFY(!tuning.captureState().capture);
    }

    // The tick's capture: the start arms the queue ("environment"), blocks of an older run are
    // dropped, 2 s of room read "voice", and only those two show the 64-entry waveform.
    void captureMovesThroughItsPhases()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        const quint64 generation = tuning.analysisGeneration();
        // The first tick after the start feeds nothing in; it asks the host for the capture and
        // moves "preparing" to "environment".
        tuning.pollTuning();
        QVERIFY(world.armed);
        QCOMPARE(statusOf(tuning), QStringLiteral("environment"));
        // Had this block been taken, the frame count checked below would read 1504 instead of 480
        // and its 0.5 would show in the waveform.
        world.feed(generation - 1, 1024, 0.5f, 0.5f); // an earlier run's block
        world.feed(generation, 480, 0.0f, 0.0f);
        // Two single samples in the right-hand slot, at frames 10 and 20, become the lowest and
        // highest value of the block. Both are exact in binary, so they compare equal after the
        // step from float to double.
        world.queue.back().second[2 * 10 + 1] = -0.125f;
        world.queue.back().second[2 * 20 + 1] = 0.25f;
        tuning.pollTuning();
        QCOMPARE(tuning.captureState().frames, quint64(480));
        QJsonArray waveform = tuning.tuningStatus().value(QStringLiteral("waveform")).toArray();
        QCOMPARE(waveform.size(), 64);
        // Entries are {lowest, highest} and the newest is the last one. One bin is 480 frames, so
        // this block fills entry 63 alone and entry 0 is still flat. The left side is all zero, so
        // averaging both sides would have shown {-0.0625, 0.125}.
        QCOMPARE(waveform.at(63).toArray(), (QJsonArray{-0.125, 0.25}));
        QCOMPARE(waveform.at(0).toArray(), (QJsonArray{0.0, 0.0}));
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("waveformBinFrames")).toInt(), 480);

        // 100 blocks of 960 on top of the first 480 give 96480 frames, just past the 96000 that
        // make 2 s at 48 kHz. One poll takes them all.
        for (quint64 fed = 480; fed < 96000; fed += 960)
            world.feed(generation, 960, 1e-4f, -1e-4f);
        tuning.pollTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("voice"));
        QCOMPARE(tuning.statusObject().value(QStringLiteral("message")).toString(), QStringLiteral("请按平时音量说话或唱歌。"));
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("waveform")).toArray().size(), 64);

        // The rest silent: no voice, so the capture is refused with its levels and no waveform.
        for (quint64 fed = 96000; fed < 384000; fed += 1000)
            world.feed(generation, 1000, 0.0f, 0.0f);
        tuning.pollTuning();
        const QJsonObject status = tuning.tuningStatus();
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("failed"));
        QVERIFY(status.value(QStringLiteral("message")).toString().startsWith(QStringLiteral("仅采到 0.0 秒有效声音")));
        // This works out at -80 dB. The levels stay in the status after the refusal, so the user
        // can see what was heard.
        QCOMPARE(status.value(QStringLiteral("noiseDb")).toDouble(), 20.0 * std::log10(1e-4));
        QVERIFY(status.contains(QStringLiteral("voiceDb")) && status.contains(QStringLiteral("activeSeconds")));
        QVERIFY(!status.contains(QStringLiteral("waveform")));
        // The store is released on this refusal too, not only on a cancel.
        QVERIFY(!tuning.captureState().capture);
    }

    // The ends of a capture on the tick, each releasing the store: nothing fed for 15 s (not
    // before), a lost block (the calibration generation moved), a mute, a session edit.
    void captureEnds_data()
    {
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("message");
        QTest::newRow("no data") << 0 << "输入不足或设备未送达数据；请检查设备。";
        QTest::newRow("queue overflow") << 1 << "分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。";
        QTest::newRow("mute") << 2 << "安全静音已取消本地分析，原效果保持不变。";
        QTest::newRow("session edit") << 3 << "设备或效果设置已改变，已释放分析缓冲；原效果保持不变。";
    }
    void captureEnds()
    {
        QFETCH(int, cause);
        QFETCH(QString, message);
        World world;
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        tuning.pollTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("environment"));
        // The limit itself still counts as in time: the clock goes from 1000 to 16000 and the run
        // lives on. One more millisecond, 15001 since the start, ends it.
        if (cause == 0) {
            world.now += 15000;
            tuning.pollTuning();
            QCOMPARE(statusOf(tuning), QStringLiteral("environment"));
            world.now += 1;
        }
        // Each row changes one thing after the capture is armed, and the next tick must notice it.
        // With cause 1 the calibration generation goes from 11 to 12 while mute and revision stay
        // put.
        world.calibration += cause == 1 ? 1 : 0;
        world.safetyMuted = cause == 2;
        world.revision += cause == 3 ? 1 : 0;
        tuning.pollTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("failed"));
        QCOMPARE(tuning.statusObject().value(QStringLiteral("message")).toString(), message);
        QVERIFY(!tuning.captureState().capture);
    }

    // A result arriving after the run ended, or for another generation, is refused.
    void lateResultIsRefused()
    {
        World world;
        TuningControl tuning(world.host());
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        tuning.pollTuning();
        // The result is a good one in itself, so the refusals below can only come from the two
        // generation numbers.
        TuningProposalResult result;
        result.ok = true;
        result.report = QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}};
        result.proposal = world.document;
        QString error;
        // Right calibration, wrong run; the next call turns it round. Both numbers have to match.
        QVERIFY(!tuning.acceptTuningResult(result, tuning.analysisGeneration() + 1, world.calibration, error));
        QCOMPARE(error, QStringLiteral("分析期间设备、绑定或参数已改变，保持原效果"));
        QVERIFY(!tuning.acceptTuningResult(result, tuning.analysisGeneration(), world.calibration + 1, error));
        // Kept from before the cancel: this number was valid for the run, and the cancel is what
        // makes it outdated.
        const quint64 generation = tuning.analysisGeneration();
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningCancel"), {}).value(QStringLiteral("ok")).toBool());
        // Without this the text left by the earlier refusal would satisfy the check below, even if
        // the last call wrote none.
        error.clear();
        QVERIFY(!tuning.acceptTuningResult(result, generation, world.calibration, error));
        QCOMPARE(error, QStringLiteral("分析期间设备、绑定或参数已改变，保持原效果"));
        QCOMPARE(statusOf(tuning), QStringLiteral("idle"));
    }

    // A run brought to "ready" by an accepted result (the analysis itself is the analysis folder's).
    static void bringToReady(World &world, TuningControl &tuning, const QJsonObject &proposal)
    {
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        // The tick that arms the capture. The result is then handed in directly, so no frames have
        // to be fed.
        tuning.pollTuning();
        TuningProposalResult result;
        result.ok = true;
        result.report = QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}, {QStringLiteral("noiseDb"), -70.0}};
        result.proposal = proposal;
        QString error;
        QVERIFY2(tuning.acceptTuningResult(result, tuning.analysisGeneration(), world.calibration, error), qPrintable(error));
        QCOMPARE(statusOf(tuning), QStringLiteral("ready"));
    }

    // One extra key makes the proposal differ from the document, so applying it really changes the
    // content and moves World's revision.
    static QJsonObject proposalOf(const QJsonObject &document)
    {
        QJsonObject proposal = document;
        proposal.insert(QStringLiteral("proposed"), true);
        return proposal;
    }

    // "ready" turns stale when the bindings or the audio epoch change, and is then not applied.
    void readyGoesStale()
    {
        World world;
        TuningControl tuning(world.host());
        bringToReady(world, tuning, proposalOf(world.document));
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), false);
        world.epoch += 1;
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), true);
        // The epoch goes back first, so the empty bindings alone account for the second stale
        // reading.
        world.epoch -= 1;
        world.bindings = {};
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), true);
        const QJsonObject before = world.document;
        QCOMPARE(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("error")).toString(),
                 QStringLiteral("分析无效或设备、设置已改变，请重新调音"));
        // The refused apply must stop before it writes anything to the session.
        QCOMPARE(world.document, before);
    }

    // Apply makes one undo entry, undo restores the document, a re-apply works; an edit in between
    // refuses the undo; a cancel while applied keeps the undo but refuses a re-apply.
    void applyAndUndo()
    {
        World world;
        TuningControl tuning(world.host());
        const QJsonObject original = world.document;
        const QJsonObject proposal = proposalOf(original);
        bringToReady(world, tuning, proposal);
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.document, proposal);
        QCOMPARE(world.undoEntries.size(), std::size_t(1));
        // The history gets the document from before the apply, not the proposal.
        QCOMPARE(world.undoEntries.back(), original);
        QCOMPARE(statusOf(tuning), QStringLiteral("applied"));
        // The apply itself moved the revision from 7 to 8. The control has to take its own change
        // into account, or every applied tuning would read stale at once.
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("stale")).toBool(), false);

        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningUndo"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.document, original);
        // The undo is a change of the session like any other and leaves its own entry, here the
        // proposal.
        QCOMPARE(world.undoEntries.size(), std::size_t(2));
        QCOMPARE(statusOf(tuning), QStringLiteral("ready"));
        // The content is the original again, but the revision is 9 and not the 7 of the analysis.
        // The re-apply works because the control follows the revision its own undo produced.
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("ok")).toBool());

        // Only the revision moves; the document is still the proposal. The undo must be refused
        // all the same, since it would overwrite an edit made after the apply.
        world.revision += 1; // a session edit after the apply
        QCOMPARE(tuning.tuningCommand(QStringLiteral("tuningUndo"), {}).value(QStringLiteral("error")).toString(),
                 QStringLiteral("设置已改变，请使用效果历史撤销"));
        QCOMPARE(world.document, proposal);
        // Takes the edit back, so the undo after the cancel is judged by the cancel alone.
        world.revision -= 1;

        // The applied state outlives the cancel, unlike a running capture, which would turn to
        // "failed". What goes is the analysis, hence the refused re-apply after the undo.
        tuning.cancelTuning();
        QCOMPARE(statusOf(tuning), QStringLiteral("applied"));
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningUndo"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("error")).toString(),
                 QStringLiteral("分析无效或设备、设置已改变，请重新调音"));
    }

    // A panel step that fails after the session changed: the reply carries its text, but the change
    // is on the history and reads "applied", so it can be undone.
    void panelFailureLeavesAnUndoableApply()
    {
        World world;
        TuningControl tuning(world.host());
        const QJsonObject original = world.document;
        bringToReady(world, tuning, proposalOf(original));
        // The session document is applied before the panel settings, so this failure comes when
        // the change is already in place.
        world.panelFails = true;
        QCOMPARE(tuning.tuningCommand(QStringLiteral("tuningApply"), {}).value(QStringLiteral("error")).toString(),
                 QStringLiteral("panel refused"));
        // The entry must be there despite the error reply, or the user would be left with a
        // changed session and no way back.
        QCOMPARE(world.undoEntries.size(), std::size_t(1));
        QCOMPARE(statusOf(tuning), QStringLiteral("applied"));
        world.panelFails = false;
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningUndo"), {}).value(QStringLiteral("ok")).toBool());
        QCOMPARE(world.document, original);
    }

    // "tuningReset": only the first compressor's threshold returns to its default, a locked one
    // stays; a channel at its defaults answers "changed": false without a new revision; a channel of
    // two sources is refused.
    void resetRestoresTheFirstCompressorOnly()
    {
        const double builtinDefault = zolv::session::builtinEffectDefaults(QStringLiteral("compressor"))
                                          .value(QStringLiteral("thresholdDb")).toDouble();
        const double ossDefault = zolv::session::builtinEffectDefaults(QStringLiteral("oss.compressor"))
                                      .value(QStringLiteral("al")).toDouble();
        // Both values are taken relative to the defaults, so they stay different from them if the
        // defaults change. Halving works for any default but 0.
        const double builtinOther = builtinDefault - 6.0;
        const double ossOther = ossDefault * 0.5;
        const QJsonObject resetArgs{{QStringLiteral("channelId"), QStringLiteral("channel-mic")}};

        World world;
        world.document = sessionWithMicChain(
            QJsonArray{compressor(QStringLiteral("c1"), QStringLiteral("compressor"), QStringLiteral("thresholdDb"), builtinOther),
                       compressor(QStringLiteral("c2"), QStringLiteral("oss.compressor"), QStringLiteral("al"), ossOther)});
        // Makes sure normalisation kept the odd threshold; otherwise the reset could look
        // successful without doing anything.
        QCOMPARE(parameterOf(micEffects(world.document), 0, QStringLiteral("thresholdDb")), builtinOther);
        TuningControl tuning(world.host());
        QJsonObject reply = tuning.tuningCommand(QStringLiteral("tuningReset"), resetArgs);
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        QCOMPARE(reply.value(QStringLiteral("changed")).toBool(), true);
        QCOMPARE(parameterOf(micEffects(world.document), 0, QStringLiteral("thresholdDb")), builtinDefault);
        // The second compressor is away from its default as well and unlocked, so only its
        // position in the chain protects it.
        QCOMPARE(parameterOf(micEffects(world.document), 1, QStringLiteral("al")), ossOther);
        // No analysis was run: a reset works from "idle" and still makes its own undo entry.
        QCOMPARE(world.undoEntries.size(), std::size_t(1));
        QCOMPARE(tuning.statusObject().value(QStringLiteral("message")).toString(),
                 QStringLiteral("已恢复智能参数默认；锁定项和手工效果保持不变。"));

        // Now at its defaults: nothing changes.
        const quint64 revision = world.revision;
        reply = tuning.tuningCommand(QStringLiteral("tuningReset"), resetArgs);
        // "Nothing to do" is a success with "changed" false, and it must not add an empty step to
        // the history.
        QCOMPARE(reply.value(QStringLiteral("changed")).toBool(), false);
        QCOMPARE(world.revision, revision);
        QCOMPARE(world.undoEntries.size(), std::size_t(1));

        // The same threshold as before, now locked. It is also the first compressor of the chain,
        // so the lock is the one reason it stays.
        world.document = sessionWithMicChain(QJsonArray{
            compressor(QStringLiteral("c1"), QStringLiteral("compressor"), QStringLiteral("thresholdDb"), builtinOther, true)});
        reply = tuning.tuningCommand(QStringLiteral("tuningReset"), resetArgs);
        QCOMPARE(reply.value(QStringLiteral("changed")).toBool(), false);
        QCOMPARE(parameterOf(micEffects(world.document), 0, QStringLiteral("thresholdDb")), builtinOther);

        // The chain is empty here, so the refusal is due to the two sources in the channel and not
        // to any effect.
        world.document = sessionWithMicChain(QJsonArray(), true);
        QCOMPARE(tuning.tuningCommand(QStringLiteral("tuningReset"), resetArgs).value(QStringLiteral("error")).toString(),
                 QStringLiteral("请选择单一麦克风所属通道恢复智能参数默认"));
    }

    // "tuningReset" on automatically owned equalisers: one owned since a factory template returns to
    // the catalog's defaults and keeps its origin and a record that holds; one the user changed
    // since (its fingerprint no longer matches) keeps the user's bands.
    void resetReturnsAnOwnedEqualiserToItsDefaults()
    {
        QJsonObject defaults;
        for (const QJsonValue &entry : zolv::session::effectCatalog().value(QStringLiteral("effects")).toArray()) {
            // Compared as JSON values, so an entry without "available" doesn't count as available,
            // as the missing value is undefined and not true.
            if (entry.toObject().value(QStringLiteral("typeId")) == QJsonValue(QStringLiteral("free.equalizer8"))
                && entry.toObject().value(QStringLiteral("available")) == QJsonValue(true)) {
                defaults = entry.toObject().value(QStringLiteral("defaults")).toObject();
                break;
            }
        }
        // Without this a missing catalog entry would surface far below, as an undefined "eqDb" in
        // the comparison.
        QVERIFY(!defaults.isEmpty());
        // An equaliser with bands that a tuning might have set: +2.5 in the first, -1.5 in the
        // third and +1 in the fifth.
        const auto tuned = [](const QString &id) {
            QJsonObject effect = zolv::session::makeEffectRecord(id, QStringLiteral("free.equalizer8"));
            QJsonObject parameters = effect.value(QStringLiteral("parameters")).toObject();
            parameters.insert(QStringLiteral("eqDb"), QJsonArray{2.5, 0, -1.5, 0, 1, 0, 0, 0});
            effect.insert(QStringLiteral("parameters"), parameters);
            return effect;
        };
        const QJsonObject factory = zolv::session::makeEqOwnership(tuned(QStringLiteral("eq-factory")), QStringLiteral("factory"), false);
        // The order matters: ownership is recorded for the tuned bands first and the bands are
        // changed afterwards, so the recorded fingerprint belongs to values that are gone.
        QJsonObject users = zolv::session::makeEqOwnership(tuned(QStringLiteral("eq-user")), QStringLiteral("smartTuning"), false);
        QJsonObject userParameters = users.value(QStringLiteral("parameters")).toObject();
        userParameters.insert(QStringLiteral("eqDb"), QJsonArray{-4, 0, 0, 0, 0, 0, 0, 3});
        users.insert(QStringLiteral("parameters"), userParameters);

        World world;
        world.document = sessionWithMicChain(QJsonArray{factory, users});
        const QJsonArray before = micEffects(world.document);
        // Checked after normalisation, which could have renewed or dropped the records. The case
        // needs one that holds and one that doesn't.
        QVERIFY(zolv::session::eqOwnershipHolds(before.at(0).toObject()));
        QVERIFY(!zolv::session::eqOwnershipHolds(before.at(1).toObject()));
        TuningControl tuning(world.host());
        const QJsonObject reply =
            tuning.tuningCommand(QStringLiteral("tuningReset"), {{QStringLiteral("channelId"), QStringLiteral("channel-mic")}});
        QVERIFY2(reply.value(QStringLiteral("ok")).toBool(), qPrintable(reply.value(QStringLiteral("error")).toString()));
        QCOMPARE(reply.value(QStringLiteral("changed")).toBool(), true);
        const QJsonArray after = micEffects(world.document);
        const QJsonObject reset = after.at(0).toObject();
        QCOMPARE(reset.value(QStringLiteral("parameters")).toObject().value(QStringLiteral("eqDb")),
                 defaults.value(QStringLiteral("eqDb")));
        QCOMPARE(reset.value(QStringLiteral("eqOwnership")).toObject().value(QStringLiteral("origin")).toString(),
                 QStringLiteral("factory"));
        // The old fingerprint was for the tuned bands, so the reset has to write a new one for the
        // defaults, or the next reset would take the equaliser for one edited by the user.
        QVERIFY(zolv::session::eqOwnershipHolds(reset));
        // The whole record is compared: bands, ownership and everything else stay as they were.
        QCOMPARE(after.at(1).toObject(), before.at(1).toObject());
        QCOMPARE(world.undoEntries.size(), std::size_t(1));
    }

    // The reference file: 64 MiB passes, one byte more is refused, "file:" URLs become paths, an
    // empty path clears it, and without a matcher module a file is refused.
    void referenceFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString limit = dir.filePath(QStringLiteral("limit.wav"));
        const QString over = dir.filePath(QStringLiteral("over.wav"));
        // 64 * 1024 * 1024 is 67108864, the largest size accepted; the second file has one byte
        // more. Each file is closed at the end of its round, before the control looks at it.
        for (const auto &[path, size] : {std::pair{limit, qint64(67108864)}, std::pair{over, qint64(67108865)}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(size)); // sparse: nothing is written
        }
        World world;
        TuningControl tuning(world.host());
        const auto reference = [&](const QString &path) {
            return tuning.tuningCommand(QStringLiteral("tuningReference"), QJsonObject{{QStringLiteral("path"), path}});
        };
        // Too large and missing give the same text, and neither is pushed or stored.
        QCOMPARE(reference(over).value(QStringLiteral("error")).toString(), QStringLiteral("参考音频不可读或超过64 MiB"));
        QCOMPARE(reference(dir.filePath(QStringLiteral("missing.wav"))).value(QStringLiteral("error")).toString(),
                 QStringLiteral("参考音频不可读或超过64 MiB"));
        QCOMPARE(world.forcedPushes, 0);

        QVERIFY(reference(limit).value(QStringLiteral("ok")).toBool());
        // The stored path is the canonical one, so it is compared with the canonical form too; a
        // temporary folder reached through a symbolic link would differ otherwise.
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("referenceFile")).toString(), QFileInfo(limit).canonicalFilePath());
        QCOMPARE(world.forcedPushes, 1);

        // Clearing first makes the next check count: the path can come only from the "file:" URL
        // and not from the earlier call.
        QVERIFY(reference(QString()).value(QStringLiteral("ok")).toBool());
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("referenceFile")).toString(), QString());
        QVERIFY(reference(QUrl::fromLocalFile(limit).toString()).value(QStringLiteral("ok")).toBool());
        QCOMPARE(tuning.tuningStatus().value(QStringLiteral("referenceFile")).toString(), QFileInfo(limit).canonicalFilePath());
        QCOMPARE(statusOf(tuning), QStringLiteral("idle"));

        world.matcher = false;
        QCOMPARE(reference(limit).value(QStringLiteral("error")).toString(),
                 QStringLiteral("当前 LSP 版本没有参考音色匹配模块，无法使用参考音频"));
        // Clearing has to work without the module, or a reference chosen earlier could not be
        // removed.
        QVERIFY(reference(QString()).value(QStringLiteral("ok")).toBool());

        // Not while a run is under way.
        QVERIFY(tuning.tuningCommand(QStringLiteral("tuningStart"), startArgs()).value(QStringLiteral("ok")).toBool());
        // An empty path was accepted just above, so the run alone is the reason for the refusal.
        // The start also shows that a missing matcher doesn't block an analysis without a
        // reference.
        QCOMPARE(reference(QString()).value(QStringLiteral("error")).toString(), QStringLiteral("请先结束当前分析"));
    }
};

} // namespace test_tuning_control

// Runs the cases on a plain QCoreApplication, so no display is needed. The class is declared in a
// .cpp file, so its generated meta-object code has to be included at the end.
QTEST_GUILESS_MAIN(test_tuning_control::TestTuningControl)
#include "test_tuning_control.moc"
