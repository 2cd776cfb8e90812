// The channel dialog, the icon pickers, the mix page's top bar and the preview ear in the real main
// window over a real Backend, with the engine played by the test: each asks the engine for what the
// user chose, and pictures of each are compared with the baselines beside this file.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/desktop_test_homes.h"
#include "workspace_window.h"

#include <QTemporaryDir>

namespace test_workspace_dialogs_window {

using namespace workspace_window;

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);

// The sample state with a microphone input, and the monitor's volume at half (−6 dB).
QJsonObject dialogStateMembers()
{
    return record({
        {"devices", record({{"inputs", QJsonArray{device("mic-a", "USB 麦克风", 1)}},
                            {"outputs", QJsonArray{device("hp-a", "耳机", 2), device("five", "五声道", 5)}}})},
        {"sourceBindings", QJsonArray{record({{"sourceId", "source-mic"}, {"endpointId", "mic-a"}, {"left", 0}, {"right", 0}})}},
        {"previewSelection", record({{"followsMonitor", true}, {"mixId", "mix-monitor"}, {"online", true}, {"muted", false},
                                     {"gainDb", -6.020599913279624}})},
    });
}

QJsonObject args(const QJsonObject &request) { return request.value(QStringLiteral("args")).toObject(); }

// A popup's own picture, wherever in the window it sits.
QImage popupPicture(const WorkspaceWindow &workspace, QObject *popup)
{
    return workspace.itemShot(WorkspaceWindow::popupItem(popup));
}

// A popup declared inside an item is one of the item's resources, not one of its children.
QObject *popupIn(QObject *owner, const QString &name)
{
    for (QObject *child : owner->children()) {
        if (child->objectName() == name)
            return child;
    }
    return nullptr;
}

void clickItem(const WorkspaceWindow &workspace, QObject *target, QPointF at = {-1, -1})
{
    auto *item = qobject_cast<QQuickItem *>(target);
    if (at.x() < 0)
        at = QPointF(item->width() / 2, item->height() / 2);
    QTest::mouseClick(workspace.window, Qt::LeftButton, {}, item->mapToScene(at).toPoint());
}

} // namespace

class TestWorkspaceDialogsWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

    static bool ready(WorkspaceWindow &workspace)
    {
        workspace.stateExtra = dialogStateMembers();
        return workspace.window && workspace.connect(threeByThree());
    }

