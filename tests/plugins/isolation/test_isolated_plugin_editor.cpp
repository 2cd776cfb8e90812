// The parent window of a plug-in editor, on a private X server: only a top-level window of a local
// client of this session passes, and the request carries its X id.
#include "plugins/isolation/isolated_plugin.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace zolv::plugins;

namespace test_isolated_plugin_editor {

// The text of a refusal made before the worker is asked. The scripted worker answers with a bare
// number instead, so comparing the error shows which side refused.
const QString kRefused = QStringLiteral("插件原生编辑器必须属于当前宿主会话中的有效顶层窗口");

xcb_window_t makeWindow(xcb_connection_t *connection, xcb_window_t parent)
{
    const xcb_window_t window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, parent, 0, 0, 40, 30, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // A round trip: the server has made the window before anyone asks about it.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return window;
}

xcb_window_t rootOf(xcb_connection_t *connection)
{
    // The root of the server's first screen. The setup data belongs to the connection, so it must
    // not be freed here.
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

class TestIsolatedPluginEditor : public QObject
{
    Q_OBJECT

    QProcess m_server;
    int m_display = -1;

private slots:
    void initTestCase()
    {
        // With "-displayfd 1" the server picks a free display number itself and writes it to its
        // standard output. "-listen tcp" and "-ac" let the second client connect over TCP without
        // authorization.
        m_server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-listen"), QStringLiteral("tcp"),
                                                QStringLiteral("-ac"), QStringLiteral("-screen"),
                                                QStringLiteral("0"), QStringLiteral("320x240x24")});
        QVERIFY(m_server.waitForStarted());
        QByteArray number;
        // The number is complete only once its newline has arrived, and it may come in pieces. Ten
        // seconds of silence end the loop, and an empty or broken text then fails the conversion
        // below.
        while (!number.contains('\n') && m_server.waitForReadyRead(10000))
            number += m_server.readAllStandardOutput();
        bool ok = false;
        m_display = number.trimmed().toInt(&ok);
        QVERIFY2(ok, number.constData());
        // Must be set before the first connection: xcb_connect with a null name reads DISPLAY.
        qputenv("DISPLAY", ":" + QByteArray::number(m_display));
    }

    void cleanupTestCase()
    {
        m_server.terminate();
        m_server.waitForFinished();
    }

    void parentWindowChecks()
    {
        xcb_connection_t *local = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(local));
        const QByteArray tcpName = "127.0.0.1:" + QByteArray::number(m_display);
        xcb_connection_t *remote = xcb_connect(tcpName.constData(), nullptr);
        QVERIFY(!xcb_connection_has_error(remote));

        const xcb_window_t topLevel = makeWindow(local, rootOf(local));
        const xcb_window_t child = makeWindow(local, topLevel);
        const xcb_window_t destroyed = makeWindow(local, rootOf(local));
        // The request may still sit in the output buffer. The round trip below makes sure that the
        // server has destroyed the window before its id is tried.
        xcb_destroy_window(local, destroyed);
        free(xcb_get_input_focus_reply(local, xcb_get_input_focus(local), nullptr));
        const xcb_window_t overTcp = makeWindow(remote, rootOf(remote));

        // The worker gets the variable through its environment when it is spawned, so it is set
        // just around the creation.
        qputenv("ZOLV_TEST_WORKER_SCRIPT", "editor-echo");
        PrepareOptions options;
        options.workerPath = QByteArrayLiteral(ZOLV_SCRIPTED_PLUGIN_WORKER);
        options.modulePath = QByteArrayLiteral(ZOLV_TEST_GAIN_BUNDLE);
        options.classId = zolv::vst3fixture::gain::kGainClassId;
        QString error;
        std::unique_ptr<IsolatedPlugin> plugin = IsolatedPlugin::create(options, error);
        qunsetenv("ZOLV_TEST_WORKER_SCRIPT");
        QVERIFY2(plugin, qPrintable(error));

        // The scripted worker refuses with the id it received.
        QVERIFY(!plugin->openEditor(topLevel, error));
        QCOMPARE(error, QString::number(topLevel));
        // One id for each way to fail: a window whose parent is not the root, an id that no longer
        // exists, a top-level window of a TCP client, and no window at all.
        for (const xcb_window_t refused : {child, destroyed, overTcp, xcb_window_t(0)}) {
            QVERIFY(!plugin->openEditor(refused, error));
            QCOMPARE(error, kRefused);
        }
        // A refused parent is an error of the call, not a fault of the instance.
        QCOMPARE(plugin->status(), IsolatedPlugin::Status::Ready);
        // The server drops a client's windows when it disconnects, so both connections stay open
        // until the last editor request.
        xcb_disconnect(remote);
        xcb_disconnect(local);
    }
};

} // namespace test_isolated_plugin_editor

// Without a GUI application no display is needed at startup, before initTestCase has started the
// server.
QTEST_GUILESS_MAIN(test_isolated_plugin_editor::TestIsolatedPluginEditor)
#include "test_isolated_plugin_editor.moc"
