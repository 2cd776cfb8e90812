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

#include "fixtures/isolated_engine.h"
#include "fixtures/tone_measure.h"
#include "fixtures/process_runs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/stat.h>

namespace test_workspace_engine {

using zolv::desktop::Backend;
using workspace_window::callQml;
using workspace_window::loadMainWindow;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kEngineWaitMs = 30000;
constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.5;
constexpr std::size_t kRate = 48000;

using fixture::playedSamples;

// The microphone's way to the monitor in the engine's first session: its channel, its send into the
// monitor mix, and that mix.
const QString kMicrophoneChannel = QStringLiteral("channel-mic");
const QString kMicrophoneSend = QStringLiteral("send-mic-monitor");
const QString kMonitorMix = QStringLiteral("mix-monitor");
struct PathStep {
    const char *list;
    const char *ownerType;
    QString id;
};
const std::array<PathStep, 3> kMicrophonePath{{{"channels", "channel", kMicrophoneChannel},
                                               {"sends", "send", kMicrophoneSend},
                                               {"mixes", "mix", kMonitorMix}}};
constexpr double kLevelToleranceDb = 0.5;
// How far the tone stands at least above a pitch half as high again.
constexpr double kPurityDb = 30.0;
constexpr int kSilenceCheckMs = 1000;

QVariantMap sessionEntry(const Backend &backend, const char *list, const QString &id)
{
    const QVariantList entries = backend.stateValue(QStringLiteral("session")).toMap().value(QString::fromLatin1(list)).toList();
    for (const QVariant &entry : entries) {
        if (entry.toMap().value(QStringLiteral("id")).toString() == id)
            return entry.toMap();
    }
    return {};
}

// The gain from the microphone to the monitor that the engine's state documents: the microphone's
// channel, its send into the monitor mix, that mix, and the headphone level of the monitor.
double documentedMicrophoneGainDb(const Backend &backend)
{
    const QString gain = QStringLiteral("gainDb");
    double gainDb = backend.stateValue(QStringLiteral("previewSelection")).toMap().value(gain).toDouble();
    for (const PathStep &step : kMicrophonePath)
        gainDb += sessionEntry(backend, step.list, step.id).value(gain).toDouble();
    return gainDb;
}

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

// Every text a button shows, in order.
class TextTrail : public QObject
{
    Q_OBJECT

public:
    explicit TextTrail(QObject *button)
    {
        connect(button, SIGNAL(textChanged()), this, SLOT(record()));
    }

    QStringList texts;

    // The texts shown while a request was outstanding ("取消启动" for a start record, "停止/取消"
    // while the engine's audio was pending), then `last`.
    bool wentThroughOutstandingTo(const QString &last) const
    {
        if (texts.size() < 2 || texts.last() != last)
            return false;
        for (qsizetype i = 0; i + 1 < texts.size(); ++i) {
            if (texts[i] != QStringLiteral("取消启动") && texts[i] != QStringLiteral("停止/取消"))
                return false;
        }
        return true;
    }

private slots:
    void record() { texts.append(sender()->property("text").toString()); }
};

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

    // Each function starts the engine it uses: one that failed half-way (its audio left running, a
    // fault latched) leaves nothing to the next.
    void cleanup()
    {
        if (m_enginePid <= 0)
            return;
        ::kill(pid_t(m_enginePid), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!zolv::testing::processRuns(pid_t(m_enginePid)), kEngineWaitMs);
        m_enginePid = 0;
    }

    // Pressing "启动音频" with the one microphone preselected starts audio through the real engine:
    // the monitor's copy carries the microphone's tone at the level the session's documented gains
    // give it, the button's text follows the start and the stop, the stop ends the tone, and the
    // startup diagnostic tells the run.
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

