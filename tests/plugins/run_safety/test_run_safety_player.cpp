// End to end: the player (tests/fixtures/isolated_plugin_player) plays a dry 440 Hz tone beside a
// 1 kHz tone through a guarded isolated plug-in into the null sink "speakers" of a private server,
// whose monitor pacat records. Each fault variant is set off by a parameter change once the tone is
// steady; the player must play on, the dry track unbroken, the plug-in's track silent, and its run
// record must keep the plug-in disabled when the player starts again.
#include "plugins/run_safety/run_evidence.h"
#include "fixtures/click_detector.h"
#include "fixtures/goertzel.h"
#include "fixtures/host_stalls.h"
#include "fixtures/pulse_test_world.h"
#include "fixtures/tone_breaks.h"
#include "fixtures/vst3/gain_parameters.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zolv::engine;
using namespace zolv::testing;
using zolv::testing::HostStall;
namespace gain = zolv::vst3fixture::gain;

namespace test_run_safety_player {

constexpr int kRate = 48000;
// A stall of the host this long (a cycle of the server's graph) can break what the sink plays while
// the player's stream still holds plenty: a click there is the host's, where a witness saw one.
constexpr double kHostStallMs = 5.0;
// The recording's frames and the clock agree within this much (the recorder's latency and writes).
constexpr std::int64_t kClickTimeSlackNs = 150 * 1000 * 1000;

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
const QString kInterrupted = QStringLiteral("此插件上次运行异常或未正常退出；已禁用并保留完整状态，请点击“恢复插件”重试");
const QString kOverloadWait = QStringLiteral("插件此前发生处理超时，已保留完整状态，等待安全条件下的隔离重验证");

// One run of the player, talked to by lines.
class PlayerRun
{
public:
    PlayerRun(PulseTestWorld &world, const QString &root, const QStringList &extra)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", world.server().address());
        // The crashing variants must die of the plug-in's own signal, not of a sanitizer's report.
        for (const char *name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
            const QString options = environment.value(name);
            environment.insert(name, options + (options.isEmpty() ? "" : ":") + "handle_segv=0:handle_abort=0");
        }
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ZOLV_ISOLATED_PLUGIN_PLAYER),
                        QStringList{"--root", root, "--worker", ZOLV_PLUGIN_WORKER, "--module", ZOLV_TEST_CRASH_BUNDLE,
                                    "--class", gain::kCrashClassId}
                            + extra);
    }
    ~PlayerRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The next line that begins with `word` (other lines are passed over), without the word.
    QByteArray awaitLine(const QByteArray &word, int timeoutMs = 20000)
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeoutMs) {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine().trimmed();
                if (line.startsWith(word + ' ') || line == word)
                    return line.mid(word.size() + 1);
            }
            if (m_process.state() == QProcess::NotRunning && !m_process.canReadLine())
                return "<ended>";
            m_process.waitForReadyRead(50);
        }
        return "<timeout>";
    }
    void send(const QByteArray &line) { m_process.write(line + '\n'); m_process.waitForBytesWritten(1000); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

QJsonObject json(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

// Every file under the root whose name ends with `suffix`.
QStringList filesUnder(const QString &root, const QString &suffix)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(suffix))
            files.append(path);
    }
    return files;
}

std::vector<float> rightChannelAsLeft(const std::vector<float> &interleaved, std::size_t from, std::size_t to)
{
    std::vector<float> out;
    for (std::size_t n = from; n < to && 2 * n + 1 < interleaved.size(); ++n) {
        out.push_back(interleaved[2 * n + 1]);
        out.push_back(0.0f);
    }
    return out;
}

std::vector<float> leftChannel(const std::vector<float> &interleaved, std::size_t from, std::size_t to)
{
    std::vector<float> out;
    for (std::size_t n = from; n < to && 2 * n + 1 < interleaved.size(); ++n) {
        out.push_back(interleaved[2 * n]);
        out.push_back(0.0f);
    }
    return out;
}

