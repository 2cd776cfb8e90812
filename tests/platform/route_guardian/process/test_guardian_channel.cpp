// The guardian channel on both sides: the line framing, the lease request's structural check, the
// guardian's reading of its input pipe and of held-lease lines, and the engine's reading of the
// first reply and of monitor answers on a clock the test drives.

#include "platform/route_guardian/process/channel/guardian_channel.h"
#include "platform/route_guardian/process/channel/guardian_input.h"
#include "platform/route_guardian/process/channel/guardian_replies.h"
#include "platform/route_guardian/process/channel/lease_request.h"

#include <QJsonArray>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace test_guardian_channel {

namespace {

using namespace zolv::platform::route_guardian;

// The lease's own nonce in these tests, hyphenated and in lower case; nonceForms derives its
// upper-case and braced variants from it.
const QString kNonce = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Well formed as well, so the rows that use it are turned down for belonging to another lease and
// not for a malformed nonce.
const QString kOtherNonce = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// The baseline that leaseRequestStructure alters one way per row. The pid is text because a JSON
// number is refused there. The optional fields are left out, so the reading must fall back to
// false for muteOutput and to empty for the physical monitor, the expected default and the live
// renders.
QJsonObject validRequest()
{
    // QJsonObject keeps its keys sorted, so the order written here has no effect on the bytes
    // sent.
    return {{QStringLiteral("schema"), 1},
            {QStringLiteral("nonce"), kNonce},
            {QStringLiteral("engine"), QJsonObject{{QStringLiteral("pid"), QStringLiteral("4321")},
                                                   {QStringLiteral("created"), QStringLiteral("1")},
                                                   {QStringLiteral("image"), QStringLiteral("/opt/zolv/ZolvEngine")}}},
            {QStringLiteral("ingress"), QStringLiteral("pulse:sink:system")},
            {QStringLiteral("directory"), QStringLiteral("/tmp/journal")},
            {QStringLiteral("changeDefaults"), true}};
}

// Gives the object as it travels through the pipe, with the closing line feed; the reply rows join
// several of these results to imitate one read that brings more than one line.
QByteArray line(const QJsonObject &object)
{
    return channelLine(object);
}

// A pipe whose write end the test holds; room for more than the guardian's bound.
struct Pipe {
    // -1 marks an end that is not open. Both closing paths test for it, so a failed pipe2 leaves
    // nothing to close.
    int read = -1;
    int write = -1;
    Pipe()
    {
        int ends[2];
        // The test writes and reads on one thread, so a write that fills the pipe would block for
        // good. The usual Linux capacity of 65,536 bytes is one short of the largest block sent,
        // 65,537 bytes, hence the request for 1 << 20 = 1,048,576.
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            read = ends[0];
            write = ends[1];
            ::fcntl(write, F_SETPIPE_SZ, 1 << 20);
        }
    }
    // The tests declare the Pipe before the GuardianInput that reads it. Locals are destroyed in
    // reverse order, so the read descriptor stays open as long as the input exists.
    ~Pipe()
    {
        closeWrite();
        if (read >= 0)
            ::close(read);
    }
    // May be called twice: a test closes the end to signal a hang-up, then the destructor calls it
    // again. Resetting the member to -1 makes the second call do nothing; otherwise it could close
    // a descriptor that had been given the same number in the meantime.
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
    // A single write, true when the pipe took the whole block. A partial write counts as a
    // failure, since the tests compare exact byte counts afterwards.
    bool send(const QByteArray &bytes) const { return ::write(write, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
};

} // namespace

class TestGuardianChannel : public QObject
{
    Q_OBJECT

private slots:
    void framingTakesOneLineAtATime()
    {
        // Two complete lines and the start of a third, as a read may cut them.
        QByteArray buffer("{\"a\":1}\n{\"b\":2}\n{\"c\"");
        QByteArray taken;
        QVERIFY(takeChannelLine(buffer, taken));
        // The line comes back without its line feed, and both are gone from the buffer, so the
        // next call starts at the following line.
        QCOMPARE(taken, QByteArray("{\"a\":1}"));
        QVERIFY(takeChannelLine(buffer, taken));
        QCOMPARE(taken, QByteArray("{\"b\":2}"));
        QCOMPARE(buffer, QByteArray("{\"c\""));
        // Without a line feed there is nothing to take. The fragment has to stay as it is, because
        // the bytes of the next read are appended to it.
        QVERIFY(!takeChannelLine(buffer, taken));
        QCOMPARE(buffer, QByteArray("{\"c\""));
        // The rest of the third line arrives and completes the fragment already held.
        buffer.append(":3}\r\n");
        QVERIFY(takeChannelLine(buffer, taken));
        // A carriage return is no framing: it stays in the line, which then still parses.
        QCOMPARE(taken, QByteArray("{\"c\":3}\r"));
        // JSON counts a carriage return as white space, which is why the extra byte does no harm
        // to the parse.
        QCOMPARE(parseChannelLine(taken).value(QStringLiteral("c")).toInt(), 3);
        QVERIFY(buffer.isEmpty());

        // Comparing the bytes pins the compact form: no spaces, one line feed at the end, and the
        // keys in sorted order, so "monitor" comes before "nonce" below.
        QCOMPARE(channelLine(releaseRequest(kNonce)), "{\"release\":\"" + kNonce.toLatin1() + "\"}\n");
        QCOMPARE(channelLine(monitorRequest(kNonce, QStringLiteral("m"))),
                 "{\"monitor\":\"m\",\"nonce\":\"" + kNonce.toLatin1() + "\"}\n");
    }

