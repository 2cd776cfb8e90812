// The plug-in's editor window on an X server, with ZolvTestEditor's view: shown transient for a
// foreign owner window and filled with the view's colour, the size limits, the view's own resize
// requests, a resize by the user, the content scale and a change of ratio, the owner's end, the
// close button and a hook that cannot be retired.
#include "apps/plugin-worker/editor/editor.h"
#include "apps/plugin-worker/editor/editor_owner.h"
#include "apps/plugin-worker/plugin/worker_plugin.h"
#include "fixtures/vst3/editor_view.h"
#include "fixtures/vst3/gain_parameters.h"
#include "platform/host/desktop/x11/x11_window_facts.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <memory>

namespace test_worker_editor {

using zolv::plugin::WorkerPlugin;
namespace editor = zolv::plugin::editor;
namespace gain = zolv::vst3fixture::gain;

namespace {

const QString kEditorBundle = QStringLiteral(ZOLV_TEST_EDITOR_BUNDLE);
// The plug-in that refusals() uses for the case without a supported view.
const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);

// Global because a Qt message handler is a plain function and can carry no state of its own;
// init() empties it before each case.
QStringList warnings;

// Messages of other types are dropped while this is installed, so the tests install it just around
// the calls they watch and put the previous handler back before comparing.
void collectWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        warnings << message;
}

// The caller owns the window, and destroying it ends the X11 window too, which is how the test of
// the owner's end brings that about.
std::unique_ptr<QWidget> showOwner()
{
    auto owner = std::make_unique<QWidget>();
    owner->setWindowTitle(QStringLiteral("owner"));
    owner->resize(200, 100);
    owner->show();
    return owner;
}

// A failed initialize is only logged and the plug-in is returned all the same, so look for that
// warning first when a later step of a case fails.
std::unique_ptr<WorkerPlugin> editorPlugin(const QString &bundle = kEditorBundle,
                                           const char *classId = gain::kEditorClassId)
{
    auto plugin = std::make_unique<WorkerPlugin>();
    QString error;
    if (!plugin->initialize(bundle, QLatin1String(classId), 48000, 128, false, error))
        qWarning("initialize: %s", qPrintable(error));
    return plugin;
}

// Looks among the real widgets, hidden ones included, so null means that the editor window has
// been destroyed and not merely hidden.
QWidget *editorWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (dynamic_cast<editor::Editor *>(widget))
            return widget;
    return nullptr;
}

// The plug-in's own account of the editor. The tests check it beside editorWindow(), so that the
// report and the widgets have to agree.
bool editorOpen(WorkerPlugin &plugin)
{
    return plugin.info().value(QStringLiteral("editorOpen")).toBool();
}

// Counts the close events a window receives.
class CloseCounter : public QObject {
public:
    int closes = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            ++closes;
        // Returning false passes the event on, so the window handles the close request just as it
        // would without the counter.
        return false;
    }
};

