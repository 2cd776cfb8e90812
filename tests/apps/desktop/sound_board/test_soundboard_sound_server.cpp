// The sound board page in the real main window against the real engine program on a private sound
// server: a WAV, a FLAC, an OGG and an MP3 dropped on the grid become pads; pads are clicked, held
// and previewed with the mouse; the monitor ("speakers") and the live output ("headset") are
// recorded with the server's own tools and their levels compared with the clip as sox decodes it,
// scaled by the gains a computed model names.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/engine/sound_effects/clip_files.h"
#include "apps/engine/sound_effects/decoded_clip.h"
#include "fixtures/load_average.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"

#include <QMimeData>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <numbers>

namespace test_soundboard_sound_server {

using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kPreparing = QStringLiteral("正在准备音效，完成后将播放本次选择");
constexpr int kRate = PulseTestWorld::kRate;
constexpr int kEngineWaitMs = 60000;
constexpr int kStartAttempts = 3;
// A new sound's gain, monitor and live sends.
constexpr double kGain = 0.8;
constexpr double kMonitor = 0.8;
constexpr double kLive = 0.8;

std::int64_t onsetFrame(const std::vector<float> &samples, double threshold)
{
    for (std::size_t k = 0; k < samples.size(); ++k)
        if (std::fabs(samples[k]) > threshold)
            return std::int64_t(k / 2);
    return -1;
}

double rms(const std::vector<float> &samples, std::int64_t first, std::int64_t frames)
{
    double sum = 0.0;
    std::int64_t count = 0;
    for (std::int64_t k = 2 * first; k < 2 * (first + frames) && k < std::int64_t(samples.size()); ++k, ++count)
        sum += double(samples[std::size_t(k)]) * samples[std::size_t(k)];
    return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// How far the heard clip lies from the model scaled by `gain`, in dB: the median over 100 ms blocks
// from 100 ms after the onset to 100 ms before the end of each block's level against the model's
// block at the same distance from its onset. A recorder that lost a moment of sound on a loaded
// machine spoils a few blocks, not the median. -999 when nothing was heard.
double levelAgainstModel(const std::vector<float> &heard, const std::vector<float> &model, double gain)
{
    const std::int64_t heardOnset = onsetFrame(heard, 0.02 * gain);
    const std::int64_t modelOnset = onsetFrame(model, 0.02);
    if (heardOnset < 0 || modelOnset < 0)
        return -999.0;
    constexpr std::int64_t kBlock = kRate / 10;
    std::vector<double> ratios;
    for (std::int64_t at = kRate / 10; modelOnset + at + kBlock + kRate / 10 <= std::int64_t(model.size() / 2); at += kBlock) {
        const double heardLevel = rms(heard, heardOnset + at, kBlock);
        const double modelLevel = gain * rms(model, modelOnset + at, kBlock);
        ratios.push_back(heardLevel > 0.0 && modelLevel > 0.0 ? 20.0 * std::log10(heardLevel / modelLevel) : -999.0);
    }
    if (ratios.size() < 5)
        return -999.0;
    std::sort(ratios.begin(), ratios.end());
    return ratios[ratios.size() / 2];
}

double peakDbfs(const std::vector<float> &samples, std::size_t from = 0)
{
    float peak = 0.0f;
    for (std::size_t k = from; k < samples.size(); ++k)
        peak = std::max(peak, std::fabs(samples[k]));
    return 20.0 * std::log10(double(peak) + 1e-12);
}

using zolv::testing::loadAverage;

} // namespace

class TestSoundboardSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_clips;
    PulseTestWorld m_world;
    ServerWindow m_run;
    QHash<QString, int> m_padOfFile;

    QString clip(const QString &name) const { return m_clips.filePath(name); }
    QQuickItem *item(const QString &name) const { return qobject_cast<QQuickItem *>(windowItem(m_run.window, name)); }
    QQuickItem *pad(int id) const { return item(QStringLiteral("managedEffect_%1").arg(id)); }
    zolv::desktop::Backend &backend() const { return *m_run.backend; }

