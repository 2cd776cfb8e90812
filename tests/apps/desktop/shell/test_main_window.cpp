// The main window's frame: title and sizes, the sidebar's widths, the audio status line before and
// after the engine connects, and what closing does. The walk over every control of the window is
// test_main_window_walk.cpp.

#include "apps/desktop/shell/main_window_shell.h"
#include "apps/desktop/shortcuts/hotkeys.h"
#include "apps/desktop/backend/backend.h"
#include "apps/desktop/backend/fake_engine_peer.h"
#include "apps/desktop/desktop_test_homes.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <functional>

namespace test_main_window {

using main_window_shell::Shell;
using zolv::desktop::Backend;

namespace {

// Drives the main window through Shell and checks what a user or the engine would notice. Each
// test builds its own Shell, feeds it state through a fake engine peer where it needs one, acts
// through named items or through mouse and key events, and then reads properties, settings or the
// requests that reached the peer. Much of this travels through the event loop, so results are
// awaited with the TRY macros, and short fixed waits stand where something must not happen. The
// tests share QSettings: initTestCase sets up a throw-away store and cleanup clears the Workspace
// group, so a stored choice does not leak into the next test.
QString bindingSequence(const zolv::desktop::Hotkeys &hotkeys, const QString &action)
{
    for (const QVariant &binding : hotkeys.bindings()) {
        if (binding.toMap().value(QStringLiteral("action")) == action)
            return binding.toMap().value(QStringLiteral("sequence")).toString();
    }
    // The result is empty for an unknown action as well as for one whose key was cleared, so a
    // caller cannot tell the two apart.
    return QString();
}

// Catches the files the window asks the desktop to open.
class OpenedFiles : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
    // Routes file URLs that Qt is asked to open into the open slot, which Qt finds by the name
    // given here; no viewer starts during the test.
    OpenedFiles() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // The handler is process-wide, so it is given back with the object and later tests are not
    // affected.
    ~OpenedFiles() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The device lists of a state: the outputs given, and no inputs.
QJsonObject devicesWith(const QJsonArray &outputs, const QString &hostKind)
{
    // The lists and the host kind are separate top-level members of a state. The virtual device
    // offer depends on both, so they are built together here.
    return QJsonObject{{QStringLiteral("devices"), QJsonObject{{QStringLiteral("inputs"), QJsonArray()}, {QStringLiteral("outputs"), outputs}}},
                       {QStringLiteral("audioHost"), QJsonObject{{QStringLiteral("kind"), hostKind}}}};
}

// The virtual flag and the recording endpoint are separate arguments, so a row can set one without
// the other. The name simply repeats the id.
QJsonObject output(const QString &id, bool isVirtual, const QString &recordingEndpoint)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), id},
                       {QStringLiteral("virtual"), isVirtual},
                       {QStringLiteral("recordingEndpointNativeId"), recordingEndpoint}};
}

// A product folder whose device-control program is a shell script of the test.
bool installDeviceControl(const QString &folder, const QByteArray &body)
{
    // The backend is pointed at the folder with setProductDirectory and finds the program there by
    // this name. The body follows the interpreter line, so the exit code it ends with is the
    // outcome the backend gets.
    const QString path = folder + QStringLiteral("/ZolvDeviceControl");
    if (!writeFile(path, "#!/bin/sh\n" + body + "\n"))
        return false;
    // A newly written file is not executable; without the owner's execute right the script could
    // not be started.
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The received bytes follow the installed flag: all 2048 or none. The state text is given apart
// from it, so a failed entry can be in use without being installed. Two mirrors make index 1 a
// valid choice.
QJsonObject resource(const QString &id, const QString &state, bool installed, bool inUse)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("version"), QStringLiteral("2")},
                       {QStringLiteral("kind"), QStringLiteral("model")},
                       {QStringLiteral("license"), QStringLiteral("MIT")},
                       {QStringLiteral("bytes"), 2048},
                       {QStringLiteral("received"), installed ? 2048 : 0},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("error"), QString()},
                       {QStringLiteral("installed"), installed},
                       {QStringLiteral("inUse"), inUse},
                       {QStringLiteral("mirrorCount"), 2}};
}


} // namespace

// Qt Test treats each private slot as a test. A slot ending in _data supplies rows for the slot
// named without that ending, which then runs once per row, with cleanup after each.
class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so that a second Shell in one test can read what the first
    // one stored. The folder is deleted with the object.
    QTemporaryDir m_settings;

