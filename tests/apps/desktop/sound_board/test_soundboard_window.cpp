// The sound board page in the real main window over a real Backend, with the engine played by the
// test and the window's own sound keys wired as the program wires them: pictures of the page with
// the twelve supplied pads (one playing, one selected) and of its two dialogs in both themes, and
// the window's key of the first pad reaching it except while a dialog is open.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/shortcuts/effect_shortcut_router.h"
#include "apps/desktop/shortcuts/effect_shortcuts.h"
#include "../workspace/workspace_window.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTemporaryDir>

namespace test_soundboard_window {

using namespace workspace_window;
using zolv::desktop::EffectShortcutRouter;
using zolv::desktop::EffectShortcuts;

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
const QString kNotInstalled = QStringLiteral("此音效尚未安装，请先导入有使用授权的音频");

// The main window with the window-local sound keys: keys -> router -> Backend, as at start-up.
struct SoundboardWindow
{
    EffectShortcutRouter router;
    EffectShortcuts shortcuts;
    WorkspaceWindow workspace{&shortcuts};
    Backend &backend = workspace.backend;
    FakeEnginePeer &peer = workspace.peer;
    QQuickWindow *window = workspace.window;

    SoundboardWindow()
    {
        router.rebuildFromEffects(backend.effects());
        QObject::connect(&backend, &Backend::effectsChanged, &router, [this] { router.rebuildFromEffects(backend.effects()); });
        QObject::connect(&router, &EffectShortcutRouter::activated, &backend, &Backend::activateEffectShortcut);
        QObject::connect(&router, &EffectShortcutRouter::released, &backend, &Backend::releaseEffectShortcut);
        QObject::connect(&shortcuts, &EffectShortcuts::activated, &router, [this](int id) { router.press(EffectShortcutRouter::Window, id); });
        QObject::connect(&shortcuts, &EffectShortcuts::released, &router, [this](int id) { router.release(EffectShortcutRouter::Window, id); });
        if (!window)
            return;
        shortcuts.setHostWindow(window);
        shortcuts.setBindings(EffectShortcuts::builtinBindings());
        window->requestActivate();
    }

    bool connect(const QJsonObject &extra)
    {
        workspace.stateExtra = extra;
        return workspace.connect(threeByThree());
    }
    QObject *item(const QString &name) const { return workspace.item(name); }
    QQuickItem *quickItem(const QString &name) const { return qobject_cast<QQuickItem *>(item(name)); }
    bool blocked() const { return window->property("effectShortcutsBlocked").toBool(); }
    void showPage()
    {
        window->setProperty("workspacePage", QStringLiteral("soundboard"));
        QTest::qWaitFor([this] { return quickItem(QStringLiteral("soundboardPage"))->isVisible(); });
    }
    int firstId() const { return zolv::desktop::effectIdOf(backend.effects().value(0).toMap()); }
    QImage shot(QQuickItem *shown) const { return workspace.itemShot(shown); }
    QImage popupShot(const QString &name) const
    {
        QObject *dialog = item(name);
        QTest::qWaitFor([dialog] { return dialog->property("opened").toBool(); });
        return workspace.popupShot(name);
    }
    // The window's own key of the first sound: the bare "1" (the Alt+ forms are the global keys).
    void pressOne() const
    {
        QTest::keyPress(window, Qt::Key_1);
        QTest::keyRelease(window, Qt::Key_1);
    }
};

} // namespace

class TestSoundboardWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("SoundboardWindow"));
    }

    void pictures_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << QStringLiteral("dark");
        QTest::newRow("light") << QStringLiteral("light");
    }

    void pictures()
    {
        QFETCH(QString, theme);
        SoundboardWindow board;
        QVERIFY(board.window);
        board.backend.setTheme(theme);
        QCOMPARE(board.backend.effects().size(), 12);
        const int playing = zolv::desktop::effectIdOf(board.backend.effects().value(2).toMap());
        const int selected = zolv::desktop::effectIdOf(board.backend.effects().value(5).toMap());
        QVERIFY(board.connect({{QStringLiteral("activeEffects"),
                                QJsonArray{QJsonObject{{QStringLiteral("id"), playing}, {QStringLiteral("preview"), false}}}}}));
        board.showPage();
        board.window->setProperty("selectedEffectId", selected);
        QQuickItem *page = board.quickItem(QStringLiteral("soundboardPage"));
        QTRY_VERIFY(board.item(QStringLiteral("managedEffect_%1").arg(playing)));
        QTRY_VERIFY(board.item(QStringLiteral("managedEffect_%1").arg(playing))->property("playing").toBool());
        QString mismatch = screenshotMismatch(board.shot(page), kBaselineFolder + QStringLiteral("/soundboard-page-%1.png").arg(theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // The playing pad alone, where its green hint weighs enough to be seen.
        mismatch = screenshotMismatch(board.shot(board.quickItem(QStringLiteral("managedEffect_%1").arg(playing))),
                                      kBaselineFolder + QStringLiteral("/soundboard-playing-pad-%1.png").arg(theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QVERIFY(QMetaObject::invokeMethod(page, "openDetails", Q_ARG(QVariant, QVariant(selected))));
        mismatch = screenshotMismatch(board.popupShot(QStringLiteral("effectDetailsDialog")),
                                      kBaselineFolder + QStringLiteral("/soundboard-details-%1.png").arg(theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QMetaObject::invokeMethod(board.item(QStringLiteral("effectDetailsDialog")), "close");
        QTRY_VERIFY(!board.item(QStringLiteral("effectDetailsDialog"))->property("visible").toBool());

        QMetaObject::invokeMethod(board.item(QStringLiteral("restoreBuiltinEffects")), "clicked");
        mismatch = screenshotMismatch(board.popupShot(QStringLiteral("restoreBuiltinEffectsDialog")),
                                      kBaselineFolder + QStringLiteral("/soundboard-restore-%1.png").arg(theme));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // The key "1" plays the first pad (here it refuses, the supplied files not being beside the
    // test), and not while the details dialog is open.
    void windowKeysAndTheirGate()
    {
        SoundboardWindow board;
        QVERIFY(board.window);
        QVERIFY(board.connect({}));
        board.showPage();
        QTRY_VERIFY(board.window->isActive());
        QVERIFY(!board.blocked());
        board.pressOne();
        QTRY_COMPARE(board.backend.effectPlaybackError(), kNotInstalled);

        QObject *page = board.item(QStringLiteral("soundboardPage"));
        QObject *dialog = board.item(QStringLiteral("effectDetailsDialog"));
        board.backend.setEffectPlaybackError(QString());
        QVERIFY(QMetaObject::invokeMethod(page, "openDetails", Q_ARG(QVariant, QVariant(board.firstId()))));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(board.blocked());
        board.pressOne();
        QTest::qWait(100);
        QCOMPARE(board.backend.effectPlaybackError(), QString());
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!board.blocked());

        // Closed, it lets the key through again.
        board.pressOne();
        QTRY_COMPARE(board.backend.effectPlaybackError(), kNotInstalled);

        // The limiter and smart tuning windows are windows of their own: shown, they block the keys too.
        for (const char *open : {"openLimiter", "openTuning"}) {
            QVERIFY(QMetaObject::invokeMethod(board.window, open));
            QTRY_VERIFY2(board.blocked(), open);
            QQuickWindow *tool = nullptr;
            for (QWindow *shown : QGuiApplication::topLevelWindows())
                if (shown != board.window && shown->isVisible())
                    tool = qobject_cast<QQuickWindow *>(shown);
            QVERIFY2(tool, open);
            tool->close();
            QTRY_VERIFY2(!board.blocked(), open);
        }
    }

    // Space on a focused "hold" pad presses it once however long the key repeats, and its release
    // stops the sound.
    void spaceHoldsAHoldPad()
    {
        SoundboardWindow board;
        QVERIFY(board.window);
        QVERIFY(board.connect({}));
        board.showPage();
        QTRY_VERIFY(board.window->isActive());
        board.backend.configureEffect(0, {{QStringLiteral("behavior"), QStringLiteral("hold")}});
        QTRY_COMPARE(board.backend.effects().value(0).toMap().value(QStringLiteral("behavior")).toString(), QStringLiteral("hold"));
        QQuickItem *pad = nullptr;
        QTRY_VERIFY((pad = board.quickItem(QStringLiteral("managedEffect_%1").arg(board.firstId()))));
        pad->forceActiveFocus();
        QTRY_VERIFY(pad->hasActiveFocus());
        const auto key = [&](QEvent::Type type, bool repeated) {
            QKeyEvent event(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), repeated);
            QCoreApplication::sendEvent(board.window, &event);
        };
        key(QEvent::KeyPress, false);
        QCOMPARE(board.backend.effectPlaybackError(), kNotInstalled); // the press reached the Backend
        board.backend.setEffectPlaybackError(QString());
        for (int i = 0; i < 3; ++i) {
            key(QEvent::KeyRelease, true);
            key(QEvent::KeyPress, true);
        }
        QCOMPARE(board.backend.effectPlaybackError(), QString());
        key(QEvent::KeyRelease, false);
        const QJsonObject stop = board.peer.nextRequest(QStringLiteral("effectStop"));
        QCOMPARE(stop.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), board.firstId()}, {QStringLiteral("preview"), false}}));
        // Nothing more: a marker request comes next.
        board.backend.command(QStringLiteral("sessionSnapshot"));
        QCOMPARE(board.peer.readRequest().value(QStringLiteral("op")).toString(), QStringLiteral("sessionSnapshot"));
    }
};

} // namespace test_soundboard_window

QTEST_MAIN(test_soundboard_window::TestSoundboardWindow)
#include "test_soundboard_window.moc"
