// "sessionEdit" and "sessionCommit" through the dispatcher of a Runtime over the seam fakes, audio
// stopped: the refusals that change nothing, the full road with its revision, undo entry, scene
// save, forced push, flush and render migration, the removal road handed to the session patch, and
// the failures that come after the new document is in force.

#include "apps/engine/control/control_test_client.h"
#include "apps/engine/runtime/runtime_over_fakes.h"

#include "apps/engine/session_graph/session_graph_state.h"
#include "core/session/document/default_session_document.h"
#include "core/session/document/session_operations.h"
#include "fixtures/session_document_edits.h"
#include "platform/host/local_socket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace test_runtime_session_edits {

using namespace zolv::engine;
using fixture::editEntry;
using fixture::removeEntry;

namespace {

// Text that is not valid JSON, or whose top level is an array, gives an empty object and no error,
// so a mistyped literal reaches the dispatcher as a request with no keys. The "no action" row
// sends exactly that shape on purpose.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// mix-live's protection as the default session stores it.
const QByteArray kLiveProtection = R"({"enabled": true, "ceilingDb": -1, "releaseMs": 80, "truePeak": true, "lookaheadMs": 2})";

// The whole reply is compared with this object, so a refusal that carried any further key, such as
// a revision or a document, fails the test. Failures that come after the document is in force add
// their three extra keys to it by hand.
QJsonObject refusal(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

} // namespace

// Qt Test runs every function and every data row on this one object, so nothing here is fresh by
// itself: each test starts with defaultSession(), which makes its own Runtime. Members are
// destroyed in reverse order, so the client goes before the Runtime it is connected to, and the
// directory goes last.
class TestRuntimeSessionEdits : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    fixture::RuntimeOverFakes m_world;
    std::unique_ptr<ControlTestClient> m_client;
    // Grows with every defaultSession() call and is never set back, so the socket names run
    // session-edits-1, session-edits-2 and so on, and no Runtime has to listen on a name an
    // earlier one used.
    int m_sockets = 0;

    // Looked up through m_world at each call, so it follows the Runtime that defaultSession() made
    // last. It dereferences the pointer unchecked: call defaultSession() first in every test.
    Runtime &runtime() { return *m_world.runtime; }
    fixture::SeamFakes &fakes() { return *m_world.fakes; }

    // A Runtime whose document is the default session, with a client connected (so that every
    // forced push moves the state revision) and a live endpoint link whose flushes are counted.
    Runtime &defaultSession()
    {
        // The client of the previous session is dropped before the next Runtime is made, so it is
        // not left connected while m_world changes Runtimes.
        m_client.reset();
        Runtime &made = m_world.make(m_directory.path());
        QString error;
        // The session is installed directly, not as a "sessionEdit", and so leaves no undo entry:
        // the tests that expect canUndo() to be false right after this setup rely on it.
        if (!made.applySessionGraph(zolv::session::defaultSessionDocument(), error))
            qFatal("the default session was refused: %s", qPrintable(error));
        const QString name = QStringLiteral("session-edits-%1").arg(++m_sockets);
        QString path;
        if (!zolv::platform::host::localSocketPath(name, &path, &error) || !made.listenControlSocket(name))
            qFatal("no control socket: %s", qPrintable(error));
        m_client = std::make_unique<ControlTestClient>();
        // The client's own connect can succeed before the Runtime has taken the connection in, so
        // the wait is for the Runtime to hold its client. Without it a test could read
        // stateRevision() while there is still nobody to push to, and its count of pushes would
        // mean nothing.
        if (!m_client->connectTo(path) || !ControlTestClient::spinUntil([&] { return made.controlClient() != nullptr; }))
            qFatal("no control client");
        // Tests compare resyncs with a plain 0 or 1 and take no reading beforehand, so this setup
        // has to end with the count still at zero.
        fakes().liveEndpoint->running = true;
        return made;
    }

