// Switches and a source transfer over the real control socket of the ZolvEngine executable, in
// isolated test storage over a simulated world with audio running, read from the headphones' WAV
// copy: a built-in equaliser switched off is bypassed in the running graph (no gap, the level back
// where it was without it); a hosted plug-in whose module is missing cannot be switched on; the
// microphone moved into a new channel is still heard, at the level of that channel's new send.

#include "fixtures/audio_io_counts.h"
#include "fixtures/engine_program_world.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/tone_measure.h"

#include "core/session/document/default_session_document.h"
#include "core/session/effects/effect_record.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>

namespace test_session_patch_program {

using fixture::kToneHz;
using fixture::kToneWindow;
using fixture::playedSamples;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr std::size_t kRate = 48000;
// A new channel's sends play it at 0.8 of its level.
const double kTransferSendDb = 20.0 * std::log10(0.8);
// The equaliser's cut on every band while it is on.
constexpr double kCutDb = -12.0;

QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The default session with the microphone heard dry (its sends' voice effects left out), a
// switched-on equaliser cutting every band on the microphone channel, and a switched-off hosted
// plug-in on the music channel.
QJsonObject patchSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    for (const char *send : {"send-mic-monitor", "send-mic-live"})
        fixture::editEntry(document, "sends", send, [](QJsonObject &entry) { entry.insert("effects", QJsonArray{}); });
    QJsonObject equaliser = zolv::session::makeEffectRecord("eq8", "free.equalizer8");
    QJsonObject parameters = equaliser.value("parameters").toObject();
    parameters.insert("eqDb", QJsonArray{kCutDb, kCutDb, kCutDb, kCutDb, kCutDb, kCutDb, kCutDb, kCutDb});
    equaliser.insert("parameters", parameters);
    equaliser.insert("enabled", true);
    fixture::editEntry(document, "channels", "channel-mic",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{equaliser}); });
    const QJsonObject plugin{{"id", "plug-music"},
                             {"type", "vst3"},
                             {"enabled", false},
                             {"parameters", QJsonObject{{"modulePath", "/plug-ins/Echo.vst3"},
                                                        {"classId", "0123456789ABCDEF0123456789ABCDEF"},
                                                        {"name", "Echo"},
                                                        {"latencyFrames", 0},
                                                        {"tailFrames", 0},
                                                        {"values", QJsonObject()},
                                                        {"state", ""},
                                                        {"sidechainChannelId", ""}}}};
    fixture::editEntry(document, "channels", "channel-music",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{plugin}); });
    return document;
}

QJsonObject effectSwitch(const QString &effectId, const QString &channelId, bool enabled)
{
    return QJsonObject{{"action", "effect.update"}, {"id", effectId},  {"ownerId", channelId},
                       {"ownerType", "channel"},    {"patch", QJsonObject{{"enabled", enabled}}}};
}

} // namespace