    // Files dropped on the grid as a file manager drops them.
    void drop(const QStringList &files)
    {
        QQuickItem *grid = item(QStringLiteral("soundboardGrid"));
        const QPoint at = grid->mapToScene(QPointF(40, 20)).toPoint();
        QList<QUrl> urls;
        for (const QString &file : files)
            urls.append(QUrl::fromLocalFile(file));
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_run.window, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_run.window, &move);
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_run.window, &dropped);
    }
    QPoint centre(QQuickItem *shown) const { return shown->mapToScene(QPointF(shown->width() / 2, shown->height() / 2)).toPoint(); }
    void click(QQuickItem *shown) const { QTest::mouseClick(m_run.window, Qt::LeftButton, Qt::NoModifier, centre(shown)); }

    // Records one sink's monitor while `during` runs and for `seconds` after.
    std::vector<float> record(const QString &sink, double seconds, const std::function<void()> &during)
    {
        if (!m_world.startRecording(sink + QStringLiteral(".monitor")))
            return {};
        during();
        QTest::qWait(int(seconds * 1000));
        return m_world.stopRecording();
    }
    // Records the speakers' and the headset's monitors at once while `during` runs and for `seconds`
    // after: what one sound does on both sinks.
    std::pair<std::vector<float>, std::vector<float>> recordBoth(double seconds, const std::function<void()> &during)
    {
        if (!m_world.startRecording(QStringLiteral("speakers.monitor"), 0) || !m_world.startRecording(QStringLiteral("headset.monitor"), 1))
            return {m_world.stopRecording(0), {}};
        during();
        QTest::qWait(int(seconds * 1000));
        std::vector<float> speakers = m_world.stopRecording(0);
        return {std::move(speakers), m_world.stopRecording(1)};
    }
    int positionOf(int id) const
    {
        for (int i = 0; i < backend().effects().size(); ++i)
            if (backend().effects().at(i).toMap().value(QStringLiteral("id")).toInt() == id)
                return i;
        return -1;
    }
    static double linear(const QVariantMap &node) { return std::pow(10.0, node.value(QStringLiteral("gainDb")).toDouble() / 20.0); }
    // The headphone level, between the monitor mix and the monitor sink.
    double headphoneLevel() const { return linear(backend().stateValue(QStringLiteral("previewSelection")).toMap()); }
    // The gain the session puts between the effects source and a mix's output: the effects channel,
    // its send to the mix and the mix itself, and for the monitor the headphone level as well.
    double sessionGain(const QString &mix) const
    {
        const QVariantMap session = backend().stateValue(QStringLiteral("session")).toMap();
        const auto find = [&](const char *list, const QString &id) {
            for (const QVariant &entry : session.value(QLatin1String(list)).toList())
                if (entry.toMap().value(QStringLiteral("id")).toString() == id)
                    return entry.toMap();
            return QVariantMap();
        };
        double gain = linear(find("channels", QStringLiteral("channel-effects"))) * linear(find("sends", QStringLiteral("send-effects-") + mix))
            * linear(find("mixes", QStringLiteral("mix-") + mix));
        if (mix == QLatin1String("monitor"))
            gain *= headphoneLevel();
        return gain;
    }
    bool ready(int id) const
    {
        for (const QVariant &entry : backend().stateValue(QStringLiteral("preparedEffects")).toList())
            if (entry.toMap().value(QStringLiteral("id")).toInt() == id && entry.toMap().value(QStringLiteral("status")) == QLatin1String("ready"))
                return true;
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QString reason;
        if (!m_world.start(reason))
            ZOLV_SKIP_WITHOUT_SERVICE(reason);
        QVERIFY(useEngineHome(m_home.path()));
        qputenv("PULSE_SERVER", m_world.server().address().toUtf8());
        qunsetenv("ZOLV_AUDIO_WORLD");
        QCoreApplication::setOrganizationName(QStringLiteral("Zolv"));
        QCoreApplication::setApplicationName(QStringLiteral("Zolv"));

        using zolv::testing::runTool;
        QVERIFY(zolv::testing::writeFloatWav(clip("tones.wav"), 2 * kRate, zolv::testing::toneMix));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-b", "16", clip("波形.wav")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-b", "24", clip("无损.flac")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-r", "44100", clip("vorbis.ogg")}));
        QVERIFY(runTool("sox", {clip("tones.wav"), "-r", "44100", "-b", "16", clip("mp3-source.wav")}));
        QVERIFY(runTool("lame", {"--quiet", "-b", "256", clip("mp3-source.wav"), clip("压缩.mp3")}));
        // sox here reads no MP3: lame's own decode is the model of it.
        QVERIFY(runTool("lame", {"--quiet", "--decode", clip("压缩.mp3"), clip("压缩.mp3.wav")}));

        const QString failure = openServerWindow(m_run, kEnginePath, kEngineWaitMs, kStartAttempts, {}, QStringLiteral("headset"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        m_run.window->setProperty("workspacePage", QStringLiteral("soundboard"));
        m_run.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_run.window));
    }

    void cleanupTestCase()
    {
        m_run.engine.reset();
        m_run.backend.reset();
        if (m_run.enginePid > 0 && ::kill(pid_t(m_run.enginePid), 0) == 0)
            ::kill(pid_t(m_run.enginePid), SIGKILL);
    }

    // Four files dropped at once become four pads named after them.
    void droppedFilesBecomePads()
    {
        const int before = int(backend().effects().size());
        drop({clip("波形.wav"), clip("无损.flac"), clip("vorbis.ogg"), clip("压缩.mp3")});
        QTRY_COMPARE(int(backend().effects().size()), before + 4);
        for (int index = before; index < before + 4; ++index) {
            const QVariantMap sound = backend().effects().at(index).toMap();
            const int id = sound.value(QStringLiteral("id")).toInt();
            m_padOfFile.insert(QFileInfo(sound.value(QStringLiteral("path")).toString()).fileName(), id);
            QTRY_VERIFY(pad(id));
            QCOMPARE(sound.value(QStringLiteral("title")).toString(), QFileInfo(sound.value(QStringLiteral("path")).toString()).completeBaseName());
        }
        QCOMPARE(m_padOfFile.size(), 4);
    }

    void clickedPadsAreHeardOnBothSinks_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("model");
        QTest::newRow("WAV") << "波形.wav" << "波形.wav";
        QTest::newRow("FLAC") << "无损.flac" << "无损.flac";
        QTest::newRow("OGG") << "vorbis.ogg" << "vorbis.ogg";
        QTest::newRow("MP3") << "压缩.mp3" << "压缩.mp3.wav";
    }

    // The first click finds the sound unprepared: the notice shows, and the sound plays once the
    // engine has it ready. Monitor: clip × gain × monitor × the session's path to the monitor; live:
    // × live × the path to the live output.
    void clickedPadsAreHeardOnBothSinks()
    {
        QFETCH(QString, file);
        QFETCH(QString, model);
        QVERIFY(m_padOfFile.contains(file));
        const int id = m_padOfFile.value(file);
        const std::vector<float> reference = zolv::testing::soxDecode(clip(model));
        QVERIFY(!reference.empty());
        const double seconds = double(reference.size() / 2) / kRate;
        const bool firstPlay = !ready(id);
        const std::vector<float> monitor = record(QStringLiteral("speakers"), seconds + 3.0, [&] {
            click(pad(id));
            if (firstPlay)
                QCOMPARE(backend().error(), kPreparing);
        });
        QVERIFY(ready(id));
        QCOMPARE(backend().effectPlaybackError(), QString());
        const std::vector<float> live = record(QStringLiteral("headset"), seconds + 1.5, [&] { click(pad(id)); });
        const double monitorDb = levelAgainstModel(monitor, reference, kGain * kMonitor * sessionGain(QStringLiteral("monitor")));
        const double liveDb = levelAgainstModel(live, reference, kGain * kLive * sessionGain(QStringLiteral("live")));
        qInfo().noquote() << file << "monitor" << monitorDb << "dB, live" << liveDb << "dB against the model; load" << loadAverage();
        QVERIFY2(std::fabs(monitorDb) < 0.2, qPrintable(QString::number(monitorDb)));
        QVERIFY2(std::fabs(liveDb) < 0.2, qPrintable(QString::number(liveDb)));
    }

    // A "hold" pad loops while the button is down and stops when it is let go.
    void heldPadLoopsUntilLetGo()
    {
        const int id = m_padOfFile.value(QStringLiteral("波形.wav"), -1);
        QVERIFY(id >= 0);
        QTRY_VERIFY(ready(id));
        const int position = positionOf(id);
        backend().configureEffect(position, {{QStringLiteral("behavior"), QStringLiteral("hold")}});
        QTRY_COMPARE(backend().effects().at(position).toMap().value(QStringLiteral("behavior")).toString(), QStringLiteral("hold"));
        QTRY_VERIFY(ready(id));
        const std::vector<float> heard = record(QStringLiteral("speakers"), 1.5, [&] {
            QTest::mousePress(m_run.window, Qt::LeftButton, Qt::NoModifier, centre(pad(id)));
            QTest::qWait(4500); // more than twice the clip
            QTest::mouseRelease(m_run.window, Qt::LeftButton, Qt::NoModifier, centre(pad(id)));
        });
        const std::int64_t onset = onsetFrame(heard, 0.01);
        QVERIFY(onset >= 0);
        // Still sounding past the clip's own end, at the clip's level: it loops.
        const double looped = rms(heard, onset + std::int64_t(2.5 * kRate), kRate);
        const double first = rms(heard, onset + kRate / 10, kRate);
        qInfo() << "hold: the second after the clip's end against the first" << 20 * std::log10(looped / first) << "dB; load" << loadAverage();
        QVERIFY(std::fabs(20 * std::log10(looped / first)) < 0.5);
        // Let go: the last second is silent.
        const std::size_t lastSecond = heard.size() - std::size_t(2 * kRate);
        QVERIFY2(peakDbfs(heard, lastSecond) < -90.0, qPrintable(QString::number(peakDbfs(heard, lastSecond))));
        backend().configureEffect(position, {{QStringLiteral("behavior"), QStringLiteral("restart")}});
    }

    // "耳机试听" plays on the monitor only, at clip × gain × the headphone level: the item's sends
    // and the session's channel, send and mix play no part (set apart from the defaults here).
    void previewIsHeardOnTheMonitorOnly()
    {
        const int id = m_padOfFile.value(QStringLiteral("无损.flac"), -1);
        QVERIFY(id >= 0);
        const int position = positionOf(id);
        backend().configureEffect(position, {{QStringLiteral("monitor"), 0.3}, {QStringLiteral("live"), 0.9}});
        QTRY_COMPARE(backend().effects().at(position).toMap().value(QStringLiteral("monitor")).toDouble(), 0.3);
        QTRY_VERIFY(ready(id));
        QObject *page = windowItem(m_run.window, QStringLiteral("soundboardPage"));
        QVERIFY(QMetaObject::invokeMethod(page, "openDetails", Q_ARG(QVariant, QVariant(id))));
        QObject *dialog = windowItem(m_run.window, QStringLiteral("effectDetailsDialog"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *preview = item(QStringLiteral("effectPreview"));
        QTRY_VERIFY(preview->isEnabled());
        const std::vector<float> reference = zolv::testing::soxDecode(clip(QStringLiteral("无损.flac")));
        QVERIFY(!reference.empty());
        const auto [monitor, live] = recordBoth(3.0, [&] { click(preview); });
        QVERIFY(!monitor.empty() && !live.empty());
        const double monitorDb = levelAgainstModel(monitor, reference, kGain * headphoneLevel());
        qInfo() << "preview: monitor" << monitorDb << "dB against the model, live peak" << peakDbfs(live) << "dBFS; load" << loadAverage();
        QVERIFY2(std::fabs(monitorDb) < 0.2, qPrintable(QString::number(monitorDb)));
        QVERIFY2(peakDbfs(live) < -90.0, qPrintable(QString::number(peakDbfs(live))));
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        backend().configureEffect(position, {{QStringLiteral("monitor"), kMonitor}, {QStringLiteral("live"), kLive}});
        QTRY_COMPARE(backend().effects().at(position).toMap().value(QStringLiteral("monitor")).toDouble(), kMonitor);
    }

    // "停止全部" leaves both sinks silent.
    void stopAllSilencesBothSinks()
    {
        const int id = m_padOfFile.value(QStringLiteral("无损.flac"), -1);
        QVERIFY(id >= 0);
        const int position = positionOf(id);
        backend().configureEffect(position, {{QStringLiteral("loop"), true}});
        QTRY_VERIFY(ready(id));
        click(pad(id));
        QTRY_VERIFY(windowItem(m_run.window, QStringLiteral("managedEffect_%1").arg(id))->property("playing").toBool());
        click(item(QStringLiteral("stopAllEffects")));
        QTRY_VERIFY(!windowItem(m_run.window, QStringLiteral("managedEffect_%1").arg(id))->property("playing").toBool());
        // What the server had queued plays out first.
        QTest::qWait(1000);
        const auto [monitor, live] = recordBoth(1.0, [] {});
        qInfo() << "after stop: monitor peak" << peakDbfs(monitor) << "live peak" << peakDbfs(live) << "; load" << loadAverage();
        QVERIFY(!monitor.empty() && !live.empty());
        QVERIFY(peakDbfs(monitor) < -90.0);
        QVERIFY(peakDbfs(live) < -90.0);
        backend().configureEffect(position, {{QStringLiteral("loop"), false}});
    }
};

} // namespace test_soundboard_sound_server

QTEST_MAIN(test_soundboard_sound_server::TestSoundboardSoundServer)
#include "test_soundboard_sound_server.moc"
