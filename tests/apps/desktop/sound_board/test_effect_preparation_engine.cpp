// Clip preparation against the real engine program in isolated storage: what an added, failed,
// rewritten or deleted clip sends and shows, the engine's analysis taken over and applied, and the
// sounds a new connection prepares.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "sound_board_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cmath>
#include <csignal>

namespace test_effect_preparation_engine {

using namespace sound_board_fixture;
using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;
constexpr int kRate = 48000;
// 2.505 s of silence, then a square wave at half scale: the engine keeps 5 ms before the first sound.
constexpr int kSilentFrames = 120240;
constexpr int kToneFrames = 24000;
constexpr qint16 kToneLevel = 16384;

QByteArray wavFile(int silentFrames, int toneFrames)
{
    QByteArray samples;
    for (int frame = 0; frame < silentFrames + toneFrames; ++frame) {
        const qint16 value = frame < silentFrames ? 0 : ((frame / 50) % 2 ? kToneLevel : qint16(-kToneLevel));
        for (int channel = 0; channel < 2; ++channel)
            samples.append(reinterpret_cast<const char *>(&value), 2);
    }
    auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
    return "RIFF" + le32(36 + quint32(samples.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(2) + le32(kRate)
           + le32(kRate * 4) + le16(4) + le16(16) + "data" + le32(quint32(samples.size())) + samples;
}

// What the engine's analysis should suggest for the tone file: the level that brings the peak to
// -12 dBFS and the RMS to -20 dBFS, never raised.
double expectedGain()
{
    const double peak = kToneLevel / 32768.0;
    const double rms = peak * std::sqrt(double(kToneFrames) / double(kSilentFrames + kToneFrames));
    return std::min({1.0, 0.251188643150958 / peak, 0.1 / rms});
}

} // namespace

class TestEffectPreparationEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;

    QString clip(const QString &name) const { return QFileInfo(m_home.filePath(QStringLiteral("clips/") + name)).absoluteFilePath(); }

    // The engine's record of an id, or an empty map.
    static QVariantMap recordOf(const Backend &backend, int id)
    {
        for (const QVariant &value : backend.state().value(QStringLiteral("preparedEffects")).toList()) {
            if (value.toMap().value(QStringLiteral("id")).toInt() == id)
                return value.toMap();
        }
        return {};
    }

    static int indexOf(const Backend &backend, const QString &path)
    {
        const QVariantList effects = backend.effects();
        for (int i = 0; i < effects.size(); ++i) {
            if (effects.at(i).toMap().value(QStringLiteral("path")).toString() == path)
                return i;
        }
        return -1;
    }

    bool connectToTheEngine(Backend &backend)
    {
        backend.setEngineLaunch({kEnginePath, {}});
        backend.connectToEngine(true);
        return QTest::qWaitFor([&] { return backend.audioMutationsEnabled(); }, kEngineWaitMs);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        storeSettings({});
        QVERIFY(writeFile(clip(QStringLiteral("tone.wav")), wavFile(kSilentFrames, kToneFrames)));
        QVERIFY(writeFile(clip(QStringLiteral("third.wav")), wavFile(100, 4800)));
        // Named like audio, holding none.
        QVERIFY(writeFile(clip(QStringLiteral("broken.wav")), QByteArray(4096, '\x5a')));
    }

    // Every engine started for this test, also one started again after the last shutdown, lives in
    // the test's home.
    void cleanupTestCase()
    {
        const QByteArray home = "HOME=" + QFile::encodeName(m_home.path());
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 pid = entry.toLongLong(&isPid);
            QFile environment(QStringLiteral("/proc/%1/environ").arg(entry));
            QFile command(QStringLiteral("/proc/%1/cmdline").arg(entry));
            if (!isPid || !environment.open(QIODevice::ReadOnly) || !command.open(QIODevice::ReadOnly))
                continue;
            if (environment.readAll().split('\0').contains(home) && command.readAll().startsWith(QFile::encodeName(kEnginePath)))
                ::kill(pid_t(pid), SIGKILL);
        }
    }

