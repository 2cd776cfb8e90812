// The ZolvEngine executable on a private sound server, over its real control socket and in isolated
// storage: sound-board clips prepared for cues while audio runs, as the desktop program sees them in
// the acknowledgements and state pushes.
#include "apps/engine/control/control_test_client.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/server_engine.h"
#include "fixtures/test_services.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

namespace test_sound_effect_prepare_on_server {

using fixture::ServerEngine;
using zolv::testing::PulseTestWorld;
using zolv::testing::preparedCue;

namespace {

// The path is a macro set by the build, so the test runs the engine built along with it.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);

// Used for failure messages, so a failed check prints the whole reply or cue.
QString text(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A 48 kHz stereo float WAV of frames frames at a steady level (every other frame's left side negative).
bool writeClip(const QString &path, qint64 frames, float level)
{
    // k counts samples, not frames: k % 4 == 0 picks samples 0, 4, 8, the left side of frames 0,
    // 2, 4. The sign changes but the magnitude doesn't, so the peak equals the level exactly.
    return zolv::testing::writeFloatWav(path, frames, [level](std::int64_t k) { return k % 4 == 0 ? -level : level; });
}

// Searches all subfolders and lists regular files only. A folder that doesn't exist gives an empty
// list too, which the last check of the test relies on.
QStringList filesBelow(const QString &folder, const QString &pattern)
{
    QStringList found;
    QDirIterator it(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

} // namespace

// One long test on one running engine: later steps build on earlier ones, such as the clip already
// loaded for cue 3, so their order matters.
class TestSoundEffectPrepareOnServer : public QObject
{
    Q_OBJECT

private slots:
    // Fails at once when the engine isn't built; Qt then skips the test itself.
    void initTestCase() { QVERIFY(QFileInfo(kEnginePath).isExecutable()); }

    // The steps that load or fail a clip use different cue ids, so a late state push about one
    // step can't be taken for another.
    void preparesCuesOverTheSocket()
    {
        // Declared first and so destroyed last: the client, the engine and the temporary folders
        // go before the sound server.
        PulseTestWorld world;
        QString reason;
        if (!world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        // The originals live apart from the folder searched for copies and spool files, so they
        // can't be counted among them.
        QTemporaryDir clips;
        QTemporaryDir temporary;
        const QString clip = clips.filePath(QStringLiteral("pad.wav"));
        const QString longClip = clips.filePath(QStringLiteral("long.wav"));
        // 600000 frames at 48 kHz are 12.5 s, or 4.8 million bytes, which stays below the 8 MiB
        // limit for streaming.
        QVERIFY(writeClip(clip, 600000, 0.25f));
        // One frame too many: 1048576 frames of 8 bytes are exactly 8 MiB.
        QVERIFY(writeClip(longClip, 1048577, 0.5f));

        ServerEngine engine;
        // The clip copies go to a temporary folder of this test's own, which holds the storage root too.
        engine.extraEnvironment.insert(QStringLiteral("TMPDIR"), temporary.path());
        // Environment and root have to be set before start(), which launches the engine with them.
        engine.rootPath = temporary.filePath(QStringLiteral("root"));
        QVERIFY(QDir().mkpath(engine.rootPath));
        QVERIFY2(engine.start(world.server().address(), reason), qPrintable(reason));
        std::unique_ptr<ControlTestClient> client = engine.connect();
        QVERIFY(client);
        const QJsonObject started = engine.startAudio(*client);
        QVERIFY2(started.value("ok").toBool(), qPrintable(text(started)));
        // The engine takes no command until the audio start has settled.
        const QString probe = clips.filePath(QStringLiteral("probe.wav"));
        QVERIFY(writeClip(probe, 4800, 0.1f));
        QJsonObject first;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                // Each try is a new request with its own id. Any reply other than "lifecycle_busy"
                // ends the wait, a failure included, and the check after the loop tells them
                // apart.
                first = client->request(engine.nextId++, "effectPrepare", QJsonObject{{"id", 0}, {"path", probe}});
                return first.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(first.value("ok").toBool(), qPrintable(text(first)));
        // Waits until the probe's load is over, so that an "effectLoading" seen afterwards belongs
        // to cue 3.
        QVERIFY(!ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return preparedCue(state, 0).value("status") == QLatin1String("ready") && !state.value("effectLoading").toBool();
        }).isEmpty());

        // The first prepare loads: "preparing" with a load in flight, then "ready" with its analysis.
        const int prepareId = engine.nextId++;
        // Written without waiting for the reply, because the loop below has to see the state
        // pushes as well as the reply, in whichever order they come.
        client->write(client->requestLine(prepareId, QStringLiteral("effectPrepare"),
                                          QJsonObject{{"id", 3}, {"path", clip}}));
        QJsonObject reply;
        bool sawPreparing = false;
        QJsonObject ready;
        QJsonObject lastCue;
        const bool settled = ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = client->readMessage(100);
                if (message.value("type") == QLatin1String("state")) {
                    const QJsonObject state = message.value("state").toObject();
                    const QJsonObject cue = preparedCue(state, 3);
                    // Kept for the failure message, so a timeout shows the state the cue got stuck
                    // in.
                    lastCue = cue;
                    // Both must hold in the same push: the cue says "preparing" while the engine
                    // reports a load.
                    if (cue.value("status") == QLatin1String("preparing") && state.value("effectLoading").toBool())
                        sawPreparing = true;
                    if (cue.value("status") == QLatin1String("ready") && !state.value("effectLoading").toBool())
                        ready = cue;
                } else if (message.value("id") == QJsonValue(prepareId)) {
                    reply = message;
                }
                // The reply and the finished cue are both required, since neither implies that the
                // other has been read.
                return !reply.isEmpty() && !ready.isEmpty();
            },
            30000);
        QVERIFY2(settled, qPrintable(text(reply) + QLatin1Char(' ') + text(lastCue)));
        QCOMPARE(reply.value("ok").toBool(), true);
        QVERIFY(sawPreparing);
        QCOMPARE(ready.value("path").toString(), clip);
        QCOMPARE(ready.value("error").toString(), QString());
        const QJsonObject analysis = ready.value("analysis").toObject();
        QVERIFY(std::fabs(analysis.value("duration").toDouble() - 12.5) < 1e-9);
        // A level of 0.25 is about -12.04 dBFS.
        QVERIFY(std::fabs(analysis.value("peakDbFS").toDouble() - 20 * std::log10(0.25)) < 1e-4);
        // The short clip has no "storage" entry; the long one further down reports "stream".
        QVERIFY(!analysis.contains("storage"));

        // The unchanged file on another cue is ready in the push after the command.
        QCOMPARE(client->request(engine.nextId++, "effectPrepare", QJsonObject{{"id", 4}, {"path", clip}}).value("ok").toBool(), true);
        // The short limit of 2 s fits a result that is already at hand.
        const QJsonObject second = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return preparedCue(state, 4).value("status") == QLatin1String("ready");
        }, 2000);
        // The whole analysis is compared, so cue 4 must report just what cue 3 did.
        QCOMPARE(preparedCue(second, 4).value("analysis").toObject(), analysis);
        QVERIFY(!second.value("effectLoading").toBool());

