/*
 * Pins the byte layout and validation rules of the endpoint pipe's messages: requests, replies,
 * the format descriptor, slot masks and audio blocks. Most tests build a message with the
 * production writers, then read it at fixed offsets or damage one field and check the verdict.
 * Expected offsets, sizes and values are spelled out as literals, so a change to the shared
 * constants or writers shows up here instead of moving both sides together.
 */
#include "platform/adapters/transport/endpoint_messages.h"
#include "platform/host/vocabulary/hresult.h"

#include <QTest>

#include <vector>

namespace test_endpoint_messages {

using namespace zolv::platform::endpoint_pipe;

namespace {

// Little-endian reads written apart from the code under test.
std::uint32_t le32(const std::vector<std::uint8_t> &b, std::size_t at)
{
    // The top byte is cast before its shift because a byte promotes to int, and a value of 0x80 or
    // more shifted by 24 would not fit in a signed 32-bit int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}

std::uint64_t le64(const std::vector<std::uint8_t> &b, std::size_t at)
{
    // The low word comes first, and the high word is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return le32(b, at) | std::uint64_t(le32(b, at + 4)) << 32;
}

// Covers the half-open range from `from` up to but not including `to`; an empty range counts as
// zero.
bool allZero(const std::vector<std::uint8_t> &b, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// Makes the reply of a well-behaved service: the 48 header bytes copied back and zeros after them,
// which means status 0 and a clear word at 52. The request must hold at least 48 bytes and size
// must be no smaller.
std::vector<std::uint8_t> echoReply(const std::vector<std::uint8_t> &request, std::size_t size)
{
    std::vector<std::uint8_t> reply(size, 0);
    std::copy(request.begin(), request.begin() + 48, reply.begin());
    return reply;
}

} // namespace

class TestEndpointMessages : public QObject {
    Q_OBJECT
private slots:
    void sizesOfTheFourMessages()
    {
        // The sizes follow from 4096-byte blocks. A live request is 48 + 2 × 4096 = 8240 and its
        // reply 56 + 4096 = 4152; a slots request is 56 + 6 × 4096 = 24632 and its reply 96 + 4096
        // = 4192. The audio in a block fills only 480 frames × 2 channels × 2 bytes = 1920 of it.
        QCOMPARE(kLiveRequestBytes, std::size_t(8240));
        QCOMPARE(kLiveReplyBytes, std::size_t(4152));
        QCOMPARE(kSlotsRequestBytes, std::size_t(24632));
        QCOMPARE(kSlotsReplyBytes, std::size_t(4192));
        QCOMPARE(kBlockAudioBytes, std::size_t(1920));
    }

    void requestLayout_data()
    {
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<quint32>("operation");
        QTest::addColumn<quint32>("flags");
        QTest::addColumn<quint32>("slotMask");
        QTest::newRow("kind 2 hello") << 2u << 0u << 3u << 0x1Fu;
        QTest::newRow("kind 2 selective reset") << 2u << 3u << 0u << 0x06u;
        QTest::newRow("kind 1 audio") << 1u << 1u << 1u << 0x1Fu;
    }
    void requestLayout()
    {
        QFETCH(quint32, kind);
        QFETCH(quint32, operation);
        QFETCH(quint32, flags);
        QFETCH(quint32, slotMask);
        // Filled with 0xEE so that any byte writeRequest leaves untouched fails the zero checks
        // below; callers may therefore hand it a dirty buffer.
        std::vector<std::uint8_t> request(requestBytes(kind), 0xEE);
        Header header;
        header.kind = kind;
        header.operation = Operation(operation);
        header.frames = operation == 1 ? 480 : 0;
        // Every byte of the sequence and nonce differs, so a swapped byte order or swapped words
        // cannot pass.
        header.sequence = 0x0102030405060708ull;
        header.nonce = 0xA1B2C3D4E5F60718ull;
        header.marker = 7;
        header.flags = flags;
        writeRequest(request.data(), header, slotMask);

        QCOMPARE(request.size(), kind == 1 ? std::size_t(8240) : std::size_t(24632));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(request.data()), 4), QByteArray("RBMQ"));
        QCOMPARE(le32(request, 4), kind);
        QCOMPARE(le32(request, 8), operation);
        QCOMPARE(le32(request, 12), operation == 1 ? 480u : 0u);
        QCOMPARE(le64(request, 16), 0x0102030405060708ull);
        QCOMPARE(le64(request, 24), 0xA1B2C3D4E5F60718ull);
        QCOMPARE(le64(request, 32), 7ull);
        QCOMPARE(le32(request, 40), flags);
        QCOMPARE(le32(request, 44), 0u);
        // Only kind 2 carries the slot mask and a zero word after it, which moves its blocks from
        // offset 48 to 56. For kind 1 the mask passed in must leave no trace.
        if (kind == 2) {
            QCOMPARE(le32(request, 48), slotMask);
            QCOMPARE(le32(request, 52), 0u);
            QVERIFY(allZero(request, 56, request.size()));
            QCOMPARE(requestBlock(request.data(), 2, 5) - request.data(), std::ptrdiff_t(56 + 5 * 4096));
        } else {
            QVERIFY(allZero(request, 48, request.size()));
            QCOMPARE(requestBlock(request.data(), 1, 1) - request.data(), std::ptrdiff_t(4144));
        }

        // Stamping renews the sequence and nonce in place. The marker and flags read back below
        // must survive it, so a prepared request can be stamped again without being rewritten.
        stampRequest(request.data(), 9, 11);
        QCOMPARE(le64(request, 16), 9ull);
        QCOMPARE(le64(request, 24), 11ull);
        const Header back = readHeader(request.data());
        QCOMPARE(back.sequence, 9ull);
        QCOMPARE(back.marker, 7ull);
        QCOMPARE(back.flags, flags);
    }

