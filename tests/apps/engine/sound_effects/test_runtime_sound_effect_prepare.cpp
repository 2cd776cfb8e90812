// The Runtime with the seam fakes and the engine's own clip loading: "effectPrepare" through the
// dispatcher, the state document's prepared list and load flag, a stop of the audio mid-load and the
// queue's wait while the audio side is busy.
#include "apps/engine/runtime/runtime.h"
#include "apps/engine/sound_effects/sound_effect_loader.h"
#include "clip_files.h"
#include "prepared_cue.h"
#include "decoded_clip.h"
#include "fixtures/engine_seam_fakes.h"
#include "fixtures/isolated_settings.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

namespace test_runtime_sound_effect_prepare {

using namespace zolv::engine;
using zolv::testing::preparedCue;
using zolv::testing::runEventsUntil;

namespace {

QString status(const Runtime &runtime, int id)
{
    return preparedCue(runtime.buildStateSnapshot(), id).value(QStringLiteral("status")).toString();
}

} // namespace

class TestRuntimeSoundEffectPrepare : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    std::unique_ptr<QTemporaryDir> m_settings;
    fixture::FakeDeviceWork *m_deviceWork = nullptr;

    std::unique_ptr<Runtime> makeRuntime()
    {
        m_settings = std::make_unique<QTemporaryDir>();
        fixture::isolateSettingsIn(m_settings->path());
        fixture::SeamFakes fakes;
        m_deviceWork = fakes.deviceWork;
        RuntimeSeams seams = fakes.take();
        seams.soundEffects = std::make_unique<SoundEffectLoader>();
        return std::make_unique<Runtime>(nullptr, true, std::move(seams));
    }
    QString clip(const char *name) const { return m_folder.filePath(QString::fromLatin1(name)); }

private slots:
    void initTestCase()
    {
        qputenv("XDG_CACHE_HOME", m_folder.filePath(QStringLiteral("cache")).toUtf8());
        QVERIFY(zolv::testing::writeFloatWav(clip("short.wav"), 9600, [](std::int64_t) { return 0.1f; }));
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
        QCOMPARE(preparedCue(state, 3).value(QStringLiteral("status")).toString(), QStringLiteral("preparing"));
        QCOMPARE(state.value(QStringLiteral("effectLoading")).toBool(), true);
        QVERIFY(runEventsUntil([&] { return status(*runtime, 3) == QLatin1String("ready"); }, 20000));
        state = runtime->buildStateSnapshot();
        QCOMPARE(state.value(QStringLiteral("effectLoading")).toBool(), false);
        QVERIFY(preparedCue(state, 3).value(QStringLiteral("analysis")).toObject().contains(QStringLiteral("suggestedGain")));

        const QJsonObject refused = runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 32}, {"path", clip("short.wav")}});
        QCOMPARE(refused.value(QStringLiteral("error")).toString(), QStringLiteral("音效准备需要有效标识与本地音频文件"));
    }

    void stopMidLoadUnloadsAndQueuedWaitsForIdleAudio()
    {
        auto runtime = makeRuntime();
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 1}, {"path", clip("long.wav")}});
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 2}, {"path", clip("short.wav")}});
        QCOMPARE(status(*runtime, 1), QStringLiteral("preparing"));
        QCOMPARE(status(*runtime, 2), QStringLiteral("queued"));
        QCOMPARE(runtime->executeCommand(QStringLiteral("stop"), QJsonObject{}).value(QStringLiteral("ok")).toBool(), true);
        QCOMPARE(status(*runtime, 1), QStringLiteral("unloaded"));
        QCOMPARE(status(*runtime, 2), QStringLiteral("unloaded"));
        QCOMPARE(runtime->buildStateSnapshot().value(QStringLiteral("effectLoading")).toBool(), false);

        // A job queued behind a load waits while the audio side is busy, then loads.
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 1}, {"path", clip("long.wav")}});
        runtime->executeCommand(QStringLiteral("effectPrepare"), QJsonObject{{"id", 2}, {"path", clip("short.wav")}});
        m_deviceWork->engaged = true;
        QVERIFY(runEventsUntil([&] { return status(*runtime, 1) == QLatin1String("ready"); }, 20000));
        QTest::qWait(200);
        QCOMPARE(status(*runtime, 2), QStringLiteral("queued"));
        m_deviceWork->engaged = false;
        QVERIFY(runEventsUntil([&] { return status(*runtime, 2) == QLatin1String("ready"); }, 20000));
    }
};

} // namespace test_runtime_sound_effect_prepare

QTEST_GUILESS_MAIN(test_runtime_sound_effect_prepare::TestRuntimeSoundEffectPrepare)
#include "test_runtime_sound_effect_prepare.moc"
