/*
 * Tests private Unix-domain sockets against the real file system and kernel: where a socket file
 * lies and who may reach it, when a leftover file is removed, how a server copes with losing its
 * file or running out of descriptors, and how text in many pieces is sent. The cases share two
 * temporary directories; init() points the environment at them and clears the socket directory
 * before each case, so that no case builds on another's files. Much of the server's work happens
 * on the event loop, so the cases wait with the QTRY macros, which run it, and count signals with
 * spies.
 */
#include "platform/host/local_server.h"
#include "platform/host/local_socket.h"

#include "fixtures/foreign_user_server.h"

#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <vector>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_host_local_sockets {

using namespace zolv::platform::host;

namespace {

// Uses lstat, so a symbolic link is judged by itself and not by its target. A path that cannot be
// examined gives 0, which never equals the 0700 expected of directories but does pass a masked
// check such as & 0077; there it is the client connecting afterwards that shows the socket file
// exists.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// A socket file that nobody serves any more, as a killed server leaves it.
bool makeDeadSocketFile(const QString &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // memcpy does not bring the terminating null byte along; the zeroed address supplies it, so
    // the path must be shorter than sun_path.
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // bind creates the file and closing the descriptor does not remove it. With nobody listening,
    // the file stays behind and a connect to it is refused.
    const bool bound = ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

// A client connected to the socket at path, or -1; the connection waits in the listening socket's
// queue until the server accepts it.
int connectClient(const QString &path)
{
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
    // For a stream socket of this family, connect succeeds once the connection is queued, before
    // any accept. The tests can therefore call this on the very thread whose event loop runs the
    // server.
    if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(descriptor);
        return -1;
    }
    // The descriptor now belongs to the caller, who has to close it.
    return descriptor;
}

// Takes every free descriptor of the process below a lowered limit, so that the next accept fails
// as on a server out of descriptors; gives them back and restores the limit when destroyed.
class DescriptorExhaustion
{
public:
    DescriptorExhaustion()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_original);
        // dup hands out the lowest free number, so the probe tells where the free descriptors
        // begin.
        const int probe = ::dup(STDERR_FILENO);
        if (probe < 0)
            return;
        ::close(probe);
        rlimit lowered = m_original;
        // The limit is one above the highest number allowed. With a probe of 12 it becomes 28, so
        // at most the numbers 12 to 27 are left to take, and the loop below stays short even where
        // the original limit is huge. Only the soft limit changes, which lets the destructor raise
        // it again without privileges.
        lowered.rlim_cur = rlim_t(probe) + 16;
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int descriptor = ::dup(STDERR_FILENO); descriptor >= 0; descriptor = ::dup(STDERR_FILENO))
            m_taken.push_back(descriptor);
        // errno still comes from the dup that ended the loop. EMFILE means the process limit was
        // hit; another error would not bring about the state the test wants.
        m_exhausted = m_lowered && errno == EMFILE;
    }
    // Takes back only what the constructor did: an early return there leaves m_taken empty and
    // m_lowered false, and then nothing is closed or reset.
    ~DescriptorExhaustion()
    {
        for (const int descriptor : m_taken)
            ::close(descriptor);
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_original);
    }
    // To be checked before relying on the shortage, since the constructor reports its failures in
    // no other way.
    bool exhausted() const { return m_exhausted; }

private:
    rlimit m_original{};
    std::vector<int> m_taken;
    // Whether the limit was really changed and has to be restored.
    bool m_lowered = false;
    bool m_exhausted = false;
};

} // namespace

// A send buffer (set by force: the tests run as root) that holds every row's pieces.
constexpr int kRoomForAll = 8 << 20;

class TestHostLocalSockets : public QObject
{
    Q_OBJECT

private:
    // Plays the user's runtime directory, the first choice for the socket directory as long as it
    // is closed to others.
    QTemporaryDir m_runtime;
    // Plays the data location, used when the runtime directory is open to others.
    QTemporaryDir m_data;

    QString socketDirectory() const { return m_runtime.filePath(QStringLiteral("zolv")); }

private slots:
    // Qt Test runs this before each test function and again before each data row. The mode is set
    // anew because some cases open the runtime directory to others.
    void init()
    {
        ::chmod(QFile::encodeName(m_runtime.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_data.path()));
        QDir(socketDirectory()).removeRecursively();
        // removeRecursively does not deal with a link whose target is gone, which is what the
        // symbolic link case leaves here; this call removes the link itself.
        QFile::remove(socketDirectory());
    }

