// The global hotkeys on a real X server (run under Xvfb with the xcb platform): xdotool presses the
// keys while a window of another X client (this program started again as a key witness) has the
// focus. On a platform without an X server (offscreen) every registration fails instead.

#include "apps/desktop/shortcuts/hotkeys.h"
#include "platform/host/hotkeys/global_hotkeys.h"
#include "recording_window.h"
#include "platform/host/hotkeys/x11_global_hotkeys.h"

#include <QGuiApplication>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>

namespace test_x11_hotkeys {

using zolv::desktop::Hotkeys;
using zolv::platform::host::X11GlobalHotkeys;

namespace {

// Presses global hotkeys through xdotool and checks both ends: what the Hotkeys object signals,
// and what a second X client holding the focus receives. One executable plays both parts: initMain
// sees this variable and turns the process into the witness before any test runs, while Witness
// starts such a child and reads its stdout line by line. OnServer joins a Hotkeys to an X11 host
// on Qt's own connection. Tests that need X skip unless the platform is xcb, and withoutAnXServer
// skips when it is. Stored settings, locks, held keys and the layout outlive a test, so cleanup
// resets them.
constexpr char kWitnessVariable[] = "ZOLV_TEST_KEY_WITNESS";
constexpr char kWitnessGrabVariable[] = "ZOLV_TEST_KEY_WITNESS_GRAB"; // "modifiers:keycode"
// Keycodes name physical keys, so these comparisons hold whichever layout or modifier is active.
constexpr int kKeycodeOne = 10;
constexpr int kKeycodeAltLeft = 64;
// The protocol reserves a modifier bit for Caps Lock but none for Num Lock; Mod2 is where the
// usual keymaps put it.
constexpr std::uint16_t kNumLockState = XCB_MOD_MASK_2;

// The other X client: a window that takes the keyboard focus and prints every key it receives
// ("press <keycode> <state>"); optionally it first grabs one combination on the root window.
[[noreturn]] void runKeyWitness()
{
    // A null name takes the display from DISPLAY, which the child inherits. xcb_connect reports
    // failure through the connection's error state, not through a null pointer.
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection))
        std::_Exit(2);
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    // The server refuses the focus to a window that is not viewable, so the focus request has to
    // wait for the MapNotify event.
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        // The top bit of the type marks events sent by another client; masking it leaves the plain
        // event number.
        const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
        std::free(event);
        if (mapped)
            break;
    }
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    const QByteArray grab = qgetenv(kWitnessGrabVariable);
    if (!grab.isEmpty()) {
        // "8:28" becomes modifiers 8 (Mod1) and keycode 28.
        const QList<QByteArray> parts = grab.split(':');
        // The checked form brings a refusal back to xcb_request_check here; otherwise the error
        // would turn up among the events of the loop below.
        const auto cookie = xcb_grab_key_checked(connection, 1, screen->root, std::uint16_t(parts.value(0).toInt()),
                                                 xcb_keycode_t(parts.value(1).toInt()), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            std::free(error);
            // Printed ahead of the ready line, so start() reads it first and reports failure even
            // though this process goes on.
            std::printf("grab refused\n");
        }
    }
    xcb_flush(connection);
    std::printf("ready %u\n", window);
    // Output to a pipe is buffered in blocks; without the flush the parent would wait for a line
    // that never leaves this process.
    std::fflush(stdout);
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
            const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
            // The state holds the modifiers from before this event: Alt pressed alone with NumLock
            // on prints "press 64 16", without Alt's own bit.
            std::printf("press %d %d\n", key->detail, key->state);
            std::fflush(stdout);
        }
        std::free(event);
    }
    std::_Exit(0);
}

// The parent's side of the witness: the child's stdout is the only channel back, and the child
// lives exactly as long as this object.
struct Witness
{
    QProcess process;
    QString window;
    // Output read from the child but not yet handed out by keys().
    QByteArray seen;