    void replyChecks_data()
    {
        QTest::addColumn<int>("byteToChange");
        QTest::addColumn<quint32>("status");
        QTest::addColumn<quint32>("reservedWord");
        QTest::addColumn<quint32>("expected");
        // A byteToChange of -1 leaves the echo intact. An altered echo or a set word at 52 gives
        // 13, while a non-zero status is returned as it is.
        QTest::newRow("exact echo") << -1 << 0u << 0u << 0u;
        QTest::newRow("old sequence") << 16 << 0u << 0u << 13u;
        QTest::newRow("other nonce") << 31 << 0u << 0u << 13u;
        QTest::newRow("magic") << 0 << 0u << 0u << 13u;
        QTest::newRow("reserved header word") << 44 << 0u << 0u << 13u;
        QTest::newRow("status from the service") << -1 << 21u << 0u << 21u;
        // Byte 20 lies inside the sequence, so this reply is wrong in two ways. The status must be
        // looked at before the echo, or the service's own reason would be lost behind 13.
        QTest::newRow("status wins over a bad echo") << 20 << 1167u << 0u << 1167u;
        QTest::newRow("word at 52 set") << -1 << 0u << 1u << 13u;
    }
    void replyChecks()
    {
        QFETCH(int, byteToChange);
        QFETCH(quint32, status);
        QFETCH(quint32, reservedWord);
        QFETCH(quint32, expected);
        std::vector<std::uint8_t> request(kSlotsRequestBytes);
        Header header;
        header.operation = Operation::audio;
        header.frames = 480;
        header.sequence = 5;
        header.nonce = 0x55;
        writeRequest(request.data(), header, 1);
        std::vector<std::uint8_t> reply = echoReply(request, kSlotsReplyBytes);
        // Flipping the lowest bit guarantees a different byte whatever was there; at offset 16 it
        // turns sequence 5 into 4, the number of an earlier message.
        if (byteToChange >= 0)
            reply[std::size_t(byteToChange)] ^= 0x01;
        writeU32(reply.data() + 48, status);
        writeU32(reply.data() + 52, reservedWord);
        QCOMPARE(replyError(request.data(), reply.data()), expected);
    }

    void descriptorRules_data()
    {
        // The field is the index of a 32-bit word, so field 5 (the rate) sits at byte 20. A value
        // of -1 keeps the default descriptor.
        QTest::addColumn<int>("field");
        QTest::addColumn<quint32>("value");
        QTest::addColumn<bool>("valid");
        QTest::newRow("default") << -1 << 0u << true;
        QTest::newRow("size 44") << 0 << 44u << false;
        QTest::newRow("version 1") << 1 << 1u << false;
        QTest::newRow("protocol 3") << 2 << 3u << false;
        QTest::newRow("protocol 0") << 2 << 0u << false;
        // The default mask 0x7D has bits 0 and 2 to 6. Bits 1 and 7 make a descriptor invalid,
        // whereas leaving out permitted bits, even all of them, does not.
        QTest::newRow("mask bit 1") << 3 << 0x7Fu << false;
        QTest::newRow("mask bit 7") << 3 << 0xFDu << false;
        QTest::newRow("mask bit 2 only carries nothing") << 3 << 0x05u << true;
        QTest::newRow("mask empty") << 3 << 0u << true;
        QTest::newRow("flags 0") << 4 << 0u << true;
        QTest::newRow("flags 1") << 4 << 1u << false;
        QTest::newRow("rate 44100") << 5 << 44100u << false;
        QTest::newRow("one channel") << 6 << 1u << false;
        QTest::newRow("capacity 512") << 7 << 512u << false;
        QTest::newRow("block 2048") << 8 << 2048u << false;
        QTest::newRow("capability 0") << 9 << 0u << true;
        QTest::newRow("capability 2") << 9 << 2u << false;
    }
    void descriptorRules()
    {
        QFETCH(int, field);
        QFETCH(quint32, value);
        QFETCH(bool, valid);
        std::vector<std::uint8_t> bytes(40);
        writeDescriptor(bytes.data(), FormatDescriptor{});
        // The defaults are compared word by word first, so each row starts from a known valid
        // descriptor and only the overwritten word can decide the result.
        const std::uint32_t defaults[10] = {40, 2, 2, 0x7D, 2, 48000, 2, 1024, 4096, 1};
        for (int i = 0; i < 10; ++i)
            QCOMPARE(le32(bytes, std::size_t(4 * i)), defaults[i]);
        if (field >= 0)
            writeU32(bytes.data() + 4 * field, value);
        QCOMPARE(descriptorValid(readDescriptor(bytes.data())), valid);
    }

