// The worker channel's format: the block's layout and creation, frame headers as bytes, the
// worker's header rule, the records and the initialize document's check.
#include "plugins/shared/worker_channel.h"

#include <QTest>

#include <cstring>
#include <vector>

namespace test_worker_channel {

using namespace zolv::plugins;

namespace {

// Copies the four bytes because the offset need not be aligned for a quint32. The value comes out
// in the host's byte order, so the numbers expected below hold on a little-endian machine. There
// is no bounds check: offset + 4 must not pass the end of the array.
quint32 u32At(const QByteArray &bytes, int offset)
{
    quint32 value;
    std::memcpy(&value, bytes.constData() + offset, 4);
    return value;
}

QByteArray initializeText(const QByteArray &members)
{
    return "{" + members + "}";
}

// Kept without braces so that rows can append a key or replace a part. Texts they replace, such as
// 128, 48000, null and false, must occur exactly once here: replace() changes every match, and
// with no match the row would check the unchanged valid document.
const QByteArray kValidMembers = "\"module\":\"/m.vst3\",\"classId\":\"5A4F4C56544553544741494E00000001\","
                                 "\"sampleRate\":48000,\"quantum\":128,\"sidechain\":false,\"state\":null";

} // namespace

class TestWorkerChannel : public QObject {
    Q_OBJECT

private slots:
    void createdBlockHasTheEngineFields()
    {
        // Starts with all bits set, so the zero check below passes only if create() clears the
        // memory itself.
        std::vector<quint64> storage(kWorkerBlockSize / 8, ~quint64(0));
        WorkerBlock block(storage.data());
        block.create(256);
        const auto *bytes = reinterpret_cast<const unsigned char *>(storage.data());
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(bytes), 8), QByteArray("ZLVIVST1"));
        QCOMPARE(block.load(8), 2u);
        // This is where the output ring ends: 1050944 + 128 * 8208 = 2101568.
        QCOMPARE(block.load(12), 2101568u);
        QCOMPARE(block.load(16), 0u);
        QCOMPARE(block.load(20), 1u);
        QCOMPARE(block.load(24), 1u);
        QCOMPARE(block.load(32), 256u);
        QVERIFY(block.headerValid());
        QVERIFY(!block.isOlderProtocolBlock());
        // Everything from offset 28 on is zero but the quantum.
        for (quint32 offset = 28; offset < kWorkerBlockSize; ++offset) {
            if (offset >= 32 && offset < 36)
                continue;
            if (bytes[offset] != 0)
                QFAIL(qPrintable(QStringLiteral("byte %1 not zero").arg(offset)));
        }
        // Slot k of each ring, with the counter taken modulo 128.
        QCOMPARE(block.inputSlot(129) - block.base(), qptrdiff(192 + 8208));
        // Slot 127 is the last before the wrap. The input ring ends at 192 + 128 * 8208 = 1050816,
        // which leaves 128 bytes between the two rings.
        QCOMPARE(block.outputSlot(127) - block.base(), qptrdiff(1050944 + 127 * 8208));
        // Offset 8 holds the protocol number. Changing it alone makes the header invalid, yet the
        // block must still be recognised as an older one.
        block.store(8, 1);
        QVERIFY(!block.headerValid());
        QVERIFY(block.isOlderProtocolBlock());
    }

    void ringFillWrapsModulo32Bits()
    {
        // The fill is the first counter minus the second in 32 bits: 3 - 0xFFFFFFFE wraps to 5, so
        // the counters may overflow without a reset.
        QCOMPARE(ringFill(3, 0xFFFFFFFEu), 5u);
        QCOMPARE(ringFill(7, 7), 0u);
        // A second counter ahead of the first gives 0 - 1 = 0xFFFFFFFF, which shows as a fill
        // larger than the ring, not as a small or negative one.
        QVERIFY(ringFill(0, 1) > kWorkerRingSlots);
    }

    void headerBytesAreLittleEndianAtTheirOffsets()
    {
        WorkerFrameHeader header;
        header.sequence = 0x0102030405060708ull;
        header.length = 0x11223344;
        header.kindOrStatus = 12;
        const QByteArray bytes = encodeFrameHeader(header);
        QCOMPARE(bytes.size(), 32);
        QCOMPARE(bytes.left(8), QByteArray("ZLVIVST1"));
        // Single bytes pin the order whatever the host's own is, which u32At cannot do: the lowest
        // byte of the sequence comes first, the highest at offset 15.
        QCOMPARE(quint8(bytes[8]), quint8(0x08));
        QCOMPARE(quint8(bytes[15]), quint8(0x01));
        QCOMPARE(u32At(bytes, 16), 2u);
        QCOMPARE(u32At(bytes, 20), 0x11223344u);
        QCOMPARE(u32At(bytes, 24), 12u);
        QCOMPARE(u32At(bytes, 28), 0u);
        const WorkerFrameHeader back = decodeFrameHeader(reinterpret_cast<const unsigned char *>(bytes.constData()));
        QVERIFY(back.magicValid);
        QCOMPARE(back.sequence, header.sequence);
        QCOMPARE(back.length, header.length);
    }

    void requestHeaderRule_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<quint64>("value");
        QTest::addColumn<bool>("valid");
        // The order must match the numbered cases in requestHeaderRule, where this enum is out of
        // scope. Magic has no case there and lands in default, which ignores the row's value.
        enum { Sequence, Protocol, Length, Kind, Reserved, Magic };
        QTest::newRow("next sequence, kind 1") << int(Kind) << quint64(1) << true;
        QTest::newRow("kind 12") << int(Kind) << quint64(12) << true;
        QTest::newRow("kind 0") << int(Kind) << quint64(0) << false;
        QTest::newRow("kind 13") << int(Kind) << quint64(13) << false;
        QTest::newRow("sequence repeated") << int(Sequence) << quint64(5) << false;
        QTest::newRow("sequence skipped") << int(Sequence) << quint64(7) << false;
        QTest::newRow("protocol 1") << int(Protocol) << quint64(1) << false;
        QTest::newRow("length 48 MiB") << int(Length) << quint64(50331648) << true;
        QTest::newRow("length 48 MiB + 1") << int(Length) << quint64(50331649) << false;
        QTest::newRow("reserved 1") << int(Reserved) << quint64(1) << false;
        QTest::newRow("magic wrong") << int(Magic) << quint64(0) << false;
    }
    void requestHeaderRule()
    {
        QFETCH(int, field);
        QFETCH(quint64, value);
        QFETCH(bool, valid);
        WorkerFrameHeader header;
        // The base header is valid after sequence 5, so a refusal can only come from the one field
        // that the row changes.
        header.sequence = 6;
        header.kindOrStatus = 3;
        switch (field) {
        case 0: header.sequence = value; break;
        case 1: header.protocol = quint32(value); break;
        case 2: header.length = quint32(value); break;
        case 3: header.kindOrStatus = quint32(value); break;
        case 4: header.reserved = quint32(value); break;
        default: header.magicValid = false; break;
        }
        // Through the bytes, as the worker sees it.
        const QByteArray bytes = encodeFrameHeader(header);
        // The 5 is the previous sequence, so 6 is the only one accepted: the rows with 5 and 7
        // fail.
        QCOMPARE(isValidRequestHeader(decodeFrameHeader(reinterpret_cast<const unsigned char *>(bytes.constData())), 5),
                 valid);
    }

    void olderProtocolReplyIs146Bytes()
    {
        const QByteArray reply = olderProtocolMismatchReply(1);
        // 32 header bytes and 114 bytes of text; the 114 is also the length stored at offset 20.
        QCOMPARE(reply.size(), 146);
        QCOMPARE(reply.left(8), QByteArray("ZLVIVST1"));
        // The reply's header carries the older protocol number 1; the worker's own 2 appears only
        // in the text.
        QCOMPARE(u32At(reply, 16), 1u);
        QCOMPARE(u32At(reply, 20), 114u);
        QCOMPARE(u32At(reply, 24), 1u);
        QCOMPARE(reply.mid(32), QByteArray("plugin transport protocol mismatch: worker protocol=2 rejects engine "
                                           "protocol=1; use matching engine/worker builds"));
        WorkerFrameHeader first;
        first.sequence = 1;
        first.protocol = 1;
        first.kindOrStatus = 1;
        QVERIFY(isOlderProtocolInitialize(first));
        first.kindOrStatus = 3;
        QVERIFY(!isOlderProtocolInitialize(first));
    }

    void recordsRoundTripAtTheirOffsets()
    {
        const QByteArray change = encodeParameterChange({7, 100, 0.25});
        QCOMPARE(change.size(), 16);
        QCOMPARE(u32At(change, 0), 7u);
        QCOMPARE(u32At(change, 4), 100u);
        double value;
        std::memcpy(&value, change.constData() + 8, 8);
        QCOMPARE(value, 0.25);
        // A record must have its exact size: 17 bytes are refused even though the first 16 form a
        // valid change.
        QVERIFY(!decodeParameterChange(change + "x"));
        QCOMPARE(decodeParameterChange(change)->sampleOffset, 100);

        const QByteArray active = encodeActiveState({11, 12, 12, 64, 0, 9});
        QCOMPARE(active.size(), 40);
        QCOMPARE(u32At(active, 24), 64u);
        const auto back = decodeActiveState(active);
        QVERIFY(back);
        QCOMPARE(back->parameterRevision, 11u);
        QCOMPARE(back->submittedSequence, 12u);
        QCOMPARE(back->returnedRevision, 9u);
    }

    void initializeDocumentCheck_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("error");
        // The expected message tells which check refused the document: its JSON form, its keys and
        // their types, or its rate and quantum. A row should therefore break one thing only, or
        // another check might answer instead.
        const QString json = QStringLiteral("插件初始化 JSON 格式无效，已拒绝启动");
        const QString fields = QStringLiteral("插件初始化字段无效，已拒绝启动");
        const QString numbers = QStringLiteral("插件采样率或传输块长度无效，已拒绝启动");
        QByteArray members = kValidMembers;
        QTest::newRow("valid") << initializeText(members) << QString();
        // replace() works in place, so each row edits its own copy and leaves members intact for
        // the next.
        QTest::newRow("state object") << initializeText(QByteArray(members).replace("null", "{\"a\":1}")) << QString();
        QTest::newRow("not json") << QByteArray("{\"module\":") << json;
        QTest::newRow("array") << QByteArray("[1]") << json;
        QTest::newRow("seventh key") << initializeText(members + ",\"extra\":1") << fields;
        QTest::newRow("no state") << initializeText(QByteArray(members).replace(",\"state\":null", "")) << fields;
        QTest::newRow("module a number") << initializeText(QByteArray(members).replace("\"/m.vst3\"", "5")) << fields;
        QTest::newRow("sidechain 0") << initializeText(QByteArray(members).replace("false", "0")) << fields;
        QTest::newRow("quantum 256") << initializeText(QByteArray(members).replace("128", "256")) << numbers;
        // A quantum of the wrong type is reported as a bad number, unlike a module or sidechain of
        // the wrong type, which is a bad field.
        QTest::newRow("quantum text") << initializeText(QByteArray(members).replace("128", "\"128\"")) << numbers;
        QTest::newRow("rate 44100.5") << initializeText(QByteArray(members).replace("48000", "44100.5")) << numbers;
        QTest::newRow("rate 7999") << initializeText(QByteArray(members).replace("48000", "7999")) << numbers;
        QTest::newRow("rate 96001") << initializeText(QByteArray(members).replace("48000", "96001")) << numbers;
    }
    void initializeDocumentCheck()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        QString text;
        const auto request = checkInitializeDocument(document, 128, text);
        QCOMPARE(text, error);
        // A request comes back exactly when the message stays empty, so a caller can test either
        // one.
        QCOMPARE(bool(request), error.isEmpty());
        if (request) {
            QCOMPARE(request->sampleRate, 48000);
            QCOMPARE(request->quantum, 128);
            QCOMPARE(request->module, QStringLiteral("/m.vst3"));
            // The engine's own writing passes the same check.
            QString again;
            QVERIFY(checkInitializeDocument(writeInitializeDocument(*request), 128, again));
        }
    }

    void engineWritesTheDocumentInItsOrder()
    {
        InitializeRequest request;
        request.module = QStringLiteral("/p/\"x\".vst3");
        request.classId = QStringLiteral("AB");
        request.sampleRate = 44100;
        request.quantum = 64;
        request.sidechain = true;
        // The bytes are compared, so key order counts: a plain QJsonObject would sort its keys and
        // put classId first. The quotes in the path must come out escaped, and the state, left
        // unset above, is written as null.
        QCOMPARE(writeInitializeDocument(request),
                 QByteArray("{\"module\":\"/p/\\\"x\\\".vst3\",\"classId\":\"AB\",\"sampleRate\":44100,\"quantum\":64,"
                            "\"sidechain\":true,\"state\":null}"));
    }
};

} // namespace test_worker_channel

// Gives the test a main without a GUI. The moc include has to follow because the Q_OBJECT class is
// defined in a source file, not in a header.
QTEST_GUILESS_MAIN(test_worker_channel::TestWorkerChannel)
#include "test_worker_channel.moc"
