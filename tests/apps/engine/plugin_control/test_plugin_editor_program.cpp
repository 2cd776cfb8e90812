// A plug-in's native editor from the ZolvEngine executable on a private X server: the editor opens only
// on a top-level window of the connected control client's process (here a window of this test), shows
// as transient for it, closes again, and the state save after it is acknowledged. A window of another
// process, "0" and "abc" are refused.

#include "fixtures/engine_program_world.h"
#include "fixtures/session_document_edits.h"
#include "fixtures/tone_measure.h"
#include "fixtures/vst3/gain_parameters.h"
#include "platform/host/desktop/x11/x11_window_facts.h"
#include "plugin_scan_requests.h"

#include "core/session/document/default_session_document.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <xcb/xcb.h>

namespace test_plugin_editor_program {

namespace gain = zolv::vst3fixture::gain;
using zolv::platform::host::X11Window;

namespace {

// The path, the effect id and the refusal text are shared by the helpers and the test. kRefused is
// compared word for word, so rewording the engine's message makes this test fail.
const QString kEnginePath = QStringLiteral(ZOLV_ENGINE_PATH);
const QString kEffect = QStringLiteral("fx-editor");
const QString kRefused = QStringLiteral("编辑器必须属于当前控制面板窗口");

// Turns a reply into the failure text of QVERIFY2, so that a failed step prints the whole object
// and not just the false condition.
QByteArray text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Takes the default session and puts one enabled plug-in on its microphone channel, under the id
// that all later requests name.
QJsonObject editorSession()
{
    QJsonObject document = zolv::session::defaultSessionDocument();
    // "state" starts empty on purpose: the end of the test takes a non-empty "state" in the
    // session as the sign that the save arrived.
    const QJsonObject plugin{{"id", kEffect},
                             {"type", "vst3"},
                             {"enabled", true},
                             {"parameters", QJsonObject{{"modulePath", QStringLiteral(ZOLV_TEST_EDITOR_BUNDLE)},
                                                        {"classId", gain::kEditorClassId},
                                                        {"name", "Editor"},
                                                        {"latencyFrames", 0},
                                                        {"tailFrames", 0},
                                                        {"values", QJsonObject{}},
                                                        {"state", ""},
                                                        {"sidechainChannelId", ""}}}};
    // insert() replaces the channel's "effects", so the plug-in is its sole effect whatever the
    // default document had there.
    fixture::editEntry(document, "channels", "channel-mic",
                       [&](QJsonObject &channel) { channel.insert("effects", QJsonArray{plugin}); });
    return document;
}

// A level that is absent reads as an empty object, so a poll made before the instance appears sees
// no "ready" status and just goes on.
QJsonObject instanceOf(const QJsonObject &state)
{
    return state.value("plugins").toObject().value("instances").toObject().value(kEffect).toObject();
}

// Searches the channels alone, where editorSession() put the effect, and takes the first match.
QJsonObject effectParameters(const QJsonObject &state)
{
    for (const QJsonValue &channel : state.value("session").toObject().value("channels").toArray())
        for (const QJsonValue &effect : channel.toObject().value("effects").toArray())
            if (effect.toObject().value("id") == QJsonValue(kEffect))
                return effect.toObject().value("parameters").toObject();
    // With no match the caller reads an empty "state" and keeps polling.
    return {};
}

// A top-level window of this process on its own X connection.
class OwnWindow
{
public:
    // Leaves m_window at 0 when the connection fails, which valid() reports. With a null display
    // name xcb_connect reads DISPLAY.
    OwnWindow()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        // The window goes on the first screen, and transients() later queries that same root.
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(m_connection, m_window);
        // A round trip: the server handles the requests of one connection in order, so once this
        // reply is here the window exists and is mapped. Without it the engine, on its own
        // connection, could look the window up too early. The reply is heap memory owned by the
        // caller.
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }
    // Closing the connection also destroys the window. An errored connection must be released this
    // way too.
    ~OwnWindow() { xcb_disconnect(m_connection); }

    bool valid() const { return m_window != 0 && !xcb_connection_has_error(m_connection); }
    X11Window window() const { return m_window; }

    // The top-level windows transient for this one.
    int transients() const
    {
        // Looks at the direct children of the root, not at windows nested deeper.
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        // A failed query gives -1, which matches neither the 0 nor the 1 the test waits for, so it
        // can't pass for "no editor".
        if (!tree)
            return -1;
        int count = 0;
        // The child list points into the reply, so the reply is freed after the loop.
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int index = 0; index < xcb_query_tree_children_length(tree); ++index) {
            X11Window owner = 0;
            if (zolv::platform::host::x11TransientFor(m_connection, children[index], owner) && owner == m_window)
                ++count;
        }
        std::free(tree);
        return count;
    }

private:
    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
};

} // namespace

class TestPluginEditorProgram : public QObject
{
    Q_OBJECT

    fixture::EngineProgramWorld m_world;

private slots:
    void initTestCase()
    {
        // QSKIP in initTestCase skips the test function as well, so no engine is started without a
        // display.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X display");
        QVERIFY(QFileInfo(kEnginePath).isExecutable());
        QVERIFY(m_world.describe({QStringLiteral("headphones")}, fixture::kToneHz, 0.5));
    }

