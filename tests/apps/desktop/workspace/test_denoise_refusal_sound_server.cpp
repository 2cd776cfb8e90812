// A denoise that cannot be prepared, in the real main window against the real engine program on a
// private sound server: the engine runs with RNNoise's state allocation refused once it has started (a preloaded
// library fails every zero-filled allocation of that size, as exhausted memory does). Adding a
// denoise from the channel dialog's chain must answer with the reason, which the panel's status
// line shows; the microphone keeps playing through the chain it had, and no denoise row appears
// as if it ran. An effect that needs no such state is added as usual on the same engine.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include "core/audio/denoise/rnnoise_adapter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"

#include <cmath>
#include <csignal>
#include <memory>

namespace test_denoise_refusal_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kRefusingLibrary = QStringLiteral(ZOLV_REFUSED_CALLOC_LIBRARY);
const QString kMicrophone = QStringLiteral("channel-mic");
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
constexpr int kChangeWaitMs = 15000;
constexpr double kToneHz = 1000.0;
constexpr double kToneDbfs = -24.0;
constexpr int kFeedSeconds = 300;
constexpr int kStartAttempts = 3;
// What the panel says of a stage the engine could not make.
const QString kNotPreparedMessage = QStringLiteral("效果图超过可用准备资源，请减少效果数量或资源需求");
// The chain left as it was plays the tone as before.
constexpr double kUnchangedDb = 0.5;
constexpr double kGainDb = -12.0;
constexpr double kGainToleranceDb = 1.0;

QVariant refusalPlain(const QVariant &value) { return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value; }

// Half a second of the speakers' monitor at the tone.
double refusalHear(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    return frames < half ? -200.0 : fixture::toneLevelDb(samples, frames - half, frames, kToneHz);
}

// Two readings in a row within 0.3 dB: the level of a chain that has settled.
double refusalHearSteady(PulseTestWorld &world)
{
    double previous = refusalHear(world);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kLevelWaitMs) {
        const double level = refusalHear(world);
        if (level > -90 && std::abs(level - previous) < 0.3)
            return level;
        previous = level;
    }
    return previous;
}

} // namespace

class TestDenoiseRefusalSoundServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    PulseTestWorld m_world;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    qint64 m_enginePid = 0;
    double m_plainDb = -200.0;

    QObject *picker() const { return windowItem(m_window, QStringLiteral("processorPicker")); }
    QVariant state(const char *key) const { return m_backend->stateValue(QString::fromLatin1(key)); }
    QVariantList chain() const
    {
        for (const QVariant &channel : state("session").toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap().value(QStringLiteral("effects")).toList();
        return {};
    }
    QStringList chainTypes() const
    {
        QStringList types;
        for (const QVariant &effect : chain())
            types << effect.toMap().value(QStringLiteral("type")).toString();
        return types;
    }
    QStringList rowTypes() const
    {
        QStringList types;
        for (const QVariant &row : refusalPlain(picker()->property("entries")).toList())
            types << row.toMap().value(QStringLiteral("typeKey")).toString();
        return types;
    }
    QString status() const
    {
        QQuickItem *panel = qobject_cast<QQuickItem *>(windowItem(m_window, QStringLiteral("channelEffectChain")));
        QObject *line = panel ? panel->findChild<QObject *>(QStringLiteral("effectPanelStatus")) : nullptr;
        return line ? line->property("text").toString() : QString();
    }
    // Adds `type` at the end of the microphone's chain the way the library's row does; the
    // engine's answer to it.
    struct Answer {
        bool answered = false;
        bool ok = false;
        QString error;
    };
    Answer add(const QString &type, const QVariantMap &parameters)
    {
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        QVariant id;
        QMetaObject::invokeMethod(m_window, "addProcessor", Q_RETURN_ARG(QVariant, id), Q_ARG(QVariant, type),
                                  Q_ARG(QVariant, parameters), Q_ARG(QVariant, QVariant::fromValue(chain().size())));
        Answer answer;
        if (refusalPlain(id).toString().isEmpty())
            return answer;
        (void)QTest::qWaitFor([&] {
            for (const QList<QVariant> &arguments : finished) {
                if (arguments.at(1).toString() != QStringLiteral("sessionEdit"))
                    continue;
                answer.answered = true;
                answer.ok = arguments.at(2).toBool();
                answer.error = arguments.at(3).toString();
            }
            return answer.answered;
        }, kChangeWaitMs);
        // The panel takes the answer (and, for an accepted edit, the push that lists it).
        (void)QTest::qWaitFor([&] { return !picker()->property("inFlight").toBool(); }, kChangeWaitMs);
        return answer;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(QFileInfo(kRefusingLibrary).isFile());
        bool skipped = false;
        const float amplitude = float(std::pow(10.0, kToneDbfs / 20.0));
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, amplitude, kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        // Only the engine started now runs with the refusal; the server's tools started later do not.
        // It starts with its states (the voice chain allocates its own at start) and refuses them
        // once the marker exists.
        const QString marker = m_home.filePath(QStringLiteral("refuse-rnnoise-states"));
        qputenv("LD_PRELOAD", QFile::encodeName(kRefusingLibrary));
        qputenv("ZOLV_REFUSED_CALLOC_BYTES", QByteArray::number(qulonglong(zolv::audio::rnnoiseStateSize())));
        qputenv("ZOLV_REFUSED_CALLOC_MARKER", QFile::encodeName(marker));
        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts, [](QQuickWindow *window) {
            window->setProperty("workspaceSkin", QStringLiteral("classic"));
            window->resize(1280, 760);
            window->show();
            return QTest::qWaitForWindowExposed(window);
        });
        qunsetenv("LD_PRELOAD");
        qunsetenv("ZOLV_REFUSED_CALLOC_BYTES");
        qunsetenv("ZOLV_REFUSED_CALLOC_MARKER");
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        if (state("emergency").toBool())
            m_backend->setValue(QStringLiteral("emergency"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!state("emergency").toBool(), kEngineWaitMs);
        m_plainDb = refusalHearSteady(m_world);
        qInfo("tone through the microphone's chain [%s]: %.2f dBFS", qPrintable(chainTypes().join(u',')), m_plainDb);
        QVERIFY(m_plainDb > -60);
        QFile armed(marker);
        QVERIFY(armed.open(QIODevice::WriteOnly));
        armed.close();

        // The chain panel of the microphone, as its effects button opens it.
        const QObject *routing = windowItem(m_window, QStringLiteral("routingController"));
        QVERIFY(routing);
        QVariant mic;
        QVERIFY(QMetaObject::invokeMethod(const_cast<QObject *>(routing), "channelById", Q_RETURN_ARG(QVariant, mic),
                                          Q_ARG(QVariant, kMicrophone)));
        QVERIFY(QMetaObject::invokeMethod(m_window, "openEffects", Q_ARG(QVariant, refusalPlain(mic)), Q_ARG(QVariant, QVariant())));
        QTRY_VERIFY_WITH_TIMEOUT(picker()->property("ownerId").toString() == kMicrophone, kChangeWaitMs);
    }

    // Each denoise the engine runs on RNNoise, in either mode and bypassed or not, is refused with
    // the reason; the panel says it, lists no such row and the tone plays through the chain as before.
    void denoiseThatCannotPrepareSaysWhy_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariantMap>("parameters");
        QTest::newRow("denoise, mode 0") << QStringLiteral("denoise")
                                         << QVariantMap{{QStringLiteral("strength"), 1.0}, {QStringLiteral("mode"), 0}};
        QTest::newRow("denoise, mode 1") << QStringLiteral("denoise")
                                         << QVariantMap{{QStringLiteral("strength"), 1.0}, {QStringLiteral("mode"), 1}};
        QTest::newRow("oss.denoise") << QStringLiteral("oss.denoise") << QVariantMap{{QStringLiteral("strength"), 1.0}};
    }
    void denoiseThatCannotPrepareSaysWhy()
    {
        QFETCH(QString, type);
        QFETCH(QVariantMap, parameters);
        const QStringList chainBefore = chainTypes();
        const Answer answer = add(type, parameters);
        qInfo("%s: ok %d, \"%s\"; status \"%s\"", qPrintable(type), int(answer.ok), qPrintable(answer.error), qPrintable(status()));
        QVERIFY2(answer.answered, "the engine answered the addition");
        QVERIFY2(!answer.ok, "a denoise that cannot run is not accepted");
        QVERIFY2(answer.error.contains(QStringLiteral("preparation resources")), qPrintable(answer.error));
        QCOMPARE(picker()->property("actionError").toString(), answer.error);
        QCOMPARE(status(), kNotPreparedMessage);
        QCOMPARE(chainTypes(), chainBefore);
        QVERIFY2(!rowTypes().contains(type), qPrintable(rowTypes().join(u',')));
        const double heard = refusalHearSteady(m_world);
        QVERIFY2(std::abs(heard - m_plainDb) <= kUnchangedDb,
                 qPrintable(QStringLiteral("%1 dBFS against %2 before").arg(heard).arg(m_plainDb)));
    }

    // The refusal is the denoise's alone: an input gain stage on the same engine is accepted, clears the
    // reason and is heard.
    void otherEffectsStillRun()
    {
        const Answer answer = add(QStringLiteral("free.input"), {{QStringLiteral("gainDb"), kGainDb}});
        QVERIFY2(answer.answered && answer.ok, qPrintable(answer.error));
        QTRY_VERIFY_WITH_TIMEOUT(chainTypes().contains(QStringLiteral("free.input")), kChangeWaitMs);
        QCOMPARE(picker()->property("actionError").toString(), QString());
        const double heard = refusalHearSteady(m_world);
        QVERIFY2(std::abs(heard - (m_plainDb + kGainDb)) <= kGainToleranceDb,
                 qPrintable(QStringLiteral("%1 dBFS against %2 expected").arg(heard).arg(m_plainDb + kGainDb)));
    }

    void cleanupTestCase()
    {
        m_world.stopFeeding();
        m_engine.reset();
        m_backend.reset();
        if (m_enginePid > 0 && ::kill(pid_t(m_enginePid), 0) == 0)
            ::kill(pid_t(m_enginePid), SIGKILL);
    }
};

} // namespace test_denoise_refusal_sound_server

QTEST_MAIN(test_denoise_refusal_sound_server::TestDenoiseRefusalSoundServer)
#include "test_denoise_refusal_sound_server.moc"
