// Serve mode on real worker processes: the command line, the frame rules, the dispatch's refusals,
// the audio exchange with the gain plug-in, the pause handshake and the ways a worker ends.
#include "fixtures/vst3/gain_parameters.h"
#include "fixtures/worker_peer.h"
#include "platform/host/timing/audio_thread_setup.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <sched.h>
#include <thread>

namespace test_worker_serve {

using namespace zolv::plugins;
using zolv::testing::WorkerPeer;
using zolv::testing::WorkerReply;
namespace gain = zolv::vst3fixture::gain;

namespace {

// The bundle and worker paths are string literals from macros that the build defines.
// QStringLiteral takes nothing but a literal, so a path computed at run time could not be put in
// these places.
const QString kWorker = QStringLiteral(ZOLV_PLUGIN_WORKER);
const QString kGainBundle = QStringLiteral(ZOLV_TEST_GAIN_BUNDLE);
const QString kCrashBundle = QStringLiteral(ZOLV_TEST_CRASH_BUNDLE);
const QString kScriptedBundle = QStringLiteral(ZOLV_TEST_SCRIPTED_BUNDLE);
const QString kScriptedClass = QStringLiteral("5A4F4C56544553545343525000000000");
// Frames per block. A block holds two interleaved samples a frame, so 256 floats. The JSON text in
// initializeRefusals_data spells the same 128 out by hand, and the workers here are started
// without naming a quantum, so all three have to agree.
constexpr quint32 kQuantum = 128;
// Expected where the worker gives no specific reason: a state of the wrong type and a Pause with a
// payload. initializeRefusals also uses this text as a marker to leave out its retry, so another
// row expecting it would lose that half of the test.
const QString kGeneric = QStringLiteral("插件控制操作被拒绝，未确认完成");

// A 440 Hz sine at 48 kHz, block `index` of the stream, left and right the same.
std::vector<float> sineBlock(int index, float amplitude = 0.5f)
{
    std::vector<float> samples(2 * kQuantum);
    for (quint32 i = 0; i < kQuantum; ++i) {
        // Time comes from the absolute frame number, so the phase runs on across blocks: frame 0
        // of block 1 is frame 128, at 128 / 48000 s, about 2.67 ms. Successive blocks therefore
        // differ, and a repeated or stale block shows in the samples.
        const double t = double(index * int(kQuantum) + int(i)) / 48000.0;
        samples[2 * i] = samples[2 * i + 1] = amplitude * float(std::sin(2.0 * M_PI * 440.0 * t));
    }
    return samples;
}

// The largest difference between output and input × gain, per sample from `from` on.
double worstError(const std::vector<float> &output, const std::vector<float> &input, double gainBefore,
                  double gainAfter, quint32 changeAt)
{
    // Both vectors must hold at least 2 * kQuantum samples, as they are indexed without a size
    // check.
    double worst = 0;
    for (quint32 i = 0; i < 2 * kQuantum; ++i) {
        // changeAt counts frames while i counts samples, hence i / 2. With changeAt 100, samples 0
        // to 199 are held against gainBefore and 200 onwards against gainAfter. With 0, gainAfter
        // applies to the whole block, and with two equal gains changeAt makes no difference.
        const double gainHere = i / 2 < changeAt ? gainBefore : gainAfter;
        worst = std::max(worst, std::abs(double(output[i]) - gainHere * double(input[i])));
    }
    return worst;
}

// A worker on its way: started, with the gain plug-in initialized and resumed.
bool startRunningGain(WorkerPeer &peer, const QString &bundle = kGainBundle, const char *classId = gain::kGainClassId)
{
    // Order matters: the worker has to be initialized before it accepts a resume. Despite the
    // name, callers also pass the crash and scripted bundles. A refusal is logged with its text,
    // because the caller's QVERIFY would show no more than false.
    if (!peer.start())
        return false;
    const WorkerReply initialized = peer.initialize(bundle, QString::fromLatin1(classId));
    if (initialized.status() != kReplyDone) {
        qWarning() << "initialize:" << initialized.text();
        return false;
    }
    const WorkerReply resumed = peer.resume();
    if (resumed.status() != kReplyDone)
        qWarning() << "resume:" << resumed.text();
    // A reply that did not arrive counts as failure, whatever status its header reads.
    return resumed.received && resumed.status() == kReplyDone;
}

// The worker's threads that run in a real-time class (their kernel ids).
QList<pid_t> serveRealtimeThreadsOf(pid_t pid)
{
    QList<pid_t> threads;
    // Linux lists a process's threads as directories under /proc/<pid>/task, each named by the
    // kernel thread id, which is what the sched_ calls take.
    const QStringList tasks = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        const pid_t tid = pid_t(task.toInt());
        // The kernel reports the reset-on-fork flag as a bit inside the policy value. Unmasked, a
        // SCHED_RR thread carrying the flag would equal neither constant. For a thread that has
        // ended meanwhile the call returns -1, which stays negative after the mask and is passed
        // over.
        const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
        if (policy == SCHED_FIFO || policy == SCHED_RR)
            threads.append(tid);
    }
    return threads;
}

// The last processor this process may run on, and whether it has another one.
int serveLastProcessor(bool &another)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    another = false;
    // Process id 0 means the calling thread. On failure the result is -1 with `another` left
    // false, so the caller has both signs to skip on.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    another = CPU_COUNT(&allowed) > 1;
    // Counting down finds the highest permitted number: an affinity of processors 0, 2 and 5 gives
    // 5, with `another` true. The numbers may have gaps, so the count of processors would not do
    // as an index.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

} // namespace

