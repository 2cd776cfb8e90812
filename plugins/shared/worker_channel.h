#pragma once

// The two channels between the engine and a plug-in worker: the shared block (status words and two
// rings of audio slots) and the control frames on the socket. Both sides use these definitions; all
// integers are little-endian, the block is touched only through atomic references.
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <bit>
#include <cstring>
#include <optional>

namespace zolv::plugins {

static_assert(std::endian::native == std::endian::little, "the worker channel is little-endian");

inline constexpr char kWorkerMagic[8] = {'Z', 'L', 'V', 'I', 'V', 'S', 'T', '1'};
inline constexpr quint32 kWorkerBlockVersion = 2;
inline constexpr quint32 kWorkerProtocol = 2;
inline constexpr quint32 kOlderWorkerProtocol = 1;
inline constexpr quint32 kWorkerBlockSize = 2101568;
inline constexpr quint32 kWorkerMaxPayload = 50331648; // 48 MiB
inline constexpr int kWorkerFrameHeaderSize = 32;
inline constexpr quint32 kWorkerRingSlots = 128;
inline constexpr quint32 kWorkerSlotSize = 8208;
inline constexpr quint32 kWorkerMaxQuantum = 512;
inline constexpr quint32 kWorkerMinQuantum = 16;

// Offsets of the block's fields.
namespace block_offset {
inline constexpr quint32 magic = 0;
inline constexpr quint32 version = 8;
inline constexpr quint32 blockSize = 12;
inline constexpr quint32 state = 16;
inline constexpr quint32 pauseRequest = 20;
inline constexpr quint32 pausedAck = 24;
inline constexpr quint32 stopRequest = 28;
inline constexpr quint32 quantum = 32;
inline constexpr quint32 latencyFrames = 36;
inline constexpr quint32 tailFrames = 40;
inline constexpr quint32 restartFlags = 44;
inline constexpr quint32 processedBlocks = 48;
// The hosted plug-in's parameter revision (the engine's "state generation" is this same field).
inline constexpr quint32 parameterRevision = 56;
inline constexpr quint32 inputRead = 64;
inline constexpr quint32 inputWrite = 128;
inline constexpr quint32 inputSlots = 192;
inline constexpr quint32 outputRead = 1050816;
inline constexpr quint32 outputWrite = 1050880;
inline constexpr quint32 outputSlots = 1050944;
} // namespace block_offset
static_assert(block_offset::outputSlots + kWorkerRingSlots * kWorkerSlotSize == kWorkerBlockSize);
static_assert(block_offset::inputSlots + kWorkerRingSlots * kWorkerSlotSize + 128 == block_offset::outputSlots);

// Offsets inside an audio slot.
namespace slot_offset {
inline constexpr quint32 sequence = 0;
inline constexpr quint32 frames = 8;
inline constexpr quint32 flags = 12;
inline constexpr quint32 main = 16;
inline constexpr quint32 sidechain = 4112;
} // namespace slot_offset

enum class WorkerState : quint32 { Created = 0, Prepared = 1, Running = 2, RestartRequired = 3, Faulted = 4 };

enum class WorkerControlKind : quint32 {
    Initialize = 1,
    SetParameter = 2,
    Info = 3,
    CaptureState = 4,
    RestoreState = 5,
    OpenEditor = 6,
    CloseEditor = 7,
    Pause = 8,
    Resume = 9,
    Reconfigure = 10,
    PauseAndQuit = 11,
    CaptureActiveState = 12,
};
inline constexpr quint32 kFirstControlKind = 1;
inline constexpr quint32 kLastControlKind = 12;

inline constexpr quint32 kReplyDone = 0;
inline constexpr quint32 kReplyRefused = 1;

// The fields of a mapped block. Every access is an atomic one: acquire loads and release stores on
// the counters, exchange or compare-and-swap on the status words.
class WorkerBlock {
public:
    WorkerBlock() = default;
    explicit WorkerBlock(void *base) : base_(static_cast<unsigned char *>(base)) {}

    unsigned char *base() const { return base_; }
    bool isNull() const { return base_ == nullptr; }

    // The engine's creation: magic, version, size, state 0, pauseRequest and pausedAck 1, every
    // byte from offset 28 on zero, then the quantum.
    void create(quint32 quantum);
    // Magic, version 2 and size 2101568.
    bool headerValid() const;
    // Magic right, version 1, size 2101568: an engine of the older protocol.
    bool isOlderProtocolBlock() const;

