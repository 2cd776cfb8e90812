// The effect chain panel and its cards in the real main window over a real Backend, with the engine
// played by the test: the channel dialog's chain with a bypassed and a saved plug-in row, both kinds
// of the library, a drag in progress, the standalone picker, the limiter card and the smart tuning
// card, each in the dark and the light theme, compared with the baselines beside this file.

#include "apps/desktop/app/screenshot_compare.h"
#include "workspace_window.h"

#include <QTest>

namespace test_effect_chain_window {

using namespace workspace_window;

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

QJsonObject catalogEntry(const char *type, const char *name, bool available)
{
    return record({{"typeId", type}, {"name", name}, {"productEntry", true}, {"available", available}});
}

// The sample session with a chain on the microphone: a compressor, a bypassed reverb and a saved
// plug-in the scan does not list; and a live group with a limiter meter.
QJsonObject chainSession()
{
    QJsonObject session = threeByThree();
    QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
    QJsonObject mic = channels.at(0).toObject();
    mic.insert(QStringLiteral("effects"), QJsonArray{
        record({{"id", "fx-comp"}, {"type", "oss.compressor"}, {"enabled", true}}),
        record({{"id", "fx-verb"}, {"type", "oss.reverb"}, {"enabled", false}}),
        record({{"id", "fx-plug"}, {"type", "vst3"}, {"enabled", false},
                {"parameters", record({{"modulePath", "/usr/lib/vst3/Echo.vst3"}, {"classId", "ABCDEF0123456789ABCDEF0123456789"}, {"name", "Echo"}})}}),
    });
    channels.replace(0, mic);
    session.insert(QStringLiteral("channels"), channels);
    QJsonArray mixes = session.value(QStringLiteral("mixes")).toArray();
    QJsonObject live = mixes.at(1).toObject();
    live.insert(QStringLiteral("protection"), record({{"enabled", true}, {"ceilingDb", -1.0}, {"truePeak", true}}));
    mixes.replace(1, live);
    session.insert(QStringLiteral("mixes"), mixes);
    return session;
}

// Laid over every push, the meters included: a new `frame` is a new meter frame.
QJsonObject chainStateMembers(double frame = 1)
{
    QJsonObject meterRecord = meters(frame);
    QJsonObject mixMeters = meterRecord.value(QStringLiteral("mixes")).toObject();
    QJsonObject liveMeter = mixMeters.value(QStringLiteral("mix-live")).toObject();
    liveMeter.insert(QStringLiteral("limiter"), record({{"available", true}, {"gainReductionDb", 2.4}, {"outputPeak", pair(0.7, 0.35)}}));
    mixMeters.insert(QStringLiteral("mix-live"), liveMeter);
    meterRecord.insert(QStringLiteral("mixes"), mixMeters);
    return record({
        {"effectCatalog", record({{"effects", QJsonArray{catalogEntry("voicechanger", "变声", true), catalogEntry("oss.denoise", "降噪", true),
                                                         catalogEntry("oss.autogain", "自动增益", false), catalogEntry("oss.equalizer", "均衡", true),
                                                         catalogEntry("oss.compressor", "压缩", true), catalogEntry("oss.deesser", "去齿音", false),
                                                         catalogEntry("oss.reverb", "混响", true), catalogEntry("oss.limiter", "限幅", true),
                                                         catalogEntry("smart", "智能调音", true)}}})},
        {"tuning", QJsonObject()},
        {"sessionMeters", meterRecord},
    });
}

} // namespace

