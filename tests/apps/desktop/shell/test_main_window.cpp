// The main window's frame: title and sizes, the sidebar's widths, the audio status line before and
// after the engine connects, and what closing does.

#include "apps/desktop/app/hotkeys.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/fake_engine_peer.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using zolv::desktop::Backend;

namespace {

// One window on one Backend, with throw-away settings.
struct Shell
{
    Backend backend;
    zolv::desktop::Hotkeys hotkeys{false};
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    explicit Shell(bool trayAvailable = false)
    {
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("hotkeys"), &hotkeys);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), trayAvailable);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    }

    // Repeater rows hang in the visual tree only, so that is searched too.
    QObject *item(const char *name) const
    {
        const QString wanted = QString::fromLatin1(name);
        if (QObject *found = window->findChild<QObject *>(wanted))
            return found;
        return visualItem(window->contentItem(), wanted);
    }
    static QQuickItem *visualItem(QQuickItem *from, const QString &name)
    {
        if (from->objectName() == name)
            return from;
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = visualItem(child, name))
                return found;
        }
        return nullptr;
    }
    QString status() const { return item("audioSafetyStatus")->property("text").toString(); }
};

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("MainWindow"));
    }

    void cleanup()
    {
        QSettings().remove(QStringLiteral("Workspace"));
    }

    void frameAndSizes()
    {
        Shell shell;
        QVERIFY(shell.window);
        QCOMPARE(shell.window->objectName(), QStringLiteral("mainWindow"));
        QCOMPARE(shell.window->title(), QStringLiteral("Zolv · 直播路由混音台"));
        QVERIFY(shell.window->flags().testFlag(Qt::FramelessWindowHint));
        const QSize available = shell.window->screen()->availableSize();
        QCOMPARE(shell.window->size(), QSize(std::min(1160, available.width()), std::min(720, available.height())));
        QCOMPARE(shell.window->minimumSize(), QSize(std::min(960, available.width()), std::min(560, available.height())));
    }

    void sidebarWidth_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<int>("sidebarWidth");
        QTest::newRow("narrow expanded") << 1000 << true << 166;
        QTest::newRow("middle expanded") << 1340 << true << 174;
        QTest::newRow("wide expanded") << 1500 << true << 184;
        QTest::newRow("wide collapsed") << 1500 << false << 58;
        QTest::newRow("narrow collapsed") << 1000 << false << 58;
    }

    void sidebarWidth()
    {
        QFETCH(int, windowWidth);
        QFETCH(bool, expanded);
        QFETCH(int, sidebarWidth);
        {
            Shell shell;
            QVERIFY(shell.window);
            shell.window->setWidth(windowWidth);
            shell.window->setProperty("sidebarExpanded", expanded);
            QCOMPARE(qRound(shell.item("sidebar")->property("width").toReal()), sidebarWidth);
            // The toggle stores the choice for the next start.
            QMetaObject::invokeMethod(shell.item("sidebarToggle"), "clicked");
            QCOMPARE(shell.window->property("sidebarExpanded").toBool(), !expanded);
        }
        Shell next;
        QCOMPARE(next.window->property("sidebarExpanded").toBool(), !expanded);
    }

    void audioStatusFollowsTheConnection()
    {
        Shell shell;
        QVERIFY(shell.window);
        QCOMPARE(shell.status(), QStringLiteral("引擎未连接"));

        FakeEnginePeer peer;
        QVERIFY(peer.listen(shell.backend.engineSocketName()));
        shell.backend.connectToEngine(false);
        QVERIFY(peer.accept());
        QTRY_VERIFY(shell.backend.connected());
        QCOMPARE(shell.status(), QStringLiteral("音频状态待确认"));

        peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety()));
        QTRY_VERIFY(shell.backend.stateReady());
        QCOMPARE(shell.status(), QStringLiteral("音频已停止"));

        peer.dropClient();
        QTRY_COMPARE(shell.status(), QStringLiteral("引擎未连接"));
    }

    void settingsOpenOnTheGeneralSectionAndStore()
    {
        Shell shell;
        QVERIFY(shell.window);
        QObject *dialog = shell.item("settingsDialog");
        QVERIFY(dialog);
        QMetaObject::invokeMethod(shell.item("settingsButton"), "clicked");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QMetaObject::invokeMethod(shell.item("settingsResourcesTab"), "clicked");
        QCOMPARE(dialog->property("section").toInt(), 2);
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("section").toInt(), 0);

        QObject *closeBehavior = shell.item("settingsCloseBehavior");
        QVERIFY(closeBehavior);
        QMetaObject::invokeMethod(closeBehavior, "activated", Q_ARG(int, 1));
        QTRY_COMPARE(QSettings().value(QStringLiteral("Workspace/closeBehavior")).toString(), QStringLiteral("quit"));
    }

    void miniConsoleOpensOnScreen_data()
    {
        QTest::addColumn<int>("storedX");
        QTest::addColumn<int>("storedY");
        QTest::addColumn<bool>("pulledBack");
        QTest::newRow("stored position") << 200 << 100 << false;
        QTest::newRow("far off screen") << -5000 << 90000 << true;
    }

    void miniConsoleOpensOnScreen()
    {
        QFETCH(int, storedX);
        QFETCH(int, storedY);
        QFETCH(bool, pulledBack);
        QSettings().setValue(QStringLiteral("Workspace/floatingX"), storedX);
        QSettings().setValue(QStringLiteral("Workspace/floatingY"), storedY);
        Shell shell;
        QVERIFY(shell.window);
        auto *console = qobject_cast<QQuickWindow *>(shell.engine.rootObjects().constFirst()->findChild<QObject *>(QStringLiteral("miniConsole")));
        QVERIFY(console);
        QVERIFY(!console->isVisible());

        shell.window->setProperty("compactMode", true);
        QTRY_VERIFY(console->isVisible());
        QVERIFY(!shell.window->isVisible());
        QVERIFY(console->flags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(console->height(), 48);
        const QRect screen = console->screen()->geometry();
        if (pulledBack) {
            QCOMPARE(console->x(), screen.x());
            QCOMPARE(console->y(), screen.y() + screen.height() - 48 - 40);
        } else {
            QCOMPARE(console->position(), QPoint(storedX, storedY));
        }

        // "面板" returns to the main window.
        QMetaObject::invokeMethod(console->findChild<QObject *>(QStringLiteral("miniAction_main")), "clicked");
        QTRY_VERIFY(shell.window->isVisible());
        QVERIFY(!console->isVisible());
        QCOMPARE(shell.window->property("compactMode").toBool(), false);
    }

    // A tap on a disabled control explains why; a tap on an enabled one or beneath a modal dialog does not.
    void tapOnDisabledControlExplains()
    {
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *dialog = shell.item("operationRecoveryDialog");
        QVERIFY(dialog);
        auto *mute = qobject_cast<QQuickItem *>(shell.item("emergencyMute"));
        QVERIFY(mute);
        QVERIFY(!mute->isEnabled());
        const QPoint muteCentre = mute->mapToScene(QPointF(mute->width() / 2, mute->height() / 2)).toPoint();

        auto *about = qobject_cast<QQuickItem *>(shell.item("aboutButton"));
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, about->mapToScene(QPointF(5, 5)).toPoint());
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());
        // Asked directly about the enabled control, the window still explains nothing.
        QMetaObject::invokeMethod(shell.window, "explainUnavailableAt", Q_ARG(QVariant, QVariant::fromValue<QObject *>(shell.window->contentItem())),
                                  Q_ARG(QVariant, about->mapToScene(QPointF(5, 5))), Q_ARG(QVariant, false));
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());

        QObject *settings = shell.item("settingsDialog");
        QMetaObject::invokeMethod(settings, "open");
        QTRY_VERIFY(settings->property("opened").toBool());
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, muteCentre);
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());
        QMetaObject::invokeMethod(settings, "close");
        QTRY_VERIFY(!settings->property("visible").toBool());

        QTest::mouseClick(shell.window, Qt::LeftButton, {}, muteCentre);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(shell.item("operationRecoveryReason")->property("text").toString(), QStringLiteral("音频引擎未连接，请等待连接恢复。"));
        QCOMPARE(shell.item("operationRecoveryClose")->property("text").toString(), QStringLiteral("知道了"));
        QVERIFY(!shell.item("operationRecoverySettings")->property("visible").toBool());
        QCOMPARE(dialog->property("modal").toBool(), false);
        QMetaObject::invokeMethod(shell.item("operationRecoveryClose"), "clicked");
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // The shortcut section lists the five actions with their keys; the emergency mute's key cannot be
    // cleared.
    void shortcutSectionEditsTheBindings()
    {
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *settings = shell.item("settingsDialog");
        QMetaObject::invokeMethod(settings, "open");
        QTRY_VERIFY(settings->property("opened").toBool());
        QMetaObject::invokeMethod(shell.item("settingsShortcutsTab"), "clicked");
        for (const char *action : {"panic", "micMute", "previewToggle", "floating", "audioToggle"})
            QVERIFY2(shell.item(QByteArray("shortcutEdit_").append(action).constData()), action);
        QVERIFY(!shell.item("shortcutEdit_show"));
        QCOMPARE(shell.item("shortcutEdit_micMute")->property("text").toString(), QStringLiteral("F2"));

        QMetaObject::invokeMethod(shell.item("shortcutClear_floating"), "clicked");
        QCOMPARE(shell.hotkeys.sequence(QStringLiteral("floating")), QString());
        QTRY_COMPARE(shell.item("shortcutEdit_floating")->property("text").toString(), QString());

        QVERIFY(!qobject_cast<QQuickItem *>(shell.item("shortcutClear_panic"))->isEnabled());
    }

    // The workspace's error line speaks the user's language, and a tap on it shows the way out.
    void errorLineShowsTheReason()
    {
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *notice = shell.item("operationRecoveryNotice");
        QVERIFY(notice);
        QVERIFY(!notice->property("visible").toBool());
        shell.backend.setError(QStringLiteral("duplicate channel-to-mix send"));
        QTRY_VERIFY(notice->property("visible").toBool());
        QCOMPARE(notice->property("text").toString(), QStringLiteral("此通道已经连接到该输出组"));

        auto *item = qobject_cast<QQuickItem *>(notice);
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, item->mapToScene(QPointF(4, item->height() / 2)).toPoint());
        QObject *dialog = shell.item("operationRecoveryDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(shell.window->property("operationContext").toString(), QStringLiteral("route"));
        QCOMPARE(shell.item("operationRecoveryReason")->property("text").toString(), QStringLiteral("路由声道被重复绑定，存在冲突"));
        QVERIFY(shell.item("operationRecoverySettings")->property("visible").toBool());
    }

    void closeMinimisesWithoutTray()
    {
        Shell shell(false);
        QVERIFY(shell.window);
        QSignalSpy exits(&shell.backend, &Backend::exitRequested);
        shell.window->close();
        QTRY_COMPARE(shell.window->visibility(), QWindow::Minimized);
        QCOMPARE(exits.count(), 0);
    }

    void closeHidesToTray()
    {
        Shell shell(true);
        QVERIFY(shell.window);
        QMetaObject::invokeMethod(shell.item("windowClose"), "clicked");
        QTRY_VERIFY(!shell.window->isVisible());
    }

    void closeQuitsWhenChosen()
    {
        QSettings().setValue(QStringLiteral("Workspace/closeBehavior"), QStringLiteral("quit"));
        Shell shell(true);
        QVERIFY(shell.window);
        QSignalSpy exits(&shell.backend, &Backend::exitRequested);
        shell.window->close();
        // Without an engine the quit ends once its wait for the engine runs out.
        QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 20000);
        QVERIFY(shell.window->isVisible());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