    void malformedLinesReadAsEmptyObjects_data()
    {
        // The rows mix text that is no JSON with JSON whose top level is no object. Both give the
        // empty object, so a caller has one kind of bad line to handle.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not json") << QByteArray("release please");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("string") << QByteArray("\"x\"");
        QTest::newRow("cut object") << QByteArray("{\"release\":");
        QTest::newRow("empty") << QByteArray();
    }
    void malformedLinesReadAsEmptyObjects()
    {
        QFETCH(QByteArray, text);
        QCOMPARE(parseChannelLine(text), QJsonObject{});
    }

    void nonceForms_data()
    {
        QTest::addColumn<QString>("nonce");
        QTest::addColumn<bool>("valid");
        QTest::newRow("hyphenated") << kNonce << true;
        QTest::newRow("upper case") << kNonce.toUpper() << true;
        // QUuid parsing takes the braced form too, so a successful parse alone would not keep it
        // out.
        QTest::newRow("braced") << u'{' + kNonce + u'}' << false;
        // Right in length and hyphens, yet refused: the null value cannot identify a lease.
        QTest::newRow("null uuid") << QStringLiteral("00000000-0000-0000-0000-000000000000") << false;
        // The final z is no hexadecimal digit. Length and hyphens are right, so a check of the
        // shape alone would let it pass.
        QTest::newRow("36 characters, no uuid") << QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950z") << false;
        QTest::newRow("without hyphens") << QStringLiteral("0f8fad5bd9cb469fa16570867728950e") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void nonceForms()
    {
        QFETCH(QString, nonce);
        QFETCH(bool, valid);
        QCOMPARE(isValidLeaseNonce(nonce), valid);
    }

    void leaseRequestStructure_data()
    {
        // Names the edit that leaseRequestStructure makes to the valid request; an empty text
        // leaves it unchanged. A name missing from the chain of comparisons there would also leave
        // the request unchanged.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << QString() << true;
        QTest::newRow("pid as a number") << QStringLiteral("pidNumber") << false;
        QTest::newRow("pid 0") << QStringLiteral("pid0") << false;
        // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value. The next row is one more,
        // which would become 0 if it were cut to 32 bits.
        QTest::newRow("pid 4294967295") << QStringLiteral("pidLargest") << true;
        QTest::newRow("pid 4294967296") << QStringLiteral("pidTooLarge") << false;
        QTest::newRow("pid negative") << QStringLiteral("pidNegative") << false;
        QTest::newRow("schema 2") << QStringLiteral("schema2") << false;
        QTest::newRow("schema as text") << QStringLiteral("schemaText") << false;
        // JSON has one kind of number, so 1.0 is the same schema as 1, while the text "1" in the
        // row above is not.
        QTest::newRow("schema 1.0") << QStringLiteral("schemaReal") << true;
        QTest::newRow("braced nonce") << QStringLiteral("bracedNonce") << false;
        QTest::newRow("missing changeDefaults") << QStringLiteral("noChangeDefaults") << false;
        QTest::newRow("changeDefaults as number") << QStringLiteral("changeDefaultsNumber") << false;
        QTest::newRow("ingress as number") << QStringLiteral("ingressNumber") << false;
        QTest::newRow("missing directory") << QStringLiteral("noDirectory") << false;
        QTest::newRow("empty object") << QStringLiteral("empty") << false;
    }
    void leaseRequestStructure()
    {
        QFETCH(QString, change);
        QFETCH(bool, valid);
        QJsonObject request = validRequest();
        // toObject returns a copy, so a change to it does not reach the request by itself.
        QJsonObject engine = request.value(QStringLiteral("engine")).toObject();
        // Inserts the altered copy back into the request; without the second insert the pid rows
        // would test an unchanged request.
        const auto setPid = [&](const QJsonValue &pid) {
            engine.insert(QStringLiteral("pid"), pid);
            request.insert(QStringLiteral("engine"), engine);
        };
        if (change == QLatin1String("pidNumber"))
            setPid(4321);
        else if (change == QLatin1String("pid0"))
            setPid(QStringLiteral("0"));
        else if (change == QLatin1String("pidLargest"))
            setPid(QStringLiteral("4294967295"));
        else if (change == QLatin1String("pidTooLarge"))
            setPid(QStringLiteral("4294967296"));
        else if (change == QLatin1String("pidNegative"))
            setPid(QStringLiteral("-5"));
        else if (change == QLatin1String("schema2"))
            request.insert(QStringLiteral("schema"), 2);
        else if (change == QLatin1String("schemaText"))
            request.insert(QStringLiteral("schema"), QStringLiteral("1"));
        else if (change == QLatin1String("schemaReal"))
            request.insert(QStringLiteral("schema"), 1.0);
        else if (change == QLatin1String("bracedNonce"))
            request.insert(QStringLiteral("nonce"), u'{' + kNonce + u'}');
        else if (change == QLatin1String("noChangeDefaults"))
            request.remove(QStringLiteral("changeDefaults"));
        else if (change == QLatin1String("changeDefaultsNumber"))
            request.insert(QStringLiteral("changeDefaults"), 1);
        else if (change == QLatin1String("ingressNumber"))
            request.insert(QStringLiteral("ingress"), 7);
        else if (change == QLatin1String("noDirectory"))
            request.remove(QStringLiteral("directory"));
        else if (change == QLatin1String("empty"))
            request = {};

        // The request is turned into a line and parsed again before it is read, so the check sees
        // what JSON text preserves and not the object built in memory.
        LeaseRequest read;
        QCOMPARE(readLeaseRequest(parseChannelLine(line(request)), read), valid);
        // The nonce is kept as read, valid or not, for the error reply.
        QCOMPARE(read.nonce, request.value(QStringLiteral("nonce")).toString());
        // The fields are compared for the unchanged request alone. The row with the largest pid is
        // valid too, but its pid is not 4321.
        if (valid && change.isEmpty()) {
            // The pid was sent as the text "4321" and is a number once read.
            QCOMPARE(read.enginePid, 4321u);
            QCOMPARE(read.ingress, QStringLiteral("pulse:sink:system"));
            QVERIFY(read.changeDefaults);
            // These fields were absent from the request, so this shows the values that a leaner
            // request gets.
            QVERIFY(!read.muteOutput);
            QVERIFY(read.physicalMonitor.isEmpty() && read.expectedDefault.isEmpty() && read.liveRenders.isEmpty());
        }
    }

    void heldLeaseLines_data()
    {
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("physicalMonitor");
        QTest::addColumn<int>("expected");
        // The outcomes travel as int, which QTest can store in a column and print on a mismatch
        // without further declarations.
        const int ignored = int(HeldLine::Ignored);
        const int release = int(HeldLine::Release);
        const int monitor = int(HeldLine::MonitorRequest);
        QTest::newRow("release") << releaseRequest(kNonce) << false << release;
        // A release counts whether or not the lease has a physical monitor; the flag matters for
        // monitor requests, as the next rows show.
        QTest::newRow("release, spare lease") << releaseRequest(kNonce) << true << release;
        QTest::newRow("foreign release") << releaseRequest(kOtherNonce) << false << ignored;
        // The key is present but its value is no text, so it cannot match the nonce and the held
        // lease stays.
        QTest::newRow("release as number") << QJsonObject{{QStringLiteral("release"), 5}} << false << ignored;
        QTest::newRow("monitor, spare lease") << monitorRequest(kNonce, QStringLiteral("b")) << true << monitor;
        // The same line as in the row above, ignored because this lease was taken without a
        // physical monitor to replace.
        QTest::newRow("monitor, plain lease") << monitorRequest(kNonce, QStringLiteral("b")) << false << ignored;
        QTest::newRow("foreign monitor") << monitorRequest(kOtherNonce, QStringLiteral("b")) << true << ignored;
        QTest::newRow("monitor as number")
            << QJsonObject{{QStringLiteral("monitor"), 3}, {QStringLiteral("nonce"), kNonce}} << true << ignored;
        QTest::newRow("empty object") << QJsonObject{} << true << ignored;
    }
    void heldLeaseLines()
    {
        QFETCH(QJsonObject, message);
        QFETCH(bool, physicalMonitor);
        QFETCH(int, expected);
        QCOMPARE(int(classifyHeldLine(message, kNonce, physicalMonitor)), expected);
    }

    void monitorIdBounds()
    {
        // The bound is inclusive: 4,096 characters pass and 4,097 do not.
        QVERIFY(isAcceptableMonitorId(QString(4096, u'm')));
        QVERIFY(!isAcceptableMonitorId(QString(4097, u'm')));
        // Four characters with a null in third place: refused for its content, as the length is
        // far within the bound.
        QVERIFY(!isAcceptableMonitorId(QStringLiteral("sp") + QChar(u'\0') + QStringLiteral("k")));
        // An empty id passes, so this check does not tell a caller whether a monitor was named at
        // all.
        QVERIFY(isAcceptableMonitorId(QString()));
    }

    // The guardian's input: what arrives is buffered, reads stay within 4,096 bytes, and a closed
    // pipe ends the input only once nothing is left to read.
    void inputReadsWhatWaitsThenEndsOnHangUp()
    {
        Pipe pipe;
        QVERIFY(pipe.read >= 0);
        GuardianInput input(pipe.read);
        // An open pipe with nothing in it is no end of input: the poll returns at once and reports
        // that the input goes on.
        QVERIFY(input.poll());
        QVERIFY(input.buffer().isEmpty());
        // The line and 5,000 more bytes come to more than one read of 4,096 bytes but less than
        // two, so exactly two polls are needed to fetch them.
        const QByteArray request = line(validRequest()) + QByteArray(5000, 'x');
        QVERIFY(pipe.send(request));
        // Closed before the first read, so the waiting bytes and the hang-up are there together.
        // An input that looked at the hang-up first would lose the request.
        pipe.closeWrite();
        QVERIFY(input.poll());
        QCOMPARE(input.buffer().size(), kChannelReadMaximumBytes);
        QVERIFY(input.poll());
        QCOMPARE(input.buffer(), request);
        // The third poll finds the pipe empty and closed and reports the end. What was buffered
        // before stays available to the caller.
        QVERIFY(!input.poll());
        QVERIFY(input.ended());
        QCOMPARE(input.buffer(), request);
    }

    void inputEnds_data()
    {
        QTest::addColumn<qsizetype>("bytes");
        QTest::addColumn<bool>("closed");
        QTest::addColumn<bool>("ended");
        QTest::newRow("closed before a line") << qsizetype(0) << true << true;
        // The bound is inclusive: with 65,536 bytes buffered the input goes on, and the one extra
        // byte of the next row ends it.
        QTest::newRow("65,536 bytes without a line feed") << qsizetype(65536) << false << false;
        QTest::newRow("65,537 bytes without a line feed") << qsizetype(65537) << false << true;
    }
    void inputEnds()
    {
        QFETCH(qsizetype, bytes);
        QFETCH(bool, closed);
        QFETCH(bool, ended);
        Pipe pipe;
        // In the row with 0 bytes the write returns 0, which equals the size, so the send still
        // counts as complete.
        QVERIFY(pipe.send(QByteArray(bytes, 'x')));
        if (closed)
            pipe.closeWrite();
        GuardianInput input(pipe.read);
        // At up to 4,096 bytes a poll, 65,537 bytes take 17 polls: 16 full ones and one for the
        // last byte. The limit of 40 leaves room, and lets the row that must not end poll an empty
        // open pipe many times over.
        for (int poll = 0; poll < 40 && !input.ended(); ++poll)
            input.poll();
        QCOMPARE(input.ended(), ended);
    }

    void inputThatIsNoPipeHasEnded()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write(line(validRequest()));
        // QFile buffers what it writes; the flush passes it to the descriptor, which the input is
        // given directly.
        file.flush();
        GuardianInput input(int(file.handle()));
        // The first poll already ends the input, because the descriptor belongs to a regular file
        // and not to a pipe.
        QVERIFY(!input.poll());
        QVERIFY(input.ended());
    }

