// The smart tuning card in the real main window on an X server, against the real engine program on a
// private PulseAudio server: the microphone ("micfeed") hears a quiet room from the start, spoken
// sentences once the engine listens for the voice, and a steady voiced programme while the two
// chains are compared. The card's title follows the engine's phases, "应用" applies, the mode
// buttons light up with the engine's comparison (read from the window's own pixels), "退出比较" is
// enabled only while a comparison is on, and closing the card during one ends it. The live output
// is the headset, apart from the monitor (the speakers), as a comparison asks. A picture of each
// phase is taken (kept in ZOLV_TUNING_SCREENSHOTS when that names a folder).

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/engine/tuning/analysis/spoken_capture.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fixtures/pulse_test_world.h"
#include "fixtures/room_microphone_feed.h"
#include "fixtures/test_services.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace test_smart_tuning_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
constexpr int kRate = PulseTestWorld::kRate;
constexpr int kEngineWaitMs = 60000;
constexpr int kChangeWaitMs = 15000;
// The capture (8 s) and the analysis on a loaded machine fit in this.
constexpr int kRunWaitMs = 60000;
constexpr int kStartAttempts = 3;
constexpr int kRunAttempts = 3;
constexpr double kCardRoomDb = -70.0;
constexpr double kCardVoiceDb = -20.0;
// How long the steady programme is at the server before a comparison starts: the engine's input and
// both chains' dynamics settle on it, so that the comparison's first measure holds it alone (not the
// room before it nor its onset, which the chains follow differently from its steady course).
constexpr int kCardProgrammeSettleMs = 500;
const QString kCardDropText = QStringLiteral("分析输入出现丢帧或设备重缓冲，本次不生成参数；请待输入稳定后重试。");
// A lit mode button is filled with the window's primary blue; an unlit one with the card's surface.
const QColor kLitColour(0x24, 0x4a, 0xff);

double cardRms(double db) { return std::pow(10.0, db / 20.0); }

// The mono samples set to `db` RMS.
std::vector<float> cardAtLevel(std::vector<float> mono, double db)
{
    double sum = 0.0;
    for (float x : mono)
        sum += double(x) * x;
    const double gain = mono.empty() || sum <= 0.0 ? 0.0 : cardRms(db) / std::sqrt(sum / double(mono.size()));
    for (float &x : mono)
        x = float(x * gain);
    return mono;
}

// The swinging voiced tone at the card's voice level.
std::vector<float> cardSteadyVoice(double seconds)
{
    return cardAtLevel(zolv::testing::tuning::swingingVoicedTone(seconds, kRate), kCardVoiceDb);
}


} // namespace

// Every title the card shows, in order, each with a picture of the card taken as it showed.
class CardTitleLog : public QObject
{
    Q_OBJECT

public:
    CardTitleLog(QQuickWindow *card, QObject *title) : m_card(card), m_title(title)
    {
        connect(title, SIGNAL(textChanged(QString)), this, SLOT(noteTitle()));
    }
    QStringList titles;
    std::vector<QImage> pictures;

public slots:
    void noteTitle()
    {
        const QString text = m_title->property("text").toString();
        if (!titles.isEmpty() && titles.back() == text)
            return;
        titles << text;
        // The picture once the scene has taken the new title in.
        QTimer::singleShot(0, this, [this, index = pictures.size()] { pictures[index] = m_card->grabWindow(); });
        pictures.emplace_back();
    }

private:
    QQuickWindow *m_card;
    QObject *m_title;
};

