// The Runtime with the seam fakes and the engine's own clip loading: "effectPrepare" through the
// dispatcher, the state document's prepared list and load flag, a stop of the audio mid-load and the
// queue's wait while the audio side is busy; the engine's own float WAV, byte for byte, prepared with
// audio stopped to its duration and peak, and a file that is not audio ending "failed".
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "decoded_clip.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"

#include <QDataStream>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace test_runtime_sound_effect_prepare {

using namespace zolv::engine;
using zolv::testing::preparedCue;
using zolv::testing::runEventsUntil;

namespace {

// Takes a fresh snapshot on each call, so a lambda that calls it can be polled by runEventsUntil
// and sees the latest state.
QString status(const Runtime &runtime, int id)
{
    return preparedCue(runtime.buildStateSnapshot(), id).value(QStringLiteral("status")).toString();
}

// The canonical 48 kHz stereo float WAV of `frames` frames of `value`, laid out field by field.
QByteArray modelFloatWav(quint32 frames, float value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default, while RIFF fields are little-endian.
    out.setByteOrder(QDataStream::LittleEndian);
    // Without this a float would go out as an 8-byte double, the stream's default precision.
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    // writeRawData emits just the four tag bytes; streaming a char pointer with << would put a
    // length in front.
    out.writeRawData("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes of tag and size: 4 for WAVE, 24 for the fmt chunk,
    // 8 for the data header, then 8 a frame. For 1024 frames that is 36 + 8192 = 8228, in a file
    // of 8236 bytes.
    out << quint32(36 + frames * 8);
    out.writeRawData("WAVEfmt ", 8);
    // In order: fmt body of 16 bytes, format tag 3 for IEEE float, 2 channels, 48000 frames a
    // second, 48000 * 8 = 384000 bytes a second, 8 bytes a frame, 32 bits a sample. The quint16
    // and quint32 casts set the width of each field.
    out << quint32(16) << quint16(3) << quint16(2) << quint32(48000) << quint32(384000) << quint16(8) << quint16(32);
    out.writeRawData("data", 4);
    out << quint32(frames * 8);
    for (quint32 k = 0; k < frames * 2; ++k)
        out << value;
    return bytes;
}

} // namespace

class TestRuntimeSoundEffectPrepare : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    // Replaced by each makeRuntime, which deletes the previous directory, so a test keeps one
    // runtime at a time.
    std::unique_ptr<QTemporaryDir> m_settings;
    // Not owned here; it points at the fake of the latest makeRuntime and is for use while that
    // runtime lives.
    fixture::FakeDeviceWork *m_deviceWork = nullptr;

