// Line framing of the control channel: the same bytes give the same lines however they are split
// into reads, and the length limits hold wherever a line starts in the buffer.

#include "apps/engine/base/engine_limits.h"
#include "apps/engine/control/control_connection.h"

#include <QTest>

namespace test_control_framing {

using namespace zolv::engine;
using Framing = ControlLineFramer::Framing;

namespace {

// Feeds the bytes in chunks and takes every line as soon as it is complete; stops at the first
// overlong verdict.
struct FramedResult
{
    QList<QByteArray> lines;
    bool overlong = false;
    qsizetype pendingBytes = 0;
};

FramedResult frame(const QByteArray &bytes, qsizetype chunk)
{
    ControlLineFramer framer;
    FramedResult result;
    for (qsizetype offset = 0; offset < bytes.size() && !result.overlong; offset += chunk) {
        framer.append(bytes.mid(offset, chunk));
        QByteArray line;
        Framing framing;
        while ((framing = framer.takeLine(&line)) == Framing::Line)
            result.lines.append(line);
        result.overlong = framing == Framing::Overlong;
    }
    result.pendingBytes = framer.pendingBytes();
    return result;
}

} // namespace

class TestControlFraming : public QObject
{
    Q_OBJECT

private slots:
    void sameLinesHoweverTheBytesAreSplit_data()
    {
        QTest::addColumn<qsizetype>("chunk");
        QTest::newRow("byte by byte") << qsizetype(1);
        QTest::newRow("7 bytes") << qsizetype(7);
        QTest::newRow("64 KiB") << qsizetype(65536);
        QTest::newRow("all at once") << qsizetype(1 << 24);
    }

    void sameLinesHoweverTheBytesAreSplit()
    {
        QFETCH(qsizetype, chunk);
        const QByteArray longLine(300000, 'x');
        const QByteArray unterminated = "no line feed yet";
        const QByteArray bytes = "first\n\n" + longLine + "\nlast\n" + unterminated;
        const FramedResult result = frame(bytes, chunk);
        QCOMPARE(result.overlong, false);
        QCOMPARE(result.lines, (QList<QByteArray>{"first", "", longLine, "last"}));
        QCOMPARE(result.pendingBytes, unterminated.size());
    }

    void lengthLimitsCountFromTheLineStart_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("overlong");
        QTest::addColumn<int>("lines");
        // Each tail follows a short complete line, so its limit counts from where it starts.
        QTest::newRow("longest line") << QByteArray(kMaxRequestLineBytes, 'a') + '\n' << false << 2;
        QTest::newRow("one byte longer") << QByteArray(kMaxRequestLineBytes + 1, 'a') + '\n' << true << 1;
        QTest::newRow("unterminated below the read limit") << QByteArray(kControlReadBufferBytes - 1, 'a') << false << 1;
        QTest::newRow("unterminated at the read limit") << QByteArray(kControlReadBufferBytes, 'a') << true << 1;
    }

    void lengthLimitsCountFromTheLineStart()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, overlong);
        QFETCH(int, lines);
        for (const qsizetype chunk : {qsizetype(65536), qsizetype(1 << 24)}) {
            const FramedResult result = frame("{}\n" + tail, chunk);
            QCOMPARE(result.overlong, overlong);
            QCOMPARE(result.lines.size(), lines);
            QCOMPARE(result.lines.constFirst(), QByteArray("{}"));
        }
    }
};

} // namespace test_control_framing

QTEST_GUILESS_MAIN(test_control_framing::TestControlFraming)
#include "test_control_framing.moc"