    void clipsArePreparedAndTheirAnalysisTakenOver()
    {
        Backend backend;
        int prepares = 0;
        connect(&backend, &Backend::commandFinished, this, [&](quint64, const QString &op, bool, const QString &, const QVariantMap &) {
            prepares += op == QLatin1String("effectPrepare");
        });
        // Added while the engine is away: stored, nothing sent, nothing shown.
        backend.addEffects({QUrl::fromLocalFile(clip(QStringLiteral("tone.wav")))});
        QCOMPARE(backend.error(), QString());
        const int tone = indexOf(backend, clip(QStringLiteral("tone.wav")));
        QCOMPARE(tone, 12);
        QVERIFY(connectToTheEngine(backend));

        // The connection prepares it: ready for the file as it is, the mark gone, the gain the user's.
        QTRY_COMPARE_WITH_TIMEOUT(recordOf(backend, 12).value(QStringLiteral("status")).toString(), QStringLiteral("ready"), kEngineWaitMs);
        QTRY_VERIFY(!backend.effects().at(tone).toMap().value(QStringLiteral("analysisPending")).toBool());
        QCOMPARE(prepares, 1);
        QVariantMap record = recordOf(backend, 12);
        QCOMPARE(record.value(QStringLiteral("sourceKey")).toString(), fileKey(clip(QStringLiteral("tone.wav"))));
        QCOMPARE(backend.effects().at(tone).toMap().value(QStringLiteral("gain")).toDouble(), 0.8);
        const QVariantMap analysis = record.value(QStringLiteral("analysis")).toMap();
        QVERIFY2(std::abs(analysis.value(QStringLiteral("suggestedGain")).toDouble() - expectedGain()) < 1e-3,
                 qPrintable(QString::number(analysis.value(QStringLiteral("suggestedGain")).toDouble())));
        QCOMPARE(analysis.value(QStringLiteral("suggestedStart")).toDouble(), 2.5);

        // A clip that cannot be decoded, added while connected.
        backend.addEffects({clip(QStringLiteral("broken.wav"))});
        const int broken = indexOf(backend, clip(QStringLiteral("broken.wav")));
        QCOMPARE(broken, 13);
        QTRY_COMPARE_WITH_TIMEOUT(recordOf(backend, 13).value(QStringLiteral("status")).toString(), QStringLiteral("failed"), kEngineWaitMs);
        QTRY_VERIFY(!backend.effects().at(broken).toMap().value(QStringLiteral("analysisPending")).toBool());
        QCOMPARE(prepares, 2);
        QVERIFY(!recordOf(backend, 13).value(QStringLiteral("error")).toString().isEmpty());
        QCOMPARE(backend.effectPlaybackError(), recordOf(backend, 13).value(QStringLiteral("error")).toString());

        // The suggested start lies beyond a trim end of 2 s; with the end open both are stored.
        backend.configureEffect(tone, {{QStringLiteral("end"), 2.0}});
        const QVariantMap trimmed = backend.effects().at(tone).toMap();
        backend.applyEffectAnalysis(tone, true);
        QCOMPARE(backend.error(), QStringLiteral("建议起点超出当前裁剪区间，请先调整结束位置"));
        QCOMPARE(backend.effects().at(tone).toMap(), trimmed);
        backend.configureEffect(tone, {{QStringLiteral("end"), 0}});
        backend.applyEffectAnalysis(tone, true);
        QCOMPARE(backend.error(), QString());
        QCOMPARE(backend.effects().at(tone).toMap().value(QStringLiteral("gain")).toDouble(),
                 analysis.value(QStringLiteral("suggestedGain")).toDouble());
        QCOMPARE(backend.effects().at(tone).toMap().value(QStringLiteral("start")).toDouble(), 2.5);

        // Held as it is now: nothing is sent. Rewritten: prepared again, under its new key.
        backend.prepareEffect(tone);
        QTest::qWait(300);
        QCOMPARE(prepares, 2);
        QFile file(clip(QStringLiteral("tone.wav")));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-120), QFileDevice::FileModificationTime));
        file.close();
        backend.prepareEffect(tone);
        QTRY_COMPARE_WITH_TIMEOUT(recordOf(backend, 12).value(QStringLiteral("sourceKey")).toString(),
                                  fileKey(clip(QStringLiteral("tone.wav"))), kEngineWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(recordOf(backend, 12).value(QStringLiteral("status")).toString(), QStringLiteral("ready"), kEngineWaitMs);
        QCOMPARE(prepares, 3);

        // A deleted clip is reported, not sent.
        QVERIFY(QFile::remove(clip(QStringLiteral("broken.wav"))));
        backend.prepareEffect(broken);
        QCOMPARE(backend.error(), QStringLiteral("音效素材不存在，请重新导入"));
        QTest::qWait(300);
        QCOMPARE(prepares, 3);
    }

    void aNewConnectionPreparesWhatTheEngineDoesNotHold()
    {
        // The library stored by the last test: the tone held by the engine, the broken clip gone.
        Backend backend;
        int prepares = 0;
        connect(&backend, &Backend::commandFinished, this, [&](quint64, const QString &op, bool, const QString &, const QVariantMap &) {
            prepares += op == QLatin1String("effectPrepare");
        });
        QCOMPARE(backend.effects().size(), 14);
        backend.addEffects({clip(QStringLiteral("third.wav"))});
        QVERIFY(connectToTheEngine(backend));
        QTRY_COMPARE_WITH_TIMEOUT(recordOf(backend, 14).value(QStringLiteral("status")).toString(), QStringLiteral("ready"), kEngineWaitMs);
        QTRY_VERIFY(!backend.effects().at(14).toMap().value(QStringLiteral("analysisPending")).toBool());
        QTest::qWait(300);
        QCOMPARE(prepares, 1);

    }
};

} // namespace test_effect_preparation_engine

QTEST_MAIN(test_effect_preparation_engine::TestEffectPreparationEngine)
#include "test_effect_preparation_engine.moc"
