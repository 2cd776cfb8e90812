// The update controls of the main window over a scripted updater: the about page's update button,
// the sidebar's round button with its glyph and progress ring, what a click asks of the updater, and
// the pictures of the sidebar button.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/desktop_test_homes.h"
#include "apps/desktop/shortcuts/effect_shortcuts.h"
#include "apps/desktop/shortcuts/hotkeys.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace test_update_controls {

using zolv::desktop::Backend;

namespace {

// ZOLV_BASELINE_DIR has to expand to a quoted string literal, because QStringLiteral builds the
// string from it at compile time.
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

} // namespace

// Stands for the updater: the properties and slots the controls use, set by the test.
class ScriptedUpdate : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString phase MEMBER phase NOTIFY changed)
    Q_PROPERTY(QString status MEMBER status NOTIFY changed)
    Q_PROPERTY(double progress MEMBER progress NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool updateAvailable MEMBER updateAvailable NOTIFY changed)

public:
    // The counterpart of every other property is a plain member, but busy() is computed from this
    // one. Assigning a member directly from C++ emits nothing, so tests go through set().
    QString phase = QStringLiteral("idle");
    QString status;
    double progress = 0;
    bool updateAvailable = false;
    // The two counters are not properties: QML cannot see them, and a test reads them after a
    // click to learn which slot was called.
    int checks = 0;
    int downloads = 0;

    // "ready" and "error" are not busy. The data rows still expect disabled buttons in "ready", so
    // the controls cannot take their enabled state from this value alone.
    bool busy() const { return phase == QLatin1String("checking") || phase == QLatin1String("downloading") || phase == QLatin1String("verifying"); }
    // Leaving out newStatus clears the status of an earlier call; it does not keep it.
    void set(const QString &newPhase, double newProgress, bool available, const QString &newStatus = QString())
    {
        phase = newPhase;
        progress = newProgress;
        updateAvailable = available;
        status = newStatus;
        // One signal after all four assignments. Emitted earlier, the bindings would be evaluated
        // on a mix, such as the new phase with the old progress.
        emit changed();
    }

    // The slots only count and leave the phase alone, so a click does not change what the controls
    // show.
    Q_INVOKABLE void check(bool) { ++checks; }
    Q_INVOKABLE void downloadAndInstall() { ++downloads; }

signals:
    void changed();
};

// The main window with the scripted updater as `softwareUpdate`.
struct Window
{
    // These objects are declared before the engine on purpose of lifetime: members are destroyed
    // in reverse order, so the engine and its QML objects go first, while the context properties
    // they refer to still exist.
    Backend backend;
    // With false no global hotkey is registered, so the test takes no key combination from the
    // desktop it runs on.
    zolv::desktop::Hotkeys hotkeys{false};
    zolv::desktop::EffectShortcuts effectShortcuts;
    ScriptedUpdate update;
    QQmlApplicationEngine engine;
    // The engine owns the window. It stays null when Main.qml does not load or its root is not a
    // window, so a test checks it before calling item().
    QQuickWindow *window = nullptr;

    explicit Window(bool withUpdater = true)
    {
        QQmlContext *context = engine.rootContext();
        // The context properties must be in place before load(): bindings are evaluated during
        // loading and would otherwise meet undefined names.
        context->setContextProperty(QStringLiteral("backend"), &backend);
        // Without an updater the name is still defined, as null, so QML can test it and does not
        // run into a reference error.
        context->setContextProperty(QStringLiteral("softwareUpdate"), withUpdater ? &update : nullptr);
        context->setContextProperty(QStringLiteral("processUsage"), nullptr);
        context->setContextProperty(QStringLiteral("platformName"), QString());
        context->setContextProperty(QStringLiteral("hotkeys"), &hotkeys);
        context->setContextProperty(QStringLiteral("effectShortcuts"), &effectShortcuts);
        context->setContextProperty(QStringLiteral("systemTrayAvailable"), false);
        engine.load(QUrl(QStringLiteral("qrc:/ui/Main.qml")));
        // A failed load leaves the list of root objects empty, and constFirst() needs at least one
        // entry.
        if (!engine.rootObjects().isEmpty())
            window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    }

