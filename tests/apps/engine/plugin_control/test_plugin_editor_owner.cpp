// The editor owner check: the window named in decimal must be a top-level window of the control
// client's process; the client's process is the local socket's peer.
#include "apps/engine/plugin_control/plugin_editor_owner.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace test_plugin_editor_owner {

using namespace zolv::engine;

class TestPluginEditorOwner : public QObject
{
    Q_OBJECT

private slots:
    void ownerWindowOfTheClient()
    {
        // Window 7 is this process's, window 8 another's, window 9 has no known process.
        const std::uint32_t self = std::uint32_t(getpid());
        const WindowClientPid windows = [self](std::uint64_t window, std::uint32_t &pid) {
            if (window == 7 || window == 8)
                pid = window == 7 ? self : self + 1;
            return window == 7 || window == 8;
        };
        const WindowClientPid zeroPid = [](std::uint64_t, std::uint32_t &pid) {
            pid = 0;
            return true;
        };
        const struct {
            QJsonValue owner;
            std::optional<std::uint32_t> client;
            WindowClientPid lookup;
            bool accepted;
        } rows[] = {
            {"7", self, windows, true},
            {"8", self, windows, false},
            {"9", self, windows, false},
            {"7", std::nullopt, windows, false},
            {"0", self, zeroPid, false},
            {"0", 0u, zeroPid, false},
            {"abc", self, windows, false},
            {"07", self, windows, false},
            {" 7", self, windows, false},
            {7, self, windows, false},
            {"7", self, WindowClientPid(), false},
        };
        for (const auto &row : rows)
            QCOMPARE(editorOwnerBelongsToClient(row.owner, row.client, row.lookup), row.accepted);
    }

    // Over a real local socket the peer is this very process; a closed socket has none.
    void peerOfALocalSocket()
    {
        QTemporaryDir folder;
        QLocalServer server;
        QVERIFY(server.listen(folder.filePath("control")));
        QLocalSocket client;
        client.connectToServer(server.fullServerName());
        QVERIFY(server.waitForNewConnection(5000));
        QLocalSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        QCOMPARE(localSocketPeerPid(accepted), std::optional<std::uint32_t>(std::uint32_t(getpid())));
        QCOMPARE(localSocketPeerPid(nullptr), std::optional<std::uint32_t>());
        accepted->abort();
        QCOMPARE(localSocketPeerPid(accepted), std::optional<std::uint32_t>());
    }

    // Without an X display no window has a known process.
    void noDisplayNoOwner()
    {
        const QByteArray display = qgetenv("DISPLAY");
        qputenv("DISPLAY", ":99999");
        std::uint32_t pid = 0;
        QVERIFY(!desktopWindowClientPid()(1, pid));
        if (display.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
    }
};

} // namespace test_plugin_editor_owner

QTEST_GUILESS_MAIN(test_plugin_editor_owner::TestPluginEditorOwner)
#include "test_plugin_editor_owner.moc"
