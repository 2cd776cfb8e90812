// The effect chain panel in the real main window against the real engine program on a private
// sound server: the microphone is a null sink's monitor fed with a 1 kHz tone at -24 dBFS, the
// speakers a null sink whose monitor the test records with the server's own tools. Every chain edit
// is a gesture on the channel dialog's effects tab; the row changes only with the engine's push and
// the level heard follows the chain as computed. Then the library at the program's smallest window
// size, the limiter and tuning cards as the engine answers them, and the standalone picker's reading
// of the tone, running and stopped.

#include "apps/desktop/app/program_options.h"
#include "apps/desktop/app/timed_modes.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_sound_server.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/server_audio_start.h"
#include "apps/desktop/window_items.h"
#include "apps/desktop/effects/monitor_hearing.h"

#include <QColor>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QJSValue>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include "fixtures/pulse_test_world.h"
#include "fixtures/test_services.h"
#include "fixtures/tone_measure.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <memory>

namespace test_effect_chain_sound_server {

using zolv::desktop::Backend;
using zolv::testing::PulseTestWorld;

namespace {

const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kMicrophone = QStringLiteral("channel-mic");
constexpr int kEngineWaitMs = 60000;
constexpr int kLevelWaitMs = 20000;
constexpr int kChangeWaitMs = 15000;
constexpr double kToneHz = 1000.0;
constexpr double kToneDbfs = -24.0;
constexpr int kFeedSeconds = 600;
constexpr int kStartAttempts = 3;
// The limiter's threshold, 6 dB under the tone; the gain stage's cut.
constexpr double kLimitDbfs = -30.0;
constexpr double kGainDb = -20.0;
constexpr double kToleranceDb = 1.0;
// The limiter's longest release keeps its gain steadiest over the tone's cycles; what ripple is left
// takes up to about a decibel more off the tone than the threshold alone, so the limited level is
// allowed that much further below the computed one.
constexpr double kLimiterReleaseMs = 20.0;
constexpr double kLimiterRippleDb = 1.5;

QVariant plain(const QVariant &value) { return value.canConvert<QJSValue>() ? value.value<QJSValue>().toVariant() : value; }

// Half a second of the speakers' monitor at the tone, the median of five 100 ms readings.
double hear(PulseTestWorld &world)
{
    const std::vector<float> samples = effect_hearing::recordHeld(world, QStringLiteral("speakers.monitor"), 700);
    const std::size_t frames = samples.size() / 2;
    const std::size_t half = std::size_t(PulseTestWorld::kRate) / 2;
    return frames < half ? -200.0 : fixture::toneLevelDb(samples, frames - half, frames, kToneHz);
}

// Records until the level is within the tolerance of `wanted` twice in a row; the last reading.
double hearNear(PulseTestWorld &world, double wanted)
{
    double level = -200.0;
    int inRow = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kLevelWaitMs && inRow < 2) {
        level = hear(world);
        inRow = std::abs(level - wanted) < kToleranceDb ? inRow + 1 : 0;
    }
    return level;
}

// Two readings in a row within 0.3 dB: the level of a chain that has settled.
double hearSteady(PulseTestWorld &world)
{
    double previous = hear(world);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kLevelWaitMs) {
        const double level = hear(world);
        if (level > -90 && std::abs(level - previous) < 0.3)
            return level;
        previous = level;
    }
    return previous;
}

} // namespace

class TestEffectChainSoundServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    PulseTestWorld m_world;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    qint64 m_enginePid = 0;
    double m_plainDb = -200.0;
    QString m_compressorId;
    QString m_gainId;
    QString m_limiterId;

    QQuickItem *item(const QString &name) const { return qobject_cast<QQuickItem *>(windowItem(m_window, name)); }
    // The channel dialog's chain panel holds the rows, the library and the row menu; the window's
    // other hosts have items of the same names.
    QQuickItem *panelItem(const QString &name) const
    {
        QQuickItem *panel = item(QStringLiteral("channelEffectChain"));
        if (!panel)
            return nullptr;
        if (QQuickItem *found = shownChildNamed(panel, name))
            return found;
        // The library's rows and the row menu's entries live in their popups' items.
        for (const char *popup : {"effectPluginLibrary", "effectRowMenu"}) {
            QObject *object = panel->findChild<QObject *>(QString::fromLatin1(popup));
            auto *popupItem = object ? qobject_cast<QQuickItem *>(object->property("contentItem").value<QObject *>()) : nullptr;
            if (QQuickItem *found = popupItem ? shownChildNamed(popupItem, name) : nullptr)
                return found;
        }
        return nullptr;
    }
    // The list keeps delegates it may reuse, hidden and still named after their last row: only a
    // shown item counts.
    static QQuickItem *shownChildNamed(QQuickItem *parent, const QString &name)
    {
        for (QQuickItem *child : parent->childItems()) {
            if (!child->isVisible())
                continue;
            if (child->objectName() == name)
                return child;
            if (QQuickItem *found = shownChildNamed(child, name))
                return found;
        }
        return nullptr;
    }
    void closePopups()
    {
        if (QQuickItem *panel = item(QStringLiteral("channelEffectChain")))
            for (const char *popup : {"effectPluginLibrary", "effectRowMenu"})
                if (QObject *object = panel->findChild<QObject *>(QString::fromLatin1(popup)))
                    QMetaObject::invokeMethod(object, "close");
    }
    // Popups are objects of their own, not items: their visibility is read as a property.
    bool shown(const QString &name) const
    {
        QObject *found = panelItem(name);
        if (!found) {
            if (QQuickItem *panel = item(QStringLiteral("channelEffectChain")))
                found = panel->findChild<QObject *>(name);
        }
        if (!found)
            found = windowItem(m_window, name);
        return found && found->property("visible").toBool();
    }
    QObject *picker() const { return windowItem(m_window, QStringLiteral("processorPicker")); }
    QObject *requests() const { return windowItem(m_window, QStringLiteral("effectRequests")); }
    QVariant state(const char *key) const { return m_backend->stateValue(QString::fromLatin1(key)); }

    QVariantList chain() const
    {
        for (const QVariant &channel : state("session").toMap().value(QStringLiteral("channels")).toList())
            if (channel.toMap().value(QStringLiteral("id")) == kMicrophone)
                return channel.toMap().value(QStringLiteral("effects")).toList();
        return {};
    }
    QStringList chainIds() const
    {
        QStringList ids;
        for (const QVariant &effect : chain())
            ids << effect.toMap().value(QStringLiteral("id")).toString();
        return ids;
    }
    QVariantMap effect(const QString &id) const
    {
        for (const QVariant &entry : chain())
            if (entry.toMap().value(QStringLiteral("id")) == id)
                return entry.toMap();
        return {};
    }
    // The row of an effect in the panel, by effect id: its key, or empty while it is not listed.
    QString rowKey(const QString &effectId) const
    {
        for (const QVariant &row : plain(picker()->property("entries")).toList())
            if (row.toMap().value(QStringLiteral("effectId")) == effectId)
                return row.toMap().value(QStringLiteral("key")).toString();
        return {};
    }
    bool inFlight() const { return picker()->property("inFlight").toBool(); }
    QString textOf(const QString &name) const
    {
        QQuickItem *shownItem = panelItem(name);
        return shownItem ? shownItem->property("text").toString() : QString();
    }
    QString status() const { return textOf(QStringLiteral("effectPanelStatus")); }
    QString actionError() const { return picker()->property("actionError").toString(); }
    QPoint centre(QQuickItem *target) const
    {
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    }
    void click(const QString &name, Qt::MouseButton button = Qt::LeftButton)
    {
        QQuickItem *target = nullptr;
        QTRY_VERIFY2((target = panelItem(name) ? panelItem(name) : item(name)) && target->isVisible() && target->isEnabled(),
                     qPrintable(name));
        QTest::mouseClick(m_window, button, {}, centre(target));
    }
    // The id of the effect the last submitted request concerns.
    QString submittedEffectId() const
    {
        const QVariantMap jobs = plain(requests()->property("effectRequests")).toMap();
        return jobs.value(QStringLiteral("channel:") + kMicrophone).toMap().value(QStringLiteral("effectId")).toString();
    }
    // While a request is in flight the owner's controls are off and the status line says so.
    void verifyInFlight(const QString &someRowKey)
    {
        QVERIFY(inFlight());
        QCOMPARE(status(), QStringLiteral("正在更新效果链…"));
        for (const char *prefix : {"effectPower_", "effectRemove_", "effectGrip_"}) {
            QQuickItem *control = panelItem(QString::fromLatin1(prefix) + someRowKey);
            QVERIFY2(control && !control->isEnabled(), prefix);
        }
        QVERIFY2(!picker()->property("chainEditable").toBool(), "the row menu's duplicate follows the chain's controls");
    }
    // Waits until the owner's request has been settled by the engine's push, without an error.
    void settle()
    {
        QTRY_VERIFY_WITH_TIMEOUT(!inFlight(), kChangeWaitMs);
        QCOMPARE(actionError(), QString());
    }
    // The picker's readout of what feeds the chain, and how far its meter's lanes are filled.
    QString pickerLevel() const
    {
        QObject *level = windowItem(m_window, QStringLiteral("effectSourceLevel"));
        return level ? level->property("text").toString() : QString();
    }
    QList<qreal> pickerMeterFill() const
    {
        QList<qreal> fill;
        auto *meter = qobject_cast<QQuickItem *>(windowItem(m_window, QStringLiteral("effectSourceMeter")));
        for (const char *lane : {"meterLaneFill0", "meterLaneFill1"}) {
            QQuickItem *found = meter ? visualChildNamed(meter, QString::fromLatin1(lane)) : nullptr;
            fill << (found && meter->width() > 0 ? found->width() / meter->width() : -1.0);
        }
        return fill;
    }
    QQuickWindow *card(const char *name) const { return qobject_cast<QQuickWindow *>(windowItem(m_window, QString::fromLatin1(name))); }
    static QString cardText(QQuickWindow *window, const char *name)
    {
        QObject *found = windowItem(window, QString::fromLatin1(name));
        return found ? found->property("text").toString() : QString();
    }
    // The channel dialog on the microphone's effects tab, opened from the matrix when not shown.
    void showChain()
    {
        if (shown(QStringLiteral("channelEffectChain")))
            return;
        QVERIFY(QMetaObject::invokeMethod(windowItem(m_window, QStringLiteral("effectPickerDialog")), "close"));
        click(QStringLiteral("channelEffects_") + kMicrophone);
        QTRY_VERIFY(shown(QStringLiteral("channelEffectChain")));
    }
    void stopAudio()
    {
        QObject *button = windowItem(m_window, QStringLiteral("audioToggleButton"));
        QVERIFY(button);
        QTRY_VERIFY_WITH_TIMEOUT(button->property("enabled").toBool(), kChangeWaitMs);
        QMetaObject::invokeMethod(button, "clicked");
        QTRY_VERIFY_WITH_TIMEOUT(!state("running").toBool(), kEngineWaitMs);
    }
    QString addThroughPicker(const QString &type, const QVariantMap &parameters)
    {
        QVariant id;
        QMetaObject::invokeMethod(m_window, "addProcessor", Q_RETURN_ARG(QVariant, id), Q_ARG(QVariant, type),
                                  Q_ARG(QVariant, parameters), Q_ARG(QVariant, QVariant::fromValue(chain().size())));
        return plain(id).toString();
    }