class TestEffectChainWindow : public QObject
{
    Q_OBJECT

private:
    QQuickItem *panelItem(const WorkspaceWindow &workspace, const QString &name) const
    {
        auto *panel = qobject_cast<QQuickItem *>(workspace.item(QStringLiteral("channelEffectChain")));
        return panel ? visualChildNamed(panel, name) : nullptr;
    }
    QObject *panelPopup(const WorkspaceWindow &workspace, const char *name) const
    {
        QObject *panel = workspace.item(QStringLiteral("channelEffectChain"));
        return panel ? panel->findChild<QObject *>(QString::fromLatin1(name)) : nullptr;
    }
    // The left lane's fill of a meter, as a share of the meter's width.
    static qreal fillOf(const WorkspaceWindow &workspace, const char *meterName)
    {
        auto *meter = qobject_cast<QQuickItem *>(workspace.item(QString::fromLatin1(meterName)));
        QQuickItem *lane = meter ? visualChildNamed(meter, QStringLiteral("meterLaneFill0")) : nullptr;
        return lane && meter->width() > 0 ? lane->width() / meter->width() : 0;
    }
    void compare(const QImage &shot, const QString &name, const QString &theme)
    {
        const QString mismatch = screenshotMismatch(shot, kBaselineFolder + QStringLiteral("/%1-%2.png").arg(name, theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

private slots:
    void pictures_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }
    void pictures()
    {
        QFETCH(QString, theme);
        WorkspaceWindow workspace;
        // The engine played here answers no command: on the backend's own clock one would time out
        // after 5 s, and a card shot on a busy machine would show that error in its status line.
        workspace.backend.setCommandClock([] { return qint64(0); });
        workspace.backend.setTheme(theme);
        workspace.stateExtra = chainStateMembers();
        QVERIFY(workspace.connect(chainSession()));
        QObject *channel = nullptr;
        QTRY_VERIFY((channel = workspace.item(QStringLiteral("routingController"))));
        const QVariant mic = workspace.call(QStringLiteral("routingController"), "channelById", QVariant(QStringLiteral("channel-mic")));

        // The channel dialog's chain: a bypassed built-in row and a saved plug-in row.
        QMetaObject::invokeMethod(workspace.window, "openEffects", Q_ARG(QVariant, mic), Q_ARG(QVariant, QVariant()));
        QTRY_VERIFY(workspace.opened(QStringLiteral("channelSettingsDialog")));
        QTRY_VERIFY(panelItem(workspace, QStringLiteral("effectRow_saved_fx-plug")));
        QCOMPARE(panelItem(workspace, QStringLiteral("effectDescription_saved_fx-plug"))->property("text").toString(),
                 QStringLiteral("等待当前实例状态 · 已旁路"));
        QTest::qWait(300);
        compare(workspace.popupShot(QStringLiteral("channelSettingsDialog")), QStringLiteral("chain"), theme);

        // Both kinds of the library, above their buttons.
        QObject *library = panelPopup(workspace, "effectPluginLibrary");
        QVERIFY(library);
        QMetaObject::invokeMethod(panelItem(workspace, QStringLiteral("effectAddBuiltin")), "clicked");
        QTRY_VERIFY(library->property("opened").toBool());
        QTest::qWait(300);
        compare(workspace.window->grabWindow(), QStringLiteral("library-builtin"), theme);
        QMetaObject::invokeMethod(panelItem(workspace, QStringLiteral("effectAddPlugin")), "clicked");
        QTRY_COMPARE(library->property("kind").toString(), QStringLiteral("plugin"));
        QTRY_VERIFY(library->property("opened").toBool());
        QTest::qWait(300);
        compare(workspace.window->grabWindow(), QStringLiteral("library-plugin"), theme);
        QMetaObject::invokeMethod(library, "close");
        QTRY_VERIFY(!library->property("visible").toBool());

        // A drag of the compressor's grip two rows down, shot before the drop.
        QQuickItem *grip = panelItem(workspace, QStringLiteral("effectGrip_oss.compressor"));
        QVERIFY(grip);
        const QPoint from = grip->mapToScene(QPointF(grip->width() / 2, grip->height() / 2)).toPoint();
        QTest::mousePress(workspace.window, Qt::LeftButton, {}, from);
        for (int step = 1; step <= 8; ++step) {
            QTest::mouseMove(workspace.window, from + QPoint(0, 10 * step));
            QTest::qWait(10);
        }
        QTest::qWait(200);
        compare(workspace.popupShot(QStringLiteral("channelSettingsDialog")), QStringLiteral("drag"), theme);
        QTest::mouseMove(workspace.window, from);
        QTest::mouseRelease(workspace.window, Qt::LeftButton, {}, from);
        QTest::qWait(250);
        for (QJsonObject request = workspace.peer.readRequest(200); !request.isEmpty(); request = workspace.peer.readRequest(200))
            QVERIFY2(request.value(QStringLiteral("op")) != QStringLiteral("sessionEdit"), "a drag dropped on its own row moves nothing");
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("channelSettingsDialog")), "close");

        // The standalone picker for the microphone's send to the live group.
        const QVariant live = workspace.call(QStringLiteral("routingController"), "mixById", QVariant(QStringLiteral("mix-live")));
        QMetaObject::invokeMethod(workspace.window, "openEffects", Q_ARG(QVariant, mic), Q_ARG(QVariant, live));
        QTRY_VERIFY(workspace.opened(QStringLiteral("effectPickerDialog")));
        // A meter clears once frames stop coming; a new frame, as a running engine keeps sending
        // them, keeps the source meter drawn for the shot.
        workspace.stateExtra = chainStateMembers(2);
        workspace.push(chainSession());
        QTRY_VERIFY(fillOf(workspace, "effectSourceMeter") > 0);
        QTest::qWait(300);
        compare(workspace.popupShot(QStringLiteral("effectPickerDialog")), QStringLiteral("picker"), theme);

        // The limiter card of the live group, then the tuning card; each a window of its own.
        QMetaObject::invokeMethod(workspace.window, "openLimiterFor", Q_ARG(QVariant, QStringLiteral("mix-live")));
        auto *limiter = qobject_cast<QQuickWindow *>(workspace.item(QStringLiteral("limiterDialog")));
        QVERIFY(limiter);
        QTRY_VERIFY(limiter->isExposed());
        QVERIFY(!workspace.opened(QStringLiteral("effectPickerDialog")));
        QTest::qWait(400);
        compare(limiter->grabWindow(), QStringLiteral("limiter"), theme);
        limiter->close();
        QMetaObject::invokeMethod(workspace.window, "openTuning");
        auto *tuning = qobject_cast<QQuickWindow *>(workspace.item(QStringLiteral("smartTuningDialog")));
        QVERIFY(tuning);
        QTRY_VERIFY(tuning->isExposed());
        QCOMPARE(tuning->property("channelId").toString(), QStringLiteral("channel-mic"));
        QTest::qWait(400);
        compare(tuning->grabWindow(), QStringLiteral("tuning"), theme);
        tuning->close();
        workspace.backend.setTheme(QStringLiteral("dark"));
    }
};

} // namespace test_effect_chain_window

QTEST_MAIN(test_effect_chain_window::TestEffectChainWindow)
#include "test_effect_chain_window.moc"