    void directoryIsPrivateToTheUser()
    {
        // init() has removed the directory, so this first call has to create it; the second call
        // below finds it in place and has to correct its mode.
        QString directory, error;
        QVERIFY2(privateSocketDirectory(&directory, &error), qPrintable(error));
        QCOMPARE(directory, socketDirectory());
        QCOMPARE(modeOf(directory), mode_t(0700));

        // A directory opened to others is closed again.
        QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0755) == 0);
        QVERIFY2(privateSocketDirectory(&directory, &error), qPrintable(error));
        QCOMPARE(modeOf(directory), mode_t(0700));
    }

    void symbolicLinkInPlaceOfTheDirectoryIsRefused()
    {
        QTemporaryDir elsewhere;
        // The link leads to a directory that is itself private and owned by the same user, so the
        // refusal is due to the link and not to what it points at.
        QVERIFY(QFile::link(elsewhere.path(), socketDirectory()));
        QString directory, error;
        QVERIFY(!privateSocketDirectory(&directory, &error));
        QVERIFY(!error.isEmpty());
    }

    void sharedRuntimeDirectoryFallsBackToTheDataLocation()
    {
        // 0755 lets others read and enter the directory, which is enough for it to be passed over;
        // the call still succeeds, with the data location in its place.
        QVERIFY(::chmod(QFile::encodeName(m_runtime.path()).constData(), 0755) == 0);
        QString directory, error;
        const bool made = privateSocketDirectory(&directory, &error);
        ::chmod(QFile::encodeName(m_runtime.path()).constData(), 0700);
        QVERIFY2(made, qPrintable(error));
        QCOMPARE(directory, m_data.filePath(QStringLiteral("zolv")));
        QCOMPARE(modeOf(directory), mode_t(0700));
    }

    void socketNameMustBeAPlainFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("engine name") << QStringLiteral("Zolv.Engine.v1.0123456789abcdef") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("slash") << QStringLiteral("../escape") << false;
        QTest::newRow("absolute") << QStringLiteral("/tmp/x") << false;
        QTest::newRow("dot") << QStringLiteral(".") << false;
        QTest::newRow("dot dot") << QStringLiteral("..") << false;
        // sun_path holds 108 bytes on Linux, so a name of 120 characters cannot fit whatever the
        // directory before it.
        QTest::newRow("too long") << QString(120, QLatin1Char('a')) << false;
    }

    void socketNameMustBeAPlainFileName()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QString path, error;
        QCOMPARE(localSocketPath(name, &path, &error), accepted);
        if (accepted)
            QCOMPARE(path, socketDirectory() + QLatin1Char('/') + name);
        else
            QVERIFY(!error.isEmpty());
    }

    void onlyDeadSocketFilesAreRemoved()
    {
        QString path, error;
        // The same path goes through four states below: missing, dead socket, regular file and
        // live socket. Only the dead socket may be deleted, and a missing file counts as success.
        QVERIFY(localSocketPath(QStringLiteral("stale"), &path, &error));
        QVERIFY2(removeStaleLocalSocket(path, &error), "a missing file needs no removal");

        QVERIFY(makeDeadSocketFile(path));
        QVERIFY2(removeStaleLocalSocket(path, &error), qPrintable(error));
        QVERIFY(!QFile::exists(path));

        // A regular file is never a leftover socket: the call must fail and leave it there.
        QFile regular(path);
        QVERIFY(regular.open(QIODevice::WriteOnly));
        regular.close();
        QVERIFY(!removeStaleLocalSocket(path, &error));
        QVERIFY(QFile::exists(path));
        QFile::remove(path);

        // To the file system a live socket looks just like a dead one; a wrong removal here would
        // cut a running server off from new clients.
        LocalServer live;
        QVERIFY2(live.listenPrivate(QStringLiteral("stale"), &error), qPrintable(error));
        QVERIFY(!removeStaleLocalSocket(path, &error));
        QVERIFY(QFile::exists(path));
    }

    void sameUserClientIsServed()
    {
        LocalServer server;
        QString error, path;
        QVERIFY2(server.listenPrivate(QStringLiteral("served"), &error), qPrintable(error));
        QVERIFY(localSocketPath(QStringLiteral("served"), &path, &error));
        QCOMPARE(server.fullServerName(), path);
        // No permission bit for group or others may be set on the socket file.
        QCOMPARE(modeOf(path) & 0077, mode_t(0));

        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(5000));
        QTRY_VERIFY(server.hasPendingConnections());
        QLocalSocket *accepted = server.nextPendingConnection();
        // The peer check works from either end: the server can ask it about a client, and a client
        // about the server.
        QVERIFY(isSameUserPeer(accepted->socketDescriptor()));
        QVERIFY(isSameUserPeer(client.socketDescriptor()));
        QCOMPARE(server.refusedPeerCount(), quint64(0));
    }

    // A server running as another user is told apart from the caller's own by the connected socket.
    void otherUserServerIsRecognised()
    {
        if (!fixture::canActAsOtherUser())
            QSKIP("only root can start a peer that runs as another user");
        QString directory, error;
        QVERIFY2(privateSocketDirectory(&directory, &error), qPrintable(error));
        const QString path = directory + QStringLiteral("/foreign");
        fixture::ForeignUserServer peer;
        QVERIFY(peer.serve(path, QByteArrayLiteral("hello\n")));
        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(5000));
        QVERIFY(!isSameUserPeer(client.socketDescriptor()));
        // The client lets go before the wait, so that the peer is not kept waiting on an open
        // connection.
        client.abort();
        QTRY_COMPARE_WITH_TIMEOUT(peer.exitCode(), 0, 20000);
    }

    // An accept that fails for want of descriptors pauses accepting without losing the queued
    // client; once descriptors are free, the retry takes it and clients connecting later are served
    // as before.
    void acceptingResumesAfterAPauseForLaterClients()
    {
        LocalServer server;
        QString error;
        QVERIFY2(server.listenPrivate(QStringLiteral("paused"), &error), qPrintable(error));
        QSignalSpy paused(&server, &LocalServer::acceptPaused);
        QSignalSpy resumed(&server, &LocalServer::acceptResumed);
        QSignalSpy connections(&server, &LocalServer::newConnection);

        // Connected before the shortage begins, because the client needs a descriptor of its own.
        // The server has not accepted it yet, as no event loop has run since.
        const int queued = connectClient(server.fullServerName());
        QVERIFY(queued >= 0);
        {
            DescriptorExhaustion exhaustion;
            QVERIFY(exhaustion.exhausted());
            // This wait runs the event loop, where the server tries to accept and finds no
            // descriptor free.
            QTRY_COMPARE(paused.count(), 1);
            QVERIFY(!server.hasPendingConnections());
        }
        // Leaving the block above gave the descriptors back, so the retry can now succeed.
        QTRY_COMPARE(resumed.count(), 1);
        QCOMPARE(connections.count(), 1);
        // Takes the first client out of the pending ones, so that the later check for a pending
        // connection speaks of the second client alone.
        delete server.nextPendingConnection();

        const int later = connectClient(server.fullServerName());
        QVERIFY(later >= 0);
        QTRY_COMPARE(connections.count(), 2);
        QVERIFY(server.hasPendingConnections());
        // Still the one pause from before: the later client was accepted without another.
        QCOMPARE(paused.count(), 1);
        ::close(queued);
        ::close(later);
    }

    void listeningNeverReplacesWhatLiesAtThePath()
    {
        QString path, error;
        QVERIFY(localSocketPath(QStringLiteral("taken"), &path, &error));
        QFile regular(path);
        QVERIFY(regular.open(QIODevice::WriteOnly));
        regular.write("keep");
        regular.close();
        LocalServer server;
        QVERIFY(!server.listenPrivate(QStringLiteral("taken"), &error));
        QVERIFY(regular.open(QIODevice::ReadOnly));
        // The content shows that the file was neither truncated nor replaced by the failed
        // attempt.
        QCOMPARE(regular.readAll(), QByteArray("keep"));
        QFile::remove(path);

        LocalServer live;
        QVERIFY2(live.listenPrivate(QStringLiteral("taken"), &error), qPrintable(error));
        // A second server on the same name must fail, and the client below shows that the first
        // one still answers at the path.
        LocalServer intruder;
        QVERIFY(!intruder.listenPrivate(QStringLiteral("taken"), &error));
        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(5000));
        QTRY_VERIFY(live.hasPendingConnections());
    }

    void lostSocketFileIsBoundAgainInPlace_data()
    {
        QTest::addColumn<bool>("directoryLost");
        QTest::newRow("socket file removed") << false;
        QTest::newRow("socket directory removed") << true;
    }

    void lostSocketFileIsBoundAgainInPlace()
    {
        QFETCH(bool, directoryLost);
        LocalServer server;
        // The spies are set up before listening, so that no report is missed.
        QSignalSpy restored(&server, &LocalServer::socketFileRestored);
        QSignalSpy restoreFailed(&server, &LocalServer::socketFileRestoreFailed);
        QString error;
        QVERIFY2(server.listenPrivate(QStringLiteral("lost"), &error), qPrintable(error));
        const QString path = server.fullServerName();
        QFile foreign(path);
        if (directoryLost) {
            QVERIFY(QDir(socketDirectory()).removeRecursively());
        } else {
            // Something else takes the path first: it is left alone, reported once, and tried again.
            QVERIFY(QFile::remove(path));
            QVERIFY(foreign.open(QIODevice::WriteOnly));
            foreign.write("keep");
            foreign.close();
            QTRY_COMPARE_WITH_TIMEOUT(restoreFailed.size(), 1, 5000);
            // Keeps the foreign file in place for more than another second: the count of failures
            // must not grow while the obstacle remains the same.
            QTest::qWait(1200);
            QCOMPARE(restoreFailed.size(), 1);
            QVERIFY(restored.isEmpty());
            QVERIFY(server.isListening());
            QVERIFY(foreign.open(QIODevice::ReadOnly));
            QCOMPARE(foreign.readAll(), QByteArray("keep"));
            foreign.close();
            // With the obstacle gone, the server has to restore its file without being asked.
            QVERIFY(QFile::remove(path));
        }

        QTRY_COMPARE_WITH_TIMEOUT(restored.size(), 1, 5000);
        QCOMPARE(restored.at(0).at(0).toString(), path);
        QCOMPARE(server.fullServerName(), path);
        QCOMPARE(modeOf(path) & 0077, mode_t(0));
        // Matters most in the row that lost the directory: it has to come back as private as it
        // was first made.
        QCOMPARE(modeOf(socketDirectory()), mode_t(0700));
        QLocalSocket client;
        client.connectToServer(path);
        QVERIFY(client.waitForConnected(5000));
        QTRY_VERIFY(server.hasPendingConnections());

        // Closing removes the server's own file only.
        QVERIFY(QFile::remove(path));
        // No event loop runs between removing the socket file and close(), so the server cannot
        // restore its file in between. close() meets a foreign file at its own path and must leave
        // it.
        QVERIFY(foreign.open(QIODevice::WriteOnly));
        foreign.close();
        server.close();
        QVERIFY(!server.isListening());
        // isFile is true for a regular file but not for a socket, so this is the foreign file and
        // not a socket bound again.
        QVERIFY(QFileInfo(path).isFile());
    }

    void closingRemovesTheSocketFile()
    {
        LocalServer server;
        QString error;
        QVERIFY2(server.listenPrivate(QStringLiteral("closed"), &error), qPrintable(error));
        const QString path = server.fullServerName();
        QVERIFY(QFileInfo::exists(path));
        // A server that already listens refuses a second name, and keeps serving the first until
        // it is closed.
        QVERIFY(!server.listenPrivate(QStringLiteral("other"), &error));
        server.close();
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(server.fullServerName(), QString());
        // The name is free again.
        QVERIFY2(server.listenPrivate(QStringLiteral("closed"), &error), qPrintable(error));
    }

    void peerOfAnotherUserIsClosedUnseen()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to run a client as another user");
        LocalServer server;
        QString error;
        QVERIFY2(server.listenPrivate(QStringLiteral("open"), &error), qPrintable(error));
        const QString path = server.fullServerName();
        // Open the way to the socket, so that only the peer check stands between the other user and it.
        for (const QString &directory : {m_runtime.path(), socketDirectory()})
            QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0755) == 0);
        // Connecting to a socket file needs write permission on it, besides the right to pass
        // through the directories above.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);

        // Encoded before the fork, so that the child only has to copy bytes and make system calls.
        const QByteArray encoded = QFile::encodeName(path);
        const pid_t child = ::fork();
        if (child == 0) {
            // The group has to change first: after setuid the child has no right left to change
            // it. The child leaves through _exit in each case, which skips the exit handlers
            // inherited from the test, and the codes 10, 11 and 12 tell which step failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
            if (::connect(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ::_exit(11);
            char byte = 0;
            // The server closes the connection without a word: end of file.
            ::_exit(::read(descriptor, &byte, 1) == 0 ? 0 : 12);
        }
        QVERIFY(child > 0);
        // Has to come before waitpid, which blocks this thread: the child sits in read until the
        // server, running on this event loop, closes the connection.
        QTRY_COMPARE(server.refusedPeerCount(), quint64(1));
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(!server.hasPendingConnections());
    }

    // Pieces sent on a stream socket arrive one after the other, whatever their number (more than
    // one system call takes) and sizes (empty, short and long ones, mixed); a socket that is full
    // takes part of them and then nothing, without waiting, and the rest sent later completes the
    // text.
    void piecesArriveInTheirOrder_data()
    {
        QTest::addColumn<int>("count");
        // Every longEvery-th piece is a long one (1 KiB and more), the others short (0 to 96
        // bytes); 0: all short.
        QTest::addColumn<int>("longEvery");
        QTest::addColumn<int>("sendBuffer");
        QTest::newRow("a few short ones") << 5 << 0 << 0;
        QTest::newRow("thousands of short ones") << 3000 << 0 << 0;
        // A buffer that holds them all: one call sends them all, in more than one system call.
        QTest::newRow("more long ones than one system call takes") << 1100 << 1 << kRoomForAll;
        QTest::newRow("short and long by turns") << 3000 << 3 << 0;
        QTest::newRow("more than the socket holds") << 3000 << 3 << 4096;
    }
    void piecesArriveInTheirOrder()
    {
        QFETCH(int, count);
        QFETCH(int, longEvery);
        QFETCH(int, sendBuffer);
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        if (sendBuffer > 0)
            QCOMPARE(::setsockopt(pair[0], SOL_SOCKET, sendBuffer == kRoomForAll ? SO_SNDBUFFORCE : SO_SNDBUF,
                                  &sendBuffer, sizeof sendBuffer),
                     0);
        std::vector<QByteArray> texts;
        QByteArray whole;
        for (int index = 0; index < count; ++index) {
            // Each piece's bytes its own.
            const bool isLong = longEvery > 0 && index % longEvery == 0;
            // The short part runs through 0 to 96 bytes. With longEvery 3, index 0 gives 1024
            // bytes, index 1 gives 37, index 2 gives 74 and index 3 gives 1024 + 14 = 1038. The
            // letter changes from piece to piece, so pieces in the wrong order show up in the
            // comparison.
            texts.emplace_back((isLong ? 1024 : 0) + (index * 37) % 97, char('a' + index % 26));
            whole += texts.back();
        }
        // The views borrow the bytes of texts, which must stay unchanged until the sending is
        // over.
        std::vector<QByteArrayView> pieces(texts.begin(), texts.end());
        QByteArray received;
        qsizetype sent = 0;
        // Reads until nothing is waiting, without blocking, since sender and receiver share this
        // thread. It also makes room for the next attempt.
        const auto drain = [&] {
            char buffer[65536];
            ssize_t got = 0;
            while ((got = ::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                received.append(buffer, got);
        };
        // The bound ends the test with a failed comparison, not an endless loop, should the socket
        // stop taking anything.
        for (int attempt = 0; attempt < 1000 && sent < whole.size(); ++attempt) {
            // What is left: the pieces from the first not yet sent whole, that one cut.
            std::vector<QByteArrayView> rest;
            qsizetype skip = sent;
            for (QByteArrayView piece : pieces) {
                // With pieces of 1024, 37 and 74 bytes and 1030 sent, the first is passed over and
                // skip falls to 6; the second goes in from its byte 6 with 31 bytes left, and the
                // third whole.
                if (skip >= piece.size()) {
                    skip -= piece.size();
                    continue;
                }
                rest.push_back(piece.sliced(skip));
                skip = 0;
            }
            // The result is the number of bytes taken over all pieces, which may end in the middle
            // of one.
            const qint64 took = sendPiecesWithoutWaiting(pair[0], rest.data(), rest.size());
            QVERIFY(took >= 0);
            if (sendBuffer == kRoomForAll && attempt == 0)
                QCOMPARE(took, qint64(whole.size()));
            else if (sendBuffer > 0 && attempt == 0)
                QVERIFY2(took < whole.size(), "the small socket took everything");
            if (took < whole.size() - sent)
                // Full: it takes nothing more until the peer reads.
                QCOMPARE(sendPiecesWithoutWaiting(pair[0], rest.data(), rest.size()) , 0);
            sent += took;
            drain();
        }
        drain();
        QCOMPARE(received.size(), whole.size());
        QVERIFY(received == whole);
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // A closed peer and a closed socket are failures, and the closed peer raises no signal.
    void sendingToNoPeerFails()
    {
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ::close(pair[1]);
        const QByteArray text("state");
        const QByteArrayView piece(text);
        // An unhandled SIGPIPE would end the test process here, before any result could be
        // compared.
        QCOMPARE(sendPiecesWithoutWaiting(pair[0], &piece, 1), qint64(-1));
        ::close(pair[0]);
        QCOMPARE(sendPiecesWithoutWaiting(-1, &piece, 1), qint64(-1));
    }
};

} // namespace test_host_local_sockets

QTEST_GUILESS_MAIN(test_host_local_sockets::TestHostLocalSockets)
#include "test_host_local_sockets.moc"