        // Refusals.
        const QList<QJsonObject> refused{{{"id", 32}, {"path", clip}},
                                         {{"id", -1}, {"path", clip}},
                                         {{"id", 1.5}, {"path", clip}},
                                         {{"id", "3"}, {"path", clip}},
                                         {{"id", 3}, {"path", clips.path()}}};
        // An id above the range, one below it, a fraction, a number as text, and a folder in place
        // of a file. All five get the same error in the reply itself, not as a cue status.
        for (const QJsonObject &args : refused) {
            const QJsonObject answer = client->request(engine.nextId++, "effectPrepare", args);
            QCOMPARE(answer.value("ok").toBool(), false);
            QCOMPARE(answer.value("error").toString(), QStringLiteral("音效准备需要有效标识与本地音频文件"));
        }

        // A clip past 8 MiB of samples is spooled below the isolated cache location and streamed.
        QCOMPARE(client->request(engine.nextId++, "effectPrepare", QJsonObject{{"id", 5}, {"path", longClip}}).value("ok").toBool(), true);
        const QJsonObject spooled = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return preparedCue(state, 5).value("status") == QLatin1String("ready");
        }, 30000);
        QCOMPARE(preparedCue(spooled, 5).value("analysis").toObject().value("storage").toString(), QStringLiteral("stream"));
        // The path is resolved first, so a temporary folder reached through a symbolic link still
        // matches. The location number comes from Qt's own enum value, not from a literal.
        const QString spoolRoot = QFileInfo(engine.rootPath).canonicalFilePath()
            + QStringLiteral("/engine/location-%1/effect-spool-v1").arg(int(QStandardPaths::CacheLocation));
        const QStringList spoolFiles = filesBelow(spoolRoot, QStringLiteral("zolv-effect-*.pcm"));
        // On failure the message lists every .pcm file below the temporary folder, which shows
        // where the spool went instead.
        QVERIFY2(spoolFiles.size() == 1, qPrintable(filesBelow(temporary.path(), QStringLiteral("*.pcm")).join(' ') + " " + spoolRoot));
        // Two 4-byte floats per frame and no header: 8388616 bytes.
        QCOMPARE(QFileInfo(spoolFiles[0]).size(), qint64(1048577) * 8);
        // By the time the cue is ready, the temporary copy of the clip has to be gone.
        QCOMPARE(filesBelow(temporary.path(), QStringLiteral("zolv-sfx-*")), QStringList());

        // A file larger than a clip's disk budget (a sparse 3 GiB WAV with a valid header) is refused
        // from its size, with nothing copied to the temporary folder; the socket answers meanwhile. A
        // named pipe is no local audio file.
        const QString huge = clips.filePath(QStringLiteral("huge.wav"));
        {
            // The inner scope closes the file before the engine is asked to open it.
            QFile file(huge);
            QVERIFY(file.open(QIODevice::WriteOnly));
            const qint64 size = qint64(3) << 30;
            // The header names size - 44 data bytes, the rest of the file after its 44 bytes. For
            // 3 GiB that is 3221225428, which still fits the unsigned 32-bit field.
            QVERIFY(file.write(zolv::testing::wavHeader(3, 48000, 2, 32, quint32(size - 44))) == 44);
            QVERIFY(file.resize(size));
        }
        // Both ids are taken up front, so the loop can match the two replies in either order.
        const int hugeId = engine.nextId++;
        const int snapshotId = engine.nextId++;
        client->write(client->requestLine(hugeId, QStringLiteral("effectPrepare"), QJsonObject{{"id", 6}, {"path", huge}}));
        // Sent straight after the prepare, without waiting for its reply.
        client->write(client->requestLine(snapshotId, QStringLiteral("sessionSnapshot"), QJsonObject{}));
        QJsonObject hugeReply;
        QJsonObject snapshotReply;
        QJsonObject refusedCue;
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                const QJsonObject message = client->readMessage(100);
                if (message.value("type") == QLatin1String("state")) {
                    const QJsonObject cue = preparedCue(message.value("state").toObject(), 6);
                    if (cue.value("status") == QLatin1String("failed"))
                        refusedCue = cue;
                } else if (message.value("id") == QJsonValue(hugeId)) {
                    hugeReply = message;
                } else if (message.value("id") == QJsonValue(snapshotId)) {
                    snapshotReply = message;
                }
                return !hugeReply.isEmpty() && !snapshotReply.isEmpty() && !refusedCue.isEmpty();
            },
            30000));
        // The command itself is accepted; the size is refused later through the cue's "failed"
        // status and error text. The pipe below is refused in the reply instead.
        QCOMPARE(hugeReply.value("ok").toBool(), true);
        QCOMPARE(snapshotReply.value("ok").toBool(), true);
        QCOMPARE(refusedCue.value("error").toString(),
                 QStringLiteral("音效超过 128 MiB 单文件或 256 MiB 磁盘缓存预算，请裁短素材后重试"));
        QCOMPARE(filesBelow(temporary.path(), QStringLiteral("zolv-sfx-*")), QStringList());
        QVERIFY(QFile::remove(huge));
        const QString pipe = clips.filePath(QStringLiteral("pipe.wav"));
        // No one writes to the pipe, so a plain open for reading would block. The request must
        // therefore be refused without waiting on it.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        const QJsonObject piped = client->request(engine.nextId++, "effectPrepare", QJsonObject{{"id", 7}, {"path", pipe}});
        QCOMPARE(piped.value("ok").toBool(), false);
        QCOMPARE(piped.value("error").toString(), QStringLiteral("音效准备需要有效标识与本地音频文件"));

        // A clip within the budget (a sparse 120 MiB WAV) is copied off the control thread: while it
        // is prepared, a "sessionSnapshot" asked every 100 ms is answered within 200 ms each time,
        // and the temporary folder never holds more than a clip's budget of copies.
        const QString big = clips.filePath(QStringLiteral("big.wav"));
        {
            QFile file(big);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 125829120 bytes, below the 128 MiB allowed for a single file.
            const qint64 size = qint64(120) << 20;
            QVERIFY(file.write(zolv::testing::wavHeader(3, 48000, 2, 32, quint32(size - 44))) == 44);
            QVERIFY(file.resize(size));
        }
        const int bigId = engine.nextId++;
        client->write(client->requestLine(bigId, QStringLiteral("effectPrepare"), QJsonObject{{"id", 8}, {"path", big}}));
        QJsonObject bigReply;
        QJsonObject bigCue;
        // Holds the open snapshot requests, id to the time asked in milliseconds. An entry leaves
        // when its answer is read, so an empty table means that no answer is outstanding.
        QHash<int, qint64> askedAt;
        QElapsedTimer clock;
        clock.start();
        qint64 nextAsk = 0;
        qint64 longestAnswerMs = 0;
        int answered = 0;
        qint64 mostCopied = 0;
        // Looks at the top level of the folder only. A copy deleted between listing and measuring
        // counts as 0 bytes.
        const auto copiedBytes = [&] {
            qint64 bytes = 0;
            QDirIterator it(temporary.path(), {QStringLiteral("zolv-sfx-*")}, QDir::Files);
            while (it.hasNext())
                bytes += QFileInfo(it.next()).size();
            return bytes;
        };
        const bool prepared = ControlTestClient::spinUntil(
            [&] {
                if (clock.elapsed() >= nextAsk) {
                    const int id = engine.nextId++;
                    // The time is taken before the write, so the measured delay includes sending.
                    askedAt.insert(id, clock.elapsed());
                    client->write(client->requestLine(id, QStringLiteral("sessionSnapshot"), QJsonObject{}));
                    // Moves by a fixed step and not from the current time, so turns that run late
                    // are made up for by asking on the next ones.
                    nextAsk += 100;
                }
                // Sampled once per turn of the loop, so it gives the largest amount seen, not a
                // guaranteed peak.
                mostCopied = std::max(mostCopied, copiedBytes());
                // A short wait, so that asking and measuring keep their pace while no message
                // comes in.
                const QJsonObject message = client->readMessage(10);
                // A message without a number as its id becomes -1, which matches no request.
                const int id = message.value("id").toInt(-1);
                if (message.value("type") == QLatin1String("state")) {
                    const QJsonObject cue = preparedCue(message.value("state").toObject(), 8);
                    // "failed" ends the wait too, so a refusal shows up in the status check at
                    // once and not as a timeout.
                    if (cue.value("status") == QLatin1String("ready") || cue.value("status") == QLatin1String("failed"))
                        bigCue = cue;
                } else if (id == bigId) {
                    bigReply = message;
                } else if (askedAt.contains(id)) {
                    // take() removes the entry while reading it, so an answer is counted once.
                    longestAnswerMs = std::max(longestAnswerMs, clock.elapsed() - askedAt.take(id));
                    ++answered;
                }
                // Every request asked is answered, or overdue.
                for (const qint64 at : std::as_const(askedAt))
                    longestAnswerMs = std::max(longestAnswerMs, clock.elapsed() - at);
                return !bigReply.isEmpty() && !bigCue.isEmpty() && askedAt.isEmpty();
            },
            60000);
        // Printed before the checks, so the measurements are there for a failed run too.
        qInfo("120 MiB clip prepared in %lld ms; %d snapshots answered, the longest in %lld ms; at most %lld bytes of copies",
              static_cast<long long>(clock.elapsed()), answered, static_cast<long long>(longestAnswerMs),
              static_cast<long long>(mostCopied));
        QVERIFY2(prepared, qPrintable(text(bigReply) + QLatin1Char(' ') + text(bigCue)));
        QCOMPARE(bigReply.value("ok").toBool(), true);
        QCOMPARE(bigCue.value("status").toString(), QStringLiteral("ready"));
        QVERIFY2(longestAnswerMs <= 200, qPrintable(QString::number(longestAnswerMs)));
        // 128 << 20 is 134217728 bytes, the same single-file budget that the error text names.
        QVERIFY2(mostCopied <= qint64(128) << 20, qPrintable(QString::number(mostCopied)));
        QVERIFY(QFile::remove(big));

        // Stopping audio leaves the prepared clips ready; the spool session goes with the engine.
        QCOMPARE(client->request(engine.nextId++, "stop").value("ok").toBool(), true);
        const QJsonObject stopped = ServerEngine::awaitState(*client, [](const QJsonObject &state) {
            return !state.value("running").toBool();
        });
        // Cue 3 was prepared long before the stop, so its status shows that the prepared clips
        // outlive the audio run.
        QCOMPARE(preparedCue(stopped, 3).value("status").toString(), QStringLiteral("ready"));
        // The reply isn't checked; what counts is that the process ends.
        client->request(engine.nextId++, "shutdown");
        // The state is asked first because waitForFinished() returns false for a process that has
        // already ended.
        QVERIFY(engine.process.state() == QProcess::NotRunning || engine.process.waitForFinished(20000));
        // Holds whether the engine empties the spool folder or removes it altogether.
        QCOMPARE(filesBelow(spoolRoot, QStringLiteral("*")), QStringList());
    }
};

} // namespace test_sound_effect_prepare_on_server

// Needs no display. The engine runs as a separate process, and this program only talks to it over
// the socket and looks at its files.
QTEST_GUILESS_MAIN(test_sound_effect_prepare_on_server::TestSoundEffectPrepareOnServer)
#include "test_sound_effect_prepare_on_server.moc"
