// The classic matrix in the real main window over a real Backend, with the engine played by the
// test: the picture with three channels, three mixes and live meters, the empty states, a route
// added by "+" and shown once the next state push carries it, the card order kept across a restart,
// and the source picker with the input mapping dialog.

#include "apps/desktop/app/screenshot_compare.h"
#include "apps/desktop/desktop_test_homes.h"
#include "workspace_window.h"

#include <QTemporaryDir>

namespace test_route_matrix_window {

using namespace workspace_window;

namespace {

// Root of the reference pictures; a test appends a name such as "/matrix-live.png". QStringLiteral
// accepts only a literal, so the build has to define ZOLV_BASELINE_DIR as a quoted string.
const QString kBaselineFolder = QStringLiteral(ZOLV_BASELINE_DIR);
// The test's engine answers no command: on the backend's own clock one would time out after 5 s,
// and a picture taken later on a busy machine would show that error in its dialog or above the matrix.
struct MatrixWindow : WorkspaceWindow
{
    // With the clock fixed at 0 no time passes between sending a command and checking its age, so
    // a test may leave a request unanswered while it looks at the window. It is set in the
    // constructor, before a test can connect or send anything.
    MatrixWindow() { backend.setCommandClock([] { return qint64(0); }); }
};

// What the source picker offers: a used microphone, a free one, a four-channel interface whose
// channels 3 and 4 feed a source of no channel, and two running players.
QJsonObject pickerExtras()
{
    // The place of a device in "inputs" matters: the tests address the options by index, so mic-a
    // is inputDeviceOption_0, mic-b is 1 and iface is 2. Channels count from 0, which makes left 2
    // and right 3 the channels 3 and 4. Only the player has an audio session, and that is what
    // separates its status from the radio's.
    return record({
        {"devices", record({{"inputs", QJsonArray{device("mic-a", "USB 麦克风", 1), device("mic-b", "麦克风 B", 1), device("iface", "四声道接口", 4)}},
                            {"outputs", QJsonArray{device("hp-a", "耳机", 2), device("five", "五声道", 5)}}})},
        {"sourceBindings", QJsonArray{record({{"sourceId", "source-mic"}, {"endpointId", "mic-a"}, {"left", 0}, {"right", 0}}),
                                      record({{"sourceId", "source-loose"}, {"endpointId", "iface"}, {"left", 2}, {"right", 3}})}},
        {"externalSources",
         record({{"processSupported", true},
                 {"processes", QJsonArray{record({{"pid", 4100}, {"name", "player"}, {"app", "Player"}, {"identity", "/opt/player/player"},
                                                  {"running", true}, {"supported", true}, {"audioSession", true}, {"activeSession", true}}),
                                          record({{"pid", 4200}, {"name", "radio"}, {"app", "Radio"}, {"identity", "/opt/radio/radio"},
                                                  {"running", true}, {"supported", true}})}}})},
    });
}

// Adds the source that the second binding in pickerExtras() refers to. Its identity spells out the
// same endpoint and pair, "iface" with 2,3, so the two functions have to be changed together. No
// channel lists this source, which leaves a pair that is bound without being in use.
QJsonObject pickerSession()
{
    QJsonObject session = threeByThree();
    QJsonArray sources = session.value(QStringLiteral("sources")).toArray();
    sources.append(record({{"id", "source-loose"}, {"name", "接口 3/4"}, {"kind", "device"}, {"identity", "iface#channels=2,3"}, {"microphone", true}}));
    // The array taken out of the session is a copy, so the longer one has to be put back or the
    // added source would be lost.
    session.insert(QStringLiteral("sources"), sources);
    return session;
}

// Connected with the picker's inputs and players, the picker opened from "创建通道" and the running
// applications it asked for answered.
bool openPicker(MatrixWindow &workspace)
{
    // Failures are handed back as false because QVERIFY leaves only the function it stands in and
    // cannot be used in one that returns bool. The caller wraps the whole call in QVERIFY. The
    // extras are assigned before connecting, so the state is complete when the first push is
    // built.
    workspace.stateExtra = pickerExtras();
    if (!workspace.connect(pickerSession())
        || !QTest::qWaitFor([&workspace] { return workspace.item(QStringLiteral("createChannelButton")) != nullptr; }))
        return false;
    workspace.click(QStringLiteral("createChannelButton"));
    if (!QTest::qWaitFor([&workspace] { return workspace.opened(QStringLiteral("addSourceDialog")); }))
        return false;
    const QJsonObject request = workspace.peer.nextRequest(QStringLiteral("externalSources"));
    workspace.peer.acknowledge(request);
    // An empty object means that the picker did not ask for the running applications, and the
    // helper then fails although the dialog is open.
    return !request.isEmpty();
}

// Connected with three channels and three groups, the new output-group dialog opened from the slot
// after the last group.
bool openNewGroupDialog(MatrixWindow &workspace)
{
    // The slot is awaited before the click because the view builds its items only after the
    // session has arrived, and item() gives null until then. No extras are set here: the outputs
    // the group tests choose, such as "five", come with the fixture's own state.
    if (!workspace.connect(threeByThree())
        || !QTest::qWaitFor([&workspace] { return workspace.item(QStringLiteral("addOutputGroupSlot")) != nullptr; }))
        return false;
    workspace.click(QStringLiteral("addOutputGroupSlot"));
    return QTest::qWaitFor([&workspace] { return workspace.opened(QStringLiteral("outputGroupDialog")); });
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and treats initTestCase and
// cleanup specially by name. A test builds its own window, backend and peer, so the settings are
// the only thing that could carry over from one test to the next.
class TestRouteMatrixWindow : public QObject
{
    Q_OBJECT

private:
    // A member rather than a local of initTestCase, because the directory is deleted with this
    // object and has to outlast the last window that reads or writes settings.
    QTemporaryDir m_settings;

private slots:
    void initTestCase()
    {
        // Done once before the first test, since a window built earlier would read and write its
        // card order elsewhere.
        useThrowAwaySettings(m_settings.path(), QStringLiteral("RouteMatrixWindow"));
    }

    void cleanup()
    {
        // Runs after each test function, a failed one included. Removing "Workspace" also removes
        // the keys below it, such as "Workspace/mixCardOrder", so a saved order cannot change the
        // pictures of another test. It is not done per window, because the restart test needs the
        // order to outlive its first window.
        QSettings().remove(QStringLiteral("Workspace"));
    }

    // Checks the status texts first and takes the picture last, as the picture depends on a meter
    // frame that is still recent.
    void matrixWithLiveMeters()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(threeByThree()));
        // Gate for the lines below, which use the result of item() without a null check: once this
        // cell exists the matrix has been built from the session.
        QTRY_VERIFY(workspace.item(QStringLiteral("routeCell_channel-game_mix-capture")));
        // The monitor group has its one output online but no send leads to it, hence the second
        // half of the text. The live group's only output is offline, which gives 0 of 1.
        QCOMPARE(workspace.item(QStringLiteral("mixStatus_mix-monitor"))->property("text").toString(), QStringLiteral("1 / 1 输出在线 · 无音源发送"));
        QCOMPARE(workspace.item(QStringLiteral("mixStatus_mix-live"))->property("text").toString(), QStringLiteral("0 / 1 输出离线"));
        // A fresh meter frame right before the picture, so that no meter has gone stale.
        workspace.push(threeByThree());
        QTRY_VERIFY(workspace.item(QStringLiteral("mixMeter_mix-live"))->property("fresh").toBool());
        // The result is empty when the picture matches; otherwise it holds the reason, which
        // QVERIFY2 prints as the failure message.
        const QString mismatch = screenshotMismatch(workspace.matrixShot(), kBaselineFolder + QStringLiteral("/matrix-live.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Walks one window through two reasons for an empty matrix: no engine yet, then an engine
    // whose session has no channels. The label is looked up once and kept, so the same object has
    // to change its text when the session arrives.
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
        // The sends go together with the channels, because they name channels by id and would
        // otherwise point at ones that are gone. The mixes stay, so the text asks for sources and
        // not for groups.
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
        // QTRY_VERIFY evaluates its expression again on every attempt, so the assignment is
        // repeated until the cell exists. The inner parentheses mark it as an intended assignment.
        QTRY_VERIFY((cell = workspace.item(QStringLiteral("routeCell_channel-game_mix-monitor"))));
        QVERIFY(!cell->property("active").toBool());
        // The search starts at the cell, not at the window, so the button found is the one of this
        // channel and this group. Emitting "clicked" by name needs no mouse position.
        QMetaObject::invokeMethod(cell->findChild<QObject *>(QStringLiteral("routeCellConnect")), "clicked");
        const QJsonObject request = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        const QJsonObject args = request.value(QStringLiteral("args")).toObject();
        QCOMPARE(args.value(QStringLiteral("action")).toString(), QStringLiteral("send.add"));
        QCOMPARE(args.value(QStringLiteral("item")).toObject(),
                 record({{"channelId", "channel-game"}, {"mixId", "mix-monitor"}, {"enabled", true}, {"muted", false}}));
        workspace.peer.acknowledge(request);
        // A fixed wait, because the check is that nothing happens: QTRY_VERIFY would pass at once,
        // before the event loop had a chance to deliver the acknowledgement and turn the cell
        // active too early.
        QTest::qWait(50);
        QVERIFY2(!cell->property("active").toBool(), "the view waits for the engine's document");
        // The flag adds the requested route to the same document; this push, not the
        // acknowledgement, is what the cell reacts to.
        workspace.push(threeByThree(true));
        QTRY_VERIFY(cell->property("active").toBool());
    }

    // 输出到 offers "no device" first: a device chosen by mistake can be taken back, and the group is
    // then created without a binding.
    void newGroupGoesBackToNoDevice()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(openNewGroupDialog(workspace));
        QObject *device = workspace.item(QStringLiteral("newMixOutputDevice"));
        // "chosen" carries the endpoint id, while "activated" further down carries a list index.
        // The test uses both, so that going back takes the path of a real pick from the list.
        QMetaObject::invokeMethod(device, "chosen", Q_ARG(QVariant, QStringLiteral("five")));
        QTRY_COMPARE(device->property("displayText").toString(), QStringLiteral("五声道"));
        // The list's first entry, as the user picks it.
        QMetaObject::invokeMethod(device, "activated", Q_ARG(int, 0));
        QTRY_COMPARE(device->property("displayText").toString(), QStringLiteral("可稍后添加输出设备"));
        // The draft is a JavaScript object, so the property arrives as a QJSValue and has to be
        // turned into a map before its fields can be read. A missing endpointId and an empty one
        // both read as an empty string here, and both mean no device.
        const QVariantMap draft = workspace.item(QStringLiteral("routingController"))->property("mixDraft").value<QJSValue>().toVariant().toMap();
        QCOMPARE(draft.value(QStringLiteral("endpointId")).toString(), QString());
        QVERIFY(!workspace.item(QStringLiteral("newMixOutputPair"))->property("visible").toBool());
        workspace.click(QStringLiteral("saveOutputGroup"));
        const QJsonObject add = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(add.value(QStringLiteral("args")).toObject().value(QStringLiteral("action")).toString(), QStringLiteral("mix.add"));
        workspace.peer.acknowledge(add);
        // Reads on until readRequest(500) comes back empty, so a binding sent late, after the
        // acknowledged "mix.add", is still caught. Other requests may pass.
        for (QJsonObject next = workspace.peer.readRequest(500); !next.isEmpty(); next = workspace.peer.readRequest(500))
            QVERIFY2(next.value(QStringLiteral("op")).toString() != QLatin1String("sessionBind"), "a group without a device was bound");
    }

    // A new group onto a pair another group owns: the replace confirmation first, then "mix.add"
    // and "sessionBind" with replace; the dialog closes only once the binding is acknowledged.
    void newGroupOnABoundPairAsksThenBinds()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(openNewGroupDialog(workspace));
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("newMixOutputDevice")), "chosen", Q_ARG(QVariant, QStringLiteral("five")));
        // The pair is named by its first channel, counted from 0: 2 stands for left 2 and right 3,
        // shown to the user as 3 / 4 and sent in exactly that form in the "sessionBind" below.
        QMetaObject::invokeMethod(workspace.item(QStringLiteral("newMixOutputPair")), "chosen", Q_ARG(QVariant, 2));
        QTRY_VERIFY(workspace.item(QStringLiteral("newMixPairTaken"))->property("visible").toBool());
        QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("outputGroupDialog")),
                                              kBaselineFolder + QStringLiteral("/output-group-new.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        workspace.click(QStringLiteral("saveOutputGroup"));
        // Saving must stop here first. The texts and pictures are checked before the confirmation
        // is clicked, and only that click leads to the two requests.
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
        // The id is made on this side and differs between runs, so only its prefix can be
        // compared. It is kept because the binding has to name the same group.
        QVERIFY(mixId.startsWith(QStringLiteral("mix-")));
        workspace.peer.acknowledge(add);
        const QJsonObject bind = workspace.peer.nextRequest(QStringLiteral("sessionBind"));
        QCOMPARE(bind.value(QStringLiteral("args")).toObject(),
                 record({{"mixId", mixId}, {"endpointId", "five"}, {"left", 2}, {"right", 3}, {"replace", true}}));
        // Checked without retrying, as the moment counts: the binding has been sent but not
        // answered, and the dialog must still be there.
        QVERIFY(workspace.opened(QStringLiteral("outputGroupDialog")));
        workspace.peer.acknowledge(bind);
        QTRY_VERIFY(!workspace.opened(QStringLiteral("outputGroupDialog")));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("replaceOutputConfirmation")));
    }

    // Five groups are the most: the slot goes, and a new group cannot be saved.
    void sixthGroupIsRefused()
    {
        QJsonObject session = threeByThree();
        // Three groups come from the fixture and two are added, which makes five, the full number.
        QJsonArray mixes = session.value(QStringLiteral("mixes")).toArray();
        mixes.append(record({{"id", "mix-4"}, {"name", "组四"}}));
        mixes.append(record({{"id", "mix-5"}, {"name", "组五"}}));
        session.insert(QStringLiteral("mixes"), mixes);
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(workspace.connect(session));
        QTRY_VERIFY(workspace.item(QStringLiteral("mixHeader_mix-5")));
        QVERIFY(!workspace.item(QStringLiteral("addOutputGroupSlot"))->property("visible").toBool());
        // The hidden slot cannot be clicked, so the dialog is opened directly; the null QVariant
        // asks for a new group rather than an existing one. This shows that the limit holds in the
        // dialog too, not just in the slot's visibility.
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
        // Functions written in QML take and return QVariant, so both the argument and the result
        // have to be declared as such for invokeMethod to find the function. The channel found is
        // handed on to askDeleteChannel as it is.
        QMetaObject::invokeMethod(routing, "channelById", Q_RETURN_ARG(QVariant, channel), Q_ARG(QVariant, QStringLiteral("channel-game")));
        QMetaObject::invokeMethod(routing, "askDeleteChannel", Q_ARG(QVariant, channel));
        QTRY_VERIFY(workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
        QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("deleteInputChannelConfirmation")),
                                              kBaselineFolder + QStringLiteral("/delete-channel.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        workspace.click(QStringLiteral("confirmDeleteInputChannel"));
        const QJsonObject removal = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(removal.value(QStringLiteral("args")).toObject(), record({{"action", "channel.remove"}, {"id", "channel-game"}}));
        // The first answer carries ok false: the dialog has to stay open with the error. The
        // second click must then send a fresh request, and its plain acknowledgement closes the
        // dialog.
        workspace.peer.acknowledge(removal, record({{"ok", false}}));
        QTRY_COMPARE(workspace.item(QStringLiteral("deleteInputChannelConfirmationError"))->property("text").toString(),
                     QStringLiteral("删除未完成，请稍后重试"));
        QVERIFY(workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
        workspace.click(QStringLiteral("confirmDeleteInputChannel"));
        workspace.peer.acknowledge(workspace.peer.nextRequest(QStringLiteral("sessionEdit")));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("deleteInputChannelConfirmation")));
    }

    // "创建通道" opens the picker beside the button: free inputs only, the running players, and the
    // blank channels; a blank channel is added as it is, without a source.
    void sourcePickerOffersInputsApplicationsAndBlankChannels()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(openPicker(workspace));
        // A microphone already in use keeps its option and index but is hidden, so the numbers of
        // the other devices do not shift. The interface is still offered, although one of its
        // pairs is bound.
        QVERIFY2(!workspace.item(QStringLiteral("inputDeviceOption_0"))->property("visible").toBool(), "the microphone of a channel");
        QVERIFY(workspace.item(QStringLiteral("inputDeviceOption_1"))->property("visible").toBool());
        QVERIFY(workspace.item(QStringLiteral("inputDeviceOption_2"))->property("visible").toBool());
        QObject *player = nullptr;
        // The object name holds the program's identity percent-encoded, so each slash of
        // "/opt/player/player" appears as %2F.
        QTRY_VERIFY((player = workspace.item(QStringLiteral("applicationSourceOption_%2Fopt%2Fplayer%2Fplayer"))));
        QCOMPARE(player->property("status").toString(), QStringLiteral("有音频"));
        QObject *radio = workspace.item(QStringLiteral("applicationSourceOption_%2Fopt%2Fradio%2Fradio"));
        QVERIFY(radio);
        QCOMPARE(radio->property("status").toString(), QStringLiteral("空闲"));
        QVERIFY2(radio->property("y").toReal() > player->property("y").toReal(), "a program that plays comes first");
        const QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("addSourceDialog")),
                                                    kBaselineFolder + QStringLiteral("/source-picker.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        workspace.click(QStringLiteral("addBlankChannel"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("blankChannelMenu")));
        workspace.click(QStringLiteral("blankChannelChoice_game"));
        const QJsonObject add = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        // The whole object is compared, so an extra field or a source slipped into the blank
        // channel would fail the test.
        QCOMPARE(add.value(QStringLiteral("args")).toObject(),
                 record({{"action", "channel.add"}, {"item", record({{"name", "游戏"}, {"icon", "custom:gamepad"}, {"sourceIds", QJsonArray{}}})}}));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("addSourceDialog")));
    }

    // A four-channel interface opens the mapping dialog; its pair is refused while it overlaps the
    // bound one, reused when equal, and a free pair makes a new source in three confirmed steps,
    // after which both dialogs close.
    void inputMappingOfAFourChannelInterface()
    {
        MatrixWindow workspace;
        QVERIFY(workspace.window);
        QVERIFY(openPicker(workspace));
        workspace.click(QStringLiteral("inputDeviceOption_2"));
        QTRY_VERIFY(workspace.opened(QStringLiteral("inputSourceBindDialog")));
        QObject *dialog = workspace.item(QStringLiteral("inputSourceBindDialog"));
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("添加设备音源"));
        QCOMPARE(workspace.item(QStringLiteral("inputMapChannelCount"))->property("text").toString(), QStringLiteral("设备提供 4 个输入声道"));
        QCOMPARE(workspace.item(QStringLiteral("inputSourceName"))->property("text").toString(), QStringLiteral("四声道接口"));
        QObject *save = workspace.item(QStringLiteral("saveInputBinding"));
        QTRY_VERIFY(save->property("enabled").toBool());
        QString mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("inputSourceBindDialog")),
                                              kBaselineFolder + QStringLiteral("/input-mapping.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        // Channels are passed counted from 0. Against the bound pair 2,3 the three choices below
        // give one case each: 1,2 shares channel 2 and is refused, 2,3 is equal and reuses the
        // source, 0,1 shares nothing and makes a new one.
        const auto choose = [&](const char *select, int channel) {
            QMetaObject::invokeMethod(workspace.item(QString::fromLatin1(select)), "chosen", Q_ARG(QVariant, channel));
        };
        QObject *overlap = workspace.item(QStringLiteral("inputMapOverlap"));
        choose("inputMapLeft", 1);
        choose("inputMapRight", 2);
        QTRY_COMPARE(overlap->property("text").toString(), QStringLiteral("所选声道已由其他音源使用，请调整声道或打开已有设置。"));
        QVERIFY(!save->property("enabled").toBool());
        QVERIFY(workspace.item(QStringLiteral("openExistingInputBinding"))->property("visible").toBool());
        // The refusal at the end of the content, scrolled into view for the picture.
        QObject *scroll = workspace.item(QStringLiteral("inputMapScroll"));
        QObject *openExisting = workspace.item(QStringLiteral("openExistingInputBinding"));
        // The lambda runs again on each attempt, so the scroll position follows a content height
        // that may still change while the layout settles. The maximum keeps the position from
        // going negative when the content is shorter than the view: 300 in a view of 400 would
        // give -100 and becomes 0.
        QTRY_VERIFY([&] {
            const qreal end = scroll->property("contentHeight").toReal();
            scroll->setProperty("contentY", std::max(0.0, end - scroll->property("height").toReal()));
            // Placed by the layout (below the fields), and inside the content.
            return openExisting->property("y").toReal() > 0
                && openExisting->property("y").toReal() + openExisting->property("height").toReal() <= end
                && scroll->property("atYEnd").toBool();
        }());
        mismatch = screenshotMismatch(workspace.popupShot(QStringLiteral("inputSourceBindDialog")),
                                      kBaselineFolder + QStringLiteral("/input-mapping-overlap.png"));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        choose("inputMapLeft", 2);
        choose("inputMapRight", 3);
        QTRY_COMPARE(overlap->property("text").toString(), QStringLiteral("此映射已存在。将复用已有音源创建通道，并沿用它的麦克风静音设置。"));
        // An equal pair is no conflict: saving stays possible, unlike with the partial overlap
        // above.
        QVERIFY(save->property("enabled").toBool());

        choose("inputMapLeft", 0);
        choose("inputMapRight", 1);
        QTRY_VERIFY(!overlap->property("visible").toBool());
        workspace.click(QStringLiteral("saveInputBinding"));
        const QJsonObject source = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        const QJsonObject sourceArgs = source.value(QStringLiteral("args")).toObject();
        QCOMPARE(sourceArgs.value(QStringLiteral("action")).toString(), QStringLiteral("source.add"));
        const QJsonObject item = sourceArgs.value(QStringLiteral("item")).toObject();
        // The identity is built from the endpoint id and the chosen pair, the same form that
        // pickerSession() gives its loose source.
        QCOMPARE(item.value(QStringLiteral("identity")).toString(), QStringLiteral("iface#channels=0,1"));
        QCOMPARE(item.value(QStringLiteral("name")).toString(), QStringLiteral("四声道接口"));
        // Seen while "source.add" is still unanswered, so it has to come before the
        // acknowledgement.
        QTRY_COMPARE(save->property("text").toString(), QStringLiteral("连接中…"));
        workspace.peer.acknowledge(source);
        const QJsonObject channel = workspace.peer.nextRequest(QStringLiteral("sessionEdit"));
        QCOMPARE(channel.value(QStringLiteral("args")).toObject().value(QStringLiteral("action")).toString(), QStringLiteral("channel.add"));
        workspace.peer.acknowledge(channel);
        const QJsonObject bind = workspace.peer.nextRequest(QStringLiteral("sourceInputBind"));
        // The binding names the source by the id sent in "source.add", which ties the first and
        // the last step together.
        QCOMPARE(bind.value(QStringLiteral("args")).toObject(),
                 record({{"sourceId", item.value(QStringLiteral("id"))}, {"endpointId", "iface"}, {"left", 0}, {"right", 1}}));
        QVERIFY(workspace.opened(QStringLiteral("inputSourceBindDialog")));
        workspace.peer.acknowledge(bind);
        QTRY_VERIFY(!workspace.opened(QStringLiteral("inputSourceBindDialog")));
        QTRY_VERIFY(!workspace.opened(QStringLiteral("addSourceDialog")));
    }

    // The first window lives in an inner block and is destroyed with its backend before the second
    // is built, so the order can reach the second one only through the settings. Both connect with
    // the same session, whose own order would be mic, music, game.
    void cardOrderSurvivesARestart()
    {
        {
            MatrixWindow workspace;
            QVERIFY(workspace.window);
            QVERIFY(workspace.connect(threeByThree()));
            QTRY_COMPARE(workspace.channelOrder(), (QStringList{"channel-mic", "channel-music", "channel-game"}));
            // The flag selects the list, false for channels and true for groups; the first id is
            // then placed before the second. Moving game before mic turns mic, music, game into
            // game, mic, music.
            workspace.call(QStringLiteral("routingController"), "saveCardOrder", false, QStringLiteral("channel-game"), QStringLiteral("channel-mic"));
            workspace.call(QStringLiteral("routingController"), "saveCardOrder", true, QStringLiteral("mix-capture"), QStringLiteral("mix-monitor"));
            QCOMPARE(workspace.channelOrder(), (QStringList{"channel-game", "channel-mic", "channel-music"}));
        }
        MatrixWindow restarted;
        QVERIFY(restarted.window);
        QVERIFY(restarted.connect(threeByThree()));
        QTRY_COMPARE(restarted.channelOrder(), (QStringList{"channel-game", "channel-mic", "channel-music"}));
        // The order is stored as the text of a JSON array, not as a string list, and it holds all
        // three groups although only one was moved.
        QCOMPARE(QSettings().value(QStringLiteral("Workspace/mixCardOrder")).toString(),
                 QStringLiteral("[\"mix-capture\",\"mix-monitor\",\"mix-live\"]"));
    }
};

} // namespace test_route_matrix_window

// Supplies main() with an application object, which the window needs. The .moc file is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(test_route_matrix_window::TestRouteMatrixWindow)
#include "test_route_matrix_window.moc"