        // The microphone's path to the monitor made flat as the workspace would: every effect on its
        // channel, its send and the monitor mix taken out, so the documented gains are the whole story.
        QObject *controller = item("audioStartController");
        for (const auto &[list, ownerType, id] : kMicrophonePath) {
            QVERIFY2(!sessionEntry(backend, list, id).isEmpty(), qPrintable(id));
            for (const QVariant &effect : sessionEntry(backend, list, id).value(QStringLiteral("effects")).toList()) {
                QVariant requestId;
                const QVariant action = QStringLiteral("effect.remove");
                const QVariant removal = QVariantMap{{QStringLiteral("ownerType"), QString::fromLatin1(ownerType)},
                                                     {QStringLiteral("ownerId"), id},
                                                     {QStringLiteral("id"), effect.toMap().value(QStringLiteral("id"))}};
                QVERIFY(QMetaObject::invokeMethod(controller, "edit", Q_RETURN_ARG(QVariant, requestId), Q_ARG(QVariant, action),
                                                  Q_ARG(QVariant, removal)));
                QVERIFY(requestId.toULongLong() > 0);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(kMicrophonePath.cbegin(), kMicrophonePath.cend(),
                                             [&](const PathStep &step) {
                                                 return sessionEntry(backend, step.list, step.id)
                                                     .value(QStringLiteral("effects"))
                                                     .toList()
                                                     .isEmpty();
                                             }),
                                 kEngineWaitMs);

        QMetaObject::invokeMethod(workspace.window, "openDevicesDialog");
        QObject *dialog = item("deviceSettingsDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QObject *button = item("audioToggleButton");
        QTRY_VERIFY_WITH_TIMEOUT(button->property("enabled").toBool(), kEngineWaitMs);
        QCOMPARE(text("audioToggleButton"), QStringLiteral("启动音频"));
        QCOMPARE(item("audioInputSelector")->property("displayText").toString(), QStringLiteral("麦克风 A"));
        TextTrail trail(button);

        QMetaObject::invokeMethod(button, "clicked");
        // The start shows in the audio safety record, in the engine's state and on the button.
        QTRY_COMPARE_WITH_TIMEOUT(backend.audioSafety().value(QStringLiteral("lifecycle")).toString(), QStringLiteral("running"),
                                  kEngineWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(backend.stateValue(QStringLiteral("running")).toBool(), kEngineWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(text("audioToggleButton"), QStringLiteral("停止音频"), kEngineWaitMs);
        // The start is outstanding from its request until a later push confirms it, after the
        // engine's own pending state has ended.
        QVERIFY2(trail.wentThroughOutstandingTo(QStringLiteral("停止音频")) && trail.texts.contains(QStringLiteral("取消启动")),
                 qPrintable(trail.texts.join(u',')));

        // One second of what the monitor played, a second after it runs.
        const std::size_t from = playedSamples(m_wav).size() / 2 + kRate;
        QTRY_VERIFY_WITH_TIMEOUT(fixture::playedFrameCount(m_wav) >= from + kRate, kEngineWaitMs);
        const std::vector<float> all = playedSamples(m_wav);
        // Level and purity are read where the tone plays: a period the simulated devices dropped, their
        // drift correction, or a loaded machine starving the output (a second of more gaps than tone)
        // must not count.
        const double expectedDb = 20.0 * std::log10(kToneAmplitude) + documentedMicrophoneGainDb(backend);
        const double levelDb = fixture::medianSineAmplitudeDb(all, from, from + kRate);
        const double purityDb = fixture::medianTonePurityDb(all, from, from + kRate, kToneHz, 1.5 * kToneHz);
        qInfo("monitor: %.2f dBFS tone (expected %.2f), %.1f dB over %.0f Hz; %zu of %zu windows silent", levelDb, expectedDb,
              purityDb, 1.5 * kToneHz, fixture::silentWindows(all, from, from + kRate), kRate / fixture::kToneWindow);
        QVERIFY2(std::fabs(levelDb - expectedDb) < kLevelToleranceDb,
                 qPrintable(QStringLiteral("%1 dBFS against %2 expected").arg(levelDb).arg(expectedDb)));
        QVERIFY2(purityDb > kPurityDb, qPrintable(QString::number(purityDb)));

        // The button stops what it started, and the monitor falls silent.
        trail.texts.clear();
        QMetaObject::invokeMethod(button, "clicked");
        QTRY_COMPARE_WITH_TIMEOUT(backend.audioSafety().value(QStringLiteral("lifecycle")).toString(), QStringLiteral("stopped"),
                                  kEngineWaitMs);
        QTRY_COMPARE(text("audioToggleButton"), QStringLiteral("启动音频"));
        QVERIFY(!backend.stateValue(QStringLiteral("running")).toBool());
        // The stop shows as pending at once; a push may still say running after the engine's audio is
        // no longer pending, so "停止音频" can show again on the way.
        QVERIFY2(trail.texts.size() >= 2 && trail.texts.first() == QStringLiteral("停止/取消")
                     && trail.texts.last() == QStringLiteral("启动音频"),
                 qPrintable(trail.texts.join(u',')));
        // Nothing the monitor plays once the stop is confirmed sounds: a second is given for a late tail.
        const std::size_t stoppedAt = playedSamples(m_wav).size() / 2;
        QTest::qWait(kSilenceCheckMs);
        const std::vector<float> after = playedSamples(m_wav);
        QCOMPARE(fixture::soundingRms(after, stoppedAt, after.size() / 2), 0.0);

        // The startup diagnostic of this run tells the start and the stop, and that the monitor
        // sounded meanwhile, without naming a device.
        const QString diagnosticPath = m_home.filePath(QStringLiteral("diagnostic.json"));
        backend.setDiagnosticFileChooser([&diagnosticPath] { return diagnosticPath; });
        backend.exportStartupDiagnostic();
        QCOMPARE(backend.diagnosticExportStatus(), QStringLiteral("启动诊断已保存，未自动上传。"));
        QFile diagnosticFile(diagnosticPath);
        QVERIFY(diagnosticFile.open(QIODevice::ReadOnly));
        const QByteArray diagnosticText = diagnosticFile.readAll();
        const QJsonObject history = QJsonDocument::fromJson(diagnosticText).object().value(QStringLiteral("runtimeHistory")).toObject();
        QStringList phases;
        for (const QJsonValue &transition : history.value(QStringLiteral("transitions")).toArray()) {
            if (transition.toObject().contains(QStringLiteral("phase")))
                phases.append(transition.toObject().value(QStringLiteral("phase")).toString());
        }
        QCOMPARE(phases, (QStringList{QStringLiteral("disconnected"), QStringLiteral("awaiting-state"), QStringLiteral("stopped"),
                                      QStringLiteral("running"), QStringLiteral("stopped")}));
        // While it ran, the samples counted processed frames and read the monitor mix's meters.
        bool runningSampled = false;
        for (const QJsonValue &value : history.value(QStringLiteral("samples")).toArray()) {
            const QJsonObject sample = value.toObject();
            if (sample.value(QStringLiteral("running")) != QJsonValue(true))
                continue;
            runningSampled = true;
            QVERIFY2(sample.value(QStringLiteral("processedFrames")).toDouble() > 0, diagnosticText.constData());
            QVERIFY2(sample.value(QStringLiteral("previewMixSignal")).isBool(), diagnosticText.constData());
        }
        QVERIFY2(runningSampled, diagnosticText.constData());
        for (const QString &identifying : {QStringLiteral("麦克风"), QStringLiteral("bWljLWE="), QStringLiteral("bW9uaXRvcg=="), m_home.path()})
            QVERIFY2(!diagnosticText.contains(identifying.toUtf8()), qPrintable(identifying));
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
        // An engine of its own, its audio stopped: the edits below do not wait on a running device.
        QVERIFY(!workspace.backend.stateValue(QStringLiteral("running")).toBool());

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
        // The dialog is made when it first opens.
        QMetaObject::invokeMethod(workspace.item("routingDialogs"), "openChannel", Q_ARG(QVariant, channel), Q_ARG(QVariant, 0));
        QObject *dialog = workspace.item("channelSettingsDialog");
        QVERIFY(dialog);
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
        QTRY_VERIFY2_WITH_TIMEOUT(workspace.state(QStringLiteral("previewSelection.mixId")).toString() == QStringLiteral("mix-live"),
                                  qPrintable(QStringLiteral("previewing %1; %2")
                                                 .arg(workspace.state(QStringLiteral("previewSelection.mixId")).toString(),
                                                      workspace.backend.error())),
                                  kEngineWaitMs);
        QTRY_VERIFY(ear->property("selected").toBool());
    }
};

} // namespace test_workspace_engine

QTEST_MAIN(test_workspace_engine::TestWorkspaceEngine)
#include "test_workspace_engine.moc"
