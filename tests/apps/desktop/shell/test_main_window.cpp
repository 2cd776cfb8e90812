// The main window's frame: title and sizes, the sidebar's widths, the audio status line before and
// after the engine connects, and what closing does.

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
    QQmlApplicationEngine engine;
    QQuickWindow *window = nullptr;

    explicit Shell(bool trayAvailable = false)
    {
        engine.rootContext()->setContextProperty(QStringLiteral("backend"), &backend);
        engine.rootContext()->setContextProperty(QStringLiteral("systemTrayAvailable"), trayAvailable);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    }

    QObject *item(const char *name) const { return window->findChild<QObject *>(QString::fromLatin1(name)); }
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