private slots:
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("WorkspaceDialogsWindow"));
    }

    void cleanup()
    {
        QSettings().remove(QStringLiteral("Workspace"));
    }

    // A click on a channel card opens its settings and asks for the running applications; "保存"
    // sends the trimmed name alone and closes; the card shows the name once the engine's push has it.
    void channelCardOpensItsSettings()
    {
        WorkspaceWindow workspace;
        QVERIFY(ready(workspace));
        QObject *card = nullptr;
        QTRY_VERIFY((card = workspace.item(QStringLiteral("channelCard_channel-mic"))));
        clickItem(workspace, card, QPointF(80, 27));
        QTRY_VERIFY(workspace.opened(QStringLiteral("channelSettingsDialog")));
        QVERIFY(!workspace.peer.nextRequest(QStringLiteral("externalSources")).isEmpty());
        QObject *name = workspace.item(QStringLiteral("channelDetailName"));
        QCOMPARE(name->property("text").toString(), QStringLiteral("麦克风"));
        QTRY_COMPARE(workspace.item(QStringLiteral("channelMicrophoneDevice_source-mic"))->property("displayText").toString(),
                     QStringLiteral("USB 麦克风"));
        // A fresh meter frame right before the picture, so that the level has not gone stale.
        workspace.push(threeByThree());
        QTRY_VERIFY(workspace.item(QStringLiteral("channelDetailMeter"))->property("fresh").toBool());
        const QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("channelSettingsDialog")),
                                                    kBaselineFolder + QStringLiteral("/channel-dialog.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        name->setProperty("text", QStringLiteral("  主播麦克风 "));
        QMetaObject::invokeMethod(name, "textEdited");
        workspace.click(QStringLiteral("channelSaveButton"));
        const QJsonObject save = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(args(save), record({{"action", "channel.update"}, {"id", "channel-mic"}, {"patch", record({{"name", "主播麦克风"}})}}));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("channelSettingsDialog")));
        workspace.peer.acknowledge(save);
        QJsonObject renamed = threeByThree();
        QJsonArray channels = renamed.value(QStringLiteral("channels")).toArray();
        QJsonObject first = channels.at(0).toObject();
        first.insert(QStringLiteral("name"), QStringLiteral("主播麦克风"));
        channels.replace(0, first);
        renamed.insert(QStringLiteral("channels"), channels);
        workspace.push(renamed);
        QTRY_COMPARE(workspace.call(QStringLiteral("routingController"), "channelById", QStringLiteral("channel-mic"))
                         .toMap().value(QStringLiteral("name")).toString(),
                     QStringLiteral("主播麦克风"));
    }

    // The channel's icon picker offers the input palette and sends a choice at once; the output
    // group's offers the output palette and keeps the choice in the draft.
    void iconPickersOfferTheirPalettes()
    {
        WorkspaceWindow workspace;
        QVERIFY(ready(workspace));
        QTRY_VERIFY(workspace.item(QStringLiteral("channelCard_channel-game")));
        QVariant channel = workspace.call(QStringLiteral("routingController"), "channelById", QStringLiteral("channel-game"));
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("routingDialogs")), "openChannel",
                                  Q_ARG(QVariant, channel), Q_ARG(QVariant, 0));
        QTRY_VERIFY(workspace.opened(QStringLiteral("channelSettingsDialog")));
        QObject *button = workspace.item(QStringLiteral("channelIconPicker"));
        clickItem(workspace, button);
        QObject *picker = popupIn(button, QStringLiteral("channelIconChoices"));
        QVERIFY(picker);
        QTRY_VERIFY(picker->property("opened").toBool());
        QCOMPARE(picker->property("selectedIcon").toString(), QStringLiteral("gamepad"));
        QString mismatch = screenshotMismatch(popupPicture(workspace, picker), kBaselineFolder + QStringLiteral("/icon-picker-input.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QObject *chat = workspace.item(QStringLiteral("channelIcon_chat"));
        QVERIFY(chat);
        clickItem(workspace, chat);
        QCOMPARE(args(workspace.peer.nextRequest(QStringLiteral("sessionEdit"))),
                 record({{"action", "channel.update"}, {"id", "channel-game"}, {"patch", record({{"icon", "custom:chat"}})}}));
        QTRY_VERIFY(!picker->property("visible").toBool());
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("channelSettingsDialog")), "close");
        QTRY_VERIFY(!workspace.opened(QStringLiteral("channelSettingsDialog")));

        QVariant mix = workspace.call(QStringLiteral("routingController"), "mixById", QStringLiteral("mix-live"));
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("routingDialogs")), "openMix", Q_ARG(QVariant, mix));
        QTRY_VERIFY(workspace.opened(QStringLiteral("outputGroupDialog")));
        QObject *mixButton = workspace.item(QStringLiteral("mixIconPicker"));
        clickItem(workspace, mixButton);
        QObject *mixPicker = popupIn(mixButton, QStringLiteral("mixIconChoices"));
        QTRY_VERIFY(mixPicker->property("opened").toBool());
        QCOMPARE(mixPicker->property("selectedIcon").toString(), QStringLiteral("broadcast"));
        mismatch = screenshotMismatch(popupPicture(workspace, mixPicker), kBaselineFolder + QStringLiteral("/icon-picker-output.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        clickItem(workspace, workspace.item(QStringLiteral("mixIcon_star")));
        QTRY_COMPARE(workspace.item(QStringLiteral("mixChosenIcon"))->property("name").toString(), QStringLiteral("star"));
    }

    // The top bar names the monitor; its popup sets the monitor's volume and switches the monitor
    // through the engine.
    void topBarSwitchesTheMonitor()
    {
        WorkspaceWindow workspace;
        QVERIFY(ready(workspace));
        QObject *selector = workspace.item(QStringLiteral("monitorSelector"));
        QTRY_COMPARE(selector->property("text").toString(), QStringLiteral("耳机"));
        QTRY_VERIFY(workspace.item(QStringLiteral("audioSettingsButton"))->property("ready").toBool());
        QString mismatch = screenshotMismatch(workspace.itemShot(qobject_cast<QQuickItem *>(workspace.item(QStringLiteral("workspaceTopBar")))),
                                              kBaselineFolder + QStringLiteral("/top-bar.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        clickItem(workspace, selector);
        QObject *popup = popupIn(selector, QStringLiteral("monitorSelectorPopup"));
        QTRY_VERIFY(popup->property("opened").toBool());
        QCOMPARE(workspace.item(QStringLiteral("monitorOutputGainPercent"))->property("text").toString(), QStringLiteral("50%"));
        mismatch = screenshotMismatch(popupPicture(workspace, popup), kBaselineFolder + QStringLiteral("/monitor-selector.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QMetaObject::invokeMethod(workspace.item(QStringLiteral("monitorOutputGain")), "edited", Q_ARG(qreal, 1.0));
        QCOMPARE(args(workspace.peer.nextRequest(QStringLiteral("previewGain"))), record({{"gainDb", 0.0}}));
        clickItem(workspace, workspace.item(QStringLiteral("monitorSelectorOption_1")));
        const QJsonObject select = workspace.peer.nextRequest(QStringLiteral("monitorSelect"));
        QCOMPARE(args(select).value(QStringLiteral("endpointId")).toString(), QStringLiteral("five"));
        QTRY_VERIFY(!popup->property("visible").toBool());
        // One monitor switch at a time.
        QTRY_VERIFY(!selector->property("enabled").toBool());
    }

    // A send that would count one source twice in a mix is refused before anything is sent, and the
    // page says why.
    void routeConflictShowsOnThePage()
    {
        QJsonObject session = threeByThree();
        QJsonArray channels = session.value(QStringLiteral("channels")).toArray();
        QJsonObject game = channels.at(2).toObject();
        game.insert(QStringLiteral("sourceIds"), QJsonArray{QStringLiteral("source-mic")});
        channels.replace(2, game);
        session.insert(QStringLiteral("channels"), channels);
        WorkspaceWindow workspace;
        workspace.stateExtra = dialogStateMembers();
        QVERIFY(workspace.window && workspace.connect(session));
        QObject *cell = nullptr;
        QTRY_VERIFY((cell = workspace.item(QStringLiteral("routeCell_channel-game_mix-live"))));
        QObject *notice = workspace.item(QStringLiteral("operationRecoveryNotice"));
        QVERIFY(!notice->property("visible").toBool());
        QMetaObject::invokeMethod(cell->findChild<QObject *>(QStringLiteral("routeCellConnect")), "clicked");
        QTRY_VERIFY(notice->property("visible").toBool());
        QCOMPARE(notice->property("errorText").toString(),
                 QStringLiteral("USB 麦克风已通过“麦克风”连接到“直播”。请先移除重复音源或删除原路由，再连接此通道。"));
        // Nothing went to the engine: no edit comes before the request that follows.
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("mixPreview_mix-live")), "clicked");
        QString op;
        while (op != QStringLiteral("previewSelect")) {
            op = workspace.peer.readRequest().value(QStringLiteral("op")).toString();
            QVERIFY(!op.isEmpty());
            QVERIFY(op != QStringLiteral("sessionEdit"));
        }
    }

    // The ear of a mix header previews that mix on the same device and pair.
    void earPreviewsAMix()
    {
        WorkspaceWindow workspace;
        QVERIFY(ready(workspace));
        QObject *monitorEar = nullptr;
        QTRY_VERIFY((monitorEar = workspace.item(QStringLiteral("mixPreview_mix-monitor"))));
        QObject *liveEar = workspace.item(QStringLiteral("mixPreview_mix-live"));
        // The chosen mix shows its ear; the others only on hover.
        QTRY_VERIFY(monitorEar->property("visible").toBool());
        QVERIFY(!liveEar->property("visible").toBool());
        QMetaObject::invokeMethod(liveEar, "clicked");
        const QJsonObject preview = workspace.peer.nextRequest(QStringLiteral("previewSelect"));
        QCOMPARE(args(preview), record({{"endpointId", ""}, {"left", 0}, {"right", 1}, {"mixId", "mix-live"}, {"replace", false}}));
        QTRY_VERIFY(!liveEar->property("enabled").toBool());
        workspace.peer.acknowledge(preview);
        QJsonObject members = dialogStateMembers();
        QJsonObject selection = members.value(QStringLiteral("previewSelection")).toObject();
        selection.insert(QStringLiteral("mixId"), QStringLiteral("mix-live"));
        members.insert(QStringLiteral("previewSelection"), selection);
        workspace.stateExtra = members;
        workspace.push(threeByThree());
        QTRY_VERIFY(liveEar->property("selected").toBool());
        QVERIFY(liveEar->property("enabled").toBool());
        QTRY_VERIFY(!monitorEar->property("visible").toBool());
    }
};

} // namespace test_workspace_dialogs_window

QTEST_MAIN(test_workspace_dialogs_window::TestWorkspaceDialogsWindow)
#include "test_workspace_dialogs_window.moc"