// The window manager's close request: WM_PROTOCOLS with WM_DELETE_WINDOW, over a connection of its own.
bool sendDeleteWindow(quint32 window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    // xcb_connect returns a connection object even when it fails, so the error is asked for
    // separately and the object is still released with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // Creates the atom if the server does not have it yet. The reply belongs to the caller and
    // must be freed; a null reply gives XCB_ATOM_NONE, and free accepts null.
    const auto atom = [connection](const char *name) {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, quint16(qstrlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    // Format 32 makes the server treat the data as 32-bit values: the protocol atom comes first,
    // then the timestamp.
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
    // xcb only buffers the event above. Waiting for a reply forces it out and shows that the
    // server has handled it before the connection is closed.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // a round trip
    xcb_disconnect(connection);
    return message.type != XCB_ATOM_NONE;
}

// The script ZolvTestEditor reads when its module is loaded, with its log in the same folder.
class EditorScript {
public:
    // Must run before editorPlugin(), because the script is read when the module loads. The log
    // path goes in as the first line, so use("editor-size 31 200") writes a script of two lines.
    void use(const QString &lines)
    {
        QFile file(directory_.filePath(QStringLiteral("editor.script")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write the editor script");
        file.write(QStringLiteral("log \"%1\"\n%2\n").arg(logPath(), lines).toUtf8());
        file.close();
        // Removes the lines of an earlier script in the same folder, which would otherwise be
        // counted as calls of this view.
        QFile::remove(logPath());
        qputenv("ZOLV_VST3_SCRIPT", file.fileName().toUtf8());
    }

    // The view's calls so far, one a line.
    QStringList log() const
    {
        // Read anew on each call, so a test can poll it while the view is still writing. With no
        // log file yet the result is an empty list.
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString logPath() const { return directory_.filePath(QStringLiteral("editor.log")); }

    // Deleted together with the script object. init() makes a new one for each case, so no case
    // sees the log of another.
    QTemporaryDir directory_;
};

// The lines that start with `prefix`.
QStringList linesStarting(const QStringList &lines, const QString &prefix)
{
    // The order of the log is kept, and the tests that compare whole lists depend on it.
    QStringList found;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            found << line;
    return found;
}

// A resize of the window from outside the program, as a window manager carries out the user's.
bool resizeFromOutside(quint32 window, int width, int height)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    // The values must stand in the order of the mask's bits, lowest first: width, then height.
    const quint32 values[] = {quint32(width), quint32(height)};
    xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    // On return the server has handled the request, but the window hears of it through a later
    // event, so callers have to wait for the effect.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); // a round trip
    xcb_disconnect(connection);
    return true;
}

// The desktop's settings manager (XSETTINGS on screen 0) with its one setting "Xft/DPI", from
// which Qt takes the screens' device pixel ratio, also when it changes. Qt looks for the manager
// when it starts, so the manager comes first.
class DesktopSettings {
public:
    DesktopSettings()
    {
        // Returning here leaves settings_ at XCB_ATOM_NONE, so active() is false and the ratio
        // test is skipped.
        if (qEnvironmentVariableIsEmpty("DISPLAY") || qgetenv("QT_QPA_PLATFORM") == "offscreen")
            return;
        connection_ = xcb_connect(nullptr, nullptr);
        // The failed connection object is kept, since the destructor releases it.
        if (xcb_connection_has_error(connection_))
            return;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        // An input-only window that is never mapped; it exists to hold the property and to own the
        // selection. This class of window requires depth 0, which XCB_COPY_FROM_PARENT supplies
        // here, and a border of 0.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        settings_ = atom("_XSETTINGS_SETTINGS");
        // The property is written before the selection is taken, so a client that finds the
        // manager also finds its settings. 96 is the base that the ratio test doubles and returns
        // to.
        setDpi(96);
        xcb_set_selection_owner(connection_, window_, atom("_XSETTINGS_S0"), XCB_CURRENT_TIME);
        // Makes sure the server has handled the steps above before the constructor returns,
        // because main() creates the QApplication next.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); // a round trip
    }
    ~DesktopSettings()
    {
        // Closing the connection also destroys the window and gives up the selection, so neither
        // needs a step of its own.
        if (connection_)
            xcb_disconnect(connection_);
    }
    // A copy would disconnect the same connection a second time.
    DesktopSettings(const DesktopSettings &) = delete;
    DesktopSettings &operator=(const DesktopSettings &) = delete;

    bool active() const { return settings_ != XCB_ATOM_NONE; }

    // The settings in the manager's format: little-endian, one integer setting.
    void setDpi(int dpi)
    {
        // Counts up with each change and is written twice, for the whole property and for the one
        // setting, so that a reader can tell that both are new.
        ++serial_;
        QByteArray data;
        // Appends the value in the host's byte order, which has to agree with the LSBFirst mark at
        // the start of the data.
        const auto card32 = [&data](quint32 value) { data.append(reinterpret_cast<const char *>(&value), 4); };
        const QByteArray name("Xft/DPI");
        data.append(char(0)).append(3, char(0)); // byte order LSBFirst, padding
        card32(serial_);
        card32(1);
        data.append(char(0)).append(char(0)); // an integer setting, padding
        const quint16 nameLength = quint16(name.size());
        data.append(reinterpret_cast<const char *>(&nameLength), 2).append(name);
        // Pads the name to a multiple of four. "Xft/DPI" has 7 bytes, so 1 is added; the outer
        // remainder makes it 0, not 4, for a length that already fits. The whole property comes to
        // 32 bytes.
        data.append((4 - name.size() % 4) % 4, char(0));
        card32(serial_);
        // The setting counts in 1024ths of a dot per inch: 96 becomes 98304 and 192 becomes
        // 196608.
        card32(quint32(dpi * 1024));
        // The element size is 8 bits, so the length is given in bytes. The new value replaces the
        // old one completely.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, settings_, settings_, 8,
                            quint32(data.size()), data.constData());
        xcb_flush(connection_);
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, quint16(qstrlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    xcb_connection_t *connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t settings_ = XCB_ATOM_NONE;
    quint32 serial_ = 0;
};

// Points at the object on main()'s stack, which outlives the tests. It is not owned here.
DesktopSettings *desktopSettings = nullptr;

// A size in device pixels as the window's logical size at `ratio`.
QSize logical(QSize device, double ratio)
{
    // Halves are rounded, not cut: 320 x 240 at a ratio of 2 gives 160 x 120, and a side of 31
    // gives 16.
    return QSize(qRound(device.width() / ratio), qRound(device.height() / ratio));
}

// Goes from "1" to "2" when another owner replaces the editor and stays as it is when the same
// owner opens it again.
QString generation(WorkerPlugin &plugin)
{
    return plugin.info().value(QStringLiteral("editorGeneration")).toString();
}

} // namespace

// A case that declares an owner does so before the plug-in, so at the end of its scope the plug-in
// and its editor are destroyed first. Scripts are set before the plug-in is made.
class TestWorkerEditor : public QObject {
    Q_OBJECT

    std::unique_ptr<EditorScript> script;

private slots:
    // QtTest calls this before each test function and each data row, so everything shared by the
    // process is put back here, even after a case that returned early on a failure.
    void init()
    {
        // The one binary serves both platforms: with X11 this single case skips itself, and
        // without X11 all the others are skipped here.
        const bool offscreenCase = QByteArray(QTest::currentTestFunction()) == "offscreenRefusesEveryOwner";
        if (!offscreenCase && !editor::qtXcbConnection())
            QSKIP("needs an X server (scripts/xvfb_run.sh)");
        script = std::make_unique<EditorScript>();
        // The variable belongs to the whole process and would otherwise still name the script of
        // the case before.
        qunsetenv("ZOLV_VST3_SCRIPT");
        warnings.clear();
        editor::failHookRetirementForTesting(false);
    }

    // Without X11 there is no owner window to be transient for.
    void offscreenRefusesEveryOwner()
    {
        if (editor::qtXcbConnection())
            QSKIP("runs on the offscreen platform");
        auto plugin = editorPlugin();
        QString error;
        QVERIFY(!plugin->openEditor(0x400001, error));
        QCOMPARE(error, QStringLiteral("插件编辑器所属窗口不可用，已拒绝打开"));
        QVERIFY(!editorOpen(*plugin));
    }

    void openShowsTheViewTransientForItsOwner()
    {
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QVERIFY(plugin->info().value(QStringLiteral("nativeEditor")).toBool());
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QVERIFY(error.isEmpty());
        QVERIFY(editorOpen(*plugin));
        QCOMPARE(generation(*plugin), QStringLiteral("1"));

        QWidget *window = editorWindow();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Zolv · VST3"));
        // The size of the view when no script sets another; the resize tests expect the same size
        // after a refused request.
        QCOMPARE(window->size(), QSize(320, 240));
        zolv::platform::host::X11Window transientFor = 0;
        // Asks the X server for the property, so the relation is checked as a window manager would
        // see it and not as Qt remembers it.
        QVERIFY(zolv::platform::host::x11TransientFor(editor::qtXcbConnection(),
                                                      static_cast<quint32>(window->winId()), transientFor));
        QCOMPARE(transientFor, static_cast<quint32>(owner->winId()));

        // The view's own window fills the editor with its colour.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QColor expected(QRgb(zolv::vst3fixture::kEditorColour));
        QImage shot;
        // The screen is grabbed again at each try, since the view paints in its own time. The null
        // check comes before pixelColor(), which needs a real image.
        QTRY_VERIFY_WITH_TIMEOUT(
            (shot = QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage(),
             !shot.isNull() && shot.pixelColor(shot.width() / 2, shot.height() / 2) == expected),
            5000);
        // The last grab is used again. Two opposite corners show that the view reaches the edges
        // and does not just cover the middle.
        for (const QPoint point : {QPoint(0, 0), QPoint(shot.width() - 1, shot.height() - 1)})
            QCOMPARE(shot.pixelColor(point), expected);

        // Idle keeps an editor whose owner lives and still owns it.
        plugin->idle();
        QCOMPARE(editorWindow(), window);

        // The same owner shows the same window again.
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QCOMPARE(editorWindow(), window);
        // An unchanged generation shows that the second open did not rebuild the editor behind the
        // same pointer.
        QCOMPARE(generation(*plugin), QStringLiteral("1"));

        // An explicit close takes effect before it returns; no idle() is needed, unlike after the
        // close button or the owner's end.
        plugin->closeEditor();
        QVERIFY(!editorOpen(*plugin));
        QVERIFY(!editorWindow());
    }

    void aDifferentOwnerReplacesTheEditor()
    {
        auto first = showOwner();
        auto second = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(first->winId(), error), qPrintable(error));
        // A QPointer turns null when its widget is destroyed. Comparing raw pointers would prove
        // less, as a new window could be given the old address.
        const QPointer<QWidget> firstWindow = editorWindow();
        QVERIFY(firstWindow);
        QVERIFY2(plugin->openEditor(second->winId(), error), qPrintable(error));
        QCOMPARE(generation(*plugin), QStringLiteral("2"));
        QVERIFY(firstWindow.isNull());
        QWidget *window = editorWindow();
        QVERIFY(window);
        zolv::platform::host::X11Window transientFor = 0;
        QVERIFY(zolv::platform::host::x11TransientFor(editor::qtXcbConnection(),
                                                      static_cast<quint32>(window->winId()), transientFor));
        QCOMPARE(transientFor, static_cast<quint32>(second->winId()));
    }

    void viewSizes_data()
    {
        // The size is text because it goes into the script as it stands. The rows take both
        // limits, 32 and 8192, and values one beyond them.
        QTest::addColumn<QString>("size");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("31 x 200") << QStringLiteral("31 200") << false;
        QTest::newRow("200 x 31") << QStringLiteral("200 31") << false;
        QTest::newRow("8193 x 100") << QStringLiteral("8193 100") << false;
        QTest::newRow("32 x 32") << QStringLiteral("32 32") << true;
        QTest::newRow("8192 x 8192") << QStringLiteral("8192 8192") << true;
    }

    void viewSizes()
    {
        QFETCH(QString, size);
        QFETCH(bool, accepted);
        script->use(QStringLiteral("editor-size %1").arg(size));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QCOMPARE(plugin->openEditor(owner->winId(), error), accepted);
        // A successful open must also leave the error empty, so both results are compared in one
        // line.
        QCOMPARE(error, accepted ? QString() : QStringLiteral("插件原生编辑器尺寸无效，已拒绝打开"));
        QCOMPARE(editorOpen(*plugin), accepted);
        QCOMPARE(editorWindow() != nullptr, accepted);
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("editorBundle");
        QTest::addColumn<bool>("ownerWindow");
        QTest::addColumn<QString>("text");
        QTest::newRow("no owner window") << true << false << QStringLiteral("插件编辑器所属窗口不可用，已拒绝打开");
        QTest::newRow("no X11 view") << false << true << QStringLiteral("插件未提供受支持的原生编辑器，可使用参数界面");
    }

    void refusals()
    {
        QFETCH(bool, editorBundle);
        QFETCH(bool, ownerWindow);
        QFETCH(QString, text);
        auto owner = showOwner();
        // Each row spoils one thing only. The first keeps the editor plug-in and moves the owner's
        // id by 0x7000; the second keeps the real owner and loads the plug-in without a view.
        auto plugin = editorBundle ? editorPlugin() : editorPlugin(kGainBundle, gain::kGainClassId);
        // A window id that names nothing: one past the owner's, in a client's id range.
        const quint64 handle = ownerWindow ? owner->winId() : owner->winId() + 0x7000;
        QString error;
        QVERIFY(!plugin->openEditor(handle, error));
        QCOMPARE(error, text);
        QVERIFY(!editorOpen(*plugin));
        QVERIFY(!editorWindow());
    }

    // The view's timer runs through the frame's run loop and asks the frame for a new size, which
    // the window takes only within 32..8192 device pixels a side.
    void theViewsResizeRequests_data()
    {
        // In the refused rows "shown" is 320 x 240, the size the window had before the request.
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QSize>("shown");
        QTest::newRow("400 x 300") << QSize(400, 300) << QStringLiteral("ok") << QSize(400, 300);
        QTest::newRow("32 x 32") << QSize(32, 32) << QStringLiteral("ok") << QSize(32, 32);
        QTest::newRow("8192 x 8192") << QSize(8192, 8192) << QStringLiteral("ok") << QSize(8192, 8192);
        QTest::newRow("31 x 200") << QSize(31, 200) << QStringLiteral("invalidArgument") << QSize(320, 240);
        QTest::newRow("200 x 31") << QSize(200, 31) << QStringLiteral("invalidArgument") << QSize(320, 240);
        QTest::newRow("8193 x 100") << QSize(8193, 100) << QStringLiteral("invalidArgument") << QSize(320, 240);
        QTest::newRow("100 x 8193") << QSize(100, 8193) << QStringLiteral("invalidArgument") << QSize(320, 240);
    }

    void theViewsResizeRequests()
    {
        QFETCH(QSize, requested);
        QFETCH(QString, answer);
        QFETCH(QSize, shown);
        // The request is tied to the first timer call, so it is made once and only after the event
        // loop has run; the test therefore waits for its log line.
        script->use(QStringLiteral("at onTimer#1 resize %1 %2").arg(requested.width()).arg(requested.height()));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QWidget *window = editorWindow();
        const double ratio = window->devicePixelRatioF();
        QCOMPARE(window->size(), logical(QSize(320, 240), ratio));
        // The space at the end closes the second number, so a request for a height of 30 would not
        // also match one of 300. The answer follows directly, as in "resizeView 31 200
        // invalidArgument".
        const QString asked = QStringLiteral("resizeView %1 %2 ").arg(requested.width()).arg(requested.height());
        QTRY_VERIFY_WITH_TIMEOUT(!linesStarting(script->log(), asked).isEmpty(), 5000);
        // Comparing the whole list also fails if the request was made more than once.
        QCOMPARE(linesStarting(script->log(), asked), QStringList{asked + answer});
        QCOMPARE(window->size(), logical(shown, ratio));
        // An accepted size reaches the view; a refused one never does.
        const QString sized = QStringLiteral("onSize %1 %2").arg(requested.width()).arg(requested.height());
        // Holds both ways: an accepted size must be in the log as onSize, and a refused one must
        // not.
        QCOMPARE(script->log().contains(sized), answer == QStringLiteral("ok"));
        plugin->closeEditor();
        QVERIFY(!editorWindow());
    }

    // A resize by the user goes through the view's size constraint before the window and the view
    // take it, and only within 32..8192 device pixels a side; a request of the view's own meanwhile
    // is refused. Sizes in device pixels (even, so that they stay whole at a ratio of 2); no size
    // taken: the view never hears of it.
    void aUserResizeGoesThroughTheView_data()
    {
        // An invalid QSize() marks the rows in which no size is taken; the test asks for it with
        // isValid().
        QTest::addColumn<QSize>("user");
        QTest::addColumn<QSize>("taken");
        QTest::newRow("cut to the constraint") << QSize(500, 400) << QSize(480, 360);
        QTest::newRow("within the constraint") << QSize(400, 300) << QSize(400, 300);
        QTest::newRow("too narrow") << QSize(20, 300) << QSize();
        QTest::newRow("too low") << QSize(300, 30) << QSize();
    }

    void aUserResizeGoesThroughTheView()
    {
        QFETCH(QSize, user);
        QFETCH(QSize, taken);
        // Both lines act inside the same call: the view cuts the proposal to 480 x 360 and, while
        // it is being asked, requests a size of its own.
        script->use(QStringLiteral("at checkSizeConstraint constrain 480 360\n"
                                   "at checkSizeConstraint resize 400 300"));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QWidget *window = editorWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Lets events left over from opening run first, so that their log lines fall before the
        // mark taken below.
        QCoreApplication::processEvents();
        const double ratio = window->devicePixelRatioF();
        // Everything later looks only at lines from this index on: with 5 lines so far, mid(5)
        // begins at the sixth. The calls made while opening are thus left out.
        const qsizetype before = script->log().size();

        // The X server counts device pixels.
        QVERIFY(resizeFromOutside(static_cast<quint32>(window->winId()), user.width(), user.height()));
        const QString proposal = QStringLiteral("checkSizeConstraint %1 %2").arg(user.width()).arg(user.height());
        // The view is asked in all four rows, also for sizes that are then not taken, such as 20 x
        // 300.
        QTRY_VERIFY_WITH_TIMEOUT(script->log().mid(before).contains(proposal), 5000);
        if (taken.isValid()) {
            const QString sized = QStringLiteral("onSize %1 %2").arg(taken.width()).arg(taken.height());
            QTRY_VERIFY_WITH_TIMEOUT(script->log().mid(before).contains(sized), 5000);
            // A cut size needs another trip to the X server after the user's resize, so the window
            // reaches it only after a while.
            QTRY_COMPARE_WITH_TIMEOUT(window->size(), logical(taken, ratio), 5000);
            const QStringList during = script->log().mid(before);
            // The view must be asked before it is told: 500 x 400 is proposed first, and only then
            // does onSize arrive with 480 x 360.
            QVERIFY2(during.indexOf(sized) > during.indexOf(proposal), qPrintable(during.join(QLatin1Char('|'))));
        } else {
            // When no size is taken the window stays as the user made it; what does not happen is
            // the call to the view.
            QCOMPARE(window->size(), logical(user, ratio));
        }
        const QStringList during = script->log().mid(before);
        QCOMPARE(linesStarting(during, QStringLiteral("onSize ")).size(), taken.isValid() ? 1 : 0);
        const QStringList requests = linesStarting(during, QStringLiteral("resizeView "));
        // Without this check the loop below would pass on an empty list, even if the view had
        // never made its request.
        QVERIFY(!requests.isEmpty());
        for (const QString &request : requests)
            QCOMPARE(request, QStringLiteral("resizeView 400 300 false"));
        plugin->closeEditor();
        QVERIFY(!editorWindow());
    }

    // A view that takes a content scale gets the window's device pixel ratio before it is shown,
    // and the window's logical size is the view's size in device pixels over that ratio.
    void theContentScale_data()
    {
        QTest::addColumn<bool>("takesScale");
        QTest::newRow("takes a scale") << true;
        QTest::newRow("takes none") << false;
    }

    void theContentScale()
    {
        QFETCH(bool, takesScale);
        script->use(QStringLiteral("editor-size 320 240\ncontent-scale %1").arg(takesScale ? "yes" : "no"));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QWidget *window = editorWindow();
        const double ratio = window->devicePixelRatioF();
        const QStringList scales = linesStarting(script->log(), QStringLiteral("setContentScaleFactor "));
        // Comparing whole lists requires exactly one call, or none at all. At a ratio of 1 the
        // expected line is "setContentScaleFactor 1".
        QCOMPARE(scales, takesScale ? QStringList{QStringLiteral("setContentScaleFactor %1").arg(ratio)} : QStringList{});
        // The scale may be set only after the view is attached. The condition also keeps front()
        // from being called on an empty list.
        if (takesScale)
            QVERIFY(script->log().indexOf(scales.front()) > script->log().indexOf(QStringLiteral("attached")));
        QCOMPARE(window->size(), logical(QSize(320, 240), ratio));
        plugin->closeEditor();
        QVERIFY(!editorWindow());
    }

    // A change of the device pixel ratio while the editor is shown reaches the view, and so does
    // the way back.
    void aRatioChangeReachesTheView()
    {
        if (!desktopSettings || !desktopSettings->active())
            QSKIP("needs the desktop settings manager");
        script->use(QStringLiteral("content-scale yes"));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QWidget *window = editorWindow();
        // The ratio at the start is measured, not assumed to be 1, and the later checks are made
        // relative to it.
        const double ratio = window->devicePixelRatioF();
        const auto scales = [this] { return linesStarting(script->log(), QStringLiteral("setContentScaleFactor ")); };
        const auto scale = [](double factor) { return QStringLiteral("setContentScaleFactor %1").arg(factor); };
        QCOMPARE(scales(), QStringList{scale(ratio)});

        desktopSettings->setDpi(192);
        // The result is only kept here and checked after the setting is back at 96. A failing
        // QVERIFY returns at once and would leave the later cases running at the doubled ratio.
        const bool doubled = QTest::qWaitFor([&] { return window->devicePixelRatioF() == 2 * ratio; }, 5000);
        desktopSettings->setDpi(96);
        QVERIFY(QTest::qWaitFor([&] { return window->devicePixelRatioF() == ratio; }, 5000));
        QVERIFY(doubled);
        // Starting from 1, the view must have been told 1, 2 and 1, in that order and nothing
        // else.
        QTRY_COMPARE_WITH_TIMEOUT(scales(), (QStringList{scale(ratio), scale(2 * ratio), scale(ratio)}), 5000);
        plugin->closeEditor();
        QVERIFY(!editorWindow());
    }

    void theOwnersEndRemovesTheEditorAtTheNextIdle()
    {
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        owner.reset();
        QCoreApplication::processEvents();
        // The editor outlives its owner until idle() runs, even after the events have been
        // handled, so a worker has to keep calling idle().
        QVERIFY(editorOpen(*plugin));
        plugin->idle();
        QVERIFY(!editorOpen(*plugin));
        QVERIFY(!editorWindow());
    }

    void theCloseButtonOnlyRequestsRemoval()
    {
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        QWidget *window = editorWindow();
        CloseCounter counter;
        window->installEventFilter(&counter);
        QVERIFY(sendDeleteWindow(static_cast<quint32>(window->winId())));
        // Waiting for the event gives the next checks their meaning; without it they could pass
        // simply because the request had not arrived yet.
        QTRY_COMPARE_WITH_TIMEOUT(counter.closes, 1, 5000);
        QCOMPARE(editorWindow(), window);
        QVERIFY(window->isVisible());
        QVERIFY(editorOpen(*plugin));
        // The close request has only been noted so far, and this call carries it out.
        plugin->idle();
        QVERIFY(!editorOpen(*plugin));
        QVERIFY(!editorWindow());
    }

    void aThrowingRemovalStillRemovesTheEditor()
    {
        // Makes the view throw when it is told that it is being removed; the editor still has to
        // go and closeEditor() must not let the exception out.
        script->use(QStringLiteral("at removed throw"));
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
        plugin->closeEditor();
        qInstallMessageHandler(previous);
        // The whole list is compared, so any further warning during the removal fails the test as
        // well.
        QCOMPARE(warnings, QStringList{QStringLiteral("Plugin editor removal threw an exception")});
        QVERIFY(!editorOpen(*plugin));
        QVERIFY(!editorWindow());
    }

    void aHookThatCannotBeRetiredWarnsTwiceThenStaysInert()
    {
        auto owner = showOwner();
        auto plugin = editorPlugin();
        QString error;
        QVERIFY2(plugin->openEditor(owner->winId(), error), qPrintable(error));
        // Set only after the editor is open, so that opening works normally and just the
        // retirement fails.
        editor::failHookRetirementForTesting(true);
        const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
        plugin->closeEditor();
        // The list is copied after each step because the comparisons have to wait until the
        // handler and the switch are restored; a failed check returns at once.
        const QStringList afterClose = warnings;
        // The first idle() makes the one retry and adds the second warning. The two calls after it
        // must add nothing.
        plugin->idle();
        const QStringList afterRetry = warnings;
        plugin->idle();
        plugin->idle();
        qInstallMessageHandler(previous);
        editor::failHookRetirementForTesting(false);
        QCOMPARE(afterClose, QStringList{QStringLiteral("Could not retire plugin editor owner hook; will retry once: 1")});
        QCOMPARE(afterRetry, afterClose + QStringList{QStringLiteral(
                                              "Plugin editor owner hook remains inert until worker exit: 1")});
        QCOMPARE(warnings, afterRetry);
        // The editor counts as closed although its hook is still in place.
        QVERIFY(!editorOpen(*plugin));
    }
};

} // namespace test_worker_editor

int main(int argc, char **argv)
{
    // Declared before the application, so the settings are there when Qt looks for them at its
    // start and go away only after the application has ended. QTEST_MAIN would create the
    // application first, which is why main() is written out.
    test_worker_editor::DesktopSettings settings;
    test_worker_editor::desktopSettings = &settings;
    QApplication application(argc, argv);
    test_worker_editor::TestWorkerEditor test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_worker_editor.moc"