bool processEnds(pid_t pid, int timeoutMs)
{
    const int descriptor = int(syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0)
        return errno == ESRCH;
    pollfd wait{descriptor, POLLIN, 0};
    const bool ended = poll(&wait, 1, timeoutMs) == 1;
    ::close(descriptor);
    return ended;
}

class TestRunSafetyPlayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QString error;
        if (!m_world.start(error))
            QSKIP(qPrintable(error));
        // The server's main loop passes the stream's requests for sound to the player (without shared
        // memory, every frame too). At normal priority, on a machine of two processors one of which
        // the hung plug-in's real-time thread holds, it gets too little of the other one before the
        // worker is taken out, and the dry tone breaks: a real-time priority below the audio threads'
        // (where the system grants it) keeps what the row judges to the player and the plug-in.
        sched_param serverPriority{};
        serverPriority.sched_priority = 5;
        if (::sched_setscheduler(pid_t(m_world.server().processId()), SCHED_RR, &serverPriority) != 0)
            qWarning("the private server's main loop stays at normal priority: %s", std::strerror(errno));
    }

    void faultVariants_data()
    {
        QTest::addColumn<int>("crashMode"); // 0: the plug-in stays a gain
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("exitSignal");
        QTest::addColumn<QString>("nextStart"); // empty: plays
        QTest::newRow("gain") << 0 << 1 << QString() << 0 << 0 << QString();
        QTest::newRow("crash (SIGSEGV)") << int(gain::CrashMode::Segv) << 4 << "crashed" << 139 << 11 << kInterrupted;
        QTest::newRow("abort") << int(gain::CrashMode::Abort) << 4 << "crashed" << 134 << 6 << kInterrupted;
        QTest::newRow("hang in process") << int(gain::CrashMode::Hang) << 12 << "deadline-overload" << 137 << 9
                                         << kOverloadWait;
        QTest::newRow("NaN output") << int(gain::CrashMode::NaN) << 6 << "processing-error" << 137 << 9 << kInterrupted;
        QTest::newRow("1e30 output") << int(gain::CrashMode::Huge) << 6 << "processing-error" << 137 << 9
                                     << kInterrupted;
    }
    void faultVariants()
    {
        QFETCH(int, crashMode);
        QFETCH(int, status);
        QFETCH(QString, cause);
        QFETCH(int, exitCode);
        QFETCH(int, exitSignal);
        QFETCH(QString, nextStart);
        QTemporaryDir folder;
        const QString root = folder.path() + "/plugin-run-safety";
        QVERIFY(m_world.startRecording("speakers.monitor"));
        std::vector<float> recording;
        {
            PlayerRun player(m_world, root, {});
            const QByteArray ready = player.awaitLine("ready");
            QVERIFY2(json(ready).value("phase") == "active", ready.constData());
            // The host's stalls over the run: the server's deliveries of what the sink plays, a
            // real-time thread of the test's own, and the kernel's account of the player's threads.
            QString witnessError;
            PulseDeliveryWitness speakersWitness;
            QVERIFY2(speakersWitness.start(m_world.server().address(), QStringLiteral("speakers.monitor"), kRate, 240,
                                           witnessError),
                     qPrintable(witnessError));
            RealtimeWakeWitness wakes;
            wakes.start(1000);
            ThreadRunDelayWitness playerThreads;
            playerThreads.start(1000, kHostStallMs, pid_t(player.process().processId()));
            // The tone steady first: a fault during the start tests something else.
            QTest::qWait(600);
            const std::size_t faultFrame = m_world.recordedFrames();
            const std::int64_t faultNs = monotonicNs();
            if (crashMode != 0)
                player.send("fault " + QByteArray::number(crashMode));
            QJsonObject evidence;
            if (crashMode != 0) {
                const QByteArray fault = player.awaitLine("fault", 10000);
                evidence = json(fault);
                QVERIFY2(!evidence.isEmpty(), fault.constData());
            }
            // The player plays on and answers for 1.5 s more.
            QTest::qWait(1500);
            player.send("status");
            const QJsonObject answer = json(player.awaitLine("status", 5000));
            QCOMPARE(answer.value("observedStatus").toString(),
                     QString::fromLatin1(status == 1 ? "ready" : cause.toLatin1().constData()));
            // The plug-in's fault reached its run guard through the shared fault byte.
            QCOMPARE(answer.value("held").toBool(), crashMode != 0);
            recording = m_world.stopRecording();
            speakersWitness.stop();
            wakes.stop();
            playerThreads.stop();
            player.send("quit");
            const QByteArray finished = player.awaitLine("finished", 10000);
            QCOMPARE(finished, QByteArray("ok"));
            QVERIFY(player.process().waitForFinished(10000));
            QCOMPARE(player.process().exitCode(), 0);

            // The dry track: no click and no break from the start of the steady tone to the end.
            const std::size_t frames = recording.size() / 2;
            QVERIFY2(frames > std::size_t(2 * kRate), qPrintable(QString::number(frames)));
            std::size_t start = 0;
            while (start < frames && std::fabs(recording[2 * start]) < 0.02f)
                ++start;
            const std::size_t from = start + kRate / 10;
            const std::size_t to = frames - kRate / 20;
            QVERIFY(faultFrame > from);
            const ClickReport clicks = findClicks(recording, 0, 440.0, kRate, from, to);
            // Where the stream ran dry, the player says so: the server did not take what it was given
            // in time (underflows), or the player had nothing when it was asked (empty asks). A click
            // with neither falls within a stall of the host that a witness saw, or it is the player's.
            const std::vector<HostStall> stalls = hostStalls(speakersWitness, wakes, kHostStallMs, {&playerThreads});
            QString unexplained;
            for (const std::size_t frame : clicks.frames) {
                const std::int64_t clickNs = faultNs + (std::int64_t(frame) - std::int64_t(faultFrame)) * 1000000000 / kRate;
                const double stallMs = longestStallMs(stalls, clickNs - kClickTimeSlackNs, clickNs + kClickTimeSlackNs);
                if (stallMs >= kHostStallMs) {
                    qInfo("a click at frame %zu within a host stall of %.1f ms", frame, stallMs);
                    continue;
                }
                unexplained = QString("click at frame %1 (fault at %2; the player's stream underflows %3, empty asks %4; "
                                      "the longest host stall near it %5 ms, witnesses real-time %6 and %7)")
                                  .arg(frame)
                                  .arg(faultFrame)
                                  .arg(answer.value("streamUnderflows").toDouble())
                                  .arg(answer.value("emptyAsks").toDouble())
                                  .arg(stallMs, 0, 'f', 1)
                                  .arg(int(speakersWitness.realtime()))
                                  .arg(int(wakes.realtime()));
                break;
            }
            QVERIFY2(unexplained.isEmpty(), qPrintable(unexplained));
            const std::vector<std::size_t> breaks = toneBreaks(recording, from, to - from, 440.0);
            QVERIFY2(breaks.empty(), qPrintable(QString("break at frame %1 (fault at %2)").arg(breaks.empty() ? 0 : breaks[0]).arg(faultFrame)));
            QVERIFY(goertzelDbfs(leftChannel(recording, to - kRate, to), 440.0) > -15.0);
            // The plug-in's track: present before the fault; after it, absent in the last second.
            const double before = goertzelDbfs(rightChannelAsLeft(recording, faultFrame - kRate / 4, faultFrame), 1000.0);
            const double last = goertzelDbfs(rightChannelAsLeft(recording, to - kRate, to), 1000.0);
            QVERIFY2(before > -15.0, qPrintable(QString::number(before)));
            if (crashMode == 0) {
                QVERIFY2(last > -15.0, qPrintable(QString::number(last)));
            } else {
                QVERIFY2(last < -80.0, qPrintable(QString::number(last)));
                QCOMPARE(evidence.value("cause").toString(), cause);
                QCOMPARE(evidence.value("workerExitCode").toInt(), exitCode);
                QCOMPARE(evidence.value("workerExitSignal").toInt(), exitSignal);
                QVERIFY(evidence.value("finished").toBool());
            }
        }

        // What the run left on disk.
        const QStringList records = filesUnder(root, ".json");
        if (crashMode == 0) {
            QCOMPARE(records, QStringList());
            QCOMPARE(filesUnder(root, ".lock"), QStringList());
        } else {
            QCOMPARE(records.size(), 1);
            QFile file(records.first());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QJsonObject record = json(file.readAll());
            QCOMPARE(record.value("phase").toString(), QStringLiteral("failed"));
            const QJsonObject kept = record.value("evidence").toObject();
            QCOMPARE(sanitizeRunEvidence(kept), kept);
            QCOMPARE(kept.value("cause").toString(), cause);
            QCOMPARE(kept.value("observedStatus").toString(), cause);
            QCOMPARE(kept.value("workerExitCode").toInt(), exitCode);
            QCOMPARE(kept.value("workerExitSignal").toInt(), exitSignal);
            QVERIFY(kept.value("workerExitObserved").toBool());
        }

        // The next start of the player.
        PlayerRun again(m_world, root, {});
        if (nextStart.isEmpty()) {
            QVERIFY(json(again.awaitLine("ready")).value("priorFailure") == false);
            again.send("quit");
            QCOMPARE(again.awaitLine("finished"), QByteArray("ok"));
            return;
        }
        QCOMPARE(QString::fromUtf8(again.awaitLine("refused")), nextStart);
        if (status == 4) {
            PlayerRun retried(m_world, root, {"--retry"});
            const QJsonObject ready = json(retried.awaitLine("ready"));
            QCOMPARE(ready.value("priorFailure").toBool(), true);
            QCOMPARE(ready.value("priorEvidence").toObject().value("cause").toString(), cause);
            retried.send("quit");
            QCOMPARE(retried.awaitLine("finished"), QByteArray("ok"));
        }
    }

    // The player killed while it plays: its worker dies with it and the record stays "active".
    void playerKilledWhilePlaying()
    {
        QTemporaryDir folder;
        const QString root = folder.path() + "/plugin-run-safety";
        pid_t worker = 0;
        {
            PlayerRun player(m_world, root, {});
            const QJsonObject ready = json(player.awaitLine("ready"));
            worker = pid_t(ready.value("workerPid").toInt());
            QVERIFY(worker > 0);
            QTest::qWait(200);
            ::kill(pid_t(player.process().processId()), SIGKILL);
            QVERIFY(player.process().waitForFinished(5000));
        }
        QVERIFY(processEnds(worker, 5000));
        const QStringList records = filesUnder(root, ".json");
        QCOMPARE(records.size(), 1);
        QFile file(records.first());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray left = file.readAll();
        QVERIFY2(json(left).value("phase") == "active", left.constData());

        PlayerRun plain(m_world, root, {"--mode", "plain"});
        QCOMPARE(QString::fromUtf8(plain.awaitLine("refused")), kInterrupted);
        PlayerRun manual(m_world, root, {"--mode", "manual"});
        QCOMPARE(json(manual.awaitLine("ready")).value("priorFailure").toBool(), true);
        manual.send("quit");
        QVERIFY(!manual.awaitLine("finished").isEmpty());
    }

private:
    PulseTestWorld m_world;
};

} // namespace test_run_safety_player

QTEST_GUILESS_MAIN(test_run_safety_player::TestRunSafetyPlayer)
#include "test_run_safety_player.moc"
