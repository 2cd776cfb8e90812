// The workspace's status line, devices dialog, channel dialog, top bar and preview ear against the
// real engine program, started by the Backend in this test's own folders over a simulated world: a
// microphone, a monitor and a live output. Every edit shows once the engine's next state push has it.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "workspace_window.h"

#include <QDir>
#include <QJSValue>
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
using workspace_window::callQml;
using workspace_window::loadMainWindow;
using workspace_window::windowItem;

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

// The main window on a Backend that starts the engine program when it finds none.
struct EngineWindow
{
    Backend backend;
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    EngineWindow()
    {
        backend.setEngineLaunch({kEnginePath, {}});
        window = loadMainWindow(engine, &backend);
    }
    QObject *item(const char *name) const { return windowItem(window, QString::fromLatin1(name)); }
    QString text(const char *name) const { return item(name)->property("text").toString(); }
    void click(const char *name) const { QMetaObject::invokeMethod(item(name), "clicked"); }
    template <typename... Arguments>
    QVariant call(const char *object, const char *method, const Arguments &...arguments) const
    {
        return callQml(item(object), method, arguments...);
    }
    QVariant state(const QString &path) const
    {
        QVariant value = backend.stateValue(path.section(QLatin1Char('.'), 0, 0));
        for (const QString &member : path.section(QLatin1Char('.'), 1).split(QLatin1Char('.'), Qt::SkipEmptyParts))
            value = value.toMap().value(member);
        return value;
    }
    // The first channel of the engine's document with that name, as the workspace lists it.
    QVariantMap channelNamed(const QString &name) const
    {
        for (const QVariant &channel : item("routingController")->property("channels").value<QJSValue>().toVariant().toList()) {
            if (channel.toMap().value(QStringLiteral("name")).toString() == name)
                return channel.toMap();
        }
        return {};
    }
};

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
        EngineWindow workspace;
        QVERIFY(workspace.window);
        Backend &backend = workspace.backend;
        const auto item = [&workspace](const char *name) { return workspace.item(name); };
        const auto text = [&workspace](const char *name) { return workspace.text(name); };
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

    // The channel dialog renames a channel, gives it an icon and deletes it; the top bar's monitor
    // volume and mute and a mix header's ear change the engine's preview.
    void dialogsEditTheEngineDocument()
    {
        EngineWindow workspace;
        QVERIFY(workspace.window);
        workspace.window->setProperty("workspaceSkin", QStringLiteral("classic"));
        workspace.backend.connectToEngine(true);
        QTRY_VERIFY_WITH_TIMEOUT(workspace.backend.stateReady() && workspace.backend.audioMutationsEnabled(), kEngineWaitMs);
        m_enginePid = workspace.backend.stateValue(QStringLiteral("enginePid")).toLongLong();

        QVERIFY(workspace.call("routingController", "edit", QStringLiteral("channel.add"),
                               QVariantMap{{"item", QVariantMap{{"name", "旧名"}, {"icon", "microphone"}, {"sourceIds", QVariantList()}}}})
                    .toDouble() > 0);
        QVERIFY(workspace.call("routingController", "edit", QStringLiteral("mix.add"),
                               QVariantMap{{"item", QVariantMap{{"id", "mix-live"}, {"name", "直播"}, {"icon", "broadcast"}}}})
                    .toDouble() > 0);
        QVariantMap channel;
        QTRY_VERIFY_WITH_TIMEOUT(!(channel = workspace.channelNamed(QStringLiteral("旧名"))).isEmpty(), kEngineWaitMs);
        const QString channelId = channel.value(QStringLiteral("id")).toString();

        // Rename: only the trimmed name goes out, and the dialog closes at once.
        QObject *dialog = workspace.item("channelSettingsDialog");
        QMetaObject::invokeMethod(workspace.item("routingDialogs"), "openChannel", Q_ARG(QVariant, channel), Q_ARG(QVariant, 0));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QObject *name = workspace.item("channelDetailName");
        name->setProperty("text", QStringLiteral(" 新名字  "));
        QMetaObject::invokeMethod(name, "textEdited");
        workspace.click("channelSaveButton");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!(channel = workspace.channelNamed(QStringLiteral("新名字"))).isEmpty(), kEngineWaitMs);

        // An icon choice is sent at once, as a custom glyph.
        QMetaObject::invokeMethod(workspace.item("routingDialogs"), "openChannel", Q_ARG(QVariant, channel), Q_ARG(QVariant, 0));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QMetaObject::invokeMethod(workspace.item("channelIconChoices"), "chosen", Q_ARG(QString, QStringLiteral("gamepad")));
        QTRY_COMPARE_WITH_TIMEOUT(workspace.channelNamed(QStringLiteral("新名字")).value(QStringLiteral("icon")).toString(),
                                  QStringLiteral("custom:gamepad"), kEngineWaitMs);

        // Delete asks first; the confirmation and the dialog close once the engine removed it.
        workspace.click("channelDeleteButton");
        QObject *confirmation = workspace.item("deleteInputChannelConfirmation");
        QTRY_VERIFY(confirmation->property("opened").toBool());
        workspace.click("confirmDeleteInputChannel");
        QTRY_VERIFY_WITH_TIMEOUT(!confirmation->property("visible").toBool(), kEngineWaitMs);
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(workspace.channelNamed(QStringLiteral("新名字")).isEmpty());
        QVERIFY(workspace.call("routingController", "channelById", channelId).toMap().isEmpty());

        // The monitor's volume and mute from the top bar.
        QMetaObject::invokeMethod(workspace.item("monitorOutputGain"), "edited", Q_ARG(qreal, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(std::abs(workspace.state(QStringLiteral("previewSelection.gainDb")).toDouble() + 6.0206) < 0.01,
                                 kEngineWaitMs);
        const bool muted = workspace.state(QStringLiteral("previewSelection.muted")).toBool();
        workspace.click("monitorMuteButton");
        QTRY_COMPARE_WITH_TIMEOUT(workspace.state(QStringLiteral("previewSelection.muted")).toBool(), !muted, kEngineWaitMs);

        // The live group's ear makes it the previewed mix.
        QObject *ear = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((ear = workspace.item("mixPreview_mix-live")) && ear->property("enabled").toBool(), kEngineWaitMs);
        workspace.click("mixPreview_mix-live");
        QTRY_COMPARE_WITH_TIMEOUT(workspace.state(QStringLiteral("previewSelection.mixId")).toString(), QStringLiteral("mix-live"),
                                  kEngineWaitMs);
        QTRY_VERIFY(ear->property("selected").toBool());
    }
};

QTEST_MAIN(TestWorkspaceEngine)
#include "test_workspace_engine.moc"