private slots:
    // Runs before the first Shell is built, because the window takes stored choices into account
    // as it loads.
    void initTestCase()
    {
        useThrowAwaySettings(m_settings.path(), QStringLiteral("MainWindow"));
    }

    // Without this a stored choice would change later tests. For example,
    // settingsOpenOnTheGeneralSectionAndStore leaves closeBehavior at "quit", and
    // closeMinimisesWithoutTray would then ask to quit and not minimise.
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
        // Both sizes are capped by the screen's usable area. With 1024 x 768 available the window
        // opens at 1024 x 720 and its minimum stays at 960 x 560.
        QCOMPARE(shell.window->size(), QSize(std::min(1160, available.width()), std::min(720, available.height())));
        QCOMPARE(shell.window->minimumSize(), QSize(std::min(960, available.width()), std::min(560, available.height())));
    }

    // Expanded, the sidebar has three widths that grow with the window; collapsed it is 58 for a
    // narrow and a wide window alike. The rows take one window width from each step and do not
    // test the edges between steps.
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
            // The inner block destroys this window before the next one is built, so the choice can
            // reach the second one through the settings alone.
            Shell shell;
            QVERIFY(shell.window);
            shell.window->setWidth(windowWidth);
            shell.window->setProperty("sidebarExpanded", expanded);
            QCOMPARE(qRound(shell.item("sidebar")->property("width").toReal()), sidebarWidth);
            // The toggle stores the choice for the next start.
            QMetaObject::invokeMethod(shell.item("sidebarToggle"), "clicked");
            QCOMPARE(shell.window->property("sidebarExpanded").toBool(), !expanded);
        }
        // A row that starts expanded must find this window collapsed, and the other way round,
        // because the toggle was pressed once.
        Shell next;
        QCOMPARE(next.window->property("sidebarExpanded").toBool(), !expanded);
    }

    void audioStatusFollowsTheConnection()
    {
        Shell shell;
        QVERIFY(shell.window);
        QCOMPARE(shell.status(), QStringLiteral("引擎未连接"));

        // A peer of the test's own is used because Shell::connect sends a first state at once,
        // which would leave no moment to see the window connected but without a state.
        FakeEnginePeer peer;
        QVERIFY(peer.listen(shell.backend.engineSocketName()));
        shell.backend.connectToEngine(false);
        QVERIFY(peer.accept());
        QTRY_VERIFY(shell.backend.connected());
        // Connected, with no state received yet: the line must claim neither running nor stopped
        // audio.
        QCOMPARE(shell.status(), QStringLiteral("音频状态待确认"));

        peer.pushState(1, FakeEnginePeer::stateDocument(FakeEnginePeer::stoppedSafety()));
        QTRY_VERIFY(shell.backend.stateReady());
        QCOMPARE(shell.status(), QStringLiteral("音频已停止"));

        peer.dropClient();
        // The loss of the connection is noticed in the event loop, so the status is awaited. It
        // must go back to the first text and not keep the last known audio state.
        QTRY_COMPARE(shell.status(), QStringLiteral("引擎未连接"));
    }

    // A push re-evaluates only the bindings of the members it changed: none of the window's
    // bindings reads the whole state (which converts every member, the session and the catalogs
    // included, on every push), and a changed member still reaches them.
    void pushesReachTheWindowMemberByMember()
    {
        Shell shell;
        QVERIFY(shell.window);
        // The top-level members the engine always sends that the window reads.
        const QJsonObject members{
            {QStringLiteral("running"), false},
            {QStringLiteral("micMuted"), false},
            {QStringLiteral("outputMuted"), false},
            {QStringLiteral("micRecoveryPending"), false},
            {QStringLiteral("previewSelection"), QJsonObject()},
            {QStringLiteral("sessionCapabilities"), QJsonObject{{QStringLiteral("independentPreview"), true}}},
            {QStringLiteral("devices"), QJsonObject{{QStringLiteral("inputs"), QJsonArray()}, {QStringLiteral("outputs"), QJsonArray()}}},
            {QStringLiteral("audioHost"), QJsonObject{{QStringLiteral("kind"), QStringLiteral("soundServer")}}},
            {QStringLiteral("resources"), QJsonObject()},
            {QStringLiteral("session"), QJsonObject()},
        };
        // The first state already carries these members, so the pushes below differ from it in the
        // levels and the revision alone.
        QVERIFY(shell.connect(members));
        QObject *safety = shell.item("safetyControls");
        QVERIFY(safety);
        // Counted from here, because reads made while the window loaded and took its first state
        // are not the subject.
        const quint64 readsBefore = shell.backend.wholeStateReads();
        for (int i = 1; i <= 20; ++i) {
            QJsonObject next = members;
            next.insert(QStringLiteral("levels"), QJsonObject{{QStringLiteral("mic"), i / 40.0}});
            shell.push(next);
        }
        // The last push carries 20 / 40 = 0.5. Waiting for that value makes sure the final push
        // has been taken in before the reads are compared.
        QTRY_COMPARE(shell.backend.stateValue(QStringLiteral("levels")).toMap().value(QStringLiteral("mic")).toDouble(), 0.5);
        QCOMPARE(shell.backend.wholeStateReads() - readsBefore, quint64(0));

        // The other half of the check: zero reads would also be seen if the bindings had gone
        // dead, so one changed member has to arrive at the control that shows it.
        QJsonObject muted = members;
        muted.insert(QStringLiteral("micMuted"), true);
        shell.push(muted);
        QTRY_COMPARE(safety->property("micMuted").toBool(), true);
        QCOMPARE(shell.backend.wholeStateReads() - readsBefore, quint64(0));
    }

    // The meters change on every push: each meter binding of the window reads the one value it shows
    // (converting the whole meter section once per binding made the pushes the window's main cost),
    // and the pushed value still reaches it.
    void metersReachTheWindowWithoutTheWholeMeterSection()
    {
        Shell shell;
        QVERIFY(shell.window);
        // The mix id becomes part of the fader's object name, so the id here and the name looked
        // up below have to match.
        const QJsonObject session{{QStringLiteral("mixes"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-monitor")},
                                                                                   {QStringLiteral("name"), QStringLiteral("监听")}}}}};
        const QJsonObject members{{QStringLiteral("session"), session}};
        QVERIFY(shell.connect(members));
        // The fader exists once the session's mixes have been turned into items, so it is awaited
        // before the pointer is taken.
        QTRY_VERIFY(shell.item("nodeOutputFader_mix-monitor"));
        QObject *fader = shell.item("nodeOutputFader_mix-monitor");
        // Counts whole reads of this one member; reading a single value from inside it is what the
        // bindings are expected to do.
        const quint64 readsBefore = shell.backend.wholeMemberReads(QStringLiteral("sessionMeters"));
        constexpr int kFrames = 20;
        for (int frame = 1; frame <= kFrames; ++frame) {
            QJsonObject next = members;
            const QJsonObject mixMeter{{QStringLiteral("peak"), QJsonArray{frame / 40.0, frame / 40.0}}};
            next.insert(QStringLiteral("sessionMeters"),
                        QJsonObject{{QStringLiteral("frame"), frame},
                                    {QStringLiteral("mixes"), QJsonObject{{QStringLiteral("mix-monitor"), mixMeter}}}});
            shell.push(next);
        }
        // The frame number of the last push arriving at the fader shows that the meters still work
        // while the count stays at zero.
        QTRY_COMPARE(fader->property("meterFrame").toInt(), kFrames);
        QCOMPARE(shell.backend.wholeMemberReads(QStringLiteral("sessionMeters")) - readsBefore, quint64(0));
    }

    // The facts the window reads from the state have notifiers of their own: a binding on one runs
    // again when its value changes and follows it, and stays as it is through pushes that leave the
    // value alone (the meters change on every push).
    void stateFactBindingsRunOnlyWhenTheFactChanges_data()
    {
        // A row names the facts that must change. The test checks every other fact in its list as
        // unchanged, so leaving a fact out of a row is a statement too.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("changedFacts");
        // stateRevision stands in every row, since each push raises it and a lost connection
        // changes it as well.
        QTest::newRow("meters only") << QStringLiteral("meters") << QStringList{QStringLiteral("stateRevision")};
        QTest::newRow("audio fault") << QStringLiteral("fault")
                                     << QStringList{QStringLiteral("stateRevision"), QStringLiteral("audioSafety"),
                                                    QStringLiteral("audioRecoverEnabled")};
        QTest::newRow("device catalog") << QStringLiteral("devices")
                                        << QStringList{QStringLiteral("stateRevision"), QStringLiteral("catalogRevision")};
        // audioSafety is left out here: its value has to compare equal before and after the
        // connection drops.
        QTest::newRow("connection lost") << QStringLiteral("drop")
                                         << QStringList{QStringLiteral("stateReady"), QStringLiteral("stateRevision"),
                                                        QStringLiteral("catalogRevision"), QStringLiteral("audioMutationsEnabled")};
    }

    void stateFactBindingsRunOnlyWhenTheFactChanges()
    {
        QFETCH(QString, change);
        QFETCH(QStringList, changedFacts);
        // Each name serves twice, as the property read from the backend and as the property
        // declared on the test's QML item, so it has to be spelt as the backend spells it.
        const QStringList facts{QStringLiteral("stateReady"),          QStringLiteral("stateRevision"),
                                QStringLiteral("catalogRevision"),     QStringLiteral("audioSafety"),
                                QStringLiteral("audioPending"),        QStringLiteral("audioMutationsEnabled"),
                                QStringLiteral("audioRecoverEnabled"), QStringLiteral("presetReady")};
        Shell shell;
        QVERIFY(shell.window);
        const QJsonObject members{{QStringLiteral("session"), QJsonObject{{QStringLiteral("mixes"), QJsonArray()}}}};
        QVERIFY(shell.connect(members));
        // ran() changes an entry inside counts and never assigns counts itself. No change signal
        // fires, so the counting does not cause any binding to run again.
        QByteArray qml = "Item {\n    property var counts: ({})\n"
                         "    function ran(name, value) { counts[name] = (counts[name] || 0) + 1; return value }\n"
                         "    function runs(name) { return counts[name] || 0 }\n";
        // For audioSafety this adds the line: readonly property var audioSafety:
        // ran("audioSafety", backend.audioSafety). The binding passes the value through and leaves
        // one count behind each time it runs.
        for (const QString &fact : facts)
            qml += "    readonly property var " + fact.toLatin1() + ": ran(\"" + fact.toLatin1() + "\", backend." + fact.toLatin1() + ")\n";
        QQuickItem *bound = shell.place(qml + "}\n");
        QVERIFY(bound);
        // The counts live in a JavaScript object, so they are fetched by calling the item's own
        // function. An untyped QML function takes and returns QVariant, which the argument macros
        // have to match.
        const auto runs = [bound](const QString &fact) {
            QVariant count;
            QMetaObject::invokeMethod(bound, "runs", Q_RETURN_ARG(QVariant, count), Q_ARG(QVariant, QVariant(fact)));
            return count.toInt();
        };
        const auto boundValue = [bound](const QString &fact) {
            const QVariant value = bound->property(fact.toLatin1());
            // A var property that holds a JavaScript object or list comes back as a QJSValue. It
            // is unwrapped so that it can be compared with the backend's own QVariant.
            return value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
        };
        // The baseline is taken after the first state. Each binding must already show the
        // backend's value here, or a later lack of runs would prove nothing.
        QHash<QString, int> runsBefore;
        QHash<QString, QVariant> valuesBefore;
        for (const QString &fact : facts) {
            runsBefore.insert(fact, runs(fact));
            valuesBefore.insert(fact, shell.backend.property(fact.toLatin1()));
            QCOMPARE(boundValue(fact), valuesBefore.value(fact));
        }

        // Shell::push always sends the stopped safety block, so this variant takes the block as an
        // argument. It waits for each revision before it returns, so that two pushes cannot merge
        // into one update, which the exact count of meter pushes relies on.
        const auto pushed = [&shell](const QJsonObject &safety, const QJsonObject &extra) {
            shell.peer.pushState(++shell.revision, FakeEnginePeer::stateDocument(safety, extra));
            return QTest::qWaitFor([&shell] { return shell.backend.stateRevision() == quint64(shell.revision); });
        };
        constexpr int kMeterPushes = 10;
        if (change == QLatin1String("meters")) {
            for (int frame = 1; frame <= kMeterPushes; ++frame) {
                QJsonObject next = members;
                next.insert(QStringLiteral("levels"), QJsonObject{{QStringLiteral("mic"), frame / 20.0}});
                QVERIFY(pushed(FakeEnginePeer::stoppedSafety(), next));
            }
        } else if (change == QLatin1String("fault")) {
            // Starts from the stopped block and adds a latched fault, so the difference from the
            // first state is the fault alone.
            QJsonObject safety = FakeEnginePeer::stoppedSafety();
            safety.insert(QStringLiteral("reasons"), QJsonArray{QStringLiteral("stopped"), QStringLiteral("fault")});
            safety.insert(QStringLiteral("faultLatched"), true);
            safety.insert(QStringLiteral("faultEpoch"), 1);
            QVERIFY(pushed(safety, members));
        } else if (change == QLatin1String("devices")) {
            QJsonObject next = members;
            next.insert(QStringLiteral("devices"),
                        QJsonObject{{QStringLiteral("inputs"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("in-1")}}}},
                                    {QStringLiteral("outputs"), QJsonArray()}});
            QVERIFY(pushed(FakeEnginePeer::stoppedSafety(), next));
        } else {
            // The remaining row sends no state at all: the peer closes the connection, and the
            // wait is for the backend to give up its state.
            shell.peer.dropClient();
            QTRY_VERIFY(!shell.backend.stateReady());
        }

        for (const QString &fact : facts) {
            const QVariant now = shell.backend.property(fact.toLatin1());
            // Whether a fact changed is read from the backend and not from the binding, so a stale
            // binding cannot hide a change.
            const bool changed = now != valuesBefore.value(fact);
            QVERIFY2(changed == changedFacts.contains(fact), qPrintable(fact));
            QCOMPARE(boundValue(fact), now);
            // An unchanged fact allows no run at all. The revision under meter pushes must run
            // exactly 10 times, once per push. In the other cases at least one run is required,
            // because one change may be announced more than once.
            if (!changed)
                QCOMPARE(runs(fact) - runsBefore.value(fact), 0);
            else if (fact == QLatin1String("stateRevision") && change == QLatin1String("meters"))
                QCOMPARE(runs(fact) - runsBefore.value(fact), kMeterPushes);
            else
                QVERIFY(runs(fact) > runsBefore.value(fact));
        }
    }

    // A push that leaves the session alone is not converted and compared again by the routing
    // controller; a changed session still reaches its lists.
    void routingFollowsTheSessionOnlyWhenItChanges()
    {
        Shell shell;
        QVERIFY(shell.window);
        // Builds a session with a single mix whose id stays the same, so that the name is all that
        // differs between two sessions.
        const auto mixes = [](const QString &name) {
            return QJsonObject{{QStringLiteral("mixes"), QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("mix-monitor")},
                                                                               {QStringLiteral("name"), name}}}}};
        };
        QJsonObject members{{QStringLiteral("session"), mixes(QStringLiteral("监听"))}};
        QVERIFY(shell.connect(members));
        QObject *routing = shell.item("routingController");
        QVERIFY(routing);
        // The controller's list is a JavaScript value and is converted before it is read. An empty
        // list gives an empty name, so the waits below keep polling until the mix is there.
        const auto mixName = [routing] {
            const QVariantList list = routing->property("mixes").value<QJSValue>().toVariant().toList();
            return list.isEmpty() ? QString() : list.constFirst().toMap().value(QStringLiteral("name")).toString();
        };
        QTRY_COMPARE(mixName(), QStringLiteral("监听"));

        // Taken after the name has arrived, so the read that the first session needs is not
        // counted.
        const quint64 readsBefore = shell.backend.wholeMemberReads(QStringLiteral("session"));
        constexpr int kPushes = 20;
        for (int frame = 1; frame <= kPushes; ++frame) {
            QJsonObject next = members;
            next.insert(QStringLiteral("levels"), QJsonObject{{QStringLiteral("mic"), frame / 40.0}});
            shell.push(next);
        }
        // The connection sent revision 1 and the loop 20 more, so this waits for 21. After that no
        // push is outstanding that could still cause a read.
        QTRY_COMPARE(shell.backend.stateRevision(), quint64(shell.revision));
        QCOMPARE(shell.backend.wholeMemberReads(QStringLiteral("session")) - readsBefore, quint64(0));

        // A changed session has to be read again; without this step a controller that ignores the
        // session altogether would pass.
        members.insert(QStringLiteral("session"), mixes(QStringLiteral("直播")));
        shell.push(members);
        QTRY_COMPARE(mixName(), QStringLiteral("直播"));
    }

    void settingsOpenOnTheGeneralSectionAndStore()
    {
        Shell shell;
        QVERIFY(shell.window);
        // The dialog is made when it first opens.
        QMetaObject::invokeMethod(shell.item("settingsButton"), "clicked");
        QObject *dialog = shell.item("settingsDialog");
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Leaves the dialog on another section before it is closed, so that the reopening below
        // shows the section is reset to 0 and not remembered.
        QMetaObject::invokeMethod(shell.item("settingsResourcesTab"), "clicked");
        QCOMPARE(dialog->property("section").toInt(), 2);
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "open");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("section").toInt(), 0);

        QObject *closeBehavior = shell.item("settingsCloseBehavior");
        QVERIFY(closeBehavior);
        // Emits the signal a combo box gives when the user picks an entry. Index 1 has to be
        // stored as "quit".
        QMetaObject::invokeMethod(closeBehavior, "activated", Q_ARG(int, 1));
        QTRY_COMPARE(QSettings().value(QStringLiteral("Workspace/closeBehavior")).toString(), QStringLiteral("quit"));

        // A fresh profile starts on the node view; either view can be chosen and is stored.
        QObject *startupView = shell.item("settingsStartupView");
        QVERIFY(startupView);
        QCOMPARE(startupView->property("currentText").toString(), QStringLiteral("节点"));
        QVERIFY(!shell.item("settingsStartupViewUnavailable")->property("visible").toBool());
        // The settings object behind the dialog is fetched too, so that the live value can be
        // compared with the stored one at the end.
        QObject *workspace = dialog->property("workspaceSettings").value<QObject *>();
        QVERIFY(workspace);
        // Index 0 stores "classic" and index 1 stores "nodes". The first pick moves away from the
        // default, so the second one is a real change and not a repeat.
        QMetaObject::invokeMethod(startupView, "activated", Q_ARG(int, 0));
        QTRY_COMPARE(QSettings().value(QStringLiteral("Workspace/startupWorkspaceSkin")).toString(), QStringLiteral("classic"));
        QCOMPARE(startupView->property("currentText").toString(), QStringLiteral("矩阵"));
        QMetaObject::invokeMethod(startupView, "activated", Q_ARG(int, 1));
        QTRY_COMPARE(QSettings().value(QStringLiteral("Workspace/startupWorkspaceSkin")).toString(), QStringLiteral("nodes"));
        QCOMPARE(workspace->property("startupWorkspaceSkin").toString(), QStringLiteral("nodes"));
    }

    // The first row must be used as stored, the second lies far outside the screen in both
    // directions.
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
        // Written before the window is built, as if an earlier run had left the position behind.
        QSettings().setValue(QStringLiteral("Workspace/floatingX"), storedX);
        QSettings().setValue(QStringLiteral("Workspace/floatingY"), storedY);
        Shell shell;
        QVERIFY(shell.window);
        auto *console = qobject_cast<QQuickWindow *>(shell.engine.rootObjects().constFirst()->findChild<QObject *>(QStringLiteral("miniConsole")));
        QVERIFY(console);
        QVERIFY(!console->isVisible());

        // Compact mode swaps the two windows: the console must appear and the main window must go.
        shell.window->setProperty("compactMode", true);
        QTRY_VERIFY(console->isVisible());
        QVERIFY(!shell.window->isVisible());
        QVERIFY(console->flags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(console->height(), 48);
        const QRect screen = console->screen()->geometry();
        // A position off the screen is replaced by the lower left corner, with the 48 high bar
        // ending 40 above the bottom edge. On a screen 1080 high that starts at 0, y is 1080 - 48
        // - 40 = 992.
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
        // The property has to follow as well, or the window would be visible while it still
        // counted as compact.
        QCOMPARE(shell.window->property("compactMode").toBool(), false);
    }

    // A tap on a disabled control explains why; a tap on an enabled one or beneath a modal dialog does not.
    void tapOnDisabledControlExplains()
    {
        Shell shell;
        QVERIFY(shell.window);
        // Mouse events are sent to the window itself, so it has to be on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *dialog = shell.item("operationRecoveryDialog");
        QVERIFY(dialog);
        auto *mute = qobject_cast<QQuickItem *>(shell.item("emergencyMute"));
        QVERIFY(mute);
        // No engine is connected in this test, which is why the mute control is disabled.
        QVERIFY(!mute->isEnabled());
        // Window events use scene coordinates, so the item's centre is mapped once and the same
        // point is clicked in each situation below.
        const QPoint muteCentre = mute->mapToScene(QPointF(mute->width() / 2, mute->height() / 2)).toPoint();

        auto *about = qobject_cast<QQuickItem *>(shell.item("workspaceCard"));
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, about->mapToScene(QPointF(5, 5)).toPoint());
        // Nothing is expected to happen, so there is no condition to wait for; the pause gives a
        // wrongly opened dialog time to show.
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());
        // Asked directly about the enabled control, the window still explains nothing.
        QMetaObject::invokeMethod(shell.window, "explainUnavailableAt", Q_ARG(QVariant, QVariant::fromValue<QObject *>(shell.window->contentItem())),
                                  Q_ARG(QVariant, about->mapToScene(QPointF(5, 5))), Q_ARG(QVariant, false));
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());

        // With the modal settings dialog open, the click lands on the same disabled control as
        // later on, but it belongs to the dialog and must not be explained.
        QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
        QTRY_VERIFY(settings->property("opened").toBool());
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, muteCentre);
        QTest::qWait(50);
        QVERIFY(!dialog->property("visible").toBool());
        QMetaObject::invokeMethod(settings, "close");
        QTRY_VERIFY(!settings->property("visible").toBool());

        // The same click as before, now with no dialog over the control. This shows that the
        // silence above came from the dialog and not from a point that missed.
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, muteCentre);
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(shell.item("operationRecoveryReason")->property("text").toString(), QStringLiteral("音频引擎未连接，请等待连接恢复。"));
        QCOMPARE(shell.item("operationRecoveryClose")->property("text").toString(), QStringLiteral("知道了"));
        // The reason is a lost connection, which the audio settings cannot mend, so the way there
        // is not offered.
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
        QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
        QTRY_VERIFY(settings->property("opened").toBool());
        QMetaObject::invokeMethod(shell.item("settingsShortcutsTab"), "clicked");
        for (const char *action : {"panic", "micMute", "previewToggle", "floating", "audioToggle"})
            QVERIFY2(shell.item(QByteArray("shortcutEdit_").append(action).constData()), action);
        // The section must not offer this action for editing, although other actions have a row.
        QVERIFY(!shell.item("shortcutEdit_show"));
        QCOMPARE(shell.item("shortcutEdit_micMute")->property("text").toString(), QStringLiteral("F2"));

        QMetaObject::invokeMethod(shell.item("shortcutClear_floating"), "clicked");
        // The binding is gone as soon as the button's handler returns; the text field follows
        // through its own binding and is therefore awaited.
        QCOMPARE(bindingSequence(shell.hotkeys, QStringLiteral("floating")), QString());
        QTRY_COMPARE(shell.item("shortcutEdit_floating")->property("text").toString(), QString());

        QVERIFY(!qobject_cast<QQuickItem *>(shell.item("shortcutClear_panic"))->isEnabled());

        // The fields record: a key pressed there becomes its text; a bare letter does not; the
        // recorded text is saved only by the save button.
        auto *field = qobject_cast<QQuickItem *>(shell.item("shortcutEdit_micMute"));
        auto *save = qobject_cast<QQuickItem *>(shell.item("shortcutSave_micMute"));
        // With nothing recorded yet the field equals the stored key, so there is nothing to save.
        QVERIFY(!save->isEnabled());
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keyClick(shell.window, Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
        QCOMPARE(field->property("text").toString(), QStringLiteral("Ctrl+Alt+M"));
        // A letter without a modifier is refused and must leave the combination recorded before it
        // in place.
        QTest::keyClick(shell.window, Qt::Key_T);
        QCOMPARE(field->property("text").toString(), QStringLiteral("Ctrl+Alt+M"));
        // Recording changes the field alone; the old key stays bound until the save button is
        // pressed.
        QCOMPARE(bindingSequence(shell.hotkeys, QStringLiteral("micMute")), QStringLiteral("F2"));
        QVERIFY(save->isEnabled());
        QMetaObject::invokeMethod(save, "clicked");
        QCOMPARE(bindingSequence(shell.hotkeys, QStringLiteral("micMute")), QStringLiteral("Ctrl+Alt+M"));
        // The field is looked up again and the old pointer is not reused, so the test also holds
        // when saving rebuilds the rows.
        field = qobject_cast<QQuickItem *>(shell.item("shortcutEdit_micMute"));
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        // Backspace empties the field and is not recorded as a key.
        QTest::keyClick(shell.window, Qt::Key_Backspace);
        QCOMPARE(field->property("text").toString(), QString());
    }

    // The plain button is the one situation that must not block; the other rows must.
    void effectShortcutsFollowTheGate_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("focus on a plain control") << "button";
        QTest::newRow("settings dialog open") << "dialog";
        QTest::newRow("typing in a text field") << "textField";
        QTest::newRow("inside a declared shortcut blocker") << "blocker";
        QTest::newRow("recording a shortcut") << "recording";
        QTest::newRow("entering a number") << "spinBox";
        QTest::newRow("dragging a slider") << "slider";
        QTest::newRow("combo box list open") << "comboBox";
        QTest::newRow("card reorder gesture") << "reorder";
    }

    // While the user types, drags or works in a dialog, the sound-effect keys of the window play
    // nothing; once that ends they play again, and a key held across the change still stops.
    void effectShortcutsFollowTheGate()
    {
        QFETCH(QString, situation);
        Shell shell;
        QVERIFY(shell.window);
        // One effect with id 4 is enough, since the built-in binding of the key 5 leads to it.
        shell.effectRouter.rebuildFromEffects({QVariantMap{{QStringLiteral("id"), 4}}});
        QSignalSpy played(&shell.effectRouter, &zolv::desktop::EffectShortcutRouter::activated);
        QSignalSpy stopped(&shell.effectRouter, &zolv::desktop::EffectShortcutRouter::released);
        shell.window->requestActivate();
        // The keys belong to this window, so it has to be the active one before its gate can be
        // expected to be open.
        QVERIFY(QTest::qWaitForWindowActive(shell.window));
        QVERIFY(!shell.effectShortcuts.blocked());

        // Each branch below brings its situation about and leaves behind the step that ends it, so
        // the checks after the branches are the same for all rows.
        std::function<void()> end;
        if (situation == QLatin1String("dialog")) {
            QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
            end = [settings] { QMetaObject::invokeMethod(settings, "close"); };
        } else if (situation == QLatin1String("reorder")) {
            // The property stands in for the gesture; no card is dragged.
            shell.window->setProperty("cardReorderActive", true);
            end = [&shell] { shell.window->setProperty("cardReorderActive", false); };
        } else if (situation == QLatin1String("slider")) {
            QQuickItem *slider = shell.place("Slider { x: 40; y: 40; width: 200 }");
            QVERIFY(slider);
            const QPoint centre = slider->mapToScene(QPointF(slider->width() / 2, slider->height() / 2)).toPoint();
            // The button stays pressed until end() releases it at the same point, so the drag
            // lasts through the first key press.
            QTest::mousePress(shell.window, Qt::LeftButton, {}, centre);
            QTRY_VERIFY(slider->property("pressed").toBool());
            end = [&shell, centre] { QTest::mouseRelease(shell.window, Qt::LeftButton, {}, centre); };
        } else if (situation == QLatin1String("comboBox")) {
            QQuickItem *combo = shell.place("ComboBox { model: [\"甲\", \"乙\"] }");
            QVERIFY(combo);
            combo->forceActiveFocus();
            // The list is a separate popup object of the combo box, and it is the open list that
            // counts as the situation.
            QObject *popup = combo->property("popup").value<QObject *>();
            QMetaObject::invokeMethod(popup, "open");
            end = [popup] { QMetaObject::invokeMethod(popup, "close"); };
        } else {
            const QHash<QString, QByteArray> controls{
                {QStringLiteral("button"), "Button { text: \"按钮\" }"},
                {QStringLiteral("textField"), "TextField {}"},
                {QStringLiteral("blocker"), "Item { property bool effectShortcutBlock: true; Button { objectName: \"inner\" } }"},
                {QStringLiteral("recording"), "Button { property bool recordingShortcut: true }"},
                {QStringLiteral("spinBox"), "SpinBox { editable: true }"},
            };
            QQuickItem *control = shell.place(controls.value(situation));
            QVERIFY(control);
            // In the blocker case the focus goes to a button inside the item that declares the
            // property, so the gate has to look beyond the focused item to those around it.
            QQuickItem *focusTarget = control->findChild<QQuickItem *>(QStringLiteral("inner"));
            (focusTarget ? focusTarget : control)->forceActiveFocus();
            QTRY_VERIFY(shell.window->activeFocusItem() != nullptr);
            // Deleting the control ends the situation and takes the focus away with it.
            end = [control] { delete control; };
        }
        const bool blocks = situation != QLatin1String("button");
        QTRY_COMPARE(shell.effectShortcuts.blocked(), blocks);

        // A key pressed now plays only when nothing blocks it (the key 5 plays effect 4).
        QTest::keyPress(shell.window, Qt::Key_5);
        // In the blocking rows the press plays nothing; in the plain button row it gives the first
        // of two plays.
        QCOMPARE(played.count(), blocks ? 0 : 1);
        QTest::keyRelease(shell.window, Qt::Key_5);

        // Held before the gate closes: its release still gets through.
        end();
        QTRY_VERIFY(!shell.effectShortcuts.blocked());
        // The deleted or closed control may have held the focus, so it is moved to the window's
        // content before the next key.
        shell.window->contentItem()->forceActiveFocus();
        QTest::keyPress(shell.window, Qt::Key_5);
        QCOMPARE(played.count(), blocks ? 1 : 2);
        // The gate closes while the key is still down.
        shell.window->setProperty("cardReorderActive", true);
        QTRY_VERIFY(shell.effectShortcuts.blocked());
        QTest::keyRelease(shell.window, Qt::Key_5);
        // A blocked press must report no stop either. The blocking rows therefore end at one play
        // and one stop, the plain button row at two and two.
        QCOMPARE(stopped.count(), played.count());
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
        // Sets the English text as a refusal from the engine would arrive; the line must show its
        // translation.
        shell.backend.setError(QStringLiteral("duplicate channel-to-mix send"));
        QTRY_VERIFY(notice->property("visible").toBool());
        QCOMPARE(notice->property("text").toString(), QStringLiteral("此通道已经连接到该输出组"));

        auto *item = qobject_cast<QQuickItem *>(notice);
        // The click lands near the left edge of the line, on the text itself, at half its height.
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, item->mapToScene(QPointF(4, item->height() / 2)).toPoint());
        QObject *dialog = shell.item("operationRecoveryDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // The window opens on the node view, whose refusals are explained as routing work.
        QCOMPARE(shell.window->property("operationContext").toString(), QStringLiteral("route"));
        // The dialog explains the same error in the context of routing, so its wording differs
        // from that of the line.
        QCOMPARE(shell.item("operationRecoveryReason")->property("text").toString(), QStringLiteral("路由声道被重复绑定，存在冲突"));
        QVERIFY(shell.item("operationRecoverySettings")->property("visible").toBool());
    }

    // A preset or workspace file's failure reads as the reader or validator wrote it, in the file's
    // context, in the error line and in the dialog a tap opens; an English text unknown to the
    // advice is shown as it is when a workspace file operation reported it.
    void fileErrorsShowTheirReason_data()
    {
        QTest::addColumn<QString>("error");
        // Says whether the failure is also reported through the signal of a workspace file
        // operation, or stands in the backend's error alone.
        QTest::addColumn<bool>("fromWorkspaceFile");
        QTest::addColumn<QString>("steps");
        // The three texts are the possible ways out: a damaged file, a readable file with invalid
        // content, and the general advice for a text that is not recognised.
        const QString damaged = QStringLiteral("文件已损坏、被截断或被其他程序改写；请选择另一个文件，或从原来的电脑重新导出后再导入。当前配置保持不变。");
        const QString content = QStringLiteral("文件中的混合区或设备配置不完整或无效，文件可能已损坏或来自更新版本；请选择另一个文件，或重新导出后再导入。当前配置保持不变。");
        const QString fallback = QStringLiteral("请选择另一个文件后重试；文件可能已损坏或来自更新版本。当前配置保持不变。");
        QTest::newRow("truncated workspace") << QStringLiteral("Invalid preset JSON") << true << damaged;
        QTest::newRow("extra routing key") << QStringLiteral("Invalid workspace/preset fields") << true << content;
        QTest::newRow("routing validation") << QStringLiteral("Duplicate workspace output pair") << true << content;
        // No file signal is emitted for this row, so the error text alone has to place it in the
        // file's context.
        QTest::newRow("preset import, no workspace") << QStringLiteral("Trailing or changing portable preset data") << false << damaged;
        // The text is unknown to the advice, so it is the signal that marks it as a file error and
        // brings up the general way out.
        QTest::newRow("unknown english from a workspace file") << QStringLiteral("Unknown session field: extra") << true << fallback;
    }
    void fileErrorsShowTheirReason()
    {
        QFETCH(QString, error);
        QFETCH(bool, fromWorkspaceFile);
        QFETCH(QString, steps);
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *notice = shell.item("operationRecoveryNotice");
        QVERIFY(notice);
        shell.backend.setError(error);
        if (fromWorkspaceFile)
            emit shell.backend.workspaceFileFinished(false, error);
        const QString reason = QStringLiteral("预设／工作区文件：") + error;
        QTRY_VERIFY(notice->property("visible").toBool());
        // Awaited apart from visibility, because the line may already be showing while its text
        // still changes with the signal.
        QTRY_COMPARE(notice->property("text").toString(), reason);

        auto *item = qobject_cast<QQuickItem *>(notice);
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, item->mapToScene(QPointF(4, item->height() / 2)).toPoint());
        QObject *dialog = shell.item("operationRecoveryDialog");
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(shell.window->property("operationContext").toString(), QStringLiteral("file"));
        QCOMPARE(shell.item("operationRecoveryReason")->property("text").toString(), reason);
        QCOMPARE(shell.item("operationRecoverySteps")->property("text").toString(), steps);
        // Routing's way out (the audio settings) is no way out of a file.
        QVERIFY(!shell.item("operationRecoverySettings")->property("visible").toBool());
    }

    void closeMinimisesWithoutTray()
    {
        // False means no system tray: a hidden window could not be brought back from there, so
        // closing has to minimise it.
        Shell shell(false);
        QVERIFY(shell.window);
        // The spy is set before the close, so that a request made during it would be counted.
        QSignalSpy exits(&shell.backend, &Backend::exitRequested);
        shell.window->close();
        QTRY_COMPARE(shell.window->visibility(), QWindow::Minimized);
        QCOMPARE(exits.count(), 0);
    }

    void closeHidesToTray()
    {
        Shell shell(true);
        QVERIFY(shell.window);
        // Uses the window's own close button, where the tests beside it call close() on the
        // window; both ways follow the chosen behaviour.
        QMetaObject::invokeMethod(shell.item("windowClose"), "clicked");
        QTRY_VERIFY(!shell.window->isVisible());
    }

    void closeQuitsWhenChosen()
    {
        // Stored before the window is built, so that it wins over hiding to the tray, which this
        // Shell does have.
        QSettings().setValue(QStringLiteral("Workspace/closeBehavior"), QStringLiteral("quit"));
        Shell shell(true);
        QVERIFY(shell.window);
        QSignalSpy exits(&shell.backend, &Backend::exitRequested);
        shell.window->close();
        // Without an engine the quit ends once its wait for the engine runs out.
        QTRY_COMPARE_WITH_TIMEOUT(exits.count(), 1, 20000);
        // The request to exit is a signal and nothing in this test answers it, so the window must
        // still be there.
        QVERIFY(shell.window->isVisible());
    }

    void audioSwitchNoticeTellsEachEventOnce_data()
    {
        QTest::addColumn<QJsonObject>("members");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("text");
        const auto event = [](int sequence, const QString &status, const QString &message) {
            QJsonObject record{{QStringLiteral("sequence"), sequence}, {QStringLiteral("status"), status}};
            // The member is left out altogether when there is no message, which differs from
            // sending an empty one.
            if (!message.isEmpty())
                record.insert(QStringLiteral("message"), message);
            return record;
        };
        // Routing that the engine could not settle by itself, with the reason in the nested
        // message. It has no sequence of its own, so the revision is its one number.
        const QJsonObject unresolved{{QStringLiteral("valid"), true}, {QStringLiteral("revision"), 5},
                                     {QStringLiteral("autoResolved"), QJsonObject{{QStringLiteral("resolved"), false},
                                                                                  {QStringLiteral("message"), QStringLiteral("没有可用的监听设备")}}}};
        // The output name becomes a second line below the message; with no input name there is no
        // line for the input.
        QJsonObject unavailable = event(3, QStringLiteral("unavailable"), QStringLiteral("未找到可用的耳机"));
        unavailable.insert(QStringLiteral("outputName"), QStringLiteral("USB 耳机"));
        // Carries both names, so the text has three lines: the message, the input and the monitor.
        QJsonObject switched = event(1, QStringLiteral("switched"), QStringLiteral("已切换到 USB 麦克风"));
        switched.insert(QStringLiteral("inputName"), QStringLiteral("USB 麦克风"));
        switched.insert(QStringLiteral("outputName"), QStringLiteral("耳机"));
        QTest::newRow("no usable device") << QJsonObject{{QStringLiteral("deviceAutoSwitch"), unavailable}} << true
                                          << QStringLiteral("未找到可用的耳机\n监听：USB 耳机");
        QTest::newRow("switched by itself") << QJsonObject{{QStringLiteral("deviceAutoSwitch"), switched}} << false
                                            << QStringLiteral("已切换到 USB 麦克风\n输入：USB 麦克风\n监听：耳机");
        QTest::newRow("routing left unresolved") << QJsonObject{{QStringLiteral("startupRouting"), unresolved}} << true
                                                 << QStringLiteral("没有可用的监听设备");
        // An event without a message has nothing to tell and must leave the text empty, even
        // though its status is "unavailable".
        QTest::newRow("event without message, routing resolved")
            << QJsonObject{{QStringLiteral("deviceAutoSwitch"), event(2, QStringLiteral("unavailable"), QString())}} << false << QString();
        // While the search for devices is still running, unresolved routing may yet settle, so the
        // window says nothing.
        QTest::newRow("unresolved while discovery runs")
            << QJsonObject{{QStringLiteral("startupRouting"), unresolved},
                           {QStringLiteral("deviceDiscovery"), QJsonObject{{QStringLiteral("ready"), false}}}}
            << false << QString();
    }

    // An unavailable device opens the notice once per event; a switch only clears the device error.
    void audioSwitchNoticeTellsEachEventOnce()
    {
        QFETCH(QJsonObject, members);
        QFETCH(bool, opens);
        QFETCH(QString, text);
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *controller = shell.item("audioStartController");
        QObject *notice = shell.item("audioSwitchNotice");
        QObject *dialog = shell.item("audioAutoSwitchDialog");
        // The connection sends an empty state as revision 1, so the event arrives as a change at
        // revision 2 and the repeat below as 3.
        QVERIFY(shell.connect());
        shell.push(members);
        QTRY_COMPARE(shell.backend.stateRevision(), quint64(2));
        if (opens) {
            QTRY_VERIFY(dialog->property("opened").toBool());
            QCOMPARE(shell.text("audioAutoSwitchMessage"), text);
            QCOMPARE(dialog->property("title").toString(), QStringLiteral("音频设备暂不可用"));
            QVERIFY(shell.item("audioAutoSwitchSettings")->property("visible").toBool());
            // The notice must not lock the rest of the window.
            QCOMPARE(dialog->property("modal").toBool(), false);
            shell.click("audioAutoSwitchAcknowledge");
            QTRY_VERIFY(!dialog->property("visible").toBool());
            // The same event in later pushes stays quiet.
            shell.push(members);
            QTRY_COMPARE(shell.backend.stateRevision(), quint64(3));
            // The revision shows that the push has been taken in; the extra pause covers a dialog
            // that would open a little later.
            QTest::qWait(100);
            QVERIFY(!dialog->property("visible").toBool());
            return;
        }
        QTest::qWait(100);
        QVERIFY(!dialog->property("visible").toBool());
        // The text is prepared although no dialog opens, so the quiet switch can be told apart
        // from an event that was missed.
        QCOMPARE(notice->property("audioSwitchNoticeText").toString(), text);
        if (text.isEmpty())
            return;
        // A switch clears the device error line (told once more here, the error set meanwhile).
        controller->setProperty("deviceError", QStringLiteral("设备错误"));
        // Forgets the last notice, so that the direct call below treats the same event as new.
        notice->setProperty("lastAudioSwitchNotice", QString());
        QMetaObject::invokeMethod(shell.window, "showAudioSwitchNotice");
        QCOMPARE(controller->property("deviceError").toString(), QString());
        QVERIFY(!dialog->property("visible").toBool());
    }

    // A second event of the same engine, and the same event seen only once the window shows again.
    void audioSwitchNoticeWaitsForTheWindow()
    {
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *dialog = shell.item("audioAutoSwitchDialog");
        QVERIFY(shell.connect());
        // Compact mode hides the main window, which is how the event is made to arrive while
        // nobody can see it.
        shell.window->setProperty("compactMode", true);
        QTRY_VERIFY(!shell.window->isVisible());
        const auto state = [](int sequence) {
            return QJsonObject{{QStringLiteral("deviceAutoSwitch"),
                                QJsonObject{{QStringLiteral("sequence"), sequence}, {QStringLiteral("status"), QStringLiteral("unavailable")},
                                            {QStringLiteral("message"), QStringLiteral("未找到可用的耳机")}}}};
        };
        shell.push(state(1));
        QTRY_COMPARE(shell.backend.stateRevision(), quint64(2));
        QTest::qWait(100);
        // The hidden window must keep quiet but may not count the event as told, since it has to
        // show it later.
        QVERIFY(!dialog->property("visible").toBool());
        shell.window->setProperty("compactMode", false);
        // Showing the window again is enough to bring up the waiting event; no new push is made.
        QTRY_VERIFY(dialog->property("opened").toBool());
        shell.click("audioAutoSwitchAcknowledge");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // The message and the status are the same as before; the higher sequence alone makes it a
        // new event.
        shell.push(state(2));
        QTRY_VERIFY(dialog->property("opened").toBool());
    }

    void helpTextsFollowThePlatform_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("capture");
        QTest::newRow("windows") << QStringLiteral("windows") << QStringLiteral("直播软件：麦克风选 Zolv；关闭扬声器／桌面音频采集，避免选择“系统默认”造成双声。仅把扬声器音量调成 0，可能仍在采集。");
        QTest::newRow("linux") << QStringLiteral("linux") << QStringLiteral("直播软件采集：在 Zolv 里接好麦/应用/音乐并混到输出后，直播软件的麦克风选 Zolv（或 Zolv 虚拟声卡对应的输入）。此时请关闭直播软件里的扬声器/桌面音频/系统声采集，否则会叠成双声（一路来自 Zolv 混音麦，一路又从系统扬声器回采）。");
    }

    void helpTextsFollowThePlatform()
    {
        QFETCH(QString, platform);
        QFETCH(QString, capture);
        // The platform name decides which help text is shown, so both versions can be checked on
        // one machine.
        Shell shell(false, platform);
        QVERIFY(shell.window);
        QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
        QTRY_VERIFY(settings->property("opened").toBool());
        shell.click("settingsResourcesTab");
        QCOMPARE(shell.text("helpLivestreamCapture"), capture);
        // The audio button of the general section opens the devices dialog in place of the settings.
        shell.click("settingsGeneralTab");
        shell.click("deviceSettingsButton");
        QObject *devices = shell.item("deviceSettingsDialog");
        QVERIFY(devices);
        QTRY_VERIFY(devices->property("opened").toBool());
        // The settings close of their own accord, so the two dialogs do not end up on top of each
        // other.
        QTRY_VERIFY(!settings->property("visible").toBool());
    }

    // "导出启动诊断…" in the help section: the chosen file receives the diagnostic of the connection
    // as it stands, and every outcome (saved, cancelled, unwritable) shows below the button; only a
    // saved export leaves a file.
    void startupDiagnosticIsExportedFromTheHelpSection_data()
    {
        // An empty name stands for a cancelled choice. The folder "missing" is never made, so the
        // last path cannot be opened for writing.
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("status");
        QTest::newRow("saved") << QStringLiteral("diagnostic.json") << QStringLiteral("启动诊断已保存，未自动上传。");
        QTest::newRow("cancelled") << QString() << QStringLiteral("已取消导出，未保存文件。");
        QTest::newRow("unwritable") << QStringLiteral("missing/diagnostic.json") << QStringLiteral("诊断未保存，请选择可写位置或检查文件占用。");
    }

    void startupDiagnosticIsExportedFromTheHelpSection()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, status);
        QTemporaryDir folder;
        const QString path = fileName.isEmpty() ? QString() : folder.filePath(fileName);
        Shell shell;
        QVERIFY(shell.window);
        // Takes the place of the file dialog. The path is declared before the Shell, so the
        // reference held by the chooser stays valid for as long as the backend lives.
        shell.backend.setDiagnosticFileChooser([&path] { return path; });
        QVERIFY(shell.connect());
        QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
        QTRY_VERIFY(settings->property("opened").toBool());
        shell.click("settingsResourcesTab");
        QCOMPARE(shell.text("startupDiagnosticPrivacy"), QStringLiteral("仅保存脱敏启动状态，不含音频，不会自动上传。"));
        // Before the first export there is no outcome to report, so the line has to be hidden.
        QVERIFY(!shell.item("startupDiagnosticExportStatus")->property("visible").toBool());

        QSignalSpy outcomes(&shell.backend, &Backend::diagnosticExportStatusChanged);
        shell.click("exportStartupDiagnostic");
        // Counted straight after the click without waiting, so the export has to finish inside the
        // click's handler.
        QCOMPARE(outcomes.count(), 1);
        QCOMPARE(shell.backend.diagnosticExportStatus(), status);
        QTRY_COMPARE(shell.text("startupDiagnosticExportStatus"), status);
        QVERIFY(shell.item("startupDiagnosticExportStatus")->property("visible").toBool());
        // Hidden entries are counted as well, so a temporary file left by a cancelled or failed
        // export would be noticed.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(), fileName == u"diagnostic.json" ? 1 : 0);
        if (fileName != u"diagnostic.json")
            return;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // The document is written as one compact line of JSON.
        QVERIFY(!text.contains('\n'));
        const QJsonObject document = QJsonDocument::fromJson(text).object();
        QCOMPARE(document.value(QStringLiteral("connected")), QJsonValue(true));
        QCOMPARE(document.value(QStringLiteral("stateReady")), QJsonValue(true));
        QCOMPARE(document.value(QStringLiteral("protocol")).toObject(),
                 (QJsonObject{{QStringLiteral("source"), QStringLiteral("received")}, {QStringLiteral("version"), 2}}));
        QCOMPARE(document.value(QStringLiteral("audioSafety")).toObject().value(QStringLiteral("reasons")),
                 QJsonValue(QJsonArray{QStringLiteral("stopped")}));
        const QJsonObject history = document.value(QStringLiteral("runtimeHistory")).toObject();
        QStringList transitions;
        // An entry is either a change of phase or a change of engine generation. Both are turned
        // into text so that their order can be compared as one list.
        for (const QJsonValue &entry : history.value(QStringLiteral("transitions")).toArray()) {
            const QJsonObject transition = entry.toObject();
            transitions.append(transition.contains(QStringLiteral("phase"))
                                   ? transition.value(QStringLiteral("phase")).toString()
                                   : QStringLiteral("generation ") + transition.value(QStringLiteral("generation")).toString());
        }
        // The test's state does not say whether audio runs.
        QCOMPARE(transitions, (QStringList{QStringLiteral("disconnected"), QStringLiteral("awaiting-state"), QStringLiteral("unknown"),
                                           QStringLiteral("generation 0")}));
        // The connection pushed a single state, so exactly one sample has been seen.
        QCOMPARE(history.value(QStringLiteral("observedSamples")), QJsonValue(1));
        // The peer's instance name must not appear in a file that is announced as free of private
        // details.
        QVERIFY(!text.contains(FakeEnginePeer::kInstance.toUtf8()));
    }

    // The help section's resources: what each entry offers, one request at a time, and a refusal
    // shown as its storage advice.
    void resourcesOfferWhatTheirStateAllows()
    {
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        // One entry for each situation: voice is not installed, reverb is installed and idle, and
        // denoise has failed while it is in use.
        const QJsonObject resources{{QStringLiteral("root"), QStringLiteral("/data/resources")},
                                    {QStringLiteral("busy"), false},
                                    {QStringLiteral("error"), QString()},
                                    {QStringLiteral("resources"), QJsonArray{resource(QStringLiteral("voice"), QStringLiteral("missing"), false, false),
                                                                             resource(QStringLiteral("reverb"), QStringLiteral("installed"), true, false),
                                                                             resource(QStringLiteral("denoise"), QStringLiteral("failed"), false, true)}}};
        QVERIFY(shell.connect(QJsonObject{{QStringLiteral("resources"), resources}}));
        QObject *settings = shell.openedDialog("openSettingsDialog", "settingsDialog");
        QTRY_VERIFY(settings->property("opened").toBool());
        shell.click("settingsResourcesTab");
        // The rows are made from the pushed list, so the first one is awaited before any text is
        // read.
        QTRY_VERIFY(shell.item("resourceInstall_voice"));
        QCOMPARE(shell.text("resourceRoot"), QStringLiteral("资源目录：/data/resources"));
        QCOMPARE(shell.text("resourceTitle_voice"), QStringLiteral("voice · 2"));
        QCOMPARE(shell.text("resourceState_voice"), QStringLiteral("未安装"));
        QCOMPARE(shell.text("resourceState_reverb"), QStringLiteral("已安装"));
        // Compares the end of the line alone, from the unit onwards, and leaves the figures before
        // it open.
        QVERIFY(shell.text("resourceProgress_denoise").endsWith(QStringLiteral(" 字节 · MIT · 使用中，暂不可修改")));
        QVERIFY(shell.enabled("resourceInstall_voice"));
        QVERIFY(!shell.enabled("resourceRemove_voice"));
        QVERIFY(!shell.enabled("resourceInstall_reverb"));
        QVERIFY(shell.enabled("resourceRemove_reverb"));
        // A failed entry offers a retry by its label, but the button stays disabled because the
        // resource is in use.
        QCOMPARE(shell.text("resourceInstall_denoise"), QStringLiteral("重试"));
        QVERIFY(!shell.enabled("resourceInstall_denoise"));
        QVERIFY(!shell.enabled("resourceImport_voice"));
        // The blanks around the path are deliberate: the request further down must carry it
        // trimmed.
        shell.item("resourceImportPath_voice")->setProperty("text", QStringLiteral("  /home/user/voice.zip "));
        QVERIFY(shell.enabled("resourceImport_voice"));

        // The mirror is sent as the zero-based index of the choice, so picking the second one
        // gives 1 in the request.
        shell.item("resourceMirror_voice")->setProperty("currentIndex", 1);
        shell.click("resourceInstall_voice");
        const QJsonObject install = shell.nextRequest(QStringLiteral("resourceInstall"));
        QCOMPARE(install.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("voice")}, {QStringLiteral("mirror"), 1}}));
        // While an answer is outstanding the buttons of other entries are disabled too, so a
        // second request cannot overtake the first.
        QTRY_VERIFY(!shell.enabled("resourceImport_voice"));
        QVERIFY(!shell.enabled("resourceRemove_reverb"));
        // Refuses the request with the engine's English text; the window has to turn it into the
        // reason and the advice awaited next.
        shell.peer.acknowledge(install, QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("disk full")}});
        QTRY_COMPARE(shell.text("resourceOperationError"),
                     QStringLiteral("目标磁盘空间不足，写入未完成\n恢复：在目标磁盘释放足够空间或改存到空间充足的可写目录后重试；保留上次成功文件。"));
        // The refusal ends the request, and the path typed before is still there, so the import is
        // available again.
        QVERIFY(shell.enabled("resourceImport_voice"));
        shell.click("resourceImport_voice");
        const QJsonObject import = shell.nextRequest(QStringLiteral("resourceImport"));
        QCOMPARE(import.value(QStringLiteral("args")).toObject(),
                 (QJsonObject{{QStringLiteral("id"), QStringLiteral("voice")}, {QStringLiteral("path"), QStringLiteral("/home/user/voice.zip")}}));
        // Sending clears the last notice.
        QTRY_COMPARE(shell.text("resourceOperationError"), QString());
    }

    void tapOnDisabledControlInsideADialogExplains_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("dialog");
        // The tab to open before the control can be reached; empty when the dialog has no such
        // step.
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("reason");
        QTest::newRow("devices dialog, engine away") << "openDevicesDialog" << "deviceSettingsDialog" << "" << "audioToggleButton" << false
                                                     << QStringLiteral("音频引擎未连接，请等待连接恢复。");
        // This row connects first, so that the missing engine is not the reason and the rule about
        // the emergency key is what gets explained.
        QTest::newRow("settings, inside a scroll area") << "openSettingsDialog" << "settingsDialog" << "settingsShortcutsTab"
                                                        << "shortcutClear_panic" << true
                                                        << QStringLiteral("紧急静音快捷键必须保留；可以重新设置，不能清空。");
    }

    // Dialogs explain their own disabled controls, also inside a scroll area of theirs.
    void tapOnDisabledControlInsideADialogExplains()
    {
        QFETCH(QString, opener);
        QFETCH(QString, dialog);
        QFETCH(QString, section);
        QFETCH(QString, control);
        QFETCH(bool, connected);
        QFETCH(QString, reason);
        Shell shell;
        QVERIFY(shell.window);
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        if (connected)
            QVERIFY(shell.connect());
        QObject *opened = shell.openedDialog(opener.toLatin1().constData(), dialog.toLatin1().constData());
        QVERIFY(opened);
        QTRY_VERIFY(opened->property("opened").toBool());
        if (!section.isEmpty())
            shell.click(section.toLatin1().constData());
        auto *target = qobject_cast<QQuickItem *>(shell.item(control.toLatin1().constData()));
        QVERIFY(target);
        // The click goes to the control's place on the screen, so the chosen section has to be
        // showing before that place is worked out.
        QTRY_VERIFY(target->isVisible());
        QVERIFY(!target->isEnabled());
        QObject *recovery = shell.item("operationRecoveryDialog");
        // The point is taken after layout and mapped to the scene, which accounts for the dialog's
        // position and for the scrolling area around the control.
        QTest::mouseClick(shell.window, Qt::LeftButton, {}, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
        QTRY_VERIFY(recovery->property("opened").toBool());
        QCOMPARE(shell.text("operationRecoveryReason"), reason);
        QCOMPARE(shell.text("operationRecoveryClose"), QStringLiteral("知道了"));
    }

    // 关于 opens the about page; from there the privacy policy (back at its top on every opening)
    // and the support page, whose codes are drawn by the time it shows.
    void aboutPagesOpenFromTheSidebar()
    {
        Shell shell;
        QVERIFY(shell.window);
        // Large enough for the about page to have its full size of 520 x 420, which is checked
        // below.
        shell.window->resize(1280, 800);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        QObject *about = shell.item("aboutDialog");
        shell.click("aboutButton");
        QTRY_VERIFY(about->property("opened").toBool());
        QCOMPARE(about->property("width").toReal(), 520.0);
        QCOMPARE(about->property("height").toReal(), 420.0);
        QCOMPARE(shell.text("aboutProductName"), QStringLiteral("Zolv  1.0.12"));
        // The Linux window offers no update button but does show the notices.
        QVERIFY(!qobject_cast<QQuickItem *>(shell.item("aboutUpdate"))->isVisible());
        QVERIFY(qobject_cast<QQuickItem *>(shell.item("aboutNotices"))->isVisible());

        QObject *privacy = shell.item("privacyPolicyDialog");
        shell.click("aboutPrivacy");
        QTRY_VERIFY(privacy->property("opened").toBool());
        const QString policy = shell.text("privacyPolicyText");
        QVERIFY(policy.startsWith(QStringLiteral("Zolv Linux 版隐私政策\n更新日期：2026年11月8日\n适用范围：Zolv Linux 桌面应用。\n\n一、我们是谁\n")));
        QVERIFY(policy.contains(QStringLiteral("\n\n三、Linux 设备、应用与权限\n")));
        QVERIFY(policy.contains(QStringLiteral("\n\n十、未成年人及政策变更\n")));
        QVERIFY(!policy.contains(QStringLiteral("VB-CABLE")));
        // Guards against an e-mail address in the text.
        QVERIFY(!policy.contains(u'@'));
        auto *scroll = qobject_cast<QQuickItem *>(shell.item("privacyPolicyScroll"));
        // The scrolling part of a scroll view is its content item; its position is what has to be
        // reset on each opening.
        QQuickItem *flickable = scroll->property("contentItem").value<QQuickItem *>();
        QVERIFY(flickable);
        // Scrolling means something only when the text is taller than the view, and the text's
        // height is known once it has been laid out.
        QTRY_VERIFY(flickable->property("contentHeight").toReal() > flickable->height());
        // Scrolls to the very end: with a text 3000 high in a view 400 high, contentY becomes
        // 2600.
        flickable->setProperty("contentY", flickable->property("contentHeight").toReal() - flickable->height());
        QVERIFY(flickable->property("contentY").toReal() > 0);
        QMetaObject::invokeMethod(privacy, "close");
        QTRY_VERIFY(!privacy->property("visible").toBool());
        QMetaObject::invokeMethod(privacy, "open");
        QTRY_VERIFY(privacy->property("opened").toBool());
        QCOMPARE(flickable->property("contentY").toReal(), 0.0);
        QMetaObject::invokeMethod(privacy, "close");
        QTRY_VERIFY(!privacy->property("visible").toBool());

        QObject *support = shell.item("authorSupportDialog");
        shell.click("aboutAuthorSupport");
        // Checked at once and without waiting, like the images below, so nothing may be loaded
        // only after the dialog shows.
        QVERIFY(support->property("visible").toBool());
        for (const char *card : {"authorSupportCardA", "authorSupportCardB"}) {
            QList<QQuickItem *> images = qobject_cast<QQuickItem *>(shell.item(card))->findChildren<QQuickItem *>();
            // Keeps the image items alone; the card also contains other items that would spoil the
            // count.
            images.removeIf([](QQuickItem *item) { return !item->inherits("QQuickImage"); });
            QCOMPARE(images.size(), 1);
            // Ready, at 640 x 640, the moment the dialog is asked to show.
            QCOMPARE(images.first()->property("status").toInt(), 1);
            QCOMPARE(images.first()->property("sourceSize").toSize(), QSize(640, 640));
        }
        QTRY_VERIFY(support->property("opened").toBool());
        QCOMPARE(shell.text("authorSupportClose"), QStringLiteral("关闭"));
        shell.click("authorSupportClose");
        QTRY_VERIFY(!support->property("visible").toBool());
    }

    // Under "windows" the policy is the Windows text.
    void privacyPolicyFollowsThePlatform()
    {
        Shell shell(false, QStringLiteral("windows"));
        QVERIFY(shell.window);
        QObject *privacy = shell.item("privacyPolicyDialog");
        QMetaObject::invokeMethod(privacy, "open");
        // The dialog is opened directly, since the way through the about page is tested elsewhere.
        QTRY_VERIFY(privacy->property("opened").toBool());
        const QString policy = shell.text("privacyPolicyText");
        QVERIFY(policy.startsWith(QStringLiteral("Zolv Windows 版隐私政策\n更新日期：2026年11月8日\n适用范围：Zolv Windows 桌面应用。\n")));
        QVERIFY(policy.contains(QStringLiteral("\n\n三、Windows 设备、应用与权限\n")));
    }

    // Off Windows the licence dialog shows the notices and opens the complete document in the
    // desktop's viewer; under "windows" it pages through the document, and a page that cannot be
    // read keeps the page shown under the error.
    void licenceDialogFollowsThePlatform_data()
    {
        QTest::addColumn<QString>("platform");
        // The Linux row passes an empty platform name, so it also covers the behaviour when no
        // platform is set.
        QTest::newRow("linux") << QString();
        QTest::newRow("windows") << QStringLiteral("windows");
    }

    void licenceDialogFollowsThePlatform()
    {
        QFETCH(QString, platform);
        QTemporaryDir product;
        QVERIFY(writeFile(product.filePath(QStringLiteral("THIRD-PARTY-NOTICES.md")), "# Notices\nlibrary A\n"));
        const QString document = product.filePath(QStringLiteral("docs/third-party-licenses.txt"));
        // 65537 bytes, one more than a page holds: page 1 is 65536 times 'a' and page 2 is the
        // single 'b'.
        QVERIFY(writeFile(document, QByteArray(65536, 'a') + 'b'));
        OpenedFiles desktop;
        Shell shell(false, platform);
        QVERIFY(shell.window);
        // The folder is set after the window has loaded, so the dialog has to read its texts when
        // it opens.
        shell.backend.setProductDirectory(product.path());
        QObject *dialog = shell.item("thirdPartyNoticesDialog");
        QMetaObject::invokeMethod(shell.window, "showThirdPartyNotices");
        QTRY_VERIFY(dialog->property("opened").toBool());
        const auto shown = [&](const char *name) { return qobject_cast<QQuickItem *>(shell.item(name))->isVisible(); };
        if (platform.isEmpty()) {
            QCOMPARE(shell.text("thirdPartyNoticesText"), QStringLiteral("# Notices\nlibrary A\n"));
            QVERIFY(!shown("thirdPartyVendorLinks"));
            QVERIFY(!shown("thirdPartyLicensePrevious"));
            QVERIFY(!shown("thirdPartyLicenseError"));
            QVERIFY(shown("fullThirdPartyLicenseText"));
            shell.click("fullThirdPartyLicenseText");
            // Exactly one URL, and it has to be the complete document and not the shorter notices.
            QCOMPARE(desktop.urls, QList<QUrl>{QUrl::fromLocalFile(document)});
            return;
        }
        QVERIFY(shown("thirdPartyVendorLinks"));
        QVERIFY(!shown("fullThirdPartyLicenseText"));
        QCOMPARE(shell.text("thirdPartyNoticesText"), QString(65536, u'a'));
        QCOMPARE(shell.text("thirdPartyLicensePageLabel"), QStringLiteral("Page 1 of 2"));
        // On the first page there is nothing before it, on the last one nothing after it, so one
        // button is disabled at each end.
        QVERIFY(!shell.enabled("thirdPartyLicensePrevious"));
        QVERIFY(shell.enabled("thirdPartyLicenseNext"));
        shell.click("thirdPartyLicenseNext");
        QCOMPARE(shell.text("thirdPartyNoticesText"), QStringLiteral("b"));
        QCOMPARE(shell.text("thirdPartyLicensePageLabel"), QStringLiteral("Page 2 of 2"));
        QVERIFY(!shell.enabled("thirdPartyLicenseNext"));
        // Removing the file shows that a page is read from disk each time it is turned to; a copy
        // kept in memory would let the next click succeed.
        QVERIFY(QFile::remove(document));
        shell.click("thirdPartyLicensePrevious");
        QTRY_VERIFY(shown("thirdPartyLicenseError"));
        QCOMPARE(shell.text("thirdPartyLicenseError"),
                 QStringLiteral("The complete third-party license document is missing or invalid. Please use the complete installer."));
        QCOMPARE(shell.text("thirdPartyNoticesText"), QStringLiteral("b"));
        // The label stays with the text that is still shown, so a failed step does not leave it
        // naming page 1 over the text of page 2.
        QCOMPARE(shell.text("thirdPartyLicensePageLabel"), QStringLiteral("Page 2 of 2"));
        // Under "windows" the document is read inside the dialog, so the desktop must not have
        // been asked to open anything.
        QVERIFY(desktop.urls.isEmpty());
    }

    // The offer to make the virtual devices: only on a sound server, only without Zolv's own virtual
    // endpoint slots (a null sink of the server, recorded from its monitor, is not one of them), only
    // with the device-control program beside the window, and on Linux only.
    void virtualDeviceOfferOpensOncePerRun_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("hostKind");
        QTest::addColumn<QJsonArray>("outputs");
        QTest::addColumn<bool>("program");
        QTest::addColumn<bool>("opens");
        const QJsonObject speakers = output(QStringLiteral("speakers"), false, QString());
        // Recognised as one of Zolv's own by its id, as it has no recording endpoint.
        const QJsonObject zolvLive = output(QStringLiteral("zolv-endpoint:live"), true, QString());
        // Virtual and with a recording endpoint, yet not one of Zolv's own, so the two properties
        // together must not be taken as proof that the devices exist.
        const QJsonObject nullSink = output(QString::fromLatin1(QByteArray("pulse:sink:stream").toBase64()), true,
                                            QStringLiteral("pulse:source:stream.monitor"));
        QTest::newRow("sound server without devices") << QString() << "soundServer" << QJsonArray{speakers} << true << true;
        QTest::newRow("simulated machine") << QString() << "simulated" << QJsonArray{speakers} << true << false;
        QTest::newRow("devices there") << QString() << "soundServer" << QJsonArray{speakers, zolvLive} << true << false;
        QTest::newRow("only a null sink of the server") << QString() << "soundServer" << QJsonArray{speakers, nullSink} << true
                                                        << true;
        // This row and the next set one of the two properties each, and neither may hold back the
        // offer.
        QTest::newRow("virtual without recording endpoint") << QString() << "soundServer"
                                                            << QJsonArray{output(QStringLiteral("v"), true, QString())} << true << true;
        QTest::newRow("recording endpoint but not virtual") << QString() << "soundServer"
                                                            << QJsonArray{output(QStringLiteral("v"), false, QStringLiteral("m"))} << true << true;
        QTest::newRow("no device-control program") << QString() << "soundServer" << QJsonArray{speakers} << false << false;
        // The same machine as in the first row under another platform name, so the platform alone
        // withholds the offer.
        QTest::newRow("website edition on windows") << QStringLiteral("windows") << "soundServer" << QJsonArray{speakers} << true << false;
    }

    void virtualDeviceOfferOpensOncePerRun()
    {
        QFETCH(QString, platform);
        QFETCH(QString, hostKind);
        QFETCH(QJsonArray, outputs);
        QFETCH(bool, program);
        QFETCH(bool, opens);
        QTemporaryDir product;
        // The offer looks for the program's presence; this test never starts it.
        if (program)
            QVERIFY(installDeviceControl(product.path(), "exit 0"));
        Shell shell(false, platform);
        QVERIFY(shell.window);
        // Set before the connection, because the first state is what the offer is judged on.
        shell.backend.setProductDirectory(product.path());
        QObject *dialog = shell.item("storeVbCableOnboarding");
        QVERIFY(shell.connect(devicesWith(outputs, hostKind)));
        if (!opens) {
            // The dialog must stay away, so the test allows it 300 milliseconds in which it could
            // wrongly appear.
            QTest::qWait(300);
            QVERIFY(!dialog->property("visible").toBool());
            return;
        }
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(dialog->property("title").toString(), QStringLiteral("需要创建 Zolv 虚拟声卡"));
        QCOMPARE(shell.text("storeVbCableDownloadButton"), QStringLiteral("创建 Zolv 虚拟声卡"));
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
        // Later states of the same run do not bring it back.
        shell.push(devicesWith(outputs, hostKind));
        // An empty list would justify the offer as well, but it has been made once in this run
        // already.
        shell.push(devicesWith(QJsonArray(), hostKind));
        QTest::qWait(300);
        QVERIFY(!dialog->property("visible").toBool());
    }

    // While the program runs the dialog cannot be closed and offers nothing to press; once the
    // devices are made the engine is asked for its lists, and the dialog says they are ready when
    // the engine lists them.
    void virtualDeviceSetUpRunsFromTheDialog()
    {
        QTemporaryDir product;
        // The script waits until this file exists, so the test decides how long the set-up appears
        // to run.
        const QString gate = product.filePath(QStringLiteral("go"));
        // Runs until the test lets it end.
        QVERIFY(installDeviceControl(product.path(), "while [ ! -e '" + gate.toUtf8() + "' ]; do sleep 0.05; done; exit 0"));
        Shell shell;
        QVERIFY(shell.window);
        shell.window->resize(1280, 800);
        shell.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.window));
        shell.backend.setProductDirectory(product.path());
        const QJsonArray speakers{output(QStringLiteral("speakers"), false, QString())};
        QVERIFY(shell.connect(devicesWith(speakers, QStringLiteral("soundServer"))));
        QObject *dialog = shell.item("storeVbCableOnboarding");
        QTRY_VERIFY(dialog->property("opened").toBool());
        // Clears the requests sent so far, so that the request for the device lists found later
        // was made after the set-up.
        while (!shell.peer.readLine(50).isEmpty()) {
        }
        shell.click("storeVbCableDownloadButton");
        // The state is read straight after the click, so the set-up has to count as running from
        // that moment.
        QCOMPARE(shell.backend.vbCableDownloadState(), QStringLiteral("installing"));
        QTRY_COMPARE(shell.text("storeVbCableDownloadStatus"), QStringLiteral("正在创建并验证 Zolv 音频设备…"));
        QVERIFY(!qobject_cast<QQuickItem *>(shell.item("storeVbCableDownloadButton"))->isVisible());
        QVERIFY(!qobject_cast<QQuickItem *>(shell.item("storeVbCableOnboardingClose"))->isVisible());
        // Escape normally closes a dialog; while the program runs it must have no effect.
        QTest::keyClick(shell.window, Qt::Key_Escape);
        QTest::qWait(200);
        QVERIFY(dialog->property("visible").toBool());
        // Lets the script leave its loop and end with exit code 0, which the backend reports as
        // installed.
        QVERIFY(writeFile(gate, "go"));
        QTRY_COMPARE(shell.backend.vbCableDownloadState(), QStringLiteral("installed"));
        QVERIFY(!shell.nextRequest(QStringLiteral("devices")).isEmpty());
        // Success of the program is not enough: until the engine lists a device of Zolv's own, the
        // dialog says it is still looking.
        QCOMPARE(shell.text("storeVbCableDownloadStatus"), QStringLiteral("已创建，正在检测 Zolv 音频设备…"));
        QCOMPARE(shell.text("storeVbCableDownloadButton"), QStringLiteral("完成"));
        shell.push(devicesWith(QJsonArray{speakers.first(), output(QStringLiteral("zolv-endpoint:live"), true, QString())},
                               QStringLiteral("soundServer")));
        QTRY_COMPARE(shell.text("storeVbCableDownloadStatus"), QStringLiteral("虚拟声卡已就绪。"));
        // The button that started the set-up closes the dialog now that the work is done.
        shell.click("storeVbCableDownloadButton");
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    // The resource card shows the program's and the engine's load while it is measured, else dashes.
    void resourceCardShowsTheMeasuredLoad()
    {
        // Declared before the Shell, so the map outlives the window whose bindings read it.
        QQmlPropertyMap usage;
        usage.insert(QStringLiteral("available"), true);
        usage.insert(QStringLiteral("cpuPercent"), 42.6);
        usage.insert(QStringLiteral("memoryPercent"), 0.25);
        Shell shell(false, QString(), &usage);
        QVERIFY(shell.window);
        const auto gauge = [&](const char *name) {
            // Both gauges contain an item of this name, so the search starts at the gauge and not
            // at the window.
            return qobject_cast<QQuickItem *>(shell.item(name))->findChild<QObject *>(QStringLiteral("resourceGaugeValue"))->property("text").toString();
        };
        // 42.6 is shown rounded as a whole percentage, while the small value 0.25 keeps one
        // decimal and reads 0.3%.
        QCOMPARE(gauge("cpuUsageGauge"), QStringLiteral("43%"));
        QCOMPARE(gauge("memoryUsageGauge"), QStringLiteral("0.3%"));
        // The old figures stay in the map; the flag alone has to turn both gauges to dashes.
        usage.insert(QStringLiteral("available"), false);
        QTRY_COMPARE(gauge("cpuUsageGauge"), QStringLiteral("—"));
        QCOMPARE(gauge("memoryUsageGauge"), QStringLiteral("—"));
        // Narrow windows keep a narrow card.
        shell.window->setWidth(1000);
        QTRY_COMPARE(qRound(shell.item("resourceUsageCard")->property("width").toReal()), 118);
        shell.window->setWidth(1400);
        QTRY_COMPARE(qRound(shell.item("resourceUsageCard")->property("width").toReal()), 240);
    }
};

} // namespace test_main_window

QTEST_MAIN(test_main_window::TestMainWindow)
#include "test_main_window.moc"
