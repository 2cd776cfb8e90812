/*
 * Lays out and checks what engine and worker exchange: the shared block's header, the 32-byte
 * control frame headers, two fixed binary records and the JSON document that starts a plug-in.
 * Decoding a frame and judging it are separate steps: decodeFrameHeader accepts any bytes, and the
 * isValid functions then compare the fields with the expected sequence. A first request of the
 * older protocol has its own test and a fixed reply.
 */
#include "plugins/shared/worker_channel.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <cmath>

namespace zolv::plugins {
namespace {

const char kMismatchText[] = "plugin transport protocol mismatch: worker protocol=2 rejects engine protocol=1; "
                             "use matching engine/worker builds";
// The length leaves out the terminating NUL. Both asserts tie the text to the 146-byte reply (32 +
// 114), so editing the message stops the build until the sizes agree again.
static_assert(sizeof(kMismatchText) - 1 == 114);
static_assert(kWorkerFrameHeaderSize + 114 == kOlderProtocolReplySize);

// Copies bytes instead of casting the pointer, so the offset needs no alignment. Callers name T
// explicitly because it fixes how many bytes are written; they also answer for the bounds.
template <typename T>
void put(unsigned char *bytes, int offset, T value)
{
    std::memcpy(bytes + offset, &value, sizeof(T));
}

template <typename T>
T get(const unsigned char *bytes, int offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

const unsigned char *bytesOf(const QByteArray &array)
{
    return reinterpret_cast<const unsigned char *>(array.constData());
}

// A JSON number that is finite, whole and within the range, else nothing.
std::optional<int> wholeNumberWithin(const QJsonValue &value, int lowest, int highest)
{
    // Anything that is not a number becomes NaN and fails the finite test below. The range test
    // precedes the cast, so the conversion to int cannot overflow.
    const double number = value.isDouble() ? value.toDouble() : std::nan("");
    if (!std::isfinite(number) || number != std::floor(number) || number < lowest || number > highest)
        return std::nullopt;
    return static_cast<int>(number);
}

} // namespace

// Needs a mapping of the full block size that nobody else uses yet, because the clearing and the
// magic are plain, non-atomic writes.
void WorkerBlock::create(quint32 quantum)
{
    // Clears from offset 28 to the end; the seven fields below it are written one by one. Zeroed
    // read and write counters leave both rings empty. The quantum at offset 32 lies in the cleared
    // range, so it must be stored afterwards.
    std::memset(base_ + block_offset::stopRequest, 0, kWorkerBlockSize - block_offset::stopRequest);
    std::memcpy(base_ + block_offset::magic, kWorkerMagic, sizeof(kWorkerMagic));
    store(block_offset::version, kWorkerBlockVersion);
    store(block_offset::blockSize, kWorkerBlockSize);
    store(block_offset::state, static_cast<quint32>(WorkerState::Created));
    // The block starts out paused, with the request and its acknowledgement already in agreement.
    store(block_offset::pauseRequest, 1);
    store(block_offset::pausedAck, 1);
    store(block_offset::quantum, quantum);
}

bool WorkerBlock::headerValid() const
{
    // The magic is written once at creation; a plain read of it is enough beside the words.
    return std::memcmp(base_ + block_offset::magic, kWorkerMagic, sizeof(kWorkerMagic)) == 0
        && load(block_offset::version) == kWorkerBlockVersion && load(block_offset::blockSize) == kWorkerBlockSize;
}

// Both protocols share the magic and the block size, so the version word alone separates this test
// from headerValid, and at most one of them holds.
bool WorkerBlock::isOlderProtocolBlock() const
{
    return std::memcmp(base_ + block_offset::magic, kWorkerMagic, sizeof(kWorkerMagic)) == 0
        && load(block_offset::version) == 1 && load(block_offset::blockSize) == kWorkerBlockSize;
}

void encodeFrameHeader(const WorkerFrameHeader &header, unsigned char *bytes)
{
    // An invalid header gets a magic that differs in its last character, so decodeFrameHeader
    // reports magicValid false again and the flag survives a round trip.
    if (header.magicValid)
        std::memcpy(bytes, kWorkerMagic, sizeof(kWorkerMagic));
    else
        std::memcpy(bytes, "ZLVIVST0", sizeof(kWorkerMagic));
    put<quint64>(bytes, 8, header.sequence);
    put<quint32>(bytes, 16, header.protocol);
    put<quint32>(bytes, 20, header.length);
    put<quint32>(bytes, 24, header.kindOrStatus);
    put<quint32>(bytes, 28, header.reserved);
}

QByteArray encodeFrameHeader(const WorkerFrameHeader &header)
{
    QByteArray bytes(kWorkerFrameHeaderSize, '\0');
    encodeFrameHeader(header, reinterpret_cast<unsigned char *>(bytes.data()));
    return bytes;
}

// Reads 32 bytes without judging them; length and kind must not be relied on before one of the
// header checks has passed.
WorkerFrameHeader decodeFrameHeader(const unsigned char *bytes)
{
    WorkerFrameHeader header;
    header.magicValid = std::memcmp(bytes, kWorkerMagic, sizeof(kWorkerMagic)) == 0;
    header.sequence = get<quint64>(bytes, 8);
    header.protocol = get<quint32>(bytes, 16);
    header.length = get<quint32>(bytes, 20);
    header.kindOrStatus = get<quint32>(bytes, 24);
    header.reserved = get<quint32>(bytes, 28);
    return header;
}

bool isValidRequestHeader(const WorkerFrameHeader &header, quint64 lastSequence)
{
    // The sequence must be exactly one higher: after 4 only 5 is accepted, so a repeated or
    // skipped request is refused. With lastSequence 0 the first request is number 1.
    return header.magicValid && header.protocol == kWorkerProtocol && header.sequence == lastSequence + 1
        && header.reserved == 0 && header.length <= kWorkerMaxPayload && header.kindOrStatus >= kFirstControlKind
        && header.kindOrStatus <= kLastControlKind;
}

bool isValidReplyHeader(const WorkerFrameHeader &header, quint64 sequence)
{
    // A reply carries the number of its own request, so the comparison is for equality, not for
    // the successor. The last field holds a status here, not a kind.
    return header.magicValid && header.protocol == kWorkerProtocol && header.sequence == sequence
        && header.reserved == 0 && header.length <= kWorkerMaxPayload
        && (header.kindOrStatus == kReplyDone || header.kindOrStatus == kReplyRefused);
}

bool isOlderProtocolInitialize(const WorkerFrameHeader &header)
{
    return header.magicValid && header.sequence == 1 && header.protocol == kOlderWorkerProtocol
        && header.kindOrStatus == static_cast<quint32>(WorkerControlKind::Initialize) && header.reserved == 0
        && header.length <= kWorkerMaxPayload;
}

QByteArray olderProtocolMismatchReply(quint64 sequence)
{
    WorkerFrameHeader header;
    header.sequence = sequence;
    // Overrides the struct's default of 2, so the reply speaks the protocol of the engine that
    // asked.
    header.protocol = kOlderWorkerProtocol;
    header.length = sizeof(kMismatchText) - 1;
    header.kindOrStatus = kReplyRefused;
    return encodeFrameHeader(header) + QByteArray(kMismatchText, sizeof(kMismatchText) - 1);
}

QByteArray encodeParameterChange(const ParameterChangeRecord &record)
{
    QByteArray bytes(kParameterChangeRecordSize, '\0');
    auto *data = reinterpret_cast<unsigned char *>(bytes.data());
    put<quint32>(data, 0, record.parameterId);
    put<qint32>(data, 4, record.sampleOffset);
    put<double>(data, 8, record.value);
    return bytes;
}

std::optional<ParameterChangeRecord> decodeParameterChange(const QByteArray &payload)
{
    // The size must match exactly, but the fields come back as sent: neither the offset nor the
    // value is range-checked here.
    if (payload.size() != kParameterChangeRecordSize)
        return std::nullopt;
    const unsigned char *data = bytesOf(payload);
    return ParameterChangeRecord{get<quint32>(data, 0), get<qint32>(data, 4), get<double>(data, 8)};
}

QByteArray encodeActiveState(const ActiveStateFields &fields)
{
    QByteArray bytes(kActiveStateRecordSize, '\0');
    auto *data = reinterpret_cast<unsigned char *>(bytes.data());
    put<quint64>(data, 0, fields.parameterRevision);
    put<quint64>(data, 8, fields.consumedSequence);
    put<quint64>(data, 16, fields.submittedSequence);
    put<quint32>(data, 24, fields.latencyFrames);
    put<quint32>(data, 28, fields.reserved);
    put<quint64>(data, 32, fields.returnedRevision);
    return bytes;
}

std::optional<ActiveStateFields> decodeActiveState(const QByteArray &payload)
{
    // Longer payloads are accepted because this record only opens the reply; whatever follows
    // starts at byte 40 and is left to the caller.
    if (payload.size() < kActiveStateRecordSize)
        return std::nullopt;
    const unsigned char *data = bytesOf(payload);
    return ActiveStateFields{get<quint64>(data, 0), get<quint64>(data, 8), get<quint64>(data, 16),
                             get<quint32>(data, 24), get<quint32>(data, 28), get<quint64>(data, 32)};
}

std::optional<InitializeRequest> checkInitializeDocument(const QByteArray &payload, quint32 blockQuantum,
                                                         QString &error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        error = QStringLiteral("插件初始化 JSON 格式无效，已拒绝启动");
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    // Must stay in alphabetical order, since it is compared with the sorted keys of the document.
    // Equality means exactly these six: a missing or additional key refuses the document.
    static const QStringList kKeys = {QStringLiteral("classId"),   QStringLiteral("module"),
                                      QStringLiteral("quantum"),   QStringLiteral("sampleRate"),
                                      QStringLiteral("sidechain"), QStringLiteral("state")};
    QStringList keys = object.keys();
    keys.sort();
    if (keys != kKeys || !object.value(QLatin1String("module")).isString()
        || !object.value(QLatin1String("classId")).isString() || !object.value(QLatin1String("sidechain")).isBool()) {
        error = QStringLiteral("插件初始化字段无效，已拒绝启动");
        return std::nullopt;
    }
    const std::optional<int> sampleRate = wholeNumberWithin(object.value(QLatin1String("sampleRate")), 8000, 96000);
    const std::optional<int> quantum = wholeNumberWithin(object.value(QLatin1String("quantum")),
                                                         int(kWorkerMinQuantum), int(kWorkerMaxQuantum));
    // The quantum must lie within 16 to 512 and also equal the block's: with a block of 128, a
    // document saying 256 is refused. The empty optionals are tested first, so the dereference is
    // valid.
    if (!sampleRate || !quantum || quint32(*quantum) != blockQuantum) {
        error = QStringLiteral("插件采样率或传输块长度无效，已拒绝启动");
        return std::nullopt;
    }
    InitializeRequest request;
    request.module = object.value(QLatin1String("module")).toString();
    request.classId = object.value(QLatin1String("classId")).toString();
    request.sampleRate = *sampleRate;
    request.quantum = *quantum;
    request.sidechain = object.value(QLatin1String("sidechain")).toBool();
    // Only the key's presence was checked, so a value of any type gets through.
    request.state = object.value(QLatin1String("state"));
    return request;
}

QByteArray writeInitializeDocument(const InitializeRequest &request)
{
    // QJsonObject sorts its keys; the engine's order is written by hand around compact values.
    const auto compact = [](const QJsonValue &value) {
        // QJsonDocument takes only an object or array at the top, so the value is wrapped and cut
        // out again, with Qt doing the escaping. For the string a, the text {"v":"a"} has 9 bytes;
        // skipping 5 and taking 9 - 6 = 3 leaves "a" with its quotes.
        QJsonObject holder{{QStringLiteral("v"), value}};
        const QByteArray text = QJsonDocument(holder).toJson(QJsonDocument::Compact);
        return text.mid(5, text.size() - 6); // {"v": ... }
    };
    // The key order does not matter to checkInitializeDocument, which sorts the keys. A state that
    // is not an object is written as null.
    return "{\"module\":" + compact(request.module) + ",\"classId\":" + compact(request.classId)
        + ",\"sampleRate\":" + QByteArray::number(request.sampleRate) + ",\"quantum\":"
        + QByteArray::number(request.quantum) + ",\"sidechain\":" + (request.sidechain ? "true" : "false")
        + ",\"state\":" + (request.state.isObject() ? compact(request.state) : QByteArray("null")) + "}";
}

} // namespace zolv::plugins