    void liveOnlyDescriptor_data()
    {
        QTest::addColumn<quint32>("mask");
        QTest::addColumn<quint32>("capability");
        QTest::addColumn<bool>("valid");
        // Protocol 1 is narrower than protocol 2: beyond live, only bit 2 may be set, and
        // selective reset must not be announced. Mask 9 fails because bit 3 stands for mix2.
        QTest::newRow("live, no reset") << 1u << 0u << true;
        QTest::newRow("live and bit 2") << 5u << 0u << true;
        QTest::newRow("a mix endpoint") << 9u << 0u << false;
        QTest::newRow("announces selective reset") << 1u << 1u << false;
    }
    void liveOnlyDescriptor()
    {
        QFETCH(quint32, mask);
        QFETCH(quint32, capability);
        QFETCH(bool, valid);
        FormatDescriptor d;
        d.protocol = 1;
        d.endpointMask = mask;
        d.capability = capability;
        QCOMPARE(descriptorValid(d), valid);
    }

    void grantedSlots_data()
    {
        QTest::addColumn<quint32>("endpointMask");
        QTest::addColumn<quint32>("granted");
        // Endpoint bit 0 becomes slot bit 0, bits 3 to 6 become slot bits 1 to 4, and bit 2 is
        // dropped. So 0x48, bits 3 and 6, gives slot bits 1 and 4, which is 0x12.
        QTest::newRow("all") << 0x7Du << 0x1Fu;
        QTest::newRow("live only") << 0x01u << 0x01u;
        QTest::newRow("bit 2 carries no slot") << 0x04u << 0x00u;
        QTest::newRow("mix2 and mix5") << 0x48u << 0x12u;
        QTest::newRow("mix4") << 0x20u << 0x08u;
    }
    void grantedSlots()
    {
        QFETCH(quint32, endpointMask);
        QFETCH(quint32, granted);
        QCOMPARE(grantedSlotMask(endpointMask), granted);
    }

    void inputBlockToFloat()
    {
        std::vector<std::uint8_t> reply(kLiveReplyBytes, 0);
        // Both ends of the 16-bit range are covered. Dividing by 32768 maps -32768 to exactly -1,
        // while 32767 stays just below 1.
        const std::int16_t samples[4] = {-32768, 32767, 16384, -1};
        for (int i = 0; i < 4; ++i) {
            reply[56 + 2 * i] = std::uint8_t(std::uint16_t(samples[i]) & 0xFF);
            reply[57 + 2 * i] = std::uint8_t(std::uint16_t(samples[i]) >> 8);
        }
        // The 9.0 filler cannot come from a 16-bit sample, so a zero in the last of the 960 values
        // shows that the conversion reached the end of the period.
        std::vector<float> out(960, 9.0f);
        blockToFloat(replyInputBlock(reply.data(), 1), out.data());
        QCOMPARE(out[0], -1.0f);
        QCOMPARE(out[1], 32767.0f / 32768.0f);
        QCOMPARE(out[2], 0.5f);
        QCOMPARE(out[3], -1.0f / 32768.0f);
        QCOMPARE(out[959], 0.0f);
        // In a kind 2 reply the input block starts 40 bytes later than in kind 1, a gap the size
        // of a format descriptor.
        QCOMPARE(replyInputBlock(reply.data(), 2) - reply.data(), std::ptrdiff_t(96));
    }
};

} // namespace test_endpoint_messages

QTEST_GUILESS_MAIN(test_endpoint_messages::TestEndpointMessages)
#include "test_endpoint_messages.moc"
