// The classic matrix in the real main window over a real Backend, with the engine played by the
// test: the picture with three channels, three mixes and live meters, the empty states, a route
// added by "+" and shown once the next state push carries it, and the card order kept across a
// restart.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/desktop_test_homes.h"
#include "workspace_window.h"

#include <QTemporaryDir>

using namespace workspace_window;

namespace {

const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
using MatrixWindow = WorkspaceWindow;

} // namespace

class TestRouteMatrixWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("RouteMatrixWindow"));
    }

    void cleanup()
    {
        QSettings().remove(QStringLiteral("Workspace"));
    }

    void matrixWithLiveMeters()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(threeByThree()));
        QTRY_VERIFY(workspace.item(QStringLiteral("routeCell_channel-game_mix-capture")));
        QCOMPARE(workspace.item(QStringLiteral("mixStatus_mix-monitor"))->property("text").toString(), QStringLiteral("1 / 1 输出在线 · 无音源发送"));
        QCOMPARE(workspace.item(QStringLiteral("mixStatus_mix-live"))->property("text").toString(), QStringLiteral("0 / 1 输出离线"));
        // A fresh meter frame right before the picture, so that no meter has gone stale.
        workspace.push(threeByThree());
        QTRY_VERIFY(workspace.item(QStringLiteral("mixMeter_mix-live"))->property("fresh").toBool());
        const QString mismatch = screenshotMismatch(workspace.matrixShot(), kBaselineFolder + QStringLiteral("/matrix-live.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void emptyStates()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QObject *empty = workspace.item(QStringLiteral("routeMatrixEmpty"));
        QTRY_VERIFY(empty->property("visible").toBool());
        QCOMPARE(empty->property("text").toString(), QStringLiteral("等待音频引擎连接…"));
        QString mismatch = screenshotMismatch(workspace.matrixShot(), kBaselineFolder + QStringLiteral("/matrix-waiting.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        QJsonObject session = threeByThree();
        session.insert(QStringLiteral("channels"), QJsonArray());
        session.insert(QStringLiteral("sends"), QJsonArray());
        QVERIFY(workspace.connect(session));
        QTRY_COMPARE(empty->property("text").toString(), QStringLiteral("添加音源，开始配置混音"));
        mismatch = screenshotMismatch(workspace.matrixShot(), kBaselineFolder + QStringLiteral("/matrix-empty.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // "+" sends "send.add" {enabled true, muted false}; the cell turns active only with the push.
    void plusAddsARouteConfirmedByThePush()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(threeByThree()));
        QObject *cell = nullptr;
        QTRY_VERIFY((cell = workspace.item(QStringLiteral("routeCell_channel-game_mix-monitor"))));
        QVERIFY(!cell->property("active").toBool());
        QMetaObject::invokeMethod(cell->findChild<QObject *>(QStringLiteral("routeCellConnect")), "clicked");
        const QJsonObject request = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        const QJsonObject args = request.value(QStringLiteral("args")).toObject();
        QCOMPARE(args.value(QStringLiteral("action")).toString(), QStringLiteral("send.add"));
        QCOMPARE(args.value(QStringLiteral("item")).toObject(),
                 record({{"channelId", "channel-game"}, {"mixId", "mix-monitor"}, {"enabled", true}, {"muted", false}}));
        workspace.peer.acknowledge(request);
        QTest::qWait(50);
        QVERIFY2(!cell->property("active").toBool(), "the view waits for the engine's document");
        workspace.push(threeByThree(true));
        QTRY_VERIFY(cell->property("active").toBool());
    }

    // A new group onto a pair another group owns: the replace confirmation first, then "mix.add"
    // and "sessionBind" with replace; the dialog closes only once the binding is acknowledged.
    void newGroupOnABoundPairAsksThenBinds()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(threeByThree()));
        QTRY_VERIFY(workspace.item(QStringLiteral("addOutputGroupSlot")));
        workspace.click(QStringLiteral("addOutputGroupSlot"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("outputGroupDialog")));
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("newMixOutputDevice")), "chosen", Q_ARG(QVariant, QStringLiteral("five")));
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("newMixOutputPair")), "chosen", Q_ARG(QVariant, 2));
        QTRY_VERIFY(workspace.item(QStringLiteral("newMixPairTaken"))->property("visible").toBool());
        QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("outputGroupDialog")),
                                              kBaselineFolder + QStringLiteral("/output-group-new.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        workspace.click(QStringLiteral("saveOutputGroup"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("replaceOutputConfirmation")));
        QCOMPARE(workspace.item(QStringLiteral("replaceOutputDescription"))->property("text").toString(),
                 QStringLiteral("五声道 的 3 / 4 声道已分配给“直播”。"));
        mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("replaceOutputConfirmation")),
                                      kBaselineFolder + QStringLiteral("/replace-output.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        workspace.click(QStringLiteral("confirmReplaceOutput"));
        const QJsonObject add = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(add.value(QStringLiteral("args")).toObject().value(QStringLiteral("action")).toString(), QStringLiteral("mix.add"));
        const QString mixId = add.value(QStringLiteral("args")).toObject().value(QStringLiteral("item")).toObject().value(QStringLiteral("id")).toString();
        QVERIFY(mixId.startsWith(QStringLiteral("mix-")));
        workspace.peer.acknowledge(add);
        const QJsonObject bind = workspace.peer.nextRequest(QStringLiteral("sessionBind"));
        QCOMPARE(bind.value(QStringLiteral("args")).toObject(),
                 record({{"mixId", mixId}, {"endpointId", "five"}, {"left", 2}, {"right", 3}, {"replace", true}}));
        QVERIFY(workspace.opened(QStringLiteral("outputGroupDialog")));
        workspace.peer.acknowledge(bind);
        QTRY_VERIFY(!workspace.opened(QStringLiteral("outputGroupDialog")));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("replaceOutputConfirmation")));
    }

    // Five groups are the most: the slot goes, and a new group cannot be saved.
    void sixthGroupIsRefused()
    {
        QJsonObject session = threeByThree();
        QJsonArray mixes = session.value(QStringLiteral("mixes")).toArray();
        mixes.append(record({{"id", "mix-4"}, {"name", "组四"}}));
        mixes.append(record({{"id", "mix-5"}, {"name", "组五"}}));
        session.insert(QStringLiteral("mixes"), mixes);
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(session));
        QTRY_VERIFY(workspace.item(QStringLiteral("mixHeader_mix-5")));
        QVERIFY(!workspace.item(QStringLiteral("addOutputGroupSlot"))->property("visible").toBool());
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("routingDialogs")), "openMix", Q_ARG(QVariant, QVariant()));
        QTRY_VERIFY(workspace.opened(QStringLiteral("outputGroupDialog")));
        QVERIFY(!workspace.item(QStringLiteral("saveOutputGroup"))->property("enabled").toBool());
    }

    // Deleting a channel asks first and shows why a refused removal did not happen.
    void channelDeletionAsksAndShowsRefusals()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(threeByThree()));
        QTRY_VERIFY(workspace.item(QStringLiteral("channelCard_channel-game")));
        QObject *routing = workspace.item(QStringLiteral("routingController"));
        QVariant channel;
        QMetaObject::invokeMethod(routing, "channelById", Q_RETURN_ARG(QVariant, channel), Q_ARG(QVariant, QStringLiteral("channel-game")));
        QMetaObject::invokeMethod(routing, "askDeleteChannel", Q_ARG(QVariant, channel));
        QTRY_VERIFY(workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
        QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("deleteInputChannelConfirmation")),
                                              kBaselineFolder + QStringLiteral("/delete-channel.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        workspace.click(QStringLiteral("confirmDeleteInputChannel"));
        const QJsonObject removal = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(removal.value(QStringLiteral("args")).toObject(), record({{"action", "channel.remove"}, {"id", "channel-game"}}));
        workspace.peer.acknowledge(removal, record({{"ok", false}}));
        QTRY_COMPARE(workspace.item(QStringLiteral("deleteInputChannelConfirmationError"))->property("text").toString(),
                     QStringLiteral("删除未完成，请稍后重试"));
        QVERIFY(workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
        workspace.click(QStringLiteral("confirmDeleteInputChannel"));
        workspace.peer.acknowledge(workspace.peer.nextRequest(QStringLiteral("sessionEdit")));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
    }

    void cardOrderSurvivesARestart()
    {
        {
            MatrixWindow workspace;
            QVERIFY(workspace.window);
            QVERIFY(workspace.connect(threeByThree()));
            QTRY_COMPARE(workspace.channelOrder(), (QStringList{"channel-mic", "channel-music", "channel-game"}));
            workspace.call(QStringLiteral("routingController"), "saveCardOrder", false, QStringLiteral("channel-game"), QStringLiteral("channel-mic"));
            workspace.call(QStringLiteral("routingController"), "saveCardOrder", true, QStringLiteral("mix-capture"), QStringLiteral("mix-monitor"));
            QCOMPARE(workspace.channelOrder(), (QStringList{"channel-game", "channel-mic", "channel-music"}));
        }
        MatrixWindow restarted;
        QVERIFY(restarted.window);
        QVERIFY(restarted.connect(threeByThree()));
        QTRY_COMPARE(restarted.channelOrder(), (QStringList{"channel-game", "channel-mic", "channel-music"}));
        QCOMPARE(QSettings().value(QStringLiteral("Workspace/mixCardOrder")).toString(),
                 QStringLiteral("[\"mix-capture\",\"mix-monitor\",\"mix-live\"]"));
    }
};

QTEST_MAIN(TestRouteMatrixWindow)
#include "test_route_matrix_window.moc"