private slots:
    // A step that failed halfway leaves no popup to swallow the next step's clicks.
    void cleanup() { closePopups(); }

    void initTestCase()
    {
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        bool skipped = false;
        const float amplitude = float(std::pow(10.0, kToneDbfs / 20.0));
        const QString failure = startDesktopSoundServer(m_world, m_home.path(), kToneHz, amplitude, kFeedSeconds, skipped);
        if (skipped)
            ZOLV_SKIP_WITHOUT_SERVICE(failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));

        ServerWindow run;
        const QString notRunning = openServerWindow(run, kEnginePath, kEngineWaitMs, kStartAttempts, [](QQuickWindow *window) {
            window->setProperty("workspaceSkin", QStringLiteral("classic"));
            window->resize(1280, 760);
            window->show();
            return QTest::qWaitForWindowExposed(window);
        });
        QVERIFY2(notRunning.isEmpty(), qPrintable(notRunning));
        m_backend = std::move(run.backend);
        m_engine = std::move(run.engine);
        m_window = run.window;
        m_enginePid = run.enginePid;
        if (state("emergency").toBool())
            m_backend->setValue(QStringLiteral("emergency"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!state("emergency").toBool(), kEngineWaitMs);
        m_plainDb = hearSteady(m_world);
        qInfo("tone through the microphone's chain %s: %.2f dBFS", qPrintable(chainIds().join(u',')), m_plainDb);
        QVERIFY(m_plainDb > -60);
    }

    // The matrix's effects button opens the channel dialog on its effects tab; "效果器" and the
    // library's "压缩" row add a compressor at the end of the chain, listed once the push shows it.
    void libraryRowAddsAtTheEnd()
    {
        click(QStringLiteral("channelEffects_") + kMicrophone);
        QTRY_VERIFY(shown(QStringLiteral("channelSettingsDialog")));
        QTRY_VERIFY(shown(QStringLiteral("channelEffectChain")));
        QCOMPARE(picker()->property("ownerType").toString(), QStringLiteral("channel"));
        QCOMPARE(picker()->property("ownerId").toString(), kMicrophone);
        // A unity gain stage first, so that "at the end" is a place of its own.
        const QString unity = addThroughPicker(QStringLiteral("free.input"), {{QStringLiteral("gainDb"), 0.0}});
        QVERIFY(!unity.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(unity).isEmpty(), kChangeWaitMs);
        settle();
        const QStringList before = chainIds();
        QVERIFY(!before.isEmpty());
        click(QStringLiteral("effectAddBuiltin"));
        QTRY_VERIFY(shown(QStringLiteral("effectPluginLibrary")));
        QTRY_VERIFY(panelItem(QStringLiteral("effectLibraryAdd_oss.compressor")));
        // The engine's product entries but the smart one, each "内置", addable as the engine says.
        int listed = 0;
        for (const QVariant &value : state("effectCatalog").toMap().value(QStringLiteral("effects")).toList()) {
            const QVariantMap entry = value.toMap();
            const QString type = entry.value(QStringLiteral("typeId")).toString();
            QQuickItem *row = panelItem(QStringLiteral("effectLibraryAdd_") + type);
            if (!entry.value(QStringLiteral("productEntry")).toBool() || type == QStringLiteral("smart")) {
                QVERIFY2(!row, qPrintable(type));
                continue;
            }
            ++listed;
            QVERIFY2(row, qPrintable(type));
            QCOMPARE(textOf(QStringLiteral("effectLibraryKind_") + type), QStringLiteral("内置"));
            QVERIFY2(row->isEnabled() == entry.value(QStringLiteral("available")).toBool(), qPrintable(type));
        }
        QVERIFY(listed > 1);
        click(QStringLiteral("effectLibraryAdd_oss.compressor"));
        m_compressorId = submittedEffectId();
        QVERIFY2(!m_compressorId.isEmpty(), "an add request is in flight");
        QCOMPARE(rowKey(m_compressorId), QString());
        QVERIFY(inFlight());
        QCOMPARE(status(), QStringLiteral("正在更新效果链…"));
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(m_compressorId).isEmpty(), kChangeWaitMs);
        settle();
        QCOMPARE(chainIds(), before + QStringList{m_compressorId});
        QCOMPARE(effect(m_compressorId).value(QStringLiteral("type")).toString(), QStringLiteral("oss.compressor"));
        QTRY_VERIFY(!shown(QStringLiteral("effectPluginLibrary")));
        QCOMPARE(textOf(QStringLiteral("effectName_") + rowKey(m_compressorId)), QStringLiteral("压缩"));
    }

    // A gain stage at -20 dB quiets the tone by 20 dB; its power button bypasses it.
    void powerButtonBypasses()
    {
        m_gainId = addThroughPicker(QStringLiteral("free.input"), {{QStringLiteral("gainDb"), kGainDb}});
        QVERIFY(!m_gainId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(m_gainId).isEmpty(), kChangeWaitMs);
        settle();
        const double quiet = hearNear(m_world, m_plainDb + kGainDb);
        qInfo("gain stage at -20 dB: %.2f dBFS", quiet);
        QVERIFY2(std::abs(quiet - (m_plainDb + kGainDb)) < kToleranceDb, qPrintable(QString::number(quiet)));

        const QString key = rowKey(m_gainId);
        click(QStringLiteral("effectPower_") + key);
        verifyInFlight(key);
        QCOMPARE(effect(m_gainId).value(QStringLiteral("enabled")).toBool(), true);
        settle();
        QCOMPARE(effect(m_gainId).value(QStringLiteral("enabled")).toBool(), false);
        const double bypassed = hearNear(m_world, quiet - kGainDb);
        qInfo("bypassed: %.2f dBFS", bypassed);
        QVERIFY2(std::abs(bypassed - (quiet - kGainDb)) < kToleranceDb, qPrintable(QString::number(bypassed)));
        click(QStringLiteral("effectPower_") + key);
        settle();
        QCOMPARE(effect(m_gainId).value(QStringLiteral("enabled")).toBool(), true);
    }

    // With a limiter at -30 dBFS behind the gain stage the tone passes at -44 dBFS; dragging the
    // limiter in front of it limits the tone first (6 dB more off); Ctrl+Up takes the gain back up.
    void reorderChangesTheLevel()
    {
        m_limiterId = addThroughPicker(QStringLiteral("oss.limiter"),
                                       {{QStringLiteral("th"), std::pow(10.0, kLimitDbfs / 20.0)}, {QStringLiteral("boost"), false},
                                        {QStringLiteral("alr"), false}, {QStringLiteral("lk"), 2}, {QStringLiteral("rt"), kLimiterReleaseMs}});
        QVERIFY(!m_limiterId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(m_limiterId).isEmpty(), kChangeWaitMs);
        settle();
        const double gainFirst = hearNear(m_world, m_plainDb + kGainDb);
        qInfo("gain, then limiter: %.2f dBFS", gainFirst);
        QVERIFY2(std::abs(gainFirst - (m_plainDb + kGainDb)) < kToleranceDb, qPrintable(QString::number(gainFirst)));

        // Drag the limiter's grip onto the gain stage's row.
        QQuickItem *grip = panelItem(QStringLiteral("effectGrip_") + rowKey(m_limiterId));
        QQuickItem *target = panelItem(QStringLiteral("effectRow_") + rowKey(m_gainId));
        QVERIFY(grip && target);
        // Read before the drop: the reordered chain may already be back by the time the request shows in flight.
        const int gainAt = int(chainIds().indexOf(m_gainId));
        QVERIFY(gainAt >= 0);
        const QPoint from = centre(grip);
        const QPoint to(from.x(), centre(target).y());
        QTest::mousePress(m_window, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 10; ++i) {
            QTest::mouseMove(m_window, from + (to - from) * i / 10);
            QTest::qWait(10);
        }
        QTest::mouseRelease(m_window, Qt::LeftButton, {}, to);
        // Waits for the engine's push with the new order: the request may be in flight for less
        // than one poll.
        QTRY_VERIFY_WITH_TIMEOUT(chainIds().indexOf(m_gainId) == gainAt + 1, kChangeWaitMs);
        settle();
        QCOMPARE(chainIds().indexOf(m_limiterId), gainAt);
        QCOMPARE(chainIds().indexOf(m_gainId), gainAt + 1);
        const double computed = m_plainDb + (kLimitDbfs - kToneDbfs) + kGainDb;
        const double limitedFirst = hearNear(m_world, computed - kLimiterRippleDb / 2);
        qInfo("limiter, then gain: %.2f dBFS (computed %.2f)", limitedFirst, computed);
        QVERIFY2(limitedFirst < computed + kToleranceDb && limitedFirst > computed - kLimiterRippleDb - kToleranceDb / 2,
                 qPrintable(QString::number(limitedFirst)));

        // Ctrl+Up on the gain stage's grip.
        QQuickItem *gainGrip = panelItem(QStringLiteral("effectGrip_") + rowKey(m_gainId));
        QVERIFY(gainGrip);
        gainGrip->forceActiveFocus();
        QTest::keyClick(m_window, Qt::Key_Up, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(chainIds().indexOf(m_gainId) == gainAt, kChangeWaitMs);
        settle();
        QCOMPARE(chainIds().indexOf(m_gainId), gainAt);
        const double back = hearNear(m_world, gainFirst);
        qInfo("gain first again: %.2f dBFS", back);
        QVERIFY2(std::abs(back - gainFirst) < kToleranceDb, qPrintable(QString::number(back)));
    }

    // "复制到效果链" from the compressor's row menu: a copy with a key of its own, "已添加 ×2".
    void duplicateFromTheRowMenu()
    {
        click(QStringLiteral("effectOpen_") + rowKey(m_compressorId), Qt::RightButton);
        QTRY_VERIFY(shown(QStringLiteral("effectRowMenu")));
        click(QStringLiteral("effectDuplicate"));
        const QString copy = submittedEffectId();
        QVERIFY(!copy.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(copy).isEmpty(), kChangeWaitMs);
        settle();
        QCOMPARE(rowKey(copy), QStringLiteral("oss.compressor__") + copy);
        QCOMPARE(effect(copy).value(QStringLiteral("type")).toString(), QStringLiteral("oss.compressor"));
        click(QStringLiteral("effectAddBuiltin"));
        QTRY_VERIFY(shown(QStringLiteral("effectPluginLibrary")));
        QTRY_COMPARE(textOf(QStringLiteral("effectLibraryMarker_oss.compressor")), QStringLiteral("已添加 ×2"));
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(QStringLiteral("effectPluginLibrary")));
    }

    // The trash buttons take the gain stage and the limiter out: rows gone, the plain level back.
    void trashRemoves()
    {
        for (const QString &id : {m_gainId, m_limiterId}) {
            const QString key = rowKey(id);
            QQuickItem *row = panelItem(QStringLiteral("effectRow_") + key);
            QTest::mouseMove(m_window, centre(row));
            click(QStringLiteral("effectRemove_") + key);
            QTRY_VERIFY(inFlight());
            QVERIFY(!chainIds().isEmpty() && chainIds().contains(id));
            settle();
            QVERIFY(!chainIds().contains(id));
            // The panel rebuilds its rows on the pass after the session changed.
            QTRY_COMPARE_WITH_TIMEOUT(rowKey(id), QString(), kChangeWaitMs);
        }
        const double level = hearNear(m_world, m_plainDb);
        qInfo("chain without the gain stage and the limiter: %.2f dBFS", level);
        QVERIFY2(std::abs(level - m_plainDb) < kToleranceDb, qPrintable(QString::number(level)));
    }

    // A plug-in effect whose module file is missing: a saved-plug-in row on the engine's push,
    // bypassed from its power button but not switched back on, not offered for duplication, its
    // editor shell opened by a click; the trash takes it out.
    void savedPluginRow()
    {
        showChain();
        const QString id = addThroughPicker(QStringLiteral("vst3"), {{QStringLiteral("modulePath"), QStringLiteral("/usr/lib/vst3/Echo.vst3")},
                                                                     {QStringLiteral("classId"), QStringLiteral("abcdef0123456789abcdef0123456789")},
                                                                     {QStringLiteral("name"), QStringLiteral("Echo")},
                                                                     {QStringLiteral("state"), QString()},
                                                                     {QStringLiteral("values"), QVariantMap()},
                                                                     {QStringLiteral("sidechainChannelId"), QString()},
                                                                     {QStringLiteral("latencyFrames"), 0},
                                                                     {QStringLiteral("tailFrames"), 0}});
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!rowKey(id).isEmpty(), kChangeWaitMs);
        settle();
        const QString key = rowKey(id);
        QCOMPARE(key, QStringLiteral("saved_") + id);
        QCOMPARE(textOf(QStringLiteral("effectName_") + key), QStringLiteral("Echo"));
        qInfo("saved plug-in row: enabled %d, \"%s\"", effect(id).value(QStringLiteral("enabled")).toBool(),
              qPrintable(textOf(QStringLiteral("effectDescription_") + key)));
        if (effect(id).value(QStringLiteral("enabled")).toBool()) {
            click(QStringLiteral("effectPower_") + key);
            settle();
            QVERIFY(!effect(id).value(QStringLiteral("enabled")).toBool());
        }
        QTRY_COMPARE(textOf(QStringLiteral("effectDescription_") + key), QStringLiteral("查看恢复 · 插件文件缺失；保留状态并临时输出干声"));
        QVERIFY(!panelItem(QStringLiteral("effectPower_") + key)->isEnabled());
        // The engine refuses switching it on as well, when asked past the panel.
        QSignalSpy finished(m_backend.get(), &Backend::commandFinished);
        const quint64 sent = m_backend->command(QStringLiteral("sessionEdit"), {{QStringLiteral("action"), QStringLiteral("effect.update")},
                                                                               {QStringLiteral("ownerType"), QStringLiteral("channel")},
                                                                               {QStringLiteral("ownerId"), kMicrophone},
                                                                               {QStringLiteral("id"), id},
                                                                               {QStringLiteral("patch"), QVariantMap{{QStringLiteral("enabled"), true}}}});
        QVERIFY(sent != 0);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(finished.cbegin(), finished.cend(), [sent](const QList<QVariant> &call) { return call.at(0).toULongLong() == sent; }),
                                 kChangeWaitMs);
        for (const QList<QVariant> &call : finished)
            if (call.at(0).toULongLong() == sent) {
                qInfo("enabling the saved plug-in: ok %d, \"%s\"", call.at(2).toBool(), qPrintable(call.at(3).toString()));
                QVERIFY(!call.at(2).toBool());
            }
        QTest::qWait(300);
        QVERIFY(!effect(id).value(QStringLiteral("enabled")).toBool());
        click(QStringLiteral("effectOpen_") + key, Qt::RightButton);
        QTRY_VERIFY(shown(QStringLiteral("effectRowMenu")));
        QVERIFY(!panelItem(QStringLiteral("effectDuplicate"))->isEnabled());
        closePopups();
        QTRY_VERIFY(!shown(QStringLiteral("effectRowMenu")));

        click(QStringLiteral("effectOpen_") + key);
        QObject *editors = windowItem(m_window, QStringLiteral("effectEditorWindows"));
        QQuickWindow *editor = nullptr;
        QTRY_VERIFY([&] {
            for (const QVariant &entry : plain(editors->property("editors")).toList()) {
                auto *window = qobject_cast<QQuickWindow *>(entry.value<QObject *>());
                if (window && window->property("effectId").toString() == id && window->isVisible())
                    editor = window;
            }
            return editor != nullptr;
        }());
        editor->close();

        QTest::mouseMove(m_window, centre(panelItem(QStringLiteral("effectRow_") + key)));
        click(QStringLiteral("effectRemove_") + key);
        settle();
        QVERIFY(!chainIds().contains(id));
    }

    // A request the engine refuses leaves the chain as it was and its error, in the window's words,
    // in the panel's status line.
    void refusalShowsInTheStatusLine()
    {
        showChain();
        const QStringList before = chainIds();
        const QString id = addThroughPicker(QStringLiteral("oss.unknown"), {});
        QVERIFY(!id.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!inFlight(), kChangeWaitMs);
        const QString error = actionError();
        QVERIFY(!error.isEmpty());
        QVariant advice;
        QMetaObject::invokeMethod(m_window, "userMessage", Q_RETURN_ARG(QVariant, advice), Q_ARG(QVariant, error));
        qInfo("refused: \"%s\", shown as \"%s\"", qPrintable(error), qPrintable(status()));
        QCOMPARE(status(), advice.toString());
        QCOMPARE(chainIds(), before);
        QCOMPARE(rowKey(id), QString());
        // The next request that goes through clears the line (and the window's error with it).
        const QString unity = addThroughPicker(QStringLiteral("free.input"), {{QStringLiteral("gainDb"), 0.0}});
        QVERIFY(!unity.isEmpty());
        settle();
        QVERIFY(status() != advice.toString());
        QCOMPARE(m_backend->error(), QString());
        QTRY_VERIFY(panelItem(QStringLiteral("effectRow_") + rowKey(unity)));
        QTest::mouseMove(m_window, centre(panelItem(QStringLiteral("effectRow_") + rowKey(unity))));
        click(QStringLiteral("effectRemove_") + rowKey(unity));
        settle();
        QCOMPARE(chainIds(), before);
    }

    // The program's own "--size 600x360" makes the smallest window it allows; the library still opens
    // above its buttons, inside the window, no taller than the room there.
    void libraryFitsAtTheSmallestWindow()
    {
        showChain();
        QCommandLineParser parser;
        const zolv::desktop::ProgramOptions options;
        options.addTo(parser);
        QVERIFY(parser.parse({QStringLiteral("Zolv"), QStringLiteral("--size"), QStringLiteral("600x360")}));
        const QSize before = m_window->size();
        zolv::desktop::resizeFromSizeOption(m_window, parser.value(options.size));
        QTRY_COMPARE(m_window->size(), QSize(600, 360));
        QTRY_VERIFY(shown(QStringLiteral("channelEffectChain")));
        QQuickItem *buttons = panelItem(QStringLiteral("effectLibraryButtons"));
        QVERIFY(buttons);
        // The dialog follows the smaller window on a later turn.
        QTest::qWait(200);
        click(QStringLiteral("effectAddBuiltin"));
        QTRY_VERIFY(shown(QStringLiteral("effectPluginLibrary")));
        QTRY_VERIFY(panelItem(QStringLiteral("effectLibraryAdd_oss.compressor")));
        QObject *library = item(QStringLiteral("channelEffectChain"))->findChild<QObject *>(QStringLiteral("effectPluginLibrary"));
        auto *content = qobject_cast<QQuickItem *>(library->property("contentItem").value<QObject *>());
        QVERIFY(content && content->parentItem());
        QTest::qWait(100);
        QQuickItem *box = content->parentItem();
        const QRectF popup = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
        const QRectF row = buttons->mapRectToScene(QRectF(0, 0, buttons->width(), buttons->height()));
        const QString where = QStringLiteral("library %1,%2 %3x%4, buttons at %5,%6 in a %7x%8 window")
                                  .arg(popup.x()).arg(popup.y()).arg(popup.width()).arg(popup.height())
                                  .arg(row.x()).arg(row.y()).arg(m_window->width()).arg(m_window->height());
        qInfo("%s", qPrintable(where));
        QVERIFY2(popup.height() >= 1 && popup.top() >= -0.5 && popup.left() >= -0.5 && popup.right() <= m_window->width() + 0.5,
                 qPrintable(where));
        QVERIFY2(popup.bottom() <= row.top() - 4 + 0.5, qPrintable(where));
        QTest::keyClick(m_window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(QStringLiteral("effectPluginLibrary")));
        m_window->resize(before);
        QTRY_COMPARE(m_window->size(), before);
    }

    // The limiter card, opened as the program's "--dialog limiterDialog" opens it: the live group's
    // output limiter reports its reduction while audio runs.
    void limiterCardReadsTheEngine()
    {
        zolv::desktop::openDialogByName(m_window, QStringLiteral("limiterDialog"));
        QQuickWindow *limiter = card("limiterDialog");
        QVERIFY(limiter);
        QTRY_VERIFY(limiter->isVisible());
        QTRY_COMPARE(limiter->property("mixId").toString(), QStringLiteral("mix-live"));
        static const QRegularExpression running(QStringLiteral("^实际衰减 \\d+\\.\\d dB · 固定末级保护$"));
        QTRY_VERIFY2_WITH_TIMEOUT(running.match(cardText(limiter, "fxUtilityStatus")).hasMatch(),
                                  qPrintable(cardText(limiter, "fxUtilityStatus")), kChangeWaitMs);
        limiter->close();
        QTRY_VERIFY(!limiter->isVisible());
    }

    // The card starts from the engine's idle tuning with its hints; "一键调音" starts a run on the
    // bound microphone ("preparing" shows the engine's text and the button turns to "取消"), which
    // cancels it back to "idle"; nothing to compare or match. Closing it brings the chain back.
    void tuningCardStartsAndCancelsARun()
    {
        QCOMPARE(state("tuning").toMap().value(QStringLiteral("status")).toString(), QStringLiteral("idle"));
        showChain();
        QMetaObject::invokeMethod(m_window, "openTuning");
        QQuickWindow *tuning = card("smartTuningDialog");
        QVERIFY(tuning);
        QTRY_VERIFY(tuning->isVisible());
        QTRY_VERIFY(!shown(QStringLiteral("channelSettingsDialog")));
        QCOMPARE(tuning->property("channelId").toString(), kMicrophone);
        QVERIFY(!tuning->property("sourceId").toString().isEmpty());
        QCOMPARE(cardText(tuning, "tuningPhaseTitle"), QStringLiteral("让人声更清晰、稳定"));
        QCOMPARE(cardText(tuning, "tuningMessage"), QStringLiteral("先安静 2 秒，再说话或唱歌 6 秒"));
        auto *start = qobject_cast<QQuickItem *>(windowItem(tuning, QStringLiteral("tuningStart")));
        QVERIFY(start && start->isEnabled());
        QCOMPARE(start->property("text").toString(), QStringLiteral("一键调音"));
        for (const char *name : {"tuningCompareOriginal", "tuningCompareProposed", "tuningCompareOff", "tuningMatcherEnabled"}) {
            QObject *control = windowItem(tuning, QString::fromLatin1(name));
            QVERIFY2(control && !control->property("enabled").toBool(), name);
        }
        // A press the moment the card shows can come before its first frame; the pointer moves in first.
        QVERIFY(QTest::qWaitForWindowExposed(tuning));
        const QPoint startAt = start->mapToScene(QPointF(start->width() / 2, start->height() / 2)).toPoint();
        QTest::mouseMove(tuning, startAt);
        QTest::mouseClick(tuning, Qt::LeftButton, {}, startAt, 20);
        // The run moves on by itself (preparing, then the room and the voice): any of its phases,
        // with the button turned to "取消", is a run under way.
        const auto running = [this] {
            const QString status = state("tuning").toMap().value(QStringLiteral("status")).toString();
            return status == QLatin1String("preparing") || status == QLatin1String("environment")
                || status == QLatin1String("voice");
        };
        QTRY_VERIFY_WITH_TIMEOUT(running(), kChangeWaitMs);
        QTRY_COMPARE(start->property("text").toString(), QStringLiteral("取消"));
        QVERIFY2(cardText(tuning, "tuningMessage") != QStringLiteral("先安静 2 秒，再说话或唱歌 6 秒"),
                 qPrintable(cardText(tuning, "tuningMessage")));
        QTest::mouseClick(tuning, Qt::LeftButton, {}, startAt, 20);
        QTRY_COMPARE_WITH_TIMEOUT(state("tuning").toMap().value(QStringLiteral("status")).toString(), QStringLiteral("idle"),
                                  kChangeWaitMs);
        QTRY_COMPARE(start->property("text").toString(), QStringLiteral("一键调音"));
        tuning->close();
        QTRY_VERIFY(shown(QStringLiteral("channelSettingsDialog")));
        QTRY_VERIFY(shown(QStringLiteral("channelEffectChain")));
        // The program's "--dialog smartTuningDialog" opens the same card.
        zolv::desktop::openDialogByName(m_window, QStringLiteral("smartTuningDialog"));
        QTRY_VERIFY(tuning->isVisible());
        tuning->close();
        QTRY_VERIFY(!tuning->isVisible());
    }

    // The standalone picker (the program's "--dialog effectPickerDialog") for the microphone's chain:
    // its readout is the tone fed to the microphone, and its meter draws it.
    void standalonePickerReadsTheFeed()
    {
        // The channel dialog's effects tab leaves the picker on the microphone's own chain.
        showChain();
        QVERIFY(QMetaObject::invokeMethod(windowItem(m_window, QStringLiteral("channelSettingsDialog")), "close"));
        QTRY_VERIFY(!shown(QStringLiteral("channelSettingsDialog")));
        zolv::desktop::openDialogByName(m_window, QStringLiteral("effectPickerDialog"));
        QTRY_VERIFY(shown(QStringLiteral("effectPickerDialog")));
        QCOMPARE(windowItem(m_window, QStringLiteral("effectPickerScope"))->property("text").toString(), QStringLiteral("麦克风 · 输入共用效果"));
        static const QRegularExpression reading(QStringLiteral("^(-?\\d+\\.\\d) dB · 输入峰值 max L/R$"));
        double levelDb = -200.0;
        const auto nearTheFeed = [&] {
            const QRegularExpressionMatch match = reading.match(pickerLevel());
            levelDb = match.hasMatch() ? match.captured(1).toDouble() : -200.0;
            return std::abs(levelDb - kToneDbfs) < kToleranceDb;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(nearTheFeed(), qPrintable(pickerLevel()), kLevelWaitMs);
        qInfo("picker: \"%s\" for a feed at %.1f dBFS", qPrintable(pickerLevel()), kToneDbfs);
        // Both lanes drawn, neither full: the tone sits well under 0 dBFS.
        const auto drawn = [this] {
            const QList<qreal> fill = pickerMeterFill();
            return fill.size() == 2 && fill[0] > 0.05 && fill[0] < 0.95 && fill[1] > 0.05 && fill[1] < 0.95;
        };
        QTRY_VERIFY2(drawn(), qPrintable(QStringLiteral("fill %1 / %2").arg(pickerMeterFill().value(0)).arg(pickerMeterFill().value(1))));
        // The meter keeps drawing while the engine's frames keep coming.
        QTest::qWait(1500);
        QVERIFY2(drawn(), qPrintable(QStringLiteral("fill %1 / %2").arg(pickerMeterFill().value(0)).arg(pickerMeterFill().value(1))));
    }

    // Stopped audio: the picker says so and its meter is silenced; the limiter card waits for data.
    void stoppedAudioSilencesThePicker()
    {
        QVERIFY(shown(QStringLiteral("effectPickerDialog")));
        stopAudio();
        QTRY_COMPARE(pickerLevel(), QStringLiteral("音频未运行"));
        QTRY_VERIFY(pickerMeterFill() == (QList<qreal>{0.0, 0.0}));
        zolv::desktop::openDialogByName(m_window, QStringLiteral("limiterDialog"));
        QQuickWindow *limiter = card("limiterDialog");
        QTRY_VERIFY(limiter->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(limiter->property("statusText").toString(), QStringLiteral("固定末级保护 · 等待数据"), kChangeWaitMs);
        limiter->close();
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

} // namespace test_effect_chain_sound_server

QTEST_MAIN(test_effect_chain_sound_server::TestEffectChainSoundServer)
#include "test_effect_chain_sound_server.moc"