class TestSmartTuningSoundServer : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_pictures;
    PulseTestWorld m_world;
    std::unique_ptr<zolv::testing::RoomMicrophoneFeed> m_feed;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    QQuickWindow *m_card = nullptr;
    qint64 m_enginePid = 0;
    std::vector<float> m_speech;

    QVariantMap tuning() const { return m_backend->stateValue(QStringLiteral("tuning")).toMap(); }
    QString tuningStatus() const { return tuning().value(QStringLiteral("status")).toString(); }
    QVariantMap comparison() const { return tuning().value(QStringLiteral("comparison")).toMap(); }
    QQuickItem *control(const char *name) const
    {
        return qobject_cast<QQuickItem *>(windowItem(m_card, QString::fromLatin1(name)));
    }
    QString title() const { return control("tuningPhaseTitle")->property("text").toString(); }
    // The main button is renamed with its role ("tuningStart", "tuningApply", "tuningUndo").
    QQuickItem *mainButton() const
    {
        for (const char *name : {"tuningStart", "tuningApply", "tuningUndo"})
            if (QQuickItem *found = control(name))
                return found;
        return nullptr;
    }
    void press(QQuickItem *button)
    {
        QVERIFY(button && button->isVisible() && button->isEnabled());
        const QPoint at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(m_card, at);
        QTest::mouseClick(m_card, Qt::LeftButton, {}, at, 20);
    }
    void keep(const QImage &picture, const QString &name)
    {
        const QString folder = qEnvironmentVariableIsSet("ZOLV_TUNING_SCREENSHOTS")
                                   ? qEnvironmentVariable("ZOLV_TUNING_SCREENSHOTS") : m_pictures.path();
        QDir().mkpath(folder);
        QVERIFY(picture.save(QDir(folder).filePath(name + QStringLiteral(".png"))));
    }
    // Whether the button is drawn lit in `picture`: the fill beside its label, inside its rounded
    // corners, is the primary blue.
    static bool drawnLit(const QImage &picture, QQuickItem *button)
    {
        const double scale = picture.devicePixelRatio();
        const QPointF at = button->mapToScene(QPointF(6, button->height() / 2));
        const QColor pixel = picture.pixelColor(int(at.x() * scale), int(at.y() * scale));
        return std::abs(pixel.red() - kLitColour.red()) + std::abs(pixel.green() - kLitColour.green())
                   + std::abs(pixel.blue() - kLitColour.blue()) < 40;
    }
    // The comparison and the run it belongs to, as the state shows them.
    QString comparisonText() const
    {
        return QStringLiteral("%1 / %2: %3 (run %4: %5; audio safety %6)")
            .arg(comparison().value(QStringLiteral("status")).toString(), comparison().value(QStringLiteral("mode")).toString(),
                 comparison().value(QStringLiteral("message")).toString(), tuningStatus(),
                 tuning().value(QStringLiteral("message")).toString(),
                 QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(m_backend->audioSafety())).toJson(QJsonDocument::Compact)));
    }
    // The picture of the card once the engine's comparison is one of `statuses` in `mode` and the card
    // shows it; false (with no picture) when the comparison or its run ended before.
    bool comparisonPicture(const QString &mode, const QStringList &statuses, QImage &picture)
    {
        // Waited on until then, or until the comparison, once it moved from what it was, or its run
        // ended otherwise.
        const QVariantMap before = comparison();
        bool moved = false;
        const auto ended = [&] {
            const QVariantMap now = comparison();
            moved = moved || now != before;
            const QString status = now.value(QStringLiteral("status")).toString();
            return !proposalInHand()
                || (moved && (status == QLatin1String("failed") || status == QLatin1String("unavailable") || status == QLatin1String("off")));
        };
        const auto reached = [&] {
            return statuses.contains(comparison().value(QStringLiteral("status")).toString())
                && comparison().value(QStringLiteral("mode")).toString() == mode;
        };
        QTest::qWaitFor([&] { return reached() || ended(); }, kRunWaitMs);
        if (!reached())
            return false;
        const char *lit = mode == QLatin1String("original") ? "tuningCompareOriginal" : "tuningCompareProposed";
        [&] { QTRY_VERIFY(control(lit)->property("primary").toBool()); }();
        picture = m_card->grabWindow();
        return true;
    }

    // "一键调音" pressed until a run is "ready", its titles in `log`. A run the engine's input counters
    // drop frames in ends with the drop text (the host late on a loaded machine) and is started
    // again; any other end fails. The steady programme plays from then on: the comparisons measure
    // it from their start.
    void runToReady(std::unique_ptr<CardTitleLog> &log)
    {
        // The run hears the room first: the steady programme of a comparison before it goes.
        if (m_feed->playing())
            m_feed->hush();
        for (int attempt = 0; attempt < kRunAttempts; ++attempt) {
            log = std::make_unique<CardTitleLog>(m_card, control("tuningPhaseTitle"));
            QTRY_COMPARE(mainButton()->property("text").toString(), QStringLiteral("一键调音"));
            press(mainButton());
            QTRY_COMPARE_WITH_TIMEOUT(mainButton()->property("text").toString(), QStringLiteral("取消"), kChangeWaitMs);
            QVERIFY2(drawnLit(m_card->grabWindow(), mainButton()), "the running button is drawn in the primary blue");
            QElapsedTimer clock;
            clock.start();
            QString status;
            while (clock.elapsed() < kRunWaitMs) {
                status = tuningStatus();
                if (status == QLatin1String("voice") && !m_feed->playing())
                    m_feed->play(m_speech, true);
                if (status == QLatin1String("ready") || status == QLatin1String("failed") || status == QLatin1String("idle"))
                    break;
                QTest::qWait(20);
            }
            m_feed->hush();
            if (status == QLatin1String("ready"))
                break;
            QVERIFY2(tuning().value(QStringLiteral("message")).toString() == kCardDropText,
                     qPrintable(status + QStringLiteral(": ") + tuning().value(QStringLiteral("message")).toString()));
            qWarning("run %d: the engine's input dropped frames (the host's stall)", attempt + 1);
        }
        QCOMPARE(tuningStatus(), QStringLiteral("ready"));
        m_feed->play(cardSteadyVoice(3.0), true);
    }
    // The frames the engine's inputs have lacked so far, as its state counts them, and the times the
    // feed's player ran dry: what moves when the host stalls the sound.
    double hostStalls() const
    {
        double stalls = m_feed->starved();
        for (const QVariant &input : m_backend->stateValue(QStringLiteral("audioIo")).toMap().value(QStringLiteral("inputs")).toList())
            stalls += input.toMap().value(QStringLiteral("underrunFrames")).toDouble();
        return stalls;
    }