    QQuickItem *item(const char *name) const { return find(window->contentItem(), QString::fromLatin1(name)); }
    // Searches depth first, starting with the given item itself, and returns the first match or
    // null. It follows childItems(), the visual tree, which can differ from the QObject ownership
    // that findChild() follows.
    static QQuickItem *find(QQuickItem *from, const QString &name)
    {
        if (from->objectName() == name)
            return from;
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = find(child, name))
                return found;
        }
        return nullptr;
    }

    // An update button of the about page's kind, bound to `controller`.
    std::unique_ptr<QQuickItem> updateAction(QObject *controller)
    {
        // The component uses the window's engine, so the button is created in the root context and
        // sees the same context properties as Main.qml. The component may go at the end of this
        // method; the created item lives on.
        QQmlComponent component(&engine);
        // The source is the string itself. The URL only serves as its base for relative names and
        // as its name in error messages.
        component.setData("import \"qrc:/ui/shell\"\nUpdateAction {}", QUrl(QStringLiteral("qrc:/ui/test/UpdateActionHost.qml")));
        // create() gives the object to the caller, hence the unique_ptr. The item must be
        // destroyed before the Window whose engine made it; the tests get this by declaring it
        // after the Window.
        std::unique_ptr<QQuickItem> action(qobject_cast<QQuickItem *>(component.create()));
        if (!action) {
            // The caller's QVERIFY can only report a null pointer, so the QML errors are printed
            // here.
            qWarning() << component.errors();
            return nullptr;
        }
        // fromValue() keeps the QObject pointer type even for null, which
        // updateActionWithoutUpdater() passes.
        action->setProperty("controller", QVariant::fromValue(controller));
        // This sets the visual parent only; deleting the item remains the task of the unique_ptr.
        action->setParentItem(window->contentItem());
        return action;
    }
};

