// The X11 window facts against windows this test makes itself, on the X server of DISPLAY: the
// creating client's process (this one, or a child with its own connection), the transient owner set
// and read back, and nothing for a window that is gone.
#include "platform/host/desktop/x11/x11_window_facts.h"

#include <QTest>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace test_x11_window_facts {

using namespace zolv::platform::host;

namespace {

// Creates an unmapped window on the first screen. The id is chosen on the client side and returned
// without waiting for the server, so a failed creation is not reported here; the flush only sends
// the request.
X11Window makeWindow(xcb_connection_t *connection)
{
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const X11Window window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_flush(connection);
    return window;
}

} // namespace

// The connection is opened once and shared by the test slots.
class TestX11WindowFacts : public QObject {
    Q_OBJECT

private:
    xcb_connection_t *connection_ = nullptr;

private slots:
    // A skip or failure here keeps the test slots from running.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            QSKIP("no X server (the _xvfb entry runs this test on one)");
        connection_ = xcb_connect(nullptr, nullptr);
        QVERIFY(connection_ && !xcb_connection_has_error(connection_));
    }
    void cleanupTestCase()
    {
        // Cleanup also runs after a skip, when no connection was opened.
        if (connection_)
            xcb_disconnect(connection_);
    }

    void ownWindowsFacts()
    {
        const X11Window owner = makeWindow(connection_);
        const X11Window editor = makeWindow(connection_);
        QVERIFY(x11WindowExists(connection_, owner));
        std::uint32_t pid = 0;
        QVERIFY(x11WindowClientPid(connection_, owner, pid));
        QCOMPARE(pid, std::uint32_t(getpid()));

        X11Window transientOwner = 0;
        // A new window has no owner property yet, so the read must report failure rather than an
        // owner of zero.
        QVERIFY(!x11TransientFor(connection_, editor, transientOwner));
        QVERIFY(x11SetTransientFor(connection_, editor, owner));
        QVERIFY(x11TransientFor(connection_, editor, transientOwner));
        QCOMPARE(transientOwner, owner);

        xcb_destroy_window(connection_, owner);
        xcb_flush(connection_);
        // Requests on one connection are handled in order, so the server has destroyed the window
        // before it answers this query.
        QVERIFY(!x11WindowExists(connection_, owner));
        QVERIFY(!x11WindowClientPid(connection_, owner, pid));
        QVERIFY(!x11SetTransientFor(connection_, owner, editor));
        xcb_destroy_window(connection_, editor);
        xcb_flush(connection_);
    }

    void anotherClientsWindowNamesItsProcess()
    {
        // The ready pipe carries the window id to the parent; the release pipe keeps the child
        // alive until the parent has asked its questions.
        int ready[2];
        int release[2];
        QVERIFY(pipe(ready) == 0 && pipe(release) == 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(ready[0]);
            // Without this the child would hold a write end of its own pipe, and its read below
            // would never see end of file.
            close(release[1]);
            // A separate connection makes the child the window's creator; the inherited one still
            // belongs to the parent.
            xcb_connection_t *own = xcb_connect(nullptr, nullptr);
            X11Window window = own && !xcb_connection_has_error(own) ? makeWindow(own) : 0;
            if (window) // a round trip: the window exists before the parent asks
                free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
            [[maybe_unused]] const ssize_t written = write(ready[1], &window, sizeof window);
            char byte;
            // Blocks until the parent closes its end. Exiting earlier would close the connection,
            // and the server would destroy the window with it.
            [[maybe_unused]] const ssize_t waited = read(release[0], &byte, 1);
            // Leaves without running the exit handlers and static destructors copied from the
            // parent.
            _exit(0);
        }
        // With this copy closed, a child that dies before writing gives a short read instead of a
        // hang.
        close(ready[1]);
        close(release[0]);
        X11Window window = 0;
        QCOMPARE(read(ready[0], &window, sizeof window), ssize_t(sizeof window));
        QVERIFY(window != 0);
        std::uint32_t pid = 0;
        QVERIFY(x11WindowClientPid(connection_, window, pid));
        QCOMPARE(pid, std::uint32_t(child));
        // End of file releases the child, so this has to come before waitpid.
        close(release[1]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        close(ready[0]);
    }
};

} // namespace test_x11_window_facts

QTEST_GUILESS_MAIN(test_x11_window_facts::TestX11WindowFacts)
#include "test_x11_window_facts.moc"
