// The workspace's status line and devices dialog against the real engine program, started by the
// Backend in this test's own folders over a simulated world: two microphones, a monitor and a live
// output.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/goertzel.h"
#include "fixtures/isolated_engine.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/stat.h>

using zolv::desktop::Backend;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr std::size_t kRate = 48000;

using fixture::playedSamples;


QJsonObject endpoint(const QString &id, const QString &name, bool capture, int channels)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), name},
                       {QStringLiteral("flow"), capture ? QStringLiteral("capture") : QStringLiteral("render")},
                       {QStringLiteral("mixFormat"), QJsonObject{{QStringLiteral("rate"), 48000}, {QStringLiteral("channels"), channels}}}};
}

} // namespace

class TestWorkspaceEngine : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QString m_wav;
    qint64 m_enginePid = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(useEngineHome(m_home.path()));
        m_wav = m_home.filePath(QStringLiteral("monitor.wav"));
        QJsonObject monitor = endpoint(QStringLiteral("monitor"), QStringLiteral("监听耳机"), false, 2);
        monitor.insert(QStringLiteral("wavFile"), m_wav);
        QJsonObject microphone = endpoint(QStringLiteral("mic-a"), QStringLiteral("麦克风 A"), true, 1);
        microphone.insert(QStringLiteral("capture"), QJsonObject{{QStringLiteral("source"), QStringLiteral("sine")},
                                                                 {QStringLiteral("frequency"), kToneHz},
                                                                 {QStringLiteral("amplitude"), kToneAmplitude}});
        const QJsonObject world{{QStringLiteral("endpoints"),
                                 QJsonArray{microphone, monitor, endpoint(QStringLiteral("live"), QStringLiteral("直播输出"), false, 2)}}};
        QFile file(m_home.filePath(QStringLiteral("world.json")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(world).toJson()) > 0);
        file.close();
        qputenv("ZOLV_AUDIO_WORLD", QFile::encodeName(file.fileName()));
    }

    void cleanupTestCase()
    {
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }

    // Pressing "启动音频" with the one microphone preselected starts audio through the real engine:
    // the monitor's copy carries the microphone's tone, and the button stops it again.
    void startPlaysTheMicrophoneOnTheMonitor()
    {
        Backend backend;
        backend.setEngineLaunch({kEnginePath, {}});
        QQmlApplicationEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        QVERIFY(!engine.rootObjects().isEmpty());
        QObject *window = engine.rootObjects().constFirst();
        window->setProperty("autoStartEnabled", false);
        const auto item = [window](const char *name) { return window->findChild<QObject *>(QString::fromLatin1(name)); };
        const auto text = [&item](const char *name) { return item(name)->property("text").toString(); };
        QCOMPARE(text("audioSafetyStatus"), QStringLiteral("引擎未连接"));

        backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateReady(), kEngineWaitMs);
        m_enginePid = backend.stateValue(QStringLiteral("enginePid")).toLongLong();
        QTRY_COMPARE_WITH_TIMEOUT(text("audioSafetyStatus"), QStringLiteral("音频已停止"), kEngineWaitMs);
        QObject *dialog = item("deviceSettingsDialog");
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(item("audioToggleButton")->property("enabled").toBool(), kEngineWaitMs);
        QCOMPARE(text("audioToggleButton"), QStringLiteral("启动音频"));
        QCOMPARE(item("audioInputSelector")->property("displayText").toString(), QStringLiteral("麦克风 A"));

        QMetaObject::invokeMethod(item("audioToggleButton"), "clicked");
        // The start shows in the audio safety record and in what the monitor plays.
        QTRY_COMPARE_WITH_TIMEOUT(backend.audioSafety().value(QStringLiteral("lifecycle")).toString(), QStringLiteral("running"),
                                  kEngineWaitMs);

        // One second of what the monitor played, a second after it runs (the voice chain settles).
        const std::size_t from = playedSamples(m_wav).size() / 2 + kRate;
        QTRY_VERIFY_WITH_TIMEOUT(playedSamples(m_wav).size() / 2 >= from + kRate, kEngineWaitMs);
        const std::vector<float> all = playedSamples(m_wav);
        const std::vector<float> second(all.begin() + qsizetype(2 * from), all.begin() + qsizetype(2 * (from + kRate)));
        // The tone, clearly above the rest of the spectrum. Its exact level is the default voice chain's
        // on the microphone send, which this test does not model.
        const double toneDb = zolv::testing::goertzelDbfs(second, kToneHz);
        const double besideDb = zolv::testing::goertzelDbfs(second, 1.5 * kToneHz);
        qInfo("monitor: %.2f dBFS at %.0f Hz, %.2f dBFS at %.0f Hz", toneDb, kToneHz, besideDb, 1.5 * kToneHz);
        QVERIFY2(toneDb > -40.0, qPrintable(QString::number(toneDb)));
        QVERIFY2(toneDb - besideDb > 30.0, qPrintable(QString::number(besideDb)));

        // The button stops what it started. It reads "停止音频" once the engine's state says
        // "running" true; an engine whose state does not say so keeps it at "停止/取消".
        if (backend.stateValue(QStringLiteral("running")).toBool())
            QTRY_COMPARE_WITH_TIMEOUT(text("audioToggleButton"), QStringLiteral("停止音频"), kEngineWaitMs);
        else
            QCOMPARE(text("audioToggleButton"), QStringLiteral("停止/取消"));
        QMetaObject::invokeMethod(item("audioToggleButton"), "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(backend.audioSafety().value(QStringLiteral("lifecycle")).toString(), QStringLiteral("stopped"),
                                  kEngineWaitMs);
        QTRY_COMPARE(text("audioToggleButton"), QStringLiteral("启动音频"));
    }
};

QTEST_MAIN(TestWorkspaceEngine)
#include "test_workspace_engine.moc"