class TestSessionPatchProgram : public QObject
{
    Q_OBJECT

private:
    fixture::EngineProgramWorld m_world;
    QString m_wav;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, kToneHz, 0.5));
        m_wav = m_world.wavOf(QStringLiteral("headphones"));
    }

    void switchesAndATransferOnTheMonitor()
    {
        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        int id = 1;
        const auto request = [&](const QString &op, const QJsonObject &args) { return client.request(id++, op, args); };
        const fixture::WavCopy copy(m_wav);
        const QJsonObject started = fixture::EngineProgramWorld::startAudio(
            client, id,
            QJsonObject{{"input", fixture::worldEndpointId("mic")}, {"monitor", fixture::worldEndpointId("headphones")}});
        QVERIFY2(started.value("ok").toBool(), text(started));
        // The start is acknowledged before it commits; the session waits until it has.
        QJsonObject committed;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = request("sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", patchSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), text(committed));
        QVERIFY(copy.toneAfter(copy.playedFrames()));

        // The level of one second from a little after `from`, once it was played.
        const auto levelAfter = [&](std::size_t from) {
            const std::size_t first = from + kRate / 4;
            if (!ControlTestClient::spinUntil([&] { return copy.playedFrames() >= first + kRate; }, 20000))
                return 0.0;
            return fixture::soundingRms(copy.samples(), first, first + kRate);
        };
        const double cut = levelAfter(copy.playedByNow());
        QVERIFY(cut > 0.001);

        // Off: the graph in force bypasses the equaliser.
        const QJsonObject beforeSwitch = client.newestState();
        const double revision = committed.value("sessionRevision").toDouble();
        const std::size_t switchedAfter = copy.playedFrames();
        const QJsonObject off = request("sessionEdit", effectSwitch("eq8", "channel-mic", false));
        QVERIFY2(off.value("ok").toBool(), text(off));
        QCOMPARE(off.value("sessionRevision").toDouble(), revision + 1);
        const double dry = levelAfter(copy.playedByNow());
        const double lift = 20.0 * std::log10(dry / cut);
        QVERIFY2(lift > 6.0, qPrintable(QStringLiteral("switching the cut off lifted the level by %1 dB").arg(lift)));
        // What the engine counted meanwhile names a gap's cause: a flush of the monitor (a graph
        // installed) or a stall that left the microphone or the monitor short.
        const QString counts = fixture::monitorCountsBetween(beforeSwitch, client.newestState());

        // No gap where the level steps up (a graph installation would flush the output there): the
        // step is looked for from a little before the request, as the copy lags behind.
        const std::vector<float> samples = copy.samples();
        const std::size_t frames = samples.size() / 2;
        std::size_t step = switchedAfter > 8192 ? switchedAfter - 8192 : 0;
        while (step + kToneWindow <= frames && fixture::measure(samples, step, kToneWindow).rms < 0.5 * (cut + dry))
            step += kToneWindow;
        QVERIFY(step + kRate / 10 <= frames);
        const std::size_t dropouts = fixture::longestSilence(samples, switchedAfter - kRate, switchedAfter - 8192);
        const std::size_t atSwitch = fixture::longestSilence(samples, step > kRate / 10 ? step - kRate / 10 : 0, step + kRate / 10);
        QVERIFY2(atSwitch <= std::max<std::size_t>(dropouts, 3),
                 qPrintable(QStringLiteral("%1 silent windows in a row at the switch, %2 before; %3").arg(atSwitch).arg(dropouts).arg(counts)));

        // The hosted plug-in's module file is missing, so no scan vouches for it: it does not run, and
        // switching it on is refused with that reason.
        const QJsonObject plugin = request("sessionEdit", effectSwitch("plug-music", "channel-music", true));
        QCOMPARE(plugin.value("ok"), QJsonValue(false));
        QCOMPARE(plugin.value("error").toString(), QStringLiteral("插件尚未通过扫描验证；保留状态并临时输出干声，请先扫描插件"));

        // The microphone into a new channel: heard through the new send, 0.8 of the dry level.
        const QJsonObject moved = request(
            "sourceTransfer",
            QJsonObject{{"sourceId", "source-mic"}, {"newChannel", QJsonObject{{"id", "channel-voice"}, {"name", "Voice"}, {"icon", "mic"}}}});
        QVERIFY2(moved.value("ok").toBool(), text(moved));
        QCOMPARE(moved.value("sessionRevision").toDouble(), revision + 2);
        const double transferred = levelAfter(copy.playedByNow() + kRate / 4);
        const double transferDb = 20.0 * std::log10(transferred / dry);
        QVERIFY2(std::fabs(transferDb - kTransferSendDb) < 1.0,
                 qPrintable(QStringLiteral("the moved microphone plays %1 dB against the dry level").arg(transferDb)));

        QCOMPARE(request("shutdown", {}).value("ok"), QJsonValue(true));
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

} // namespace test_session_patch_program

QTEST_GUILESS_MAIN(test_session_patch_program::TestSessionPatchProgram)
#include "test_session_patch_program.moc"
