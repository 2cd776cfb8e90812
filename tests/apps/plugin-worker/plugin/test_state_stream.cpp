// The state stream's contract, call by call: reads at and past the end, writes that grow the
// buffer with zeros, seeks within and beyond the limit, and the violation flag that every refused
// call sets.
#include "apps/plugin-worker/plugin/state_stream.h"

#include <QTest>

namespace test_state_stream {

using zolv::plugin::StateStream;
using namespace Steinberg;

namespace {

// The new object starts with one reference, and owned() takes that one over without adding
// another, so the last IPtr to go destroys the stream.
IPtr<StateStream> stream(const QByteArray &bytes = {}, qint64 limit = StateStream::kLimit)
{
    return owned(new StateStream(bytes, limit));
}

} // namespace

class TestStateStream : public QObject {
    Q_OBJECT

private slots:
    void creationClampsTheLimit_data();
    void creationClampsTheLimit();
    void readsStopAtTheEnd();
    void writesGrowWithZeros();
    void seeksStayWithinTheLimit_data();
    void seeksStayWithinTheLimit();
    void refusedArgumentsSetTheFlag();
    void answersOnlyItsInterfaces();
};

void TestStateStream::creationClampsTheLimit_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("violated");
    QTest::newRow("bytes at the limit") << 10 << qint64(10) << false;
    QTest::newRow("bytes above the limit") << 11 << qint64(10) << true;
    QTest::newRow("limit of 16 MiB") << 0 << StateStream::kLimit << false;
    // A limit one above the maximum is a violation even with no bytes given.
    QTest::newRow("limit above 16 MiB") << 0 << StateStream::kLimit + 1 << true;
}

void TestStateStream::creationClampsTheLimit()
{
    QFETCH(int, bytes);
    QFETCH(qint64, limit);
    QFETCH(bool, violated);
    const IPtr<StateStream> made = stream(QByteArray(bytes, 'x'), limit);
    QCOMPARE(made->violated(), violated);
    // Bytes that exceed the limit are dropped as a whole, not cut to fit: 11 bytes under a limit
    // of 10 leave an empty stream.
    QCOMPARE(made->bytes().size(), violated ? 0 : bytes);
}

void TestStateStream::readsStopAtTheEnd()
{
    const IPtr<StateStream> made = stream(QByteArray("abcdef"));
    char buffer[8] = {};
    int32 read = -1;
    QCOMPARE(made->read(buffer, 4, &read), kResultOk);
    QCOMPARE(read, 4);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("abcd"));
    // The position carries over between reads. Four of six bytes are gone, so asking for eight
    // gives two, and asking again gives zero. Both are kResultOk: a short read is no violation,
    // and callers must look at the count.
    QCOMPARE(made->read(buffer, 8, &read), kResultOk);
    QCOMPARE(read, 2);
    QCOMPARE(made->read(buffer, 8, &read), kResultOk);
    QCOMPARE(read, 0);
    QVERIFY(!made->violated());
}

void TestStateStream::writesGrowWithZeros()
{
    const IPtr<StateStream> made = stream();
    int64 position = -1;
    // Seeking past the end of an empty stream is allowed as long as it stays within the limit. The
    // one-byte write then fills 0 to 99 with zeros, puts "z" at 100 and leaves the position at
    // 101.
    QCOMPARE(made->seek(100, IBStream::kIBSeekSet, &position), kResultOk);
    QCOMPARE(position, int64(100));
    char byte = 'z';
    int32 written = -1;
    QCOMPARE(made->write(&byte, 1, &written), kResultOk);
    QCOMPARE(written, 1);
    QCOMPARE(made->bytes(), QByteArray(100, '\0') + "z");
    QCOMPARE(made->tell(&position), kResultOk);
    QCOMPARE(position, int64(101));
    // A full 16 MiB fits; one byte more is refused.
    const IPtr<StateStream> full = stream();
    const QByteArray block(int(StateStream::kLimit), 'q');
    // The cast is needed because write takes a non-const pointer. The block ends exactly at the
    // limit, so the next byte has no room and is refused with a count of 0.
    QCOMPARE(full->write(const_cast<char *>(block.constData()), int32(block.size()), &written), kResultOk);
    QVERIFY(!full->violated());
    QCOMPARE(full->write(&byte, 1, &written), kInvalidArgument);
    QCOMPARE(written, 0);
    QVERIFY(full->violated());
}