    // One run through the life of an editor, each step resting on the one before: scan, commit,
    // wait for the instance, refused owners, open, close, save, shutdown.
    void editorOnTheControlClientsWindow()
    {
        OwnWindow own;
        QVERIFY(own.valid());
        QProcess other;
        // The helper prints its window number as a line of text. It has to stay alive until the
        // refusals below are done, since its window must exist for them.
        other.start(QStringLiteral(ZOLV_EDITOR_OWNER_WINDOW), {});
        QVERIFY(other.waitForStarted(5000));
        // waitForReadyRead() reports new data only. If the line came in during waitForStarted(),
        // it can time out, and canReadLine() covers that case.
        QVERIFY(other.waitForReadyRead(10000) || other.canReadLine());
        const QByteArray otherWindow = other.readLine().trimmed();
        // Text that is no number converts to 0, so this catches an empty or garbled line too.
        QVERIFY(otherWindow.toULongLong() != 0);

        ControlTestClient client;
        QByteArray failure;
        QVERIFY2(m_world.launch(kEnginePath, client, &failure), failure.constData());
        // Counted up by the request lambda, so that each request it sends has an id of its own.
        int id = 1;
        const auto request = [&](const QString &op, const QJsonObject &args) { return client.request(id++, op, args); };
        // A parameter refresh of the 100 ms pass may hold the control for a moment: asked again then.
        const auto requestWhenIdle = [&](const QString &op, const QJsonObject &args) {
            // The result of spinUntil is not looked at: if the control stays busy for the whole
            // wait, the last busy reply goes back to the caller to judge.
            QJsonObject reply;
            ControlTestClient::spinUntil(
                [&] {
                    reply = request(op, args);
                    return reply.value("error") != QJsonValue(QStringLiteral("插件控制操作尚未完成，请稍后重试"));
                },
                10000);
            return reply;
        };
        QTemporaryDir scanned;
        QVERIFY(fixture::linkPluginBundles({QStringLiteral(ZOLV_TEST_EDITOR_BUNDLE)}, scanned.path()));
        QVERIFY(fixture::scanPluginFolderUsable(client, id, scanned.path()));
        QJsonObject committed;
        // Repeats the commit only while the reply's code is "lifecycle_busy". Another failure ends
        // the wait at once and shows in the check of "ok" below.
        QVERIFY(ControlTestClient::spinUntil(
            [&] {
                committed = request("sessionCommit", QJsonObject{{"schemaVersion", 5}, {"document", editorSession()}});
                return committed.value("code") != QJsonValue("lifecycle_busy");
            },
            20000));
        QVERIFY2(committed.value("ok").toBool(), text(committed));
        // Being ready is not enough: the instance must also have no control operation running. An
        // absent "controlBusy" counts as not busy.
        QVERIFY2(ControlTestClient::spinUntil(
                     [&] {
                         const QJsonObject instance = instanceOf(client.newestState());
                         return instance.value("status") == QJsonValue("ready") && !instance.value("controlBusy").toBool();
                     },
                     30000),
                 text(instanceOf(client.newestState())));

        // The last entry is this test's own window number with a space after it: the window would
        // be accepted, so it is the text alone that gets it refused.
        const QByteArray refused[] = {otherWindow, "0", "abc", QByteArray::number(own.window()) + " "};
        for (const QByteArray &owner : refused) {
            const QJsonObject reply = requestWhenIdle("pluginEditor", {{"id", kEffect}, {"open", true}, {"owner", QString::fromLatin1(owner)}});
            QVERIFY2(!reply.value("ok").toBool(), owner.constData());
            QCOMPARE(reply.value("error").toString(), kRefused);
        }
        // No refused request may have left an editor window behind.
        QCOMPARE(own.transients(), 0);

        const QString owner = QString::number(own.window());
        const QJsonObject opened = requestWhenIdle("pluginEditor", {{"id", kEffect}, {"open", true}, {"owner", owner}});
        QVERIFY2(opened.value("ok").toBool(), text(opened));
        QCOMPARE(opened.value("nativeEditorState").toObject().value("open"), QJsonValue(true));
        // The reply, the window on the X server and the published state are checked separately,
        // the last two by polling because they may follow the reply.
        QVERIFY(ControlTestClient::spinUntil([&] { return own.transients() == 1; }, 10000));
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return instanceOf(client.newestState()).value("nativeEditorState").toObject().value("open") == QJsonValue(true); },
            10000));

        // Closing names the same owner as opening; afterwards the transient window has to
        // disappear as well.
        const QJsonObject closed = requestWhenIdle("pluginEditor", {{"id", kEffect}, {"open", false}, {"owner", owner}});
        QVERIFY2(closed.value("ok").toBool(), text(closed));
        QCOMPARE(closed.value("nativeEditorState").toObject().value("open"), QJsonValue(false));
        QVERIFY(ControlTestClient::spinUntil([&] { return own.transients() == 0; }, 10000));

        const QJsonObject saved = requestWhenIdle("pluginStateSave", {{"id", kEffect}});
        QVERIFY2(saved.value("ok").toBool(), text(saved));
        // The acknowledgement alone doesn't show that the state reached the session, so the
        // published document is polled until "state" is no longer empty.
        QVERIFY(ControlTestClient::spinUntil(
            [&] { return !effectParameters(client.newestState()).value("state").toString().isEmpty(); }, 10000));

        other.kill();
        other.waitForFinished(5000);
        QCOMPARE(request("shutdown", {}).value("ok"), QJsonValue(true));
        // waitForFinished() returns false for a process that has already ended, so the state is
        // asked first.
        QVERIFY(m_world.engine().state() == QProcess::NotRunning || m_world.engine().waitForFinished(20000));
        QCOMPARE(m_world.engine().exitCode(), 0);
    }
};

} // namespace test_plugin_editor_program

QTEST_GUILESS_MAIN(test_plugin_editor_program::TestPluginEditorProgram)
#include "test_plugin_editor_program.moc"