    // The engine's first reply, one poll at a time. `polls` is a list of {output, elapsed ms,
    // running}; the last poll's outcome is compared.
    void firstReply_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<bool>("running");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("error");
        // The two ready lines carry different guardian pids, 77 and 78, so the test can tell which
        // of them was taken as the admission.
        const QByteArray ready = line(readyReply(kNonce, QStringLiteral("77"), QStringLiteral("/j"), {}, {}));
        const QByteArray foreignReady = line(readyReply(kOtherNonce, QStringLiteral("78"), QStringLiteral("/j"), {}, {}));
        // Longer than both quotation limits: an error text quotes the first 4,096 bytes after a
        // time-out but the first 2,048 after an exit.
        const QByteArray standardError = QByteArray(5000, 'e');
        const QString quotedAfterTimeout = QString::fromLatin1(standardError.left(4096));
        const QString quotedAfterExit = QString::fromLatin1(standardError.left(2048));
        const int pending = int(ReplyPoll::Pending);
        const int done = int(ReplyPoll::Done);
        const int failedPoll = int(ReplyPoll::Failed);
        // The last millisecond of the wait; the deadline itself is 15,000 ms.
        QTest::newRow("nothing yet") << QByteArray() << qint64(14999) << true << pending << QString();
        QTest::newRow("ready") << ready << qint64(100) << true << done << QString();
        QTest::newRow("ready at 14,999 ms") << ready << qint64(14999) << true << done << QString();
        // The ready line is there in the same poll, yet the deadline wins: an admission that comes
        // at 15,000 ms is no longer accepted.
        QTest::newRow("ready at 15,000 ms")
            << ready << qint64(15000) << true << failedPoll
            << QStringLiteral("Independent route guardian did not acknowledge a bounded lease: ") + quotedAfterTimeout;
        // A ready line with another nonce is passed over, and the search goes on in the same read.
        QTest::newRow("foreign ready, then ready") << foreignReady + ready << qint64(10) << true << done << QString();
        QTest::newRow("foreign ready only") << foreignReady << qint64(10) << true << pending << QString();
        QTest::newRow("malformed line skipped") << QByteArray("garbage\n") + ready << qint64(10) << true << done << QString();
        // The value is the number 1 and not the boolean true, so the line is passed over like a
        // foreign one and the wait continues.
        QTest::newRow("ready false is no admission")
            << line({{QStringLiteral("ready"), 1}, {QStringLiteral("nonce"), kNonce}}) << qint64(10) << true << pending
            << QString();
        // The line is valid, but the guardian behind it has gone, so there is nothing left to hold
        // the lease. The text differs from that of an exit without a ready line.
        QTest::newRow("ready after the guardian ended")
            << ready << qint64(10) << false << failedPoll
            << QStringLiteral("Independent route guardian exited before lease admission");
        QTest::newRow("error reply") << line(errorReply(kNonce, QStringLiteral("Guardian request pipe closed")))
                                     << qint64(10) << true << failedPoll << QStringLiteral("Guardian request pipe closed");
        // An error key with the lease's nonce fails the acquisition even if its value is no text.
        // The message is then empty, so failure has to be read from the result and not from the
        // text.
        QTest::newRow("error that is no text")
            << line({{QStringLiteral("error"), 5}, {QStringLiteral("nonce"), kNonce}}) << qint64(10) << true << failedPoll
            << QString();
        QTest::newRow("foreign error skipped")
            << line(errorReply(kOtherNonce, QStringLiteral("x"))) << qint64(10) << true << pending << QString();
        // The text is put together from the process's error string, a space and the first 2,048
        // bytes of standard error.
        QTest::newRow("guardian exited")
            << QByteArray() << qint64(10) << false << failedPoll
            << QStringLiteral("Independent route guardian exited during acquisition: Process crashed ") + quotedAfterExit;
        QTest::newRow("65,537 bytes") << QByteArray(65537, 'x') << qint64(10) << true << failedPoll
                                      << QStringLiteral("Independent route guardian response exceeded its bound");
        // At the bound the bytes may still be the start of a line, so the poll goes on waiting;
        // one byte more fails it.
        QTest::newRow("65,536 bytes") << QByteArray(65536, 'x') << qint64(10) << true << pending << QString();
    }
    void firstReply()
    {
        QFETCH(QByteArray, output);
        QFETCH(qint64, elapsedMs);
        QFETCH(bool, running);
        QFETCH(int, result);
        QFETCH(QString, error);
        QByteArray buffer;
        // Standard error and the error string are the same for all rows, so the running flag alone
        // decides whether an exit is reported.
        const GuardianProcessView process{running, QByteArray(5000, 'e'), QStringLiteral("Process crashed")};
        const FirstReplyPoll poll = pollFirstReply(buffer, output, kNonce, elapsedMs, process);
        QCOMPARE(int(poll.result), result);
        QCOMPARE(poll.error, error);
        // 77 is the pid in the lease's own ready line; 78 would mean that the foreign one had been
        // kept.
        if (poll.result == ReplyPoll::Done)
            QCOMPARE(poll.lastReply.value(QStringLiteral("guardianPid")).toString(), QStringLiteral("77"));
    }

