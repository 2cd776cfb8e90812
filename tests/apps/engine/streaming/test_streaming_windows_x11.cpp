// The engine's view of the streaming programs on a real X server (an Xvfb of the test's own): the
// windows named in the root's _NET_CLIENT_LIST count when they are viewable, not transient, titled and
// owned by a process; without a display only processes count. The processes come from /proc, named
// after what they run now, from one pass to the next of one view.

#include "apps/engine/streaming/obs/streaming_detection.h"
#include "fixtures/test_services.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <xcb/xcb.h>

#include <unistd.h>

namespace test_streaming_windows_x11 {

using zolv::engine::TopLevelWindow;

// Checks the system's streaming view against real X windows and real processes. The first test
// creates windows over its own xcb connection, lists them on the root window and reads them back
// through a view that finds the server by DISPLAY. The second follows one child process through an
// exec and its end with a single view. Xvfb is started once for the class, and the connection must
// be open before the atom and window helpers are used.
class TestStreamingWindowsX11 : public QObject
{
    Q_OBJECT

private:
    QProcess m_xvfb;
    QString m_display;
    // Stays null when initTestCase skips before connecting, which cleanupTestCase checks.
    xcb_connection_t *m_x = nullptr;

    xcb_atom_t atom(const char *name)
    {
        // The zero lets the server create an atom that does not exist yet. The reply is allocated
        // by xcb and freed here; a missing one gives XCB_ATOM_NONE.
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return value;
    }

    // Each argument controls one property the view looks at. An empty title or a false withPid
    // leaves the property off the window altogether, and an unmapped window is not viewable.
    xcb_window_t window(const QByteArray &title, bool mapped, bool withPid, xcb_window_t transientFor = XCB_WINDOW_NONE)
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        const xcb_window_t id = xcb_generate_id(m_x);
        xcb_create_window(m_x, XCB_COPY_FROM_PARENT, id, screen->root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        if (!title.isEmpty())
            xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                                uint32_t(title.size()), title.constData());
        if (withPid) {
            // The test's own pid, so that the window's owner is a process that really exists.
            const uint32_t pid = uint32_t(getpid());
            xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        if (transientFor != XCB_WINDOW_NONE)
            xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &transientFor);
        if (mapped)
            xcb_map_window(m_x, id);
        return id;
    }

private slots:
    void initTestCase()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("Xvfb is not installed"));
        // With -displayfd 1 Xvfb picks a free display itself and writes its number to standard
        // output once it is ready, so no number is fixed here that another server might use.
        m_xvfb.start(xvfb, {"-displayfd", "1", "-screen", "0", "320x240x24", "-nolisten", "tcp"});
        if (!m_xvfb.waitForStarted(5000)
            || !QTest::qWaitFor([&] { return m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running; }, 10000))
            ZOLV_SKIP_WITHOUT_SERVICE(QStringLiteral("Xvfb did not come up"));
        // A line "7" with its newline becomes ":7".
        m_display = QStringLiteral(":") + QString::fromLatin1(m_xvfb.readLine()).trimmed();
        m_x = xcb_connect(m_display.toLatin1().constData(), nullptr);
        // xcb_connect returns a connection object even on failure, so the error has to be asked
        // for.
        QVERIFY(!xcb_connection_has_error(m_x));
    }

    void cleanupTestCase()
    {
        if (m_x)
            xcb_disconnect(m_x);
        m_xvfb.terminate();
        m_xvfb.waitForFinished(5000);
    }

    void onlyViewableUntransientTitledWindowsOfAProcessCount()
    {
        // This window meets all the conditions. Each of the next four misses one: the dialog is
        // transient for it, the others are unmapped, without a pid and without a title.
        const xcb_window_t shown = window("伴侣二号 · live", true, true);
        const xcb_window_t dialog = window("伴侣二号 · settings", true, true, shown);
        const xcb_window_t hidden = window("伴侣三号 hidden", false, true);
        const xcb_window_t anonymous = window("伴侣四号 without pid", true, false);
        const xcb_window_t untitled = window(QByteArray(), true, true);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        const std::vector<xcb_window_t> clients{shown, dialog, hidden, anonymous, untitled};
        // No window manager runs on this Xvfb to keep the list, so the test writes it. All five
        // windows are in it, which leaves the filtering to the view.
        xcb_change_property(m_x, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                            uint32_t(clients.size()), clients.data());
        // A round trip: every request above reached the server.
        free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));

        qputenv("DISPLAY", m_display.toLatin1());
        const auto view = zolv::engine::makeSystemStreamingView();
        const QList<TopLevelWindow> windows = view->windows();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first().pid, qint64(getpid()));
        QCOMPARE(windows.first().title, QStringLiteral("伴侣二号 · live"));
        // This test's own process carries the window: the engine's second rule takes it.
        QList<zolv::engine::RunningProcess> own;
        // Keeping only this process stops a streaming program that happens to run on the machine
        // from changing the result.
        for (const zolv::engine::RunningProcess &process : view->processes()) {
            if (process.pid == getpid())
                own.append(process);
        }
        QCOMPARE(own.size(), 1);
        QCOMPARE(zolv::engine::detectStreamingClients(own, windows, zolv::engine::companionWindowRules()), QJsonArray{"直播伴侣 2"});

        qunsetenv("DISPLAY");
        // The server and its windows are still there; with DISPLAY unset a new view lists none of
        // them.
        QCOMPARE(zolv::engine::makeSystemStreamingView()->windows().size(), 0);
    }

    // A view keeps what it read of a process from pass to pass: one that ran another program since
    // is named after the new one, and one that ended is no longer listed.
    void aProcessIsNamedAfterWhatItRunsNowUntilItEnds()
    {
        // Gives a list rather than one name, so a process listed twice or not at all shows up in
        // the comparison.
        const auto executableOf = [](zolv::engine::StreamingSystemView &view, qint64 pid) {
            QStringList names;
            for (const zolv::engine::RunningProcess &process : view.processes()) {
                if (process.pid == pid)
                    names.append(process.executable);
            }
            return names;
        };
        QProcess shell;
        // The shell blocks in read until a line arrives, then exec replaces it with sleep under
        // the same pid.
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("read line; exec sleep 30")});
        QVERIFY(shell.waitForStarted(5000));
        const qint64 pid = shell.processId();
        const auto view = zolv::engine::makeSystemStreamingView();
        // /bin/sh is often a link to another shell, and the expected name is that of the file it
        // leads to.
        const QString shellName = QFileInfo(QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath()).fileName();
        QCOMPARE(executableOf(*view, pid), QStringList{shellName});
        // The second pass meets a process the view has already read and must give the same name.
        QCOMPARE(executableOf(*view, pid), QStringList{shellName});

        shell.write("\n");
        // The kernel's own name for the process, read apart from the view, tells when the exec has
        // happened; writing the line does not wait for it.
        const auto comm = [pid] {
            QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
        };
        QVERIFY(QTest::qWaitFor([&] { return comm() == "sleep"; }, 5000));
        QCOMPARE(executableOf(*view, pid), QStringList{QStringLiteral("sleep")});

        shell.kill();
        // Waiting also reaps the child. Until then a killed process keeps its entry in /proc.
        QVERIFY(shell.waitForFinished(5000));
        QCOMPARE(executableOf(*view, pid), QStringList());
    }
};

} // namespace test_streaming_windows_x11

// The guiless main creates a QCoreApplication, so the program needs no display before initTestCase
// starts one.
QTEST_GUILESS_MAIN(test_streaming_windows_x11::TestStreamingWindowsX11)
#include "test_streaming_windows_x11.moc"