void TestStateStream::seeksStayWithinTheLimit_data()
{
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("to the limit") << qint64(64) << int(IBStream::kIBSeekSet) << true;
    QTest::newRow("past the limit") << qint64(65) << int(IBStream::kIBSeekSet) << false;
    QTest::newRow("before the start") << qint64(-1) << int(IBStream::kIBSeekSet) << false;
    // Offsets in the last modes are relative to the eight-byte stream read up to position 2: from
    // the end 8 - 4 gives 4, from the position 2 + 60 gives 62, both within the limit of 64.
    QTest::newRow("back from the end") << qint64(-4) << int(IBStream::kIBSeekEnd) << true;
    QTest::newRow("on from the position") << qint64(60) << int(IBStream::kIBSeekCur) << true;
    // The three seek modes are 0, 1 and 2, so 3 is the first unknown value; the offset of 0 leaves
    // the mode as the only reason to refuse.
    QTest::newRow("unknown mode") << qint64(0) << 3 << false;
}

void TestStateStream::seeksStayWithinTheLimit()
{
    QFETCH(qint64, offset);
    QFETCH(int, mode);
    QFETCH(bool, accepted);
    const IPtr<StateStream> made = stream(QByteArray(8, 'x'), 64);
    int32 read = 0;
    char buffer[2];
    // Reading two bytes moves the position off the start, so that a seek from the position differs
    // from one from the start.
    QCOMPARE(made->read(buffer, 2, &read), kResultOk);
    QCOMPARE(made->seek(offset, mode, nullptr), accepted ? kResultOk : kInvalidArgument);
    QCOMPARE(made->violated(), !accepted);
}

void TestStateStream::refusedArgumentsSetTheFlag()
{
    int32 count = -1;
    // Each case gets a fresh stream, so a flag set by one refusal cannot decide the check of
    // another.
    const IPtr<StateStream> negativeRead = stream(QByteArray("ab"));
    char buffer[2];
    QCOMPARE(negativeRead->read(buffer, -1, &count), kInvalidArgument);
    // The count starts at -1, so the 0 shows that a refused read reports its count too.
    QCOMPARE(count, 0);
    QVERIFY(negativeRead->violated());
    const IPtr<StateStream> nullWrite = stream();
    QCOMPARE(nullWrite->write(nullptr, 3, &count), kInvalidArgument);
    QVERIFY(nullWrite->violated());
    const IPtr<StateStream> emptyWrite = stream();
    // A null buffer is fine when there is nothing to write; it is refused above because three
    // bytes were asked for.
    QCOMPARE(emptyWrite->write(nullptr, 0, &count), kResultOk);
    QVERIFY(!emptyWrite->violated());
    const IPtr<StateStream> nullTell = stream();
    QCOMPARE(nullTell->tell(nullptr), kInvalidArgument);
    QVERIFY(nullTell->violated());
}

void TestStateStream::answersOnlyItsInterfaces()
{
    const IPtr<StateStream> made = stream();
    void *object = nullptr;
    QCOMPARE(made->queryInterface(IBStream::iid, &object), kResultOk);
    // The address must be that of the IBStream part of the object, since the caller will cast the
    // void pointer straight back to that interface.
    QCOMPARE(object, static_cast<void *>(static_cast<IBStream *>(made.get())));
    // A successful query adds a reference for the caller. Without this release the stream would
    // outlive its IPtr.
    made->release();
    object = reinterpret_cast<void *>(1);
    QCOMPARE(made->queryInterface(ISizeableStream::iid, &object), kNoInterface);
    QCOMPARE(object, nullptr);
    // With no place to put the result, even a supported interface is refused.
    QCOMPARE(made->queryInterface(IBStream::iid, nullptr), kInvalidArgument);
}

} // namespace test_state_stream

QTEST_MAIN(test_state_stream::TestStateStream)
#include "test_state_stream.moc"