    // Returns true only once the child has reported its window, and so after any grab was settled.
    // An empty grab asks for none.
    bool start(const QByteArray &grab = QByteArray())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kWitnessVariable), QStringLiteral("1"));
        if (!grab.isEmpty())
            environment.insert(QString::fromLatin1(kWitnessGrabVariable), QString::fromLatin1(grab));
        process.setProcessEnvironment(environment);
        // Started by the name it was run as: a family executable chooses its test by that name.
        process.start(QFileInfo(QCoreApplication::arguments().constFirst()).absoluteFilePath(), {});
        if (!process.waitForStarted(5000))
            return false;
        // The five seconds apply to each wait for output, not to the whole loop.
        while (!seen.contains('\n') && process.waitForReadyRead(5000))
            seen += process.readAllStandardOutput();
        // Without a newline the index is -1 and left() gives an empty array, which fails the
        // "ready " check below.
        const QByteArray first = seen.left(seen.indexOf('\n'));
        if (first == "grab refused")
            return false;
        if (!first.startsWith("ready "))
            return false;
        // Drops the six characters of "ready " and keeps the window number as text.
        window = QString::fromLatin1(first.mid(6));
        seen.clear();
        return true;
    }
    ~Witness()
    {
        // The child's loop ends by itself only when its X connection breaks. Killing it closes
        // that connection, which also gives up its grab and focus for the next test.
        process.kill();
        process.waitForFinished(2000);
    }
    // The key lines received since the last call.
    QList<QByteArray> keys()
    {
        // Leaves the child time to print what the server has just delivered, while this program's
        // event loop keeps running.
        QTest::qWait(100);
        seen += process.readAllStandardOutput();
        QList<QByteArray> lines = seen.split('\n');
        lines.removeAll(QByteArray());
        seen.clear();
        return lines;
    }
};

// Blocks until xdotool has exited, without running the Qt event loop, so callers look at signals
// afterwards through QTRY_COMPARE or qWait. A missing xdotool also gives false.
bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// Changes the layout of the whole server, not just of this program, so it lasts until someone sets
// another.
bool setLayout(const QString &layout)
{
    return QProcess::execute(QStringLiteral("setxkbmap"), {layout}) == 0;
}

// Gives null when Qt does not run on X11. Otherwise the host shares Qt's own connection instead of
// opening a second one.
std::unique_ptr<X11GlobalHotkeys> makeX11Host()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return nullptr;
    return std::make_unique<X11GlobalHotkeys>(connection, xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root);
}

// Looks at the second field: "press 10 8" matches keycode 10 whatever the state. A line without
// that field counts as keycode 0.
bool pressedKeycode(const QList<QByteArray> &lines, int keycode)
{
    for (const QByteArray &line : lines) {
        if (line.split(' ').value(1).toInt() == keycode)
            return true;
    }
    return false;
}

} // namespace

class TestX11Hotkeys : public QObject
{
    Q_OBJECT

public:
    // QTEST_MAIN calls this before it creates the application. runKeyWitness does not return, so
    // the child never reaches the tests, which would start further witnesses.
    static void initMain()
    {
        if (qEnvironmentVariableIsSet(kWitnessVariable))
            runKeyWitness();
    }

private:
    QTemporaryDir m_settings;
    bool m_x11 = false;
    // Lock keys this test turned on; cleanup turns them off again.
    QStringList m_locksOn;