    std::atomic_ref<quint32> word(quint32 offset) const
    {
        return std::atomic_ref<quint32>(*reinterpret_cast<quint32 *>(base_ + offset));
    }
    std::atomic_ref<quint64> wide(quint32 offset) const
    {
        return std::atomic_ref<quint64>(*reinterpret_cast<quint64 *>(base_ + offset));
    }

    quint32 load(quint32 offset) const { return word(offset).load(std::memory_order_acquire); }
    void store(quint32 offset, quint32 value) const { word(offset).store(value, std::memory_order_release); }
    quint32 exchange(quint32 offset, quint32 value) const
    {
        return word(offset).exchange(value, std::memory_order_acq_rel);
    }
    bool compareAndSwap(quint32 offset, quint32 expected, quint32 desired) const
    {
        return word(offset).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    }

    WorkerState state() const { return static_cast<WorkerState>(load(block_offset::state)); }
    WorkerState exchangeState(WorkerState state) const
    {
        return static_cast<WorkerState>(exchange(block_offset::state, static_cast<quint32>(state)));
    }
    bool swapState(WorkerState expected, WorkerState desired) const
    {
        return compareAndSwap(block_offset::state, static_cast<quint32>(expected), static_cast<quint32>(desired));
    }

    unsigned char *inputSlot(quint32 counter) const
    {
        return base_ + block_offset::inputSlots + (counter % kWorkerRingSlots) * kWorkerSlotSize;
    }
    unsigned char *outputSlot(quint32 counter) const
    {
        return base_ + block_offset::outputSlots + (counter % kWorkerRingSlots) * kWorkerSlotSize;
    }

private:
    unsigned char *base_ = nullptr;
};

// Blocks in a ring (write minus read, modulo 2^32): above 128 the block is corrupt.
inline quint32 ringFill(quint32 writeCounter, quint32 readCounter) { return writeCounter - readCounter; }

struct WorkerFrameHeader {
    bool magicValid = true;
    quint64 sequence = 0;
    quint32 protocol = kWorkerProtocol;
    quint32 length = 0;
    quint32 kindOrStatus = 0; // a request's kind, a reply's status
    quint32 reserved = 0;
};

void encodeFrameHeader(const WorkerFrameHeader &header, unsigned char *bytes);
QByteArray encodeFrameHeader(const WorkerFrameHeader &header);
WorkerFrameHeader decodeFrameHeader(const unsigned char *bytes);

// The worker's check of a request header: magic, protocol 2, the next sequence, reserved 0, a length
// within 48 MiB and a kind 1 to 12.
bool isValidRequestHeader(const WorkerFrameHeader &header, quint64 lastSequence);
// The engine's check of a reply header to the request numbered `sequence`.
bool isValidReplyHeader(const WorkerFrameHeader &header, quint64 sequence);

// The one first request of an older engine the worker answers: magic, sequence 1, protocol 1,
// kind 1, reserved 0, length within 48 MiB.
bool isOlderProtocolInitialize(const WorkerFrameHeader &header);
// The whole reply to it (32 + 114 bytes).
QByteArray olderProtocolMismatchReply(quint64 sequence);
inline constexpr int kOlderProtocolReplySize = 146;

// The 16-byte record of a setParameter request.
struct ParameterChangeRecord {
    quint32 parameterId = 0;
    qint32 sampleOffset = 0;
    double value = 0.0;
};
inline constexpr int kParameterChangeRecordSize = 16;
QByteArray encodeParameterChange(const ParameterChangeRecord &record);
std::optional<ParameterChangeRecord> decodeParameterChange(const QByteArray &payload);

// The 40-byte record that opens a captureActiveState reply.
struct ActiveStateFields {
    quint64 parameterRevision = 0;
    quint64 consumedSequence = 0;
    quint64 submittedSequence = 0;
    quint32 latencyFrames = 0;
    quint32 reserved = 0;
    quint64 returnedRevision = 0;
};
inline constexpr int kActiveStateRecordSize = 40;
QByteArray encodeActiveState(const ActiveStateFields &fields);
std::optional<ActiveStateFields> decodeActiveState(const QByteArray &payload);

// A checked initialize document.
struct InitializeRequest {
    QString module;
    QString classId;
    int sampleRate = 0;
    int quantum = 0;
    bool sidechain = false;
    QJsonValue state; // null, or the state document; any other type is the caller's to refuse
};

// Parses and checks an initialize document against the block's quantum; on refusal the error holds
// the text to send.
std::optional<InitializeRequest> checkInitializeDocument(const QByteArray &payload, quint32 blockQuantum,
                                                         QString &error);
// The engine's compact document in its own key order.
QByteArray writeInitializeDocument(const InitializeRequest &request);

} // namespace zolv::plugins