    // The reply is the return value, not something that arrives later over the socket, so a test
    // can read the document, the revisions and the fakes' counters on the very next line.
    QJsonObject dispatch(const QString &op, const QJsonObject &args)
    {
        return runtime().dispatchControlCommand(op, args, false);
    }

    const SessionUndoHistory &history() { return runtime().sessionGraphState().history; }

private slots:
    // Qt Test calls this once, before the first test function, so the variable is in place when
    // defaultSession() asks for its first socket path.
    void initTestCase() { qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_directory.path())); }
    // Runs after each data row too, and also when a failed QCOMPARE has returned from the test
    // early, so no row leaves its client behind.
    void cleanup() { m_client.reset(); }

    void refusalsChangeNothing_data()
    {
        QTest::addColumn<QString>("op");
        // A bare string literal streamed into a row is stored as a QString. The JSON columns are
        // declared QByteArray, so their values must be wrapped explicitly, or the row's type does
        // not match its column and the test aborts.
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<QString>("error");
        const QString noAction = QStringLiteral("矩阵操作需要 action");
        const QString badCommit = QStringLiteral("图提交需要版本 5 和完整 document");
        QTest::newRow("no action") << "sessionEdit" << QByteArray("{}") << noAction;
        // An action of the wrong type is answered like a missing one: the number 5 is not turned
        // into the text "5" and looked up.
        QTest::newRow("action a number") << "sessionEdit" << QByteArray(R"({"action": 5, "id": "x"})") << noAction;
        // The operation refuses an unknown key before the removal check could.
        QTest::newRow("source removal, extra key")
            << "sessionEdit" << QByteArray(R"({"action": "source.remove", "id": "source-music", "x": 1})")
            << QStringLiteral("未知字段：x");
        // The four commit rows each break one condition and share one message: the version must be
        // 5, it must be a number, there must be no key beside the two, and the document must be an
        // object. A new condition on commits needs its own row here.
        QTest::newRow("commit of version 4")
            << "sessionCommit" << QByteArray(R"({"schemaVersion": 4, "document": {}})") << badCommit;
        QTest::newRow("commit, version a string")
            << "sessionCommit" << QByteArray(R"({"schemaVersion": "5", "document": {}})") << badCommit;
        QTest::newRow("commit, third key")
            << "sessionCommit" << QByteArray(R"({"schemaVersion": 5, "document": {}, "x": 1})") << badCommit;
        QTest::newRow("commit, document an array")
            << "sessionCommit" << QByteArray(R"({"schemaVersion": 5, "document": []})") << badCommit;
    }

    void refusalsChangeNothing()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, arguments);
        QFETCH(QString, error);
        defaultSession();
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        // This reading can only expose an unwanted push because a client is connected. The four
        // checks below it cover the other traces an edit leaves: revision, undo entry, pending
        // scene save and flush.
        const quint64 pushes = runtime().stateRevision();
        QCOMPARE(dispatch(op, parse(arguments.constData())), refusal(error));
        QCOMPARE(runtime().sessionDocument(), before);
        QCOMPARE(runtime().sessionRevision(), revision);
        QCOMPARE(runtime().stateRevision(), pushes);
        QVERIFY(!history().canUndo());
        QVERIFY(!m_world.active(RuntimeTimer::DeferredSceneSave));
        QCOMPARE(fakes().liveEndpoint->resyncs, 0);
    }

    // Operations and settings paths of other products of the family: refused, and nothing of the
    // state changes, revisions and pushes included.
    void foreignOperationsAndPathsAreRefused_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QJsonObject>("arguments");
        // Each name is sent with empty arguments. The test asks for some refusal with a text and
        // does not pin the wording, so these rows would also pass if an operation were known but
        // refused its missing arguments.
        for (const char *op : {"streamPrepare", "streamProgress", "streamFinish", "streamFail", "load", "loadStems",
                               "songMode", "songReset", "play", "pause", "seek", "record", "recordPause", "recordResume",
                               "recoverRecording", "cancelRecovery", "routingApply", "routingReset", "calibrate",
                               "calibrateApply", "externalResume"})
            QTest::newRow(op) << QString::fromLatin1(op) << QJsonObject();
        // The row name is built in a temporary string that lives until the end of the statement;
        // newRow() copies it, so nothing dangles.
        for (const char *path : {"pitch", "speed", "bpm", "bpmOriginal", "removeVocal", "loopMode", "monitor.vocal",
                                 "live.guest", "return.master", "record.master"})
            QTest::newRow(qPrintable(QStringLiteral("set %1").arg(QLatin1String(path))))
                << QStringLiteral("set") << QJsonObject{{"path", QLatin1String(path)}, {"value", 0}};
    }

    void foreignOperationsAndPathsAreRefused()
    {
        QFETCH(QString, op);
        QFETCH(QJsonObject, arguments);
        defaultSession();
        // Comparing two full snapshots catches a change in any part of the reported state, but it
        // also requires that building a snapshot gives the same result twice when nothing happened
        // in between. A field that moves by itself, such as a clock, would break every row.
        const QJsonObject state = runtime().buildStateSnapshot();
        const quint64 pushes = runtime().stateRevision();
        const QJsonObject reply = dispatch(op, arguments);
        QCOMPARE(reply.value("ok"), QJsonValue(false));
        QVERIFY(!reply.value("error").toString().isEmpty());
        QCOMPARE(runtime().buildStateSnapshot(), state);
        QCOMPARE(runtime().stateRevision(), pushes);
        QVERIFY(!m_world.active(RuntimeTimer::DeferredSceneSave));
    }

    // The operation's own refusals come back unchanged.
    void refusedOperationsAnswerWithTheirText()
    {
        defaultSession();
        const QJsonObject request = parse(R"({"action": "channel.update", "id": "channel-none", "patch": {"gainDb": -6}})");
        // The expected text is obtained by running the same operation on a copy of the document,
        // so this test needs no change when the wording does. What it pins is that the dispatcher
        // passes the text on untouched.
        QJsonObject copy = runtime().sessionDocument();
        QJsonObject operation = request;
        // applySessionOperation() takes the action as its own parameter and refuses unknown keys,
        // so the arguments are handed over without it.
        operation.remove("action");
        QString error;
        QVERIFY(!zolv::session::applySessionOperation(copy, "channel.update", operation, error));
        QVERIFY(!error.isEmpty());
        const QJsonObject before = runtime().sessionDocument();
        QCOMPARE(dispatch("sessionEdit", request), refusal(error));
        QCOMPARE(runtime().sessionDocument(), before);
        QVERIFY(!history().canUndo());
    }

    // With audio stopped every edit is committed at once, a removal or switch by the session patch
    // (which flushes nothing); each row tells whether the outputs are flushed and whether the
    // application render moves.
    void fullRoadWithAudioStopped_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("flushed");
        QTest::addColumn<bool>("renderMoved");
        // Two adjacent flags are easy to swap: the first is the flush, the second the move of the
        // application render. The lambda also makes the QString and QByteArray conversions that
        // the columns need.
        const auto row = [](const char *name, const char *op, const char *arguments, bool flushed, bool render) {
            QTest::newRow(name) << QString::fromLatin1(op) << QByteArray(arguments) << flushed << render;
        };
        row("fader, exact keys", "sessionEdit",
            R"({"action": "channel.update", "id": "channel-mic", "patch": {"gainDb": -6}})", false, false);
        // Against the row above, the added name is what moves the render: a patch with gainDb
        // alone takes the levels road, one with a further key does not. Neither flushes, since
        // nothing is muted or switched off.
        row("fader and a name", "sessionEdit",
            R"({"action": "channel.update", "id": "channel-mic", "patch": {"gainDb": -6, "name": "Mic"}})", false, true);
        row("mute alone", "sessionEdit",
            R"({"action": "channel.update", "id": "channel-mic", "patch": {"muted": true}})", false, false);
        row("mute and a name", "sessionEdit",
            R"({"action": "channel.update", "id": "channel-mic", "patch": {"muted": true, "name": "Mic"}})", true, true);
        // The added level makes this more than a plain switch, so it is not handed to the session
        // patch and flushes. The same send switched off by "enabled" alone, further down, goes to
        // the patch and flushes nothing.
        row("send switched off with a level", "sessionEdit",
            R"({"action": "send.update", "id": "send-music-live", "patch": {"enabled": false, "gainDb": -3}})", true, true);
        row("effect switched off", "sessionEdit",
            R"({"action": "effect.update", "id": "voice-monitor", "ownerId": "send-mic-monitor", "ownerType": "send", "patch": {"enabled": false}})",
            false, false);
        row("send switched off", "sessionEdit",
            R"({"action": "send.update", "id": "send-music-live", "patch": {"enabled": false}})", false, false);
        // The output limiter's settings change no audio that is already out.
        row("limiter ceiling", "sessionEdit",
            R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": {"ceilingDb": -3}}})", false, false);
        row("source removed", "sessionEdit", R"({"action": "source.remove", "id": "source-music"})", false, false);
        // The arguments stay empty because a commit needs the complete document, which exists only
        // once the session is installed; the test builds the request itself.
        row("commit", "sessionCommit", "", true, false);
    }

    void fullRoadWithAudioStopped()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, arguments);
        QFETCH(bool, flushed);
        QFETCH(bool, renderMoved);
        defaultSession();
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        const quint64 pushes = runtime().stateRevision();
        // The expected document is worked out from a copy before the dispatch: for a commit by
        // setting mix-live to -9, for an edit by applying the operation itself. The Runtime's
        // result is then compared with it as a whole, so a side change elsewhere in the document
        // fails too.
        QJsonObject expected = before;
        QJsonObject request;
        QString error;
        if (op == QLatin1String("sessionCommit")) {
            fixture::setMixGain(expected, "mix-live", -9);
            request = QJsonObject{{"schemaVersion", 5}, {"document", expected}};
        } else {
            request = parse(arguments.constData());
            QJsonObject operation = request;
            operation.remove("action");
            QVERIFY(zolv::session::applySessionOperation(expected, request.value("action").toString(), operation, error));
        }

        const QJsonObject reply = dispatch(op, request);
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
        QCOMPARE(runtime().sessionDocument(), expected);
        // Revisions are converted because JSON numbers are doubles. With a revision of 1 before
        // the edit the reply must say 2, and it must hold these four keys and no others.
        QCOMPARE(reply, (QJsonObject{{"ok", true},
                                     {"schemaVersion", 5},
                                     {"sessionRevision", double(revision + 1)},
                                     {"document", expected}}));
        QCOMPARE(runtime().sessionRevision(), revision + 1);
        // top() returns a pointer that can be null, so it is checked before the next line
        // dereferences it. The entry must be the document as it was before the edit.
        QVERIFY(history().top(SessionUndoHistory::Direction::Undo));
        QCOMPARE(*history().top(SessionUndoHistory::Direction::Undo), before);
        QVERIFY(m_world.active(RuntimeTimer::DeferredSceneSave));
        // Exactly one push per edit: two would fail here as well as none.
        QCOMPARE(runtime().stateRevision(), pushes + 1);
        QCOMPARE(fakes().liveEndpoint->resyncs, flushed ? 1 : 0);
        QCOMPARE(fakes().externalSources->renderMigrations, renderMoved ? 1 : 0);
    }

    // An edit that leaves the document as it was keeps the revision but still answers and pushes.
    void anEqualDocumentKeepsTheRevision()
    {
        defaultSession();
        const quint64 revision = runtime().sessionRevision();
        const quint64 pushes = runtime().stateRevision();
        // The level is read from the first entry of "mixes" while the edit names mix-monitor by
        // id. The edit changes nothing only as long as that entry's level is also mix-monitor's,
        // so reordering the default mixes can break this test.
        const double gainDb = runtime().sessionDocument().value("mixes").toArray().at(0).toObject().value("gainDb").toDouble();
        const QJsonObject reply = dispatch("sessionEdit", QJsonObject{{"action", "mix.update"},
                                                                      {"id", "mix-monitor"},
                                                                      {"patch", QJsonObject{{"gainDb", gainDb}}}});
        QCOMPARE(reply.value("ok"), QJsonValue(true));
        QCOMPARE(reply.value("sessionRevision"), QJsonValue(double(revision)));
        QCOMPARE(runtime().sessionRevision(), revision);
        QCOMPARE(runtime().stateRevision(), pushes + 1);
        QVERIFY(!history().canUndo());
    }

    // Edits that can only take audio out go to the session patch: with audio running it prepares
    // the change (here, with no hosted plug-in, committed at once by the prepared change, whose reply
    // names the state revision it pushed), and nothing is flushed. Levels and limiter switches never
    // go there.
    void removalEditsGoToTheSessionPatch_data()
    {
        QTest::addColumn<QByteArray>("arguments");
        QTest::addColumn<bool>("patched");
        QTest::newRow("effect removal")
            << QByteArray(R"({"action": "effect.remove", "id": "voice-live", "ownerId": "send-mic-live", "ownerType": "send"})")
            << true;
        QTest::newRow("send switched off")
            << QByteArray(R"({"action": "send.update", "id": "send-music-live", "patch": {"enabled": false}})") << true;
        QTest::newRow("mix removal") << QByteArray(R"({"action": "mix.remove", "id": "mix-capture"})") << true;
        QTest::newRow("mute") << QByteArray(R"({"action": "channel.update", "id": "channel-music", "patch": {"muted": true}})")
                              << false;
        // The stored settings are spliced in whole and the two closing braces end the patch and
        // the request. Sending every stored value along must still count as a limiter switch, not
        // as a change of the settings.
        QTest::newRow("limiter switch")
            << QByteArray(R"({"action": "mix.update", "id": "mix-live", "patch": {"protection": )" + kLiveProtection + "}}") << false;
    }

    void removalEditsGoToTheSessionPatch()
    {
        QFETCH(QByteArray, arguments);
        QFETCH(bool, patched);
        defaultSession();
        // Set only after the session is installed. With audio stopped the same edits are committed
        // directly and the reply has no "committedRevision", so the patched rows depend on this
        // line.
        runtime().setAudioRunning(true);
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        const QJsonObject request = parse(arguments.constData());

        const QJsonObject reply = dispatch("sessionEdit", request);
        QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
        // This key is what tells the roads apart: the prepared change names the state revision it
        // pushed, the other roads do not. For the rows that are not patched the test ends here.
        QCOMPARE(reply.contains("committedRevision"), patched);
        if (!patched)
            return;
        QJsonObject expected = before;
        QJsonObject operation = request;
        operation.remove("action");
        QString error;
        QVERIFY(zolv::session::applySessionOperation(expected, request.value("action").toString(), operation, error));
        QCOMPARE(runtime().sessionDocument(), expected);
        QCOMPARE(runtime().sessionRevision(), revision + 1);
        QCOMPARE(*history().top(SessionUndoHistory::Direction::Undo), before);
        QCOMPARE(fakes().liveEndpoint->resyncs, 0);
    }

    // A step that fails once the new document is in force leaves it in force, undoable, saved and
    // pushed, and the reply carries the failure; a failed flush latches the fault, which stops audio.
    void failuresAfterTheDocumentIsInForce_data()
    {
        QTest::addColumn<bool>("flushFails");
        QTest::addColumn<QString>("error");
        QTest::newRow("panel scene refused") << false << fixture::kUnreadablePanelError;
        QTest::newRow("flush unconfirmed") << true << QStringLiteral("直播端点清空确认失败，保持紧急静音");
    }

    void failuresAfterTheDocumentIsInForce()
    {
        QFETCH(bool, flushFails);
        QFETCH(QString, error);
        defaultSession();
        if (flushFails) {
            // The fake link still receives the flush but does not confirm it. The expected warning
            // is announced before the dispatch, because Qt Test matches only messages that come
            // later; it also fails the row if the warning never comes, so the fault must really be
            // logged.
            fakes().liveEndpoint->resyncConfirms = false;
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ZolvAudioFault ")));
        } else {
            // The session in force cannot give a panel; it was installed without re-deriving one.
            QJsonObject unreadable = runtime().sessionDocument();
            fixture::makePanelUnreadable(unreadable);
            QString installError;
            QVERIFY2(runtime().applySessionGraph(unreadable, installError), qPrintable(installError));
        }
        // Read after the unreadable session is in force, so in the panel row the undo entry is
        // expected to hold that session and not the default one.
        const QJsonObject before = runtime().sessionDocument();
        const quint64 revision = runtime().sessionRevision();
        const quint64 pushes = runtime().stateRevision();

        const QJsonObject reply =
            dispatch("sessionEdit", parse(R"({"action": "channel.update", "id": "channel-music", "patch": {"muted": true, "name": "Music"}})"));
        // The failure names the document that is now in force.
        QJsonObject failure = refusal(error);
        failure.insert("schemaVersion", 5);
        failure.insert("sessionRevision", double(revision + 1));
        // Taken from the Runtime after the dispatch, so the reply comparison only shows that both
        // agree. That the edit really went in is shown by the check against the earlier document
        // further down.
        failure.insert("document", runtime().sessionDocument());
        QCOMPARE(reply, failure);
        QCOMPARE(runtime().sessionRevision(), revision + 1);
        QVERIFY(runtime().sessionDocument() != before);
        QVERIFY(history().top(SessionUndoHistory::Direction::Undo));
        QCOMPARE(*history().top(SessionUndoHistory::Direction::Undo), before);
        QVERIFY(m_world.active(RuntimeTimer::DeferredSceneSave));
        // Only "more than before" is asked, not one exactly, so this does not fix how many pushes
        // a failing edit makes.
        QVERIFY(runtime().stateRevision() > pushes);
        // The two rows differ here: an unconfirmed flush latches the fault, which stops audio once
        // and stays as the error text, while a refused panel is reported in the reply alone.
        QCOMPARE(fakes().deviceWork->audioStops, flushFails ? 1 : 0);
        QCOMPARE(runtime().errorText(), flushFails ? error : QString());
        // The same edit moves the render once when all goes well; zero shows that both failures
        // end the road before that step.
        QCOMPARE(fakes().externalSources->renderMigrations, 0);

        // The edit is undoable like any other; the document it returns to gives no panel either.
        fakes().liveEndpoint->running = false;
        // resyncConfirms is still false in the flush row, so the link is marked as not running
        // first. The undo then succeeds there; in the panel row it answers with the same panel
        // error. In both rows the earlier document is back in force.
        const QJsonObject undone = dispatch("sessionUndo", {});
        QCOMPARE(undone.value("ok"), QJsonValue(flushFails));
        if (!flushFails)
            QCOMPARE(undone.value("error").toString(), error);
        QCOMPARE(runtime().sessionDocument(), before);
    }
};

} // namespace test_runtime_session_edits

// Supplies main() with a QCoreApplication and no GUI, which is enough for the sockets and timers.
// The moc include below it is needed because the Q_OBJECT class is defined in a .cpp; without it
// the program does not link.
QTEST_GUILESS_MAIN(test_runtime_session_edits::TestRuntimeSessionEdits)
#include "test_runtime_session_edits.moc"