private slots:
    void initTestCase()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("the card's pictures are taken on an X server (the \"_xvfb\" entry)");
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        m_speech = zolv::testing::tuning::speakSentence(
            QStringLiteral("She sells sea shells by the sea shore, and the shells she sells are surely sea shells"), {});
        if (m_speech.empty())
            QSKIP("espeak-ng or sox is not installed");
        m_speech = cardAtLevel(std::move(m_speech), kCardVoiceDb);
        QString error;
        if (!m_world.start(error))
            ZOLV_SKIP_WITHOUT_SERVICE(error);
        QVERIFY(useEngineHome(m_home.path()));
        qputenv("PULSE_SERVER", m_world.server().address().toUtf8());
        qunsetenv("ZOLV_AUDIO_WORLD");
        m_feed = std::make_unique<zolv::testing::RoomMicrophoneFeed>(kRate, cardRms(kCardRoomDb), 7);
        QVERIFY(m_feed->start(m_world.server().address()));

        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts, [](QQuickWindow *window) {
            window->setProperty("workspaceSkin", QStringLiteral("classic"));
            window->resize(1280, 760);
            window->show();
            return QTest::qWaitForWindowExposed(window);
        }, QStringLiteral("headset"));
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        if (m_backend->stateValue(QStringLiteral("emergency")).toBool())
            m_backend->setValue(QStringLiteral("emergency"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!m_backend->stateValue(QStringLiteral("emergency")).toBool(), kEngineWaitMs);
        // The microphone's noise gate (on by default) would hand the analysis silence for the room.
        QVERIFY(m_backend->setValue(QStringLiteral("microphoneNoiseGate"), false));
        QTRY_COMPARE_WITH_TIMEOUT(m_backend->stateValue(QStringLiteral("microphoneNoiseGate")).toBool(), false, kChangeWaitMs);
    }

    void cleanupTestCase()
    {
        m_feed.reset();
        m_engine.reset();
        m_backend.reset();
        stopDesktopSoundServer(m_world, m_enginePid);
    }

    // "一键调音" on the card: its title walks the engine's phases to "分析完成，等待应用", with the
    // button turned to "取消" meanwhile and to "应用" at the end; nothing to compare until then.
    void theTitleFollowsTheRun()
    {
        QMetaObject::invokeMethod(m_window, "openTuning");
        m_card = qobject_cast<QQuickWindow *>(windowItem(m_window, QStringLiteral("smartTuningDialog")));
        QVERIFY(m_card);
        QTRY_VERIFY(m_card->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(m_card));
        QCOMPARE(title(), QStringLiteral("让人声更清晰、稳定"));
        for (const char *name : {"tuningCompareOriginal", "tuningCompareProposed", "tuningCompareOff"})
            QVERIFY2(!control(name)->isEnabled(), name);
        keep(m_card->grabWindow(), QStringLiteral("0-idle"));

        std::unique_ptr<CardTitleLog> log;
        runToReady(log);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(title(), QStringLiteral("分析完成，等待应用"));
        QCOMPARE(log->titles, (QStringList{"准备分析", "聆听环境", "聆听人声", "分析声音特征", "分析完成，等待应用"}));
        for (std::size_t n = 0; n < log->pictures.size(); ++n)
            keep(log->pictures[n], QStringLiteral("%1-phase").arg(n + 1));
        QCOMPARE(mainButton()->objectName(), QStringLiteral("tuningApply"));
        QCOMPARE(mainButton()->property("text").toString(), QStringLiteral("应用"));
        QVERIFY(control("tuningCompareOriginal")->isEnabled() && control("tuningCompareProposed")->isEnabled());
        QVERIFY(!control("tuningCompareOff")->isEnabled());
    }

    // The mode buttons light up with the engine's comparison, drawn so; "退出比较" ends it and is off
    // again once the engine's comparison is.
    void theModeButtonsLightUpWithTheComparison()
    {
        QVERIFY(m_card && proposalInHand());
        QQuickItem *original = control("tuningCompareOriginal");
        QQuickItem *proposed = control("tuningCompareProposed");
        QQuickItem *off = control("tuningCompareOff");
        QImage picture;
        // A rebuffer of the engine's input ends a proposal (and its comparison): a comparison the
        // host's stall ended so is made again, after another run when the proposal went with it.
        for (int attempt = 1;; ++attempt) {
            QVERIFY2(m_feed->awaitProgrammeHeard(kCardProgrammeSettleMs, kChangeWaitMs), "the steady programme never reached the server");
            const double stallsBefore = hostStalls();
            press(proposed);
            if (comparisonPicture(QStringLiteral("proposed"), {QStringLiteral("preparing"), QStringLiteral("matching"), QStringLiteral("ready")},
                                  picture))
                break;
            if (QTest::currentTestFailed())
                return;
            QVERIFY2(hostStalls() != stallsBefore && attempt < kRunAttempts, qPrintable(comparisonText()));
            qWarning("comparison %d: the engine's input rebuffered (the host's stall): %s", attempt, qPrintable(comparisonText()));
            if (!proposalInHand()) {
                std::unique_ptr<CardTitleLog> log;
                runToReady(log);
                if (QTest::currentTestFailed())
                    return;
            }
        }
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(off->isEnabled());
        QVERIFY2(drawnLit(picture, proposed) && !drawnLit(picture, original), "proposed lit, original not");
        keep(picture, QStringLiteral("7-compare-proposed"));
        // Once ready, the other chain.
        QTRY_COMPARE_WITH_TIMEOUT(comparison().value(QStringLiteral("status")).toString(), QStringLiteral("ready"), kRunWaitMs);
        press(original);
        const bool originalShown = comparisonPicture(QStringLiteral("original"), {QStringLiteral("ready")}, picture);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(originalShown, qPrintable(comparisonText()));
        QVERIFY2(drawnLit(picture, original) && !drawnLit(picture, proposed), "original lit, proposed not");
        QVERIFY(off->isEnabled());
        keep(picture, QStringLiteral("8-compare-original"));
        press(off);
        QTRY_COMPARE_WITH_TIMEOUT(comparison().value(QStringLiteral("status")).toString(), QStringLiteral("off"), kChangeWaitMs);
        QTRY_VERIFY(!off->isEnabled());
        picture = m_card->grabWindow();
        QVERIFY2(!drawnLit(picture, original) && !drawnLit(picture, proposed), "neither lit once off");
        QCOMPARE(title(), QStringLiteral("分析完成，等待应用"));
    }

    // "应用" applies the proposal: "调音已应用" and "撤销调音". A comparison started then ends with the
    // card's closing: the card sends "tuningCompare" "off" and the engine's comparison is off.
    void applyingThenClosingEndsTheComparison()
    {
        QVERIFY(m_card && proposalInHand());
        press(mainButton());
        QTRY_COMPARE_WITH_TIMEOUT(tuningStatus(), QStringLiteral("applied"), kChangeWaitMs);
        QTRY_COMPARE(title(), QStringLiteral("调音已应用"));
        QCOMPARE(mainButton()->objectName(), QStringLiteral("tuningUndo"));
        QCOMPARE(mainButton()->property("text").toString(), QStringLiteral("撤销调音"));
        QVERIFY(mainButton()->isEnabled());
        keep(m_card->grabWindow(), QStringLiteral("9-applied"));

        press(control("tuningCompareProposed"));
        QImage picture;
        const bool shown = comparisonPicture(QStringLiteral("proposed"), {QStringLiteral("preparing"), QStringLiteral("matching"), QStringLiteral("ready")},
                                             picture);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(shown, qPrintable(comparisonText()));
        QVERIFY(drawnLit(picture, control("tuningCompareProposed")));
        QTRY_VERIFY(control("tuningCompareOff")->isEnabled());
        keep(picture, QStringLiteral("10-applied-compare"));
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        m_card->close();
        QTRY_VERIFY(!m_card->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(comparison().value(QStringLiteral("status")).toString(), QStringLiteral("off"), kChangeWaitMs);
        bool offSent = false;
        for (const QList<QVariant> &answer : finished)
            offSent = offSent || answer.at(1).toString() == QLatin1String("tuningCompare");
        QVERIFY2(offSent, "closing the card sends \"tuningCompare\"");
        QCOMPARE(tuningStatus(), QStringLiteral("applied"));
        m_feed->play({}, true);
    }

private:
    bool proposalInHand() const { return tuningStatus() == QLatin1String("ready") || tuningStatus() == QLatin1String("applied"); }
};

} // namespace test_smart_tuning_sound_server

QTEST_MAIN(test_smart_tuning_sound_server::TestSmartTuningSoundServer)
#include "test_smart_tuning_sound_server.moc"