    // Two replies on one read: the ready line admits, the updated line stays for the monitor poll.
    void twoRepliesInOneRead()
    {
        const QJsonObject facts{{QStringLiteral("monitor"), QStringLiteral("b")}};
        const QByteArray output = line(readyReply(kNonce, QStringLiteral("77"), QStringLiteral("/j"), {}, {}))
            + line(updatedReply(kNonce, QStringLiteral("b"), true, facts));
        QByteArray buffer;
        // The default view has to count as running, since a ready line from an ended guardian
        // fails.
        const FirstReplyPoll first = pollFirstReply(buffer, output, kNonce, 5, GuardianProcessView{});
        QCOMPARE(int(first.result), int(ReplyPoll::Done));
        QVERIFY(!buffer.isEmpty());
        QJsonObject received;
        // No new output is passed in, so the answer can come from the buffer alone. A first poll
        // that dropped the rest of its read would leave this one pending.
        QCOMPARE(int(pollUpdatedReply(buffer, {}, kNonce, QStringLiteral("b"), 0, received)), int(ReplyPoll::Done));
        QCOMPARE(received, facts);
        QVERIFY(buffer.isEmpty());
    }

    // A monitor answer that does not fit fails its poll and keeps the request pending: the next
    // right line still completes it.
    void monitorAnswers_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<int>("result");
        const QJsonObject facts{{QStringLiteral("monitor"), QStringLiteral("b")}};
        QTest::newRow("updated false") << line(updatedReply(kNonce, QStringLiteral("b"), false, facts)) << qint64(10)
                                       << int(ReplyPoll::Failed);
        QTest::newRow("other monitor") << line(updatedReply(kNonce, QStringLiteral("c"), true, facts)) << qint64(10)
                                       << int(ReplyPoll::Failed);
        // Unlike the wait for the first reply, which skips foreign lines, this poll fails on one.
        QTest::newRow("foreign nonce") << line(updatedReply(kOtherNonce, QStringLiteral("b"), true, facts)) << qint64(10)
                                       << int(ReplyPoll::Failed);
        // As with the ready flag, the number 1 does not stand for true.
        QTest::newRow("updated as number")
            << line({{QStringLiteral("nonce"), kNonce}, {QStringLiteral("monitor"), QStringLiteral("b")},
                     {QStringLiteral("updated"), 1}})
            << qint64(10) << int(ReplyPoll::Failed);
        QTest::newRow("malformed") << QByteArray("{\n") << qint64(10) << int(ReplyPoll::Failed);
        QTest::newRow("no line at 999 ms") << QByteArray() << qint64(999) << int(ReplyPoll::Pending);
        // The limit is 1,000 ms here: at 999 ms the poll is still pending, at 1,000 ms it has
        // failed.
        QTest::newRow("no line at 1,000 ms") << QByteArray() << qint64(1000) << int(ReplyPoll::Failed);
        QTest::newRow("over the bound") << QByteArray(65537, 'x') << qint64(10) << int(ReplyPoll::Failed);
    }
    void monitorAnswers()
    {
        QFETCH(QByteArray, first);
        QFETCH(qint64, elapsedMs);
        QFETCH(int, result);
        QByteArray buffer;
        // A marker the answers do not contain: if a failed or pending poll wrote to the facts, the
        // comparison below would show it.
        QJsonObject facts{{QStringLiteral("untouched"), true}};
        QCOMPARE(int(pollUpdatedReply(buffer, first, kNonce, QStringLiteral("b"), elapsedMs, facts)), result);
        QCOMPARE(facts, (QJsonObject{{QStringLiteral("untouched"), true}}));
        // The second half is for answers within the bound, so the oversized row stops here.
        if (first.size() > kChannelBufferMaximumBytes)
            return;
        const QJsonObject moved{{QStringLiteral("monitor"), QStringLiteral("b")}};
        // The time is passed in anew with each poll. The row that failed at 1,000 ms can therefore
        // still complete here at 10 ms.
        QCOMPARE(int(pollUpdatedReply(buffer, line(updatedReply(kNonce, QStringLiteral("b"), true, moved)), kNonce,
                                      QStringLiteral("b"), 10, facts)),
                 int(ReplyPoll::Done));
        // The facts are replaced as a whole and not merged, so the marker is gone.
        QCOMPARE(facts, moved);
    }
};

} // namespace test_guardian_channel

// Supplies main with a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(test_guardian_channel::TestGuardianChannel)
#include "test_guardian_channel.moc"