// Each test, and each data row of it, builds a Window of its own, so the click counters start at 0
// and no phase carries over.
class TestUpdateControls : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        // Runs once before the first test, so the settings are redirected before any Window
        // creates its Backend.
        useThrowAwaySettings(m_settings.path(), QStringLiteral("UpdateControls"));
    }

    void updateActionFollowsThePhase_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("idle") << "idle" << 0.0 << false << "在线更新" << true;
        QTest::newRow("checking") << "checking" << 0.0 << false << "检查中…" << false;
        QTest::newRow("current") << "current" << 0.0 << false << "在线更新" << true;
        QTest::newRow("available") << "available" << 0.0 << true << "立即更新" << true;
        // 0.371 is shown as 37%: the label has whole percents.
        QTest::newRow("downloading") << "downloading" << 0.371 << true << "下载中 37%" << false;
        // Progress beyond 1 is limited in the label: 1.4 gives 100%, not 140%.
        QTest::newRow("downloading past the end") << "downloading" << 1.4 << true << "下载中 100%" << false;
        QTest::newRow("ready") << "ready" << 1.0 << true << "准备安装…" << false;
        QTest::newRow("verifying") << "verifying" << 0.5 << true << "校验中…" << false;
        // Both failure rows have the phase "error". The available flag decides between them: true
        // offers the download again, false offers the check again.
        QTest::newRow("failed download") << "error" << 0.2 << true << "立即更新" << true;
        QTest::newRow("failed check") << "error" << 0.0 << false << "在线更新" << true;
    }

    void updateActionFollowsThePhase()
    {
        QFETCH(QString, phase);
        QFETCH(double, progress);
        QFETCH(bool, available);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        Window shell;
        QVERIFY(shell.window);
        auto action = shell.updateAction(&shell.update);
        QVERIFY(action);
        // The phase is set after the button exists, so the checks below show that its bindings
        // follow a change, not just their first values.
        shell.update.set(phase, progress, available);
        QCOMPARE(action->property("text").toString(), text);
        QCOMPARE(action->isEnabled(), enabled);
        // An available update is the green success action.
        auto *background = action->property("background").value<QQuickItem *>();
        QVERIFY(background);
        if (available)
            QCOMPARE(background->property("color").value<QColor>(), QColor(QStringLiteral("#087a50")));
        else
            QVERIFY(background->property("color").value<QColor>() != QColor(QStringLiteral("#087a50")));
        // Emits the signal directly and so reaches the handler of a disabled button too. That is
        // why the "checking" row still counts one check and the "downloading" row one download:
        // the handler chooses by the available flag.
        QMetaObject::invokeMethod(action.get(), "clicked");
        QCOMPARE(shell.update.downloads, available ? 1 : 0);
        QCOMPARE(shell.update.checks, available ? 0 : 1);
    }

    void updateActionWithoutUpdater()
    {
        Window shell(false);
        QVERIFY(shell.window);
        auto action = shell.updateAction(nullptr);
        QVERIFY(action);
        QCOMPARE(action->property("text").toString(), QStringLiteral("在线更新"));
        // The sidebar button is looked up below without a null check, so Main.qml has to create it
        // even without an updater and merely hide it.
        QVERIFY(!action->isEnabled());
        // No updater: no sidebar button, no update button on the about page.
        QVERIFY(!shell.item("sidebarUpdateButton")->isVisible());
    }

    void sidebarButtonFollowsThePhase_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("sweep"); // < 0: the glyph, not the ring
        const QString offer = QStringLiteral("有可用更新，点击后更新并重启 Zolv");
        // Only the visible column counts in this row, since the test returns once it has seen the
        // button hidden.
        QTest::newRow("nothing found") << "current" << 0.0 << false << "已是最新版本" << false << false << offer << -1.0;
        // An offered update shows the fixed offer text, not the status with the version number.
        QTest::newRow("available") << "available" << 0.0 << true << "发现新版本 1.0.13" << true << true << offer << -1.0;
        // The text is rounded to 37%, while the ring keeps the exact 0.372.
        QTest::newRow("downloading") << "downloading" << 0.372 << true << "正在下载更新…" << true << false << "正在下载更新 37%" << 0.372;
        // Verifying and ready expect the same sweep of 0.23 for progress 0.6 and 1.0, so the ring
        // does not follow the progress in these phases.
        QTest::newRow("verifying") << "verifying" << 0.6 << true << "正在复核安装包…" << true << false << "正在复核安装包…" << 0.23;
        QTest::newRow("ready") << "ready" << 1.0 << true << "正在准备安装…" << true << false << "正在准备安装…" << 0.23;
        // After a failure the glyph returns, the button can be clicked again and its text is the
        // status message.
        QTest::newRow("failed") << "error" << 0.4 << true << "安装包校验失败，请重新下载" << true << true << "安装包校验失败，请重新下载" << -1.0;
    }

    void sidebarButtonFollowsThePhase()
    {
        QFETCH(QString, phase);
        QFETCH(double, progress);
        QFETCH(bool, available);
        QFETCH(QString, status);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        QFETCH(double, sweep);
        Window shell;
        QVERIFY(shell.window);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        shell.update.set(phase, progress, available, status);
        QQuickItem *button = shell.item("sidebarUpdateButton");
        QVERIFY(button);
        QCOMPARE(button->isVisible(), visible);
        if (!visible)
            return;
        QCOMPARE(button->width(), 36.0);
        QCOMPARE(button->height(), 36.0);
        QCOMPARE(button->isEnabled(), enabled);
        QCOMPARE(button->property("text").toString(), text);
        QQuickItem *ring = shell.item("sidebarUpdateProgress");
        QQuickItem *glyph = shell.item("sidebarUpdateGlyph");
        // Ring and glyph exclude each other: a sweep of 0 or more means the ring, a negative one
        // the glyph.
        QCOMPARE(ring->isVisible(), sweep >= 0);
        QCOMPARE(glyph->isVisible(), sweep < 0);
        if (sweep >= 0) {
            QCOMPARE(ring->width(), 24.0);
            QCOMPARE(ring->property("sweep").toDouble(), sweep);
        }
        QMetaObject::invokeMethod(button, "clicked");
        // Every visible row expects a download, the disabled ones included, because the signal is
        // invoked without a real mouse click.
        QCOMPARE(shell.update.downloads, 1);
    }

    void sidebarButtonPictures_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("baseline");
        QTest::newRow("available") << "available" << 0.0 << "sidebar-update-available.png";
        QTest::newRow("downloading 37%") << "downloading" << 0.37 << "sidebar-update-downloading.png";
    }

    void sidebarButtonPictures()
    {
        QFETCH(QString, phase);
        QFETCH(double, progress);
        QFETCH(QString, baseline);
        Window shell;
        QVERIFY(shell.window);
        // A fixed window size keeps the layout, and with it the cropped area, comparable with the
        // stored pictures.
        shell.window->resize(1160, 720);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        shell.update.set(phase, progress, true);
        QQuickItem *button = shell.item("sidebarUpdateButton");
        QTRY_VERIFY(button->isVisible());
        // Being visible does not mean the final look is drawn; the pause lets further frames pass
        // before the grab.
        QTest::qWait(200);
        // Takes in a margin of 11 on the left and right and 8 above and below, so a button of 36
        // by 36 gives an area of 58 by 52, in window coordinates.
        const QRectF area = button->mapRectToScene(QRectF(-11, -8, button->width() + 22, button->height() + 16));
        const QImage picture = shell.window->grabWindow().copy(area.toAlignedRect());
        // An empty result means the pictures match; otherwise the text becomes the failure
        // message.
        const QString mismatch = screenshotMismatch(picture, kBaselineFolder + QLatin1Char('/') + baseline);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }
};

} // namespace test_update_controls

// The .moc include below is needed because classes with Q_OBJECT are defined in this .cpp, and it
// must come after them.
QTEST_MAIN(test_update_controls::TestUpdateControls)
#include "test_update_controls.moc"