// The tests drive a worker by two routes: control requests with replies over the socket, and audio
// blocks with state words in shared memory. WorkerPeer is the engine's end of both. A test starts
// its own workers, since a fault or an exit code ends a worker's usefulness for the next one.
// Slots ending in _data supply the rows for the slot of the same name, which runs once per row.
class TestWorkerServe : public QObject {
    Q_OBJECT

private slots:
    // The rows stay close to the valid form `--serve --mapping 3 --control 4` or the scan form, so
    // that a refusal points at the one rule named in the row rather than at a wholly foreign
    // command line.
    void commandLineRefusals_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("serve, one argument more") << QStringList{"--serve", "--mapping", "3", "--control", "4", "x"};
        QTest::newRow("serve, a scan line after it") << QStringList{"--serve", "--scan", "m", "--result"};
        QTest::newRow("mapping 0") << QStringList{"--serve", "--mapping", "0", "--control", "4"};
        QTest::newRow("control in hexadecimal") << QStringList{"--serve", "--mapping", "3", "--control", "0x4"};
        QTest::newRow("signed handle") << QStringList{"--serve", "--mapping", "+3", "--control", "4"};
        QTest::newRow("options in other case") << QStringList{"--serve", "--Mapping", "3", "--control", "4"};
        QTest::newRow("scan options in other case") << QStringList{"--Scan", "m", "--result", "r"};
        QTest::newRow("nothing") << QStringList{};
    }
    void commandLineRefusals()
    {
        QFETCH(QStringList, arguments);
        WorkerPeer peer(kWorker);
        // The row's arguments are passed in place of the usual ones, so the worker meets the
        // malformed line at startup.
        QVERIFY(peer.start(arguments));
        const auto exit = peer.waitForExit();
        // Checked before the code, so that a worker still running at the end of the wait is
        // reported as such and not as a wrong exit code.
        QVERIFY(exit.ended);
        QCOMPARE(exit.exitCode, 2);
    }

    void badBlocksEndWith3()
    {
        {
            WorkerPeer peer(kWorker);
            // The block is altered before start(), because the worker judges it on the way up.
            // Just the eight characters are copied, without the literal's terminating zero.
            std::memcpy(peer.block().base(), "ZLVIVST2", 8);
            QVERIFY(peer.start());
            QCOMPARE(peer.waitForExit().exitCode, 3);
        }
        {
            // An older engine gets its one reply, in its own framing, and nothing else.
            WorkerPeer peer(kWorker);
            // Here the leading bytes stay valid and the version alone differs, which leads to a
            // reply before the exit instead of a silent exit.
            peer.block().store(block_offset::version, 1);
            QVERIFY(peer.start());
            WorkerFrameHeader first;
            first.sequence = 1;
            first.protocol = 1;
            first.kindOrStatus = 1;
            // The length matches the ten bytes of payload sent below, so the frame is complete. It
            // goes out in pieces of 7 bytes, which splits the header across writes.
            first.length = 10;
            QVERIFY(peer.sendBytes(encodeFrameHeader(first) + QByteArray(10, 'x'), 7));
            // Up to 200 bytes are read within five seconds, so anything sent behind the one reply
            // would land here too and break the comparison.
            const QByteArray reply = peer.readBytes(200, 5000);
            QCOMPARE(reply, olderProtocolMismatchReply(1));
            // Closed after the reply has been read; closing earlier could lose it.
            peer.closeControl();
            QCOMPARE(peer.waitForExit().exitCode, 3);
        }
    }

    void headerViolationsEndWith8_data()
    {
        QTest::addColumn<quint64>("sequence");
        QTest::addColumn<quint32>("kind");
        QTest::addColumn<quint32>("length");
        // Sequences on a control connection start at 1, so a first frame numbered 2 already has a
        // gap before it. The other rows use the right sequence and break one other field.
        QTest::newRow("first sequence 2") << quint64(2) << quint32(3) << quint32(0);
        QTest::newRow("kind 0") << quint64(1) << quint32(0) << quint32(0);
        QTest::newRow("kind 13") << quint64(1) << quint32(13) << quint32(0);
        // 48 MiB is 48 * 1048576 = 50331648 bytes, so this value is the smallest length above the
        // limit.
        QTest::newRow("length 48 MiB + 1") << quint64(1) << quint32(1) << quint32(50331649);
    }
    void headerViolationsEndWith8()
    {
        QFETCH(quint64, sequence);
        QFETCH(quint32, kind);
        QFETCH(quint32, length);
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        WorkerFrameHeader header;
        header.sequence = sequence;
        header.kindOrStatus = kind;
        header.length = length;
        // The header goes out alone, even for the row that announces more than 48 MiB. The worker
        // has to refuse on the header, without waiting for a payload that will not come.
        QVERIFY(peer.sendBytes(encodeFrameHeader(header)));
        QCOMPARE(peer.waitForExit().exitCode, 8);
        // The block is shared memory that this process maps as well, so the worker's last state
        // can still be read after it has exited.
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Faulted));
    }

    void requestsInPiecesAndInQueues()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        // One byte per write: answered once, after the last byte.
        QVERIFY(peer.sendBytes(peer.frame(quint32(WorkerControlKind::Info), {}, peer.takeSequence()), 1));
        // Info is refused before initialize, but it still gets a full reply, which is enough to
        // test framing without loading a plug-in.
        const WorkerReply single = peer.readReply();
        QVERIFY(single.received);
        QCOMPARE(single.header.sequence, 1u);
        QCOMPARE(single.text(), QStringLiteral("插件尚未初始化，已拒绝该操作"));
        // 200 queued requests come back in order, each once.
        QByteArray queue;
        for (int i = 0; i < 200; ++i)
            queue += peer.frame(quint32(WorkerControlKind::Info), {}, peer.takeSequence());
        // Writes of up to 4096 bytes take no account of where frames begin, so the worker may find
        // several requests, or part of one, in a single read.
        QVERIFY(peer.sendBytes(queue, 4096));
        // The single request took sequence 1, so the 200 queued ones carry 2 to 201.
        for (quint64 expected = 2; expected <= 201; ++expected) {
            const WorkerReply reply = peer.readReply();
            QVERIFY(reply.received);
            QCOMPARE(reply.header.sequence, expected);
            QCOMPARE(reply.status(), kReplyRefused);
        }
        // Fifty milliseconds of silence after the last reply: a request answered twice would leave
        // bytes here.
        QVERIFY(peer.readBytes(1, 50).isEmpty());
    }

    void initializeRefusals_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("error");
        // Five of the six keys, ending in a comma: each row that uses it appends its own "state"
        // and closes the object.
        const QByteArray members = "\"module\":\"" + kGainBundle.toUtf8() + "\",\"classId\":\""
            + QByteArray(gain::kGainClassId) + "\",\"sampleRate\":48000,\"quantum\":128,\"sidechain\":false,";
        // replace() works in place, hence the copy, and it changes every match. The row relies on
        // the digits 128 standing nowhere else in the text, neither in the bundle path nor in the
        // class id; the 48000 of the next row does likewise.
        QTest::newRow("quantum 256 against 128") << QByteArray("{" + QByteArray(members).replace("128", "256")
                                                               + "\"state\":null}")
                                                 << QStringLiteral("插件采样率或传输块长度无效，已拒绝启动");
        QTest::newRow("rate 44100.5") << QByteArray("{" + QByteArray(members).replace("48000", "44100.5")
                                                    + "\"state\":null}")
                                      << QStringLiteral("插件采样率或传输块长度无效，已拒绝启动");
        QTest::newRow("seventh key") << QByteArray("{" + members + "\"state\":null,\"x\":1}")
                                     << QStringLiteral("插件初始化字段无效，已拒绝启动");
        QTest::newRow("state 5") << QByteArray("{" + members + "\"state\":5}") << kGeneric;
        QTest::newRow("not an object") << QByteArray("[]") << QStringLiteral("插件初始化 JSON 格式无效，已拒绝启动");
    }
    void initializeRefusals()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        const WorkerReply reply = peer.request(WorkerControlKind::Initialize, document);
        QCOMPARE(reply.status(), kReplyRefused);
        QCOMPARE(reply.text(), error);
        // A refusal leaves the state word at Created, as if no initialize had been sent. That is
        // what makes the retry below possible.
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Created));
        if (error == kGeneric)
            return; // the plug-in was loaded before the state was refused: no second load
        // A failed initialize can be retried.
        const WorkerReply retried = peer.initialize(kGainBundle, QString::fromLatin1(gain::kGainClassId));
        QCOMPARE(retried.status(), kReplyDone);
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Prepared));
    }

    void gainBlocksComeBackAsInputTimesGain()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        const WorkerReply initialized = peer.initialize(kGainBundle, QString::fromLatin1(gain::kGainClassId));
        QCOMPARE(initialized.status(), kReplyDone);
        // The reply body is checked byte for byte: parsing it and writing it back in Qt's compact
        // form must give the same bytes, so extra white space or another key order than Qt's would
        // fail.
        QVERIFY(initialized.payload.contains("\"activeStateSnapshot\":true"));
        QCOMPARE(QJsonDocument::fromJson(initialized.payload).toJson(QJsonDocument::Compact), initialized.payload);
        QVERIFY(peer.block().wide(block_offset::parameterRevision).load() != 0);
        // The document "{}" would itself be refused for its fields. Getting the
        // already-initialized text instead shows that this check comes before the document is
        // looked at.
        QCOMPARE(peer.request(WorkerControlKind::Initialize, "{}").text(),
                 QStringLiteral("插件 Worker 已初始化，未重复初始化"));
        QCOMPARE(peer.request(WorkerControlKind::Pause, "x").text(), kGeneric);
        // Set before the resume: an edit is accepted while the plug-in is parked, and the first
        // block below must already be at gain 0.5.
        QCOMPARE(peer.setParameter(gain::kGain, 0.5).status(), kReplyDone);
        QCOMPARE(peer.resume().status(), kReplyDone);
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Running));
        QCOMPARE(peer.block().load(block_offset::pausedAck), 0u);
        // A second resume is refused, since the worker has left the prepared and paused state it
        // requires.
        QCOMPARE(peer.resume().text(), QStringLiteral("插件尚未完成准备与暂停，已拒绝该操作"));

        double worst = 0;
        // One block in, one block out, so neither ring builds up and each output can be paired
        // with its input by sequence. Samples are index 0 to 999 and sequences 1 to 1000.
        for (int index = 0; index < 1000; ++index) {
            const std::vector<float> input = sineBlock(index);
            QVERIFY(peer.pushInput(quint64(index + 1), input));
            quint64 sequence = 0;
            std::vector<float> output;
            QVERIFY2(peer.popOutput(sequence, output), qPrintable(QString::number(index)));
            QCOMPARE(sequence, quint64(index + 1));
            worst = std::max(worst, worstError(output, input, 0.5, 0.5, 0));
        }
        QVERIFY2(worst < 1e-6, qPrintable(QString::number(worst)));
        QCOMPARE(peer.block().wide(block_offset::processedBlocks).load(), 1000u);

        // An edit at offset 100 applies from that sample on, in the next block.
        QCOMPARE(peer.setParameter(gain::kGain, 0.25, 100).status(), kReplyDone);
        // Neither count restarts here: no pause has come between, so the sequence after 1000 has
        // to be 1001.
        const std::vector<float> input = sineBlock(1000);
        QVERIFY(peer.pushInput(1001, input));
        quint64 sequence = 0;
        std::vector<float> output;
        QVERIFY(peer.popOutput(sequence, output));
        QVERIFY(worstError(output, input, 0.5, 0.25, 100) < 1e-6);
        // The counter-check for the exact frame. Held against a change at 99, frame 99 is expected
        // at 0.25 but was played at 0.5. Its input is about 0.499, so the error is about 0.125,
        // far above 1e-3. An edit applied one frame early would pass this line's bound the wrong
        // way and fail.
        QVERIFY(worstError(output, input, 0.5, 0.25, 99) > 1e-3);

        // stopRequest ends the worker with 0.
        peer.block().exchange(block_offset::stopRequest, 1);
        const auto exit = peer.waitForExit();
        QCOMPARE(exit.exitCode, 0);
    }

    void stateRoundTripAndActiveCapture()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer));
        QCOMPARE(peer.setParameter(gain::kGain, 0.75).status(), kReplyDone);
        // The block carries the edit into the plug-in. Once its output is back, nothing is
        // pending, which is why consumedSequence and submittedSequence must be equal in the record
        // below.
        QVERIFY(peer.pushInput(1, sineBlock(0)));
        quint64 sequence = 0;
        std::vector<float> output;
        QVERIFY(peer.popOutput(sequence, output));

        const WorkerReply active = peer.request(WorkerControlKind::CaptureActiveState);
        QCOMPARE(active.status(), kReplyDone);
        const auto record = decodeActiveState(active.payload);
        QVERIFY(record);
        QCOMPARE(record->parameterRevision, peer.block().wide(block_offset::parameterRevision).load());
        QCOMPARE(record->consumedSequence, record->submittedSequence);
        QCOMPARE(record->latencyFrames, peer.block().load(block_offset::latencyFrames));
        QCOMPARE(record->reserved, 0u);
        // The payload is a binary record in its first 40 bytes, followed by the plug-in state as
        // JSON.
        QVERIFY(QJsonDocument::fromJson(active.payload.mid(40)).isObject());

        // The two captures exclude each other: CaptureState needs a completed pause,
        // CaptureActiveState needs a running worker. Both refusals are tested, one on each side of
        // the pause.
        QCOMPARE(peer.request(WorkerControlKind::CaptureState).text(),
                 QStringLiteral("捕获插件状态前必须完成受限暂停，未保存过期状态"));
        QCOMPARE(peer.request(WorkerControlKind::Pause).status(), kReplyDone);
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Prepared));
        QCOMPARE(peer.request(WorkerControlKind::CaptureActiveState).text(),
                 QStringLiteral("持续处理状态快照需要健康的插件处理状态，未保存过期状态"));
        const WorkerReply captured = peer.request(WorkerControlKind::CaptureState);
        QCOMPARE(captured.status(), kReplyDone);
        // Another gain while running, then the captured state back while parked.
        QCOMPARE(peer.resume().status(), kReplyDone);
        // A gain unlike the captured 0.75 has to be heard first. Otherwise the check after the
        // restore would also pass if RestoreState did nothing.
        QCOMPARE(peer.setParameter(gain::kGain, 0.1).status(), kReplyDone);
        const std::vector<float> before = sineBlock(2);
        // Sequence 1 again: the count of input blocks starts over after a resume, whatever number
        // was reached before it.
        QVERIFY(peer.pushInput(1, before));
        QVERIFY(peer.popOutput(sequence, output));
        QVERIFY(worstError(output, before, 0.1, 0.1, 0) < 1e-6);
        QCOMPARE(peer.request(WorkerControlKind::Pause).status(), kReplyDone);
        QCOMPARE(peer.request(WorkerControlKind::RestoreState, captured.payload).status(), kReplyDone);
        QCOMPARE(peer.resume().status(), kReplyDone);
        const std::vector<float> input = sineBlock(3);
        QVERIFY(peer.pushInput(1, input));
        QVERIFY(peer.popOutput(sequence, output));
        QVERIFY(worstError(output, input, 0.75, 0.75, 0) < 1e-6);

        // A worker started from that state plays the same gain.
        WorkerPeer second(kWorker);
        // The state also travels by the other route, inside the initialize document, and into a
        // process that has never seen the parameter edit.
        QVERIFY(second.start());
        QCOMPARE(second.initialize(kGainBundle, QString::fromLatin1(gain::kGainClassId), 48000, captured.payload)
                     .status(),
                 kReplyDone);
        QCOMPARE(second.resume().status(), kReplyDone);
        QVERIFY(second.pushInput(1, input));
        QVERIFY(second.popOutput(sequence, output));
        QVERIFY(worstError(output, input, 0.75, 0.75, 0) < 1e-6);
    }

    void badInputBlocksFault_data()
    {
        QTest::addColumn<quint64>("sequence");
        QTest::addColumn<quint32>("frames");
        QTest::addColumn<quint32>("flags");
        // A block is valid with the next expected sequence, exactly kQuantum frames and flags 0.
        // Each row breaks one of these; after the resume the expected sequence is 1, and the short
        // block has 127 frames.
        QTest::newRow("sequence 2 after a resume") << quint64(2) << kQuantum << quint32(0);
        QTest::newRow("frames quantum - 1") << quint64(1) << kQuantum - 1 << quint32(0);
        QTest::newRow("flags 1") << quint64(1) << kQuantum << quint32(1);
    }
    void badInputBlocksFault()
    {
        QFETCH(quint64, sequence);
        QFETCH(quint32, frames);
        QFETCH(quint32, flags);
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer));
        QVERIFY(peer.pushInput(sequence, sineBlock(0), frames, flags));
        QVERIFY(peer.waitForWord(block_offset::state, quint32(WorkerState::Faulted)));
        QCOMPARE(peer.block().load(block_offset::pauseRequest), 1u);
        // The bad block is still taken off the input ring, while nothing goes onto the output
        // ring.
        QCOMPARE(peer.block().load(block_offset::inputRead), 1u);
        QCOMPARE(peer.outputFill(), 0u);
        QCOMPARE(peer.request(WorkerControlKind::Info).text(), QStringLiteral("插件实例已发生故障，请重新加载插件"));
    }

    void crashesEndOnlyThatWorker_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("signal");
        QTest::newRow("segv") << int(gain::CrashMode::Segv) << SIGSEGV;
        QTest::newRow("abort") << int(gain::CrashMode::Abort) << SIGABRT;
    }
    void crashesEndOnlyThatWorker()
    {
        QFETCH(int, mode);
        QFETCH(int, signal);
        WorkerPeer crashing(kWorker);
        WorkerPeer healthy(kWorker);
        QVERIFY(startRunningGain(crashing, kCrashBundle, gain::kCrashClassId));
        // Both workers are running before the crash is set off, so the second one lives through it
        // and is not merely started afterwards.
        QVERIFY(startRunningGain(healthy));
        // Parameter values in VST3 are normalized to 0..1, so a mode is sent as its number divided
        // by the number of steps. The cast makes this a floating-point division. The crash itself
        // waits for the process call of the next block.
        QCOMPARE(crashing.setParameter(gain::kCrashMode, double(mode) / gain::kCrashModeSteps).status(), kReplyDone);
        QVERIFY(crashing.pushInput(1, sineBlock(0)));
        const auto exit = crashing.waitForExit();
        QVERIFY(exit.ended);
        QCOMPARE(exit.signal, signal);
        const std::vector<float> input = sineBlock(0);
        QVERIFY(healthy.pushInput(1, input));
        quint64 sequence = 0;
        std::vector<float> output;
        QVERIFY(healthy.popOutput(sequence, output));
        // No gain was set on this worker, so it plays at the plug-in's initial 1.0.
        QVERIFY(worstError(output, input, 1.0, 1.0, 0) < 1e-6);
    }

    void hangingProcessTimesThePauseOut()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer, kCrashBundle, gain::kCrashClassId));
        QCOMPARE(peer.setParameter(gain::kCrashMode, double(gain::CrashMode::Hang) / gain::kCrashModeSteps).status(),
                 kReplyDone);
        QVERIFY(peer.pushInput(1, sineBlock(0)));
        // The worker counts inputRead up when it takes the block, ahead of the plug-in's call. A
        // pause sent before that could be acknowledged with the block untouched, and there would
        // be no timeout to see.
        QVERIFY(peer.waitForWord(block_offset::inputRead, 1));
        // Six seconds leave room for the worker's own pause timeout to run out first, so that the
        // refusal arrives as a reply.
        const WorkerReply paused = peer.request(WorkerControlKind::Pause, {}, 6000);
        QCOMPARE(paused.text(), QStringLiteral("插件音频暂停超时，已保持静音"));
        QCOMPARE(peer.block().load(block_offset::pauseRequest), 1u);
        // The plug-in's call does not return, so the process is ended from outside.
        peer.kill();
    }

    // A plug-in that hangs spins on the worker's audio thread without end. The engine's audio
    // threads must still get the processor it spins on: they play on and feed the engine's watch the
    // missed blocks by which it takes the worker out. A thread of the engine's audio class, put on
    // that processor, runs while the plug-in still spins.
    void aHungPluginLeavesTheEngineAudioItsProcessor()
    {
        bool anotherProcessor = false;
        const int processor = serveLastProcessor(anotherProcessor);
        if (processor < 0 || !anotherProcessor)
            QSKIP("one processor: this test's own thread needs another one beside the spinning plug-in");
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer, kCrashBundle, gain::kCrashClassId));
        QCOMPARE(peer.setParameter(gain::kCrashMode, double(gain::CrashMode::Hang) / gain::kCrashModeSteps).status(),
                 kReplyDone);
        QVERIFY(peer.pushInput(1, sineBlock(0)));
        QVERIFY(peer.waitForWord(block_offset::inputRead, 1));
        // Looked up after the block was taken, when the audio thread has certainly been started.
        // An empty list means there is no real-time thread to compete with, and the test has
        // nothing to show.
        const QList<pid_t> spinning = serveRealtimeThreadsOf(peer.pid());
        if (spinning.isEmpty()) {
            peer.kill();
            QSKIP("the system refuses the worker's audio thread a real-time class here");
        }
        QCOMPARE(spinning.size(), 1);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(processor, &one);
        // Puts the spinning thread on the chosen processor by its kernel id. The engine's thread
        // below moves to the same one, so it can run there only by getting time from the spinning
        // thread.
        QCOMPARE(sched_setaffinity(spinning.front(), sizeof one, &one), 0);

        std::atomic<bool> workerKilled{false};
        std::atomic<int> outcome{0}; // 1 ran while the plug-in spun, 2 ran after the kill, -1 refused
        std::thread engineAudio([&] {
            zolv::platform::host::ProAudioRegistration audioClass = zolv::platform::host::joinProAudio();
            // A class obtained through a broker is treated like a refusal and leads to the skip
            // below.
            if (!audioClass.isJoined() || audioClass.isBrokered()) {
                outcome.store(-1);
                return;
            }
            // Returns once this thread runs on that processor.
            const int moved = sched_setaffinity(0, sizeof one, &one);
            // workerKilled is read after the move and set before the kill. A thread that gets the
            // processor only because the worker died therefore finds it true and reports 2. A
            // failed move also reports 2.
            outcome.store(moved == 0 && !workerKilled.load() ? 1 : 2);
            audioClass.revert();
        });
        // Long enough for a thread of the normal class to be scheduled on a loaded machine, whose
        // other processors then carry everything the spinning one no longer runs.
        (void)QTest::qWaitFor([&] { return outcome.load() != 0; }, 5000);
        // These three steps keep their order: the flag before the kill, so that a late arrival
        // cannot pass for an early one, and the kill before the join, since a starved thread may
        // not finish until the processor is free.
        workerKilled.store(true);
        peer.kill();
        engineAudio.join();
        if (outcome.load() == -1)
            QSKIP("the system refuses this test's thread a real-time class here");
        QCOMPARE(outcome.load(), 1);
    }

    void nanOutputFaultsUnpublished()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer, kCrashBundle, gain::kCrashClassId));
        QCOMPARE(peer.setParameter(gain::kCrashMode, double(gain::CrashMode::NaN) / gain::kCrashModeSteps).status(),
                 kReplyDone);
        QVERIFY(peer.pushInput(1, sineBlock(0)));
        // The fault is waited for first; an empty output ring proves nothing until the worker has
        // dealt with the block.
        QVERIFY(peer.waitForWord(block_offset::state, quint32(WorkerState::Faulted)));
        QCOMPARE(peer.outputFill(), 0u);
    }

    void latencyChangeAsksForARestart()
    {
        QTemporaryDir folder;
        const QString script = folder.filePath(QStringLiteral("script.txt"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Both lines act on the third process call, which is why three blocks are pushed below.
        // The file is closed before the worker starts, so that the buffered text is on disk when
        // the script is read.
        file.write("at process#3 latency 64\nat process#3 restart 8\n");
        file.close();
        // The worker inherits the environment at its start. The variable is removed again before
        // the QVERIFY, which returns from the test on failure and would otherwise leave the script
        // set for workers of later tests.
        qputenv("ZOLV_VST3_SCRIPT", script.toLocal8Bit());
        WorkerPeer peer(kWorker);
        const bool started = startRunningGain(peer, kScriptedBundle, "5A4F4C56544553545343525000000000");
        qunsetenv("ZOLV_VST3_SCRIPT");
        QVERIFY(started);
        quint64 sequence = 0;
        std::vector<float> output;
        for (int index = 0; index < 3; ++index)
            QVERIFY(peer.pushInput(quint64(index + 1), sineBlock(index)));
        QVERIFY(peer.waitForWord(block_offset::state, quint32(WorkerState::RestartRequired)));
        QCOMPARE(peer.block().load(block_offset::pauseRequest), 1u);
        // The way out of RestartRequired: pause, Reconfigure, resume. After the reconfigure the
        // new latency of 64 frames stands in the block and the restart flags are cleared.
        QCOMPARE(peer.request(WorkerControlKind::Pause).status(), kReplyDone);
        QCOMPARE(peer.request(WorkerControlKind::Reconfigure).status(), kReplyDone);
        QCOMPARE(peer.block().load(block_offset::latencyFrames), 64u);
        QCOMPARE(peer.block().load(block_offset::restartFlags), 0u);
        QCOMPARE(peer.resume().status(), kReplyDone);
        // The first of the three earlier blocks also had sequence 1 and none of their outputs was
        // taken. The sequence alone could not tell a leftover from the new block, but the samples
        // of block 7 can.
        const std::vector<float> input = sineBlock(7);
        QVERIFY(peer.pushInput(1, input));
        QVERIFY(peer.popOutput(sequence, output));
        QCOMPARE(sequence, 1u);
        QVERIFY(worstError(output, input, 1.0, 1.0, 0) < 1e-6);
    }

    void secondPauseFlushesItsEpoch()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(startRunningGain(peer));
        QCOMPARE(peer.request(WorkerControlKind::Pause).status(), kReplyDone);
        // Nothing pending: the second pause flushes nothing and succeeds.
        QCOMPARE(peer.request(WorkerControlKind::Pause).status(), kReplyDone);
        // An edit made while paused cannot reach the switched-off plug-in: the next pause says so
        // and stays parked, and the edit still comes with the first block after the resume.
        QCOMPARE(peer.setParameter(gain::kGain, 0.25).status(), kReplyDone);
        const WorkerReply refused = peer.request(WorkerControlKind::Pause);
        QCOMPARE(refused.status(), kReplyRefused);
        QCOMPARE(refused.text(), QStringLiteral("待处理插件参数提交失败，未确认更改成功"));
        // Although the request was refused, the worker has not left the pause, so a plain resume
        // is enough to go on.
        QCOMPARE(peer.block().load(block_offset::pauseRequest), 1u);
        QCOMPARE(peer.block().load(block_offset::state), quint32(WorkerState::Prepared));
        QCOMPARE(peer.resume().status(), kReplyDone);
        const std::vector<float> input = sineBlock(0);
        QVERIFY(peer.pushInput(1, input));
        quint64 sequence = 0;
        std::vector<float> output;
        QVERIFY(peer.popOutput(sequence, output));
        // With a change at 0 the edit must hold from the first sample. If it had been lost, the
        // block would come back at gain 1.0 and differ by up to 0.75 * 0.5 = 0.375.
        QVERIFY(worstError(output, input, 0.25, 0.25, 0) < 1e-6);
    }

    void closedPeerEndsWith7()
    {
        WorkerPeer peer(kWorker);
        QVERIFY(peer.start());
        // A full round trip first, so that the close meets a worker already serving and not one
        // still starting up.
        QCOMPARE(peer.request(WorkerControlKind::Info).status(), kReplyRefused);
        peer.closeControl();
        QCOMPARE(peer.waitForExit().exitCode, 7);
    }
};

} // namespace test_worker_serve

// A QCoreApplication is enough for this process and needs no display, since the plug-ins are
// loaded in the workers.
QTEST_GUILESS_MAIN(test_worker_serve::TestWorkerServe)
#include "test_worker_serve.moc"