    std::unique_ptr<Runtime> makeRuntime()
    {
        // The settings are redirected before the Runtime is constructed, so that it starts from an
        // empty directory.
        m_settings = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_settings->path());
        fixture::SeamFakes fakes;
        m_deviceWork = fakes.deviceWork;
        RuntimeSeams seams = fakes.take();
        // Swaps the sound effect seam for the real loader, so clips are decoded from disk while
        // the other seams stay fake.
        seams.soundEffects = std::make_unique<SoundEffectLoader>();
        return std::make_unique<Runtime>(nullptr, true, std::move(seams));
    }
    QString clip(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

private slots:
    void initTestCase()
    {
        // Set before the first runtime exists, so cache files placed by this variable land in the
        // temporary folder and go with it.
        qputenv("XDG_CACHE_HOME", m_folder.filePath(QStringLiteral("cache")).toUtf8());
        QVERIFY(zolv::testing::writeFloatWav(clip("short.wav"), 9600, [](std::int64_t) { return 0.1f; }));
        // 1000000 frames are about 20.8 s of sound against 0.2 s for short.wav, which gives the
        // stop test a load of some length to interrupt.
        QVERIFY(zolv::testing::writeFloatWav(clip("long.wav"), 1000000, [](std::int64_t) { return 0.1f; }));
    }

    void prepareReachesTheStateDocument()
    {
        auto runtime = makeRuntime();
        QJsonObject state = runtime->buildStateSnapshot();
        QCOMPARE(state.value(QStringLiteral("preparedEffects")).toArray(), QJsonArray());
        QCOMPARE(state.value(QStringLiteral("effectLoading")).toBool(), false);

        const QJsonObject reply = runtime->executeCommand(QStringLiteral("effectPrepare"),
                                                          QJsonObject{{"id", 3}, {"path", clip("short.wav")}});
        QCOMPARE(reply.value(QStringLiteral("ok")).toBool(), true);
        state = runtime->buildStateSnapshot();
        // No events have run since the command, so "preparing" and the load flag must be set by
        // the command itself.
        QCOMPARE(preparedCue(state, 3).value(QStringLiteral("status")).toString(), QStringLiteral("preparing"));
        QCOMPARE(state.value(QStringLiteral("effectLoading")).toBool(), true);
        QVERIFY(runEventsUntil([&] { return status(*runtime, 3) == QLatin1String("ready"); }, 20000));
        state = runtime->buildStateSnapshot();
        QCOMPARE(state.value(QStringLiteral("effectLoading")).toBool(), false);
        QVERIFY(preparedCue(state, 3).value(QStringLiteral("analysis")).toObject().contains(QStringLiteral("suggestedGain")));

        // The path is the one just accepted, so the id 32 alone causes the refusal.
        const QJsonObject refused = runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 32}, {"path", clip("short.wav")}});
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), QStringLiteral("音效准备需要有效标识与本地音频文件"));
    }

    // The clip of the engine's self-test: 1024 frames of 0.125 in 8236 bytes, prepared while audio is
    // stopped (audio stays stopped) to 1024 / 48000 s and 20 log10 0.125 dBFS; a ".wav" that holds
    // "not audio" is taken, then fails, and nothing plays.
    void theFloatClipReportsItsDurationAndPeak()
    {
        const QString wave = clip("quiet-eighth.wav");
        // The unqualified name is the engine's own writer, not the zolv::testing helper that made
        // the clips in initTestCase.
        QVERIFY(writeFloatWav(wave, 1024, [](std::int64_t) { return 0.125f; }));
        QCOMPARE(zolv::testing::readFileBytes(wave).size(), qsizetype(8236));
        // modelFloatWav builds its bytes without the writer, so a wrong header field shows here
        // even when the size is right.
        QCOMPARE(zolv::testing::readFileBytes(wave), modelFloatWav(1024, 0.125f));
        // The parent folder "absent" does not exist; the writer must report that by returning
        // false.
        QVERIFY(!writeFloatWav(m_folder.filePath(QStringLiteral("absent/folder.wav")), 1, [](std::int64_t) { return 0.0f; }));

        auto runtime = makeRuntime();
        QCOMPARE(runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 0}, {"path", wave}})
                     .value(QStringLiteral("ok")),
                 QJsonValue(true));
        QVERIFY(runEventsUntil([&] { return status(*runtime, 0) == QLatin1String("ready"); }, 20000));
        const QJsonObject state = runtime->buildStateSnapshot();
        const QJsonObject analysis = preparedCue(state, 0).value(QStringLiteral("analysis")).toObject();
        QVERIFY(std::abs(analysis.value(QStringLiteral("duration")).toDouble() - 1024.0 / 48000.0) <= 1e-9);
        // 20 log10 0.125 is about -18.06 dBFS.
        QVERIFY(std::abs(analysis.value(QStringLiteral("peakDbFS")).toDouble() - 20.0 * std::log10(0.125)) <= 1e-5);
        QCOMPARE(state.value(QStringLiteral("running")).toBool(), false);
        QCOMPARE(state.value(QStringLiteral("effectCount")).toInt(), 0);

        const QString malformed = clip("malformed.wav");
        QVERIFY(zolv::testing::writeFileBytes(malformed, "not audio"));
        QCOMPARE(runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 1}, {"path", malformed}})
                     .value(QStringLiteral("ok")),
                 QJsonValue(true));
        // Waits for the load flag to drop rather than for "failed", so another final status shows
        // up in the comparison below instead of as a timeout. This relies on the flag being up as
        // soon as the command returns.
        QVERIFY(runEventsUntil([&] { return !runtime->buildStateSnapshot().value(QStringLiteral("effectLoading")).toBool(); }, 20000));
        QCOMPARE(status(*runtime, 1), QStringLiteral("failed"));
        // The failure of one cue must leave a cue that is already prepared untouched.
        QCOMPARE(status(*runtime, 0), QStringLiteral("ready"));
        QCOMPARE(runtime->buildStateSnapshot().value(QStringLiteral("effectCount")).toInt(), 0);
    }

    void stopMidLoadUnloadsAndQueuedWaitsForIdleAudio()
    {
        auto runtime = makeRuntime();
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 1}, {"path", clip("long.wav")}});
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 2}, {"path", clip("short.wav")}});
        // Both statuses are read before any events run, so the order "preparing" then "queued"
        // does not depend on how fast the disk is.
        QCOMPARE(status(*runtime, 1), QStringLiteral("preparing"));
        QCOMPARE(status(*runtime, 2), QStringLiteral("queued"));
        QCOMPARE(runtime->executeCommand(QStringLiteral("stop"), QJsonObject{}).value(QStringLiteral("ok")).toBool(), true);
        // The stop takes effect within the command, on the load under way and on the waiting job
        // alike, and clears the load flag too.
        QCOMPARE(status(*runtime, 1), QStringLiteral("unloaded"));
        QCOMPARE(status(*runtime, 2), QStringLiteral("unloaded"));
        QCOMPARE(runtime->buildStateSnapshot().value(QStringLiteral("effectLoading")).toBool(), false);

        // A job queued behind a load waits while the audio side is busy, then loads.
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 1}, {"path", clip("long.wav")}});
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 2}, {"path", clip("short.wav")}});
        // Raised after load 1 has begun and before events run: load 1 still finishes, but when its
        // end would let job 2 start, the audio side is already busy.
        m_deviceWork->engaged = true;
        QVERIFY(runEventsUntil([&] { return status(*runtime, 1) == QLatin1String("ready"); }, 20000));
        // Keeps the event loop turning for 200 ms, so that a queue ignoring the busy flag would
        // have time to start job 2 and fail the next check.
        QTest::qWait(200);
        QCOMPARE(status(*runtime, 2), QStringLiteral("queued"));
        // No command follows; the queue has to pick up job 2 by itself once the flag is down.
        m_deviceWork->engaged = false;
        QVERIFY(runEventsUntil([&] { return status(*runtime, 2) == QLatin1String("ready"); }, 20000));
    }
};

} // namespace test_runtime_sound_effect_prepare

// The guiless main creates a QCoreApplication, which gives the loads an event loop without needing
// a display.
QTEST_GUILESS_MAIN(test_runtime_sound_effect_prepare::TestRuntimeSoundEffectPrepare)
#include "test_runtime_sound_effect_prepare.moc"