    // The desktop's hotkeys with their X11 host at hand.
    struct OnServer
    {
        // Not owned here: ownership goes to the Hotkeys constructor. Null when there was no X
        // connection, which the first test checks.
        X11GlobalHotkeys *host = nullptr;
        std::unique_ptr<Hotkeys> hotkeys;
        OnServer()
        {
            auto made = makeX11Host();
            // Taken before the move, which leaves the local pointer empty.
            host = made.get();
            hotkeys = std::make_unique<Hotkeys>(true, std::move(made));
        }
    };

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("ZolvTest"));
        QCoreApplication::setApplicationName(QStringLiteral("x11-hotkeys"));
        // Format and path must be set before any default-constructed QSettings, so that stored
        // shortcuts go to the temporary folder and not to the user's own settings.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settings.path());
        m_x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    }

    void cleanup()
    {
        // A binding stored by one test would otherwise be loaded by the Hotkeys of the next.
        QSettings().clear();
        // A lock key toggles, so a second press turns it off. Only presses that succeeded are in
        // the list.
        for (const QString &lock : std::as_const(m_locksOn))
            xdotool({QStringLiteral("key"), lock});
        m_locksOn.clear();
        // Keys a failed check left down would press into the next test.
        if (m_x11)
            xdotool({QStringLiteral("keyup"), QStringLiteral("alt"), QStringLiteral("shift"), QStringLiteral("1")});
        if (m_x11)
            setLayout(QStringLiteral("us"));
    }

    void pressWhileAnotherClientHasTheFocus_data()
    {
        QTest::addColumn<QString>("lockKey");
        QTest::addColumn<int>("lockState");
        QTest::newRow("no lock") << "" << 0;
        // The expected state bits are 16 for NumLock and 2 for CapsLock, so the last row expects
        // 18.
        QTest::newRow("NumLock on") << "Num_Lock" << int(kNumLockState);
        QTest::newRow("CapsLock on") << "Caps_Lock" << int(XCB_MOD_MASK_LOCK);
        QTest::newRow("both on") << "Num_Lock Caps_Lock" << int(kNumLockState | XCB_MOD_MASK_LOCK);
    }

    // One press, one activation and one release; the focused client never sees the key.
    void pressWhileAnotherClientHasTheFocus()
    {
        if (!m_x11)
            QSKIP("needs an X server");
        QFETCH(QString, lockKey);
        QFETCH(int, lockState);
        // The hotkeys are registered before the locks go on, so each row shows that a registration
        // works in a lock state that came later.
        OnServer server;
        QVERIFY(server.host);
        Witness witness;
        QVERIFY(witness.start());
        // "Num_Lock Caps_Lock" gives two presses; the empty text of the first row gives none.
        for (const QString &lock : lockKey.split(u' ', Qt::SkipEmptyParts)) {
            QVERIFY(xdotool({QStringLiteral("key"), lock}));
            m_locksOn.append(lock);
        }
        QSignalSpy activated(server.hotkeys.get(), &Hotkeys::activated);
        QSignalSpy released(server.hotkeys.get(), &Hotkeys::released);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+1")}));
        QTRY_COMPARE(released.count(), 1);
        // A second activation arriving late would still be counted by the check that follows.
        QTest::qWait(200);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("effect0"));
        QCOMPARE(released.at(0).at(0).toString(), QStringLiteral("effect0"));
        const QList<QByteArray> keys = witness.keys();
        QVERIFY2(!pressedKeycode(keys, kKeycodeOne), keys.join(' ').constData());
        // The Alt key itself reached the client, with the lock state this row is about.
        bool altSeen = false;
        for (const QByteArray &line : keys) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.value(1).toInt() == kKeycodeAltLeft) {
                altSeen = true;
                // The mask removes other modifiers, so a state of 18 passes only in the row with
                // both locks on.
                QCOMPARE(fields.value(2).toInt() & int(kNumLockState | XCB_MOD_MASK_LOCK), lockState);
            }
        }
        QVERIFY2(altSeen, keys.join(' ').constData());
    }

    // Held while the server repeats: still one activation; Alt let go first releases it while the
    // key is still down.
    void heldWithRepeats()
    {
        if (!m_x11)
            QSKIP("needs an X server");
        OnServer server;
        Witness witness;
        QVERIFY(witness.start());
        QSignalSpy activated(server.hotkeys.get(), &Hotkeys::activated);
        QSignalSpy released(server.hotkeys.get(), &Hotkeys::released);
        QVERIFY(xdotool({QStringLiteral("keydown"), QStringLiteral("alt+1")}));
        // The key stays down without a keyup, long enough for the server's autorepeat to start.
        QTest::qWait(1500);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(released.count(), 0);
        // Without this check a server that never repeats would pass the test while proving
        // nothing.
        QVERIFY2(server.host->droppedRepeats() > 0, "the server sent no repeats");
        QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("alt")}));
        QTRY_COMPARE(released.count(), 1);
        // The digit comes up after the release was already signalled; the counts below show that
        // it adds no second one.
        QVERIFY(xdotool({QStringLiteral("keyup"), QStringLiteral("1")}));
        QTest::qWait(200);
        QCOMPARE(activated.count(), 1);
        QCOMPARE(released.count(), 1);
        QVERIFY(!pressedKeycode(witness.keys(), kKeycodeOne));
    }

    // A combination another client holds cannot be registered; a working one stays.
    void heldByAnotherClient()
    {
        if (!m_x11)
            QSKIP("needs an X server");
        OnServer server;
        Witness holder;
        // The grab has to be in place before setBinding tries the same keys; start() returns true
        // only after the server accepted it.
        QVERIFY(holder.start(QByteArray::number(XCB_MOD_MASK_1) + ":28")); // Alt+T
        QVERIFY(!server.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+T")));
        // effect20 had no working shortcut yet, so the text ends with "not registered"; after
        // Alt+Y works, the same refusal says that the old setting is kept.
        QCOMPARE(server.hotkeys->error(), QStringLiteral("快捷键 Alt+T 被占用或不可用，尚未注册成功"));
        QVERIFY(server.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+Y")));
        QVERIFY(!server.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+T")));
        QCOMPARE(server.hotkeys->error(), QStringLiteral("快捷键 Alt+T 被占用或不可用，原设置保留"));
        QSignalSpy activated(server.hotkeys.get(), &Hotkeys::activated);
        // The signal, not just the text, shows that Alt+Y survived the refused change.
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+y")}));
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("effect20"));
    }

    // The server's layout decides: on "fr" the digits need Shift.
    void frenchLayout()
    {
        if (!m_x11)
            QSKIP("needs an X server");
        // Set before OnServer is built, so the default shortcuts are registered under the French
        // layout.
        QVERIFY(setLayout(QStringLiteral("fr")));
        OnServer server;
        // Five other actions come before the sounds, as the list in withoutAnXServer shows, so
        // index 5 is effect0, the sound on the digit 1.
        QCOMPARE(server.hotkeys->actions().at(5).sequence, QStringLiteral("Alt+Shift+1"));
        QVERIFY(!server.hotkeys->setBinding(QStringLiteral("effect20"), QStringLiteral("Alt+1")));
        QCOMPARE(server.hotkeys->error(),
                 QStringLiteral("当前键盘布局无法使用快捷键 Alt+1；请显式添加所需的 Shift 或选择其他组合键，原设置保留"));
        Witness witness;
        QVERIFY(witness.start());
        QSignalSpy activated(server.hotkeys.get(), &Hotkeys::activated);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+shift+1")}));
        QTRY_COMPARE(activated.count(), 1);
        QCOMPARE(activated.at(0).at(0).toString(), QStringLiteral("effect0"));
    }

    // A recording field in this program's active window takes the hotkey's text; nothing fires.
    void recorderInTheActiveWindow()
    {
        if (!m_x11)
            QSKIP("needs an X server");
        OnServer server;
        recording_window::RecordingWindow recording;
        QVERIFY(recording.open());
        QObject *field = recording.field;
        QSignalSpy activated(server.hotkeys.get(), &Hotkeys::activated);
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("alt+2")}));
        // The text proves that the key reached the field; the wait after it gives a wrong
        // activation time to show up.
        QTRY_COMPARE(field->property("text").toString(), QStringLiteral("Alt+2"));
        QTest::qWait(200);
        QCOMPARE(activated.count(), 0);
    }

    // Without an X server: nothing registers, one line per action says so, the emergency mute
    // names its reserve, stored shortcuts stay for a later session.
    void withoutAnXServer()
    {
        if (m_x11)
            QSKIP("runs where no X server is reachable");
        // Written before the Hotkeys object exists, since it loads its shortcuts from the store;
        // the stored Ctrl+F7 returns in the second expected line.
        QSettings().setValue(QStringLiteral("hotkeys/defaultsVersion"), 4);
        QSettings().setValue(QStringLiteral("hotkeys/micMute"), QStringLiteral("Ctrl+F7"));
        Hotkeys hotkeys(true);
        QVERIFY(!hotkeys.emergencyAvailable());
        QStringList expected{QStringLiteral("快捷键 Ctrl+Alt+Shift+F12 被占用或不可用，尚未注册成功"),
                             QStringLiteral("快捷键 Ctrl+F7 被占用或不可用，尚未注册成功"),
                             QStringLiteral("快捷键 F3 被占用或不可用，尚未注册成功"),
                             QStringLiteral("快捷键 F4 被占用或不可用，尚未注册成功"),
                             QStringLiteral("快捷键 F6 被占用或不可用，尚未注册成功")};
        const QStringList digits{"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "="};
        for (const QString &digit : digits)
            expected.append(QStringLiteral("快捷键 Alt+%1 被占用或不可用，尚未注册成功").arg(digit));
        // The order counts too: five named actions, then twelve sounds, seventeen lines in all.
        QCOMPARE(hotkeys.error().split(u'\n'), expected);
        for (const QVariant &entry : hotkeys.bindings()) {
            QVERIFY(!entry.toMap().value(QStringLiteral("active")).toBool());
            QVERIFY(entry.toMap().value(QStringLiteral("sequence")).toString().isEmpty());
        }
        QCOMPARE(QSettings().value(QStringLiteral("hotkeys/micMute")).toString(), QStringLiteral("Ctrl+F7"));
        // An invalid value means the key was never written: a default that failed to register is
        // not stored as if it had been chosen.
        QCOMPARE(QSettings().value(QStringLiteral("hotkeys/panic")), QVariant());
    }
};

} // namespace test_x11_hotkeys

QTEST_MAIN(test_x11_hotkeys::TestX11Hotkeys)
#include "test_x11_hotkeys.moc"
