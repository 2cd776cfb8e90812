// The node canvas in the real main window over a real Backend, with the engine played by the test:
// pictures of the empty canvas, three channels and three groups with a muted connection's badge, the
// connection tools with the volume strip, a port drag's preview, the colour popup and the compact
// colour picker; and a swatch kept across a restart.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/desktop_test_homes.h"
#include "workspace_window.h"

#include <QTemporaryDir>

namespace test_node_workspace_window {

using namespace workspace_window;

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

// The main window on the node canvas.
struct NodeWindow : WorkspaceWindow
{
    NodeWindow()
    {
        // The test's engine answers no command: on the backend's own clock one would time out after
        // 5 s, and a picture taken later on a busy machine would show that error above the canvas.
        backend.setCommandClock([] { return qint64(0); });
        if (window)
            window->setProperty("workspaceSkin", QStringLiteral("nodes"));
    }
    QQuickItem *quick(const QString &name) const { return qobject_cast<QQuickItem *>(item(name)); }
    QPoint at(const QString &name, double x, double y) const { return quick(name)->mapToScene(QPointF(x, y)).toPoint(); }
    QPoint centre(const QString &name) const { return at(name, quick(name)->width() / 2, quick(name)->height() / 2); }
    void tap(const QString &name) const { QTest::mouseClick(window, Qt::LeftButton, {}, centre(name)); }
    // A meter shows nothing once its last frame is older than its stale time, which the steps
    // before a picture can pass on a busy machine: the picture follows a fresh frame.
    QImage nodeShot()
    {
        push(pushedSession);
        QTest::qWait(250);
        return itemShot(quick(QStringLiteral("nodeWorkspace")));
    }
    bool connectThreeByThree()
    {
        if (!connect(threeByThree()) || !QTest::qWaitFor([this] { return item(QStringLiteral("nodeLine_channel-mic_mix-live")) != nullptr; }))
            return false;
        // Fresh meters right before a picture.
        push(threeByThree());
        // The curves take the cards' places a frame after the columns are laid out: the microphone's
        // connection to the live group (first row to second) then falls.
        return QTest::qWaitFor([this] {
            const QObject *line = item(QStringLiteral("nodeLine_channel-mic_mix-live"));
            return line && line->property("end").toPointF().y() > line->property("start").toPointF().y() + 30;
        });
    }
    bool openTools(const QString &key)
    {
        tap(QStringLiteral("nodeWirePoint_") + key);
        return QTest::qWaitFor([this] { return item(QStringLiteral("nodeWireTools"))->property("progress").toDouble() == 1.0; });
    }
};

void expectBaseline(const QImage &shot, const char *name)
{
    const QString mismatch = screenshotMismatch(shot, kBaselineFolder + u'/' + QString::fromLatin1(name));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
}

} // namespace

class TestNodeWorkspaceWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase() { useThrowAwaySettings(m_settings.path(), QStringLiteral("NodeWorkspaceWindow")); }
    void cleanup() { QSettings().remove(QStringLiteral("Workspace")); }

    void emptyCanvas()
    {
        NodeWindow workspace;
        QVERIFY(workspace.window);
        QJsonObject session = threeByThree();
        session.insert(QStringLiteral("channels"), QJsonArray());
        session.insert(QStringLiteral("sends"), QJsonArray());
        QVERIFY(workspace.connect(session));
        QTRY_VERIFY(workspace.item(QStringLiteral("nodeOutput_mix-capture")));
        QVERIFY(workspace.item(QStringLiteral("nodeInputHint"))->property("visible").toBool());
        expectBaseline(workspace.nodeShot(), "nodes-empty.png");
    }

    // The muted send's badge shows; the muted channel's connection is drawn silenced without one.
    void threeByThreeWithABadge()
    {
        NodeWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connectThreeByThree());
        QTRY_VERIFY(workspace.quick(QStringLiteral("nodeWireRestore_channel-mic_mix-monitor"))->isVisible());
        QVERIFY(!workspace.item(QStringLiteral("nodeLine_channel-game_mix-capture")));
        expectBaseline(workspace.nodeShot(), "nodes-three-by-three.png");
    }

    void toolsWithTheVolumeStrip()
    {
        NodeWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connectThreeByThree());
        QVERIFY(workspace.openTools(QStringLiteral("channel-mic_mix-live")));
        QTest::mouseMove(workspace.window, workspace.centre(QStringLiteral("nodeWireMute")));
        QTRY_VERIFY(workspace.quick(QStringLiteral("nodeWireVolume"))->isVisible());
        QCOMPARE(workspace.item(QStringLiteral("nodeWorkspace"))->property("activeWireId").toString(), QStringLiteral("send-mic-live"));
        QCOMPARE(workspace.item(QStringLiteral("nodeWireGainLabel"))->property("text").toString(), QStringLiteral("71%"));
        expectBaseline(workspace.nodeShot(), "nodes-tools.png");
    }

    // The preview follows the pointer in the open; a release there sends nothing.
    void dragPreview()
    {
        NodeWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connectThreeByThree());
        const QPoint from = workspace.at(QStringLiteral("nodePort_channel-music"), 12, 12);
        const QPoint to = workspace.at(QStringLiteral("nodeCanvas"), 640, 420);
        QTest::mousePress(workspace.window, Qt::LeftButton, {}, from);
        for (int i = 1; i <= 6; ++i)
            QTest::mouseMove(workspace.window, from + (to - from) * i / 6);
        QTRY_VERIFY(workspace.quick(QStringLiteral("nodeDragPreview"))->isVisible());
        expectBaseline(workspace.nodeShot(), "nodes-drag-preview.png");
        QTest::mouseRelease(workspace.window, Qt::LeftButton, {}, to);
        QTRY_VERIFY(!workspace.quick(QStringLiteral("nodeDragPreview"))->isVisible());
        for (QJsonObject request; !(request = workspace.peer.readRequest(300)).isEmpty();)
            QVERIFY(request.value(QStringLiteral("op")).toString() != QStringLiteral("sessionEdit"));
    }

    // A swatch stores the group's colour, which the next run still draws.
    void colorPopupAndASwatchKeptAcrossARestart()
    {
        {
            NodeWindow workspace;
            QVERIFY(workspace.window);
            QVERIFY(workspace.connectThreeByThree());
            workspace.tap(QStringLiteral("nodeOutputColor_mix-live"));
            QTRY_VERIFY(workspace.opened(QStringLiteral("nodeColorPopup")));
            expectBaseline(workspace.nodeShot(), "nodes-color-popup.png");
            workspace.tap(QStringLiteral("nodeColorSwatch_9"));
            QTRY_VERIFY(!workspace.opened(QStringLiteral("nodeColorPopup")));
        }
        QCOMPARE(QSettings().value(QStringLiteral("Workspace/nodeColors")).toString(), QStringLiteral("{\"mix-live\":\"#25cbd3\"}"));
        NodeWindow again;
        QVERIFY(again.window);
        QVERIFY(again.connectThreeByThree());
        QCOMPARE(again.item(QStringLiteral("nodeLine_channel-mic_mix-live"))->property("tint").value<QColor>(), QColor("#25cbd3"));
    }

    // Under the Windows platform the custom colour opens the compact in-window picker.
    void compactPickerOnWindows()
    {
        NodeWindow workspace;
        QVERIFY(workspace.window);
        workspace.engine.rootContext()->setContextProperty(QStringLiteral("platformName"), QStringLiteral("windows"));
        QVERIFY(workspace.connectThreeByThree());
        QTRY_COMPARE(workspace.item(QStringLiteral("nodeWorkspace"))->property("platformOs").toString(), QStringLiteral("windows"));
        workspace.tap(QStringLiteral("nodeOutputColor_mix-live"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("nodeColorPopup")));
        workspace.tap(QStringLiteral("nodeCustomColor"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("nodeColorPicker")));
        QCOMPARE(workspace.item(QStringLiteral("nodeColorPicker"))->property("hexText").toString(), QStringLiteral("#ff922b"));
        QTest::qWait(250);
        expectBaseline(workspace.popupShot(QStringLiteral("nodeColorPicker")), "nodes-compact-picker.png");
    }
};

} // namespace test_node_workspace_window

QTEST_MAIN(test_node_workspace_window::TestNodeWorkspaceWindow)
#include "test_node_workspace_window.moc"
