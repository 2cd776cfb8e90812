// The Backend's window helpers: the native handle that names a plug-in editor's owner window, and
// the work area of the screen under a point.

#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/system/desktop_storage.h"
#include "backend_link.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <memory>

namespace test_backend_windows {

using zolv::desktop::Backend;

class TestBackendWindows : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_home;
    QTemporaryDir m_storage;

private slots:
    void initTestCase()
    {
        QVERIFY(prepareBackendHome(m_home));
        zolv::desktop::installDesktopStorageRoot(m_storage.path());
    }

    // Off X11 no window names an owner: a plug-in editor could not be made transient for it.
    void nativeWindowIdOnlyOnX11()
    {
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            QSKIP("runs on the other platforms");
        Backend backend;
        QWindow owner;
        owner.resize(200, 100);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QCOMPARE(backend.nativeWindowId(&owner), QString());
    }

    // Only a shown window of this program without a parent window has a handle to name; a transient
    // parent does not count as a parent.
    void nativeWindowIdOfShownTopLevelWindowsOnly()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("window ids are named on X11 only (the test's run under Xvfb)");
        Backend backend;
        QCOMPARE(backend.nativeWindowId(nullptr), QString());

        QWindow owner;
        owner.resize(200, 100);
        QCOMPARE(backend.nativeWindowId(&owner), QString());
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QCOMPARE(backend.nativeWindowId(&owner), QString::number(owner.winId()));

        QWindow child(&owner);
        child.resize(50, 50);
        child.show();
        QTRY_VERIFY(child.isVisible());
        QCOMPARE(backend.nativeWindowId(&child), QString());

        QWindow transient;
        transient.setTransientParent(&owner);
        transient.resize(80, 60);
        transient.show();
        QVERIFY(QTest::qWaitForWindowExposed(&transient));
        QCOMPARE(backend.nativeWindowId(&transient), QString::number(transient.winId()));
        owner.hide();
        QCOMPARE(backend.nativeWindowId(&owner), QString());

        // A window that is gone is no longer one of the program's windows.
        auto gone = std::make_unique<QWindow>();
        gone->show();
        QVERIFY(QTest::qWaitForWindowExposed(gone.get()));
        QWindow *stale = gone.get();
        gone.reset();
        QCOMPARE(backend.nativeWindowId(stale), QString());
    }

    // The screen under the point, else the owner's, else the primary screen (the offscreen platform
    // has one screen, so this shows that each path ends on a screen's work area).
    void screenAvailableGeometryAtFindsAScreen()
    {
        Backend backend;
        QScreen *primary = QGuiApplication::primaryScreen();
        QVERIFY(primary);
        const QRect area = primary->availableGeometry();
        QVERIFY(area.isValid());
        const QPointF inside = QPointF(area.center());
        QCOMPARE(backend.screenAvailableGeometryAt(inside, nullptr), area);
        QWindow owner;
        owner.resize(100, 100);
        QCOMPARE(backend.screenAvailableGeometryAt(QPointF(-100000.5, -100000.5), &owner), owner.screen()->availableGeometry());
        QCOMPARE(backend.screenAvailableGeometryAt(QPointF(-100000.5, -100000.5), nullptr), area);
    }
};

} // namespace test_backend_windows

QTEST_MAIN(test_backend_windows::TestBackendWindows)
#include "test_backend_windows.moc"
